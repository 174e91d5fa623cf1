// Byte I/O on a run's two streams. Each call says whether it succeeded and
// keeps the system's reason (errno) of a failure for the message.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>

#include "fault.h"

inline constexpr std::size_t COPY_BLOCK_SIZE = 16384;

// A regular destination being emptied on another thread (ftruncate to 0):
// no byte may reach the file before it is done.
struct PendingTruncation {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    int error = 0;  // errno of a failed truncation
};

struct TagEdit;
struct LoudnessMeter;

struct RunFiles {
    std::FILE* source;
    std::FILE* destination;
    int systemError;  // errno of the last failed read or write, 0 if none given
    PendingTruncation* truncation = nullptr;  // the destination's, until it is done
    // Where given, the id3 chunks the container copies through are edited on
    // their way (a destination that cannot be edited afterwards: a pipe).
    TagEdit* tags = nullptr;
    // Where given, measures the frames as they are written (run/loudness.h).
    LoudnessMeter* loudness = nullptr;
};

// Empties the file (ftruncate to 0) and says so to whoever waits on `pending`.
void truncateFile(int fd, PendingTruncation& pending);
// Waits for the destination's pending truncation, if any; false with its
// errno in `systemError` when it failed.
bool settleDestination(RunFiles& files);

// The system's page size, and an address rounded down to a page boundary.
std::uintptr_t pageSize();
std::uintptr_t pageDown(std::uintptr_t address);
// Gives back a mapping's pages from `released` to the page boundary at or
// below `through` (MADV_DONTNEED: they stay in the page cache), once that is
// a few MiB: each call shoots down the TLB of every CPU the process runs on.
// Returns where the pages given back now end.
std::uintptr_t releasePages(std::uintptr_t released, std::uintptr_t through);

// Two names, links or descriptors lead to one file.
inline bool sameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file is the process's standard output (`-`, /dev/stdout, or the file
// it is redirected to), a terminal or other device aside: writing anything
// else there would go into its audio bytes.
bool isStandardOutput(const struct stat& file);
// The same for a path (false when it names nothing).
bool isStandardOutput(const char* path);

// Standard input, output or error closed when the process started
// (`>&-`) would be the next file opened, and the tool's own text would land
// in the audio written there. Each one closed gets /dev/null, opened the
// other way round (standard output for reading), so that what is written
// there still fails as into a closed one. Called first thing in main.
void occupyClosedStandardStreams();
// Standard stream `fd` was closed when the process started.
bool standardStreamWasClosed(int fd);
// `path` leads to descriptor `fd` of this process by its name (/dev/stdout,
// /dev/fd/1, /proc/self/fd/1), not merely to the same file.
bool pathNamesDescriptor(const char* path, int fd);

// A stream on a dup of standard input or output (`fd`) when `path` names it
// and it is no file (a pipe, a socket), else null with errno 0: a socket
// cannot be opened again by its name (/dev/stdin, /dev/stdout). Null with
// errno EBADF when it names one that was closed at the start: /dev/null
// stands there, and what it would be given is lost.
std::FILE* openStandardStream(const char* path, int fd, const char* mode);
// Standard output that is a regular file, when `path` names it: written
// where its descriptor stands, as any command's output is, not emptied:
// after what came before (`{ echo x; toralune in.wav -; } > f`), at the end
// of a file opened to append (`>> f`), and leaving the offset after it for
// what comes next. `origin` is where its bytes start. Else null with errno 0
// (errno set: it could not be opened).
std::FILE* openStandardFile(const char* path, long long& origin);

// A descriptor open for reading and writing on fd's file: fd itself, or
// the file opened again (a destination is often open for writing only, as
// standard output is); -1 when it cannot be. The caller closes one that is
// not fd.
int readWriteTwin(int fd);

// A pipe source gets a buffer of 1 MiB (the most an unprivileged process may
// ask for): with the default 64 KiB, writer and reader wake each other
// sixteen times as often. Anything else is left alone.
void widenPipe(std::FILE* source);

// A stream into memory (open_memstream), for bytes held back on their way
// to a destination: the header a first look at a pipe source read (the look
// goes on as the input), a header mended before it goes into a pipe.
struct HeldBytes {
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* f = nullptr;
    explicit HeldBytes(bool wanted);
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    ~HeldBytes();
};
// What the stream holds so far, in `bytes` and `size`; false with
// `systemError` set.
bool settleHeld(HeldBytes& held, int& systemError);

// Whether the destination can be written at an earlier offset again (its
// header rewritten): not a pipe, a socket or a terminal.
bool seeksBack(std::FILE* destination);

// Reads up to count bytes from a stream, fewer only at the end of the input;
// a read a signal interrupted is taken up again. -1 on failure, with errno's
// value in `systemError`.
long long readStream(std::FILE* stream, void* buffer, std::size_t count, int& systemError);

// Reads up to count bytes at a file offset, fewer only at the end of the
// file; a read a signal interrupted is taken up again. -1 on failure, with
// errno's value in `systemError`.
long long readAt(int fd, void* buffer, std::size_t count, long long offset, int& systemError);
// Writes all of count bytes at a file offset, taking up interrupted writes;
// false on failure with `systemError` set (ENOSPC for a write that made no
// progress).
bool writeAt(int fd, const void* buffer, std::size_t count, long long offset, int& systemError);

// Reads up to count bytes (fewer only at the end of the input); -1 on failure.
long readSource(RunFiles& files, void* buffer, std::size_t count);
// Every byte reaches the destination through these two, after its pending
// truncation.
bool writeDestination(RunFiles& files, const void* buffer, std::size_t count);
bool flushDestination(RunFiles& files);
// Copies up to count bytes (fewer at the end of the input). Returns the number
// copied, or -1 with `fault` set to the side that failed.
long long copyBytes(RunFiles& files, long long count, Fault& fault);
// Copies the rest of the source, to its end, as copyBytes does. Between two
// regular files the kernel moves the bytes (copy_file_range, as cp does),
// never through a buffer of ours; what it leaves (a pipe, another file
// system, a file that reads short of its size, a failure) goes through
// copyBytes from where it stopped, which names the side that fails.
long long copyToTheEnd(RunFiles& files, Fault& fault);
