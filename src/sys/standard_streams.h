// The process's standard streams as a run's files: telling a path or a
// file that is one, and opening one as a source or destination.
#pragma once

#include <cstdio>
#include <sys/stat.h>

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
