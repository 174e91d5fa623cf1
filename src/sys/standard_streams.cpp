#include "sys/standard_streams.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

bool isStandardOutput(const struct stat& file) {
    struct stat out {};
    return fstat(STDOUT_FILENO, &out) == 0 && sameInode(out, file) && !S_ISCHR(out.st_mode);
}

bool isStandardOutput(const char* path) {
    struct stat file {};
    return stat(path, &file) == 0 && isStandardOutput(file);
}

namespace {

// `path` names the standard stream `fd` (/dev/stdin, /dev/stdout, `-`, or
// the file it was redirected to); `standard` is what fd is.
bool namesStandardStream(const char* path, int fd, struct stat& standard) {
    struct stat named {};
    return stat(path, &named) == 0 && fstat(fd, &standard) == 0 && sameInode(named, standard);
}

std::FILE* streamOn(int fd, const char* mode) {
    std::FILE* stream = fd >= 0 ? fdopen(fd, mode) : nullptr;
    if (stream == nullptr && fd >= 0) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

} // namespace

namespace {

// Which of descriptors 0-2 were closed at the start (bit fd). Written once
// in main before any thread starts.
unsigned closedAtStart = 0;

} // namespace

void occupyClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        closedAtStart |= 1u << fd;
        // The lowest free descriptor is fd itself: those below are open.
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

bool standardStreamWasClosed(int fd) {
    return fd >= 0 && fd <= STDERR_FILENO && (closedAtStart & (1u << fd)) != 0;
}

bool pathNamesDescriptor(const char* path, int fd) {
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd";
    const std::string number = std::to_string(fd);
    std::string at = path;
    // Through the links the path is (/dev/stdout -> /proc/self/fd/1), one at
    // a time: the last one, the descriptor's own, leads to the file it is.
    for (int links = 0; links < 40; ++links) {
        std::size_t slash = at.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
        std::string base = slash == std::string::npos ? at : at.substr(slash + 1);
        char* real = realpath(dir.c_str(), nullptr);
        bool descriptor = real != nullptr && own == real && base == number;
        std::free(real);
        if (descriptor)
            return true;
        char target[PATH_MAX];
        ssize_t length = readlink(at.c_str(), target, sizeof target - 1);
        if (length <= 0)
            return false;
        target[length] = '\0';
        at = target[0] == '/' ? std::string(target) : dir + "/" + target;
    }
    return false;
}

std::FILE* openStandardStream(const char* path, int fd, const char* mode) {
    struct stat standard {};
    if (standardStreamWasClosed(fd) && pathNamesDescriptor(path, fd)) {
        errno = EBADF;
        return nullptr;
    }
    errno = 0;
    if (!namesStandardStream(path, fd, standard) || S_ISREG(standard.st_mode) || S_ISCHR(standard.st_mode)) {
        errno = 0;
        return nullptr;
    }
    return streamOn(dup(fd), mode);
}

std::FILE* openStandardFile(const char* path, long long& origin) {
    struct stat standard {};
    errno = 0;
    origin = 0;
    if (!namesStandardStream(path, STDOUT_FILENO, standard) || !S_ISREG(standard.st_mode)) {
        errno = 0;
        return nullptr;
    }
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0)
        return nullptr;
    // Opened to append, every write (pwrite too) would go to the end: the
    // header could not be mended in place. A description of its own, without
    // O_APPEND, writes from the end as it stands; the shell's still appends
    // after it.
    int fd = (flags & O_APPEND) != 0 ? open(path, O_WRONLY | O_CLOEXEC) : dup(STDOUT_FILENO);
    off_t at = fd < 0 ? -1 : lseek(fd, 0, (flags & O_APPEND) != 0 ? SEEK_END : SEEK_CUR);
    if (at < 0) {
        int error = errno;
        if (fd >= 0)
            close(fd);
        errno = error;
        return nullptr;
    }
    origin = (long long)at;
    return streamOn(fd, "wb");
}
