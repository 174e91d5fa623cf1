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

// A fault of the run's two streams as the record a stage returns, with the
// errno they keep where a read or write failed.
inline Failure failureOf(Fault fault, const RunFiles& files) {
    const bool io = fault == Fault::readSource || fault == Fault::writeDestination;
    return {fault, io ? files.systemError : 0, {}};
}

// Empties the file (ftruncate to 0) and says so to whoever waits on `pending`.
void truncateFile(int fd, PendingTruncation& pending);
// Waits for the destination's pending truncation, if any. Its failure is
// Fault::writeDestination, the errno kept in `systemError` too.
Failure settleDestination(RunFiles& files);

// A descriptor open for reading and writing on fd's file: fd itself, or
// the file opened again (a destination is often open for writing only, as
// standard output is); -1 when it cannot be. The caller closes one that is
// not fd.
int readWriteTwin(int fd);

// A pipe source gets a buffer of 1 MiB (the most an unprivileged process may
// ask for): with the default 64 KiB, writer and reader wake each other
// sixteen times as often. Anything else is left alone.
void widenPipe(std::FILE* source);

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
// Writes all of count bytes at a file offset, taking up interrupted writes.
// A failure is Fault::writeDestination with its errno (ENOSPC for a write
// that made no progress).
Failure writeAt(int fd, const void* buffer, std::size_t count, long long offset);

// Reads up to count bytes (fewer only at the end of the input); -1 on failure.
long readSource(RunFiles& files, void* buffer, std::size_t count);
// Every byte reaches the destination through these two, after its pending
// truncation. writeDestination is called for every block: false, with the
// errno in `systemError`, where it failed.
bool writeDestination(RunFiles& files, const void* buffer, std::size_t count);
Failure flushDestination(RunFiles& files);
// Copies up to count bytes (fewer at the end of the input). Returns the number
// copied, or -1 with `fault` set to the side that failed.
long long copyBytes(RunFiles& files, long long count, Fault& fault);
// Copies the rest of the source, to its end, as copyBytes does. Between two
// regular files the kernel moves the bytes (copy_file_range, as cp does),
// never through a buffer of ours; what it leaves (a pipe, another file
// system, a file that reads short of its size, a failure) goes through
// copyBytes from where it stopped, which names the side that fails.
long long copyToTheEnd(RunFiles& files, Fault& fault);
