#include "sys/byte_io.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <string>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

std::uintptr_t pageSize() {
    static const std::uintptr_t size = std::uintptr_t(sysconf(_SC_PAGESIZE));
    return size;
}

std::uintptr_t pageDown(std::uintptr_t address) {
    return address & ~(pageSize() - 1);
}

namespace {

constexpr std::uintptr_t RELEASE_BYTES = 4u << 20;

} // namespace

std::uintptr_t releasePages(std::uintptr_t released, std::uintptr_t through) {
    const std::uintptr_t to = pageDown(through);
    if (to < released + RELEASE_BYTES)
        return released;
    madvise(reinterpret_cast<void*>(released), to - released, MADV_DONTNEED);
    return to;
}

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

int readWriteTwin(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    if ((flags & O_ACCMODE) == O_RDWR)
        return fd;
    struct stat st {}, same {};
    int twin = fstat(fd, &st) == 0 ? open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (twin >= 0 && (fstat(twin, &same) != 0 || !sameInode(same, st))) {
        close(twin);
        return -1;
    }
    return twin;
}

HeldBytes::HeldBytes(bool wanted) {
    if (wanted)
        f = open_memstream(&bytes, &size);
}

HeldBytes::~HeldBytes() {
    if (f != nullptr)
        std::fclose(f);
    std::free(bytes);
}

bool settleHeld(HeldBytes& held, int& systemError) {
    errno = 0;
    if (held.f == nullptr || std::fflush(held.f) != 0) {
        systemError = held.f == nullptr ? ENOMEM : errno;
        return false;
    }
    return true;
}

bool seeksBack(std::FILE* destination) {
    int fd = fileno(destination);
    return fd >= 0 && lseek(fd, 0, SEEK_CUR) >= 0;
}

void widenPipe(std::FILE* source) {
    struct stat st {};
    int fd = fileno(source);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
        fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

long long readStream(std::FILE* stream, void* buffer, std::size_t count, int& systemError) {
    std::size_t done = 0;
    while (done < count) {
        errno = 0;
        done += std::fread(static_cast<char*>(buffer) + done, 1, count - done, stream);
        if (!std::ferror(stream))
            break;  // complete, or the end of the input
        if (errno != EINTR) {
            systemError = errno;
            return -1;
        }
        std::clearerr(stream);
    }
    return (long long)done;
}

long readSource(RunFiles& files, void* buffer, std::size_t count) {
    return long(readStream(files.source, buffer, count, files.systemError));
}

void truncateFile(int fd, PendingTruncation& pending) {
    int error = ftruncate(fd, 0) == 0 ? 0 : errno;
    std::lock_guard<std::mutex> l(pending.lock);
    pending.done = true;
    pending.error = error;
    pending.ended.notify_all();
}

bool settleDestination(RunFiles& files) {
    if (files.truncation == nullptr)
        return true;
    PendingTruncation& pending = *files.truncation;
    std::unique_lock<std::mutex> l(pending.lock);
    pending.ended.wait(l, [&] { return pending.done; });
    files.truncation = nullptr;
    if (pending.error != 0) {
        files.systemError = pending.error;
        return false;
    }
    return true;
}

namespace {

// Bytes that fit in the stream's buffer with room to spare stay there: no
// write reaches the file.
bool staysBuffered(std::FILE* stream, std::size_t count) {
    return __fpending(stream) + count < __fbufsize(stream);
}

} // namespace

bool writeDestination(RunFiles& files, const void* buffer, std::size_t count) {
    if (files.truncation != nullptr && !staysBuffered(files.destination, count) && !settleDestination(files))
        return false;
    errno = 0;
    // fwrite may count bytes as taken when a write under them failed; the
    // stream's error flag tells.
    if (count != 0 && (std::fwrite(buffer, 1, count, files.destination) != count || std::ferror(files.destination))) {
        files.systemError = errno;
        return false;
    }
    return true;
}

bool flushDestination(RunFiles& files) {
    if (!settleDestination(files))
        return false;
    errno = 0;
    if (std::fflush(files.destination) != 0) {
        files.systemError = errno;
        return false;
    }
    return true;
}

long long copyBytes(RunFiles& files, long long count, Fault& fault) {
    std::uint8_t buffer[COPY_BLOCK_SIZE];
    long long copied = 0;
    while (copied < count) {
        long long block = count - copied;
        if (block > static_cast<long long>(COPY_BLOCK_SIZE))
            block = static_cast<long long>(COPY_BLOCK_SIZE);
        long got = readSource(files, buffer, std::size_t(block));
        if (got < 0) {
            fault = Fault::readSource;
            return -1;
        }
        if (!writeDestination(files, buffer, std::size_t(got))) {
            fault = Fault::writeDestination;
            return -1;
        }
        copied += got;
        if (got < block)
            break;
    }
    return copied;
}

namespace {

// One copy_file_range call's most: a copy interrupted by a signal loses no
// more than this, and the kernel splits it as it likes.
constexpr std::size_t KERNEL_COPY_BYTES = std::size_t(1) << 30;

bool isRegular(int fd) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// As far as the kernel copies, from where the source's stream stands to
// where the destination's does: the bytes copied (0 where it does not), or
// -1 with `fault` set where a stream cannot take up after them.
long long copyInTheKernel(RunFiles& files, Fault& fault) {
    const int in = fileno(files.source), out = fileno(files.destination);
    if (!isRegular(in) || !isRegular(out) || !settleDestination(files) || std::fflush(files.destination) != 0)
        return 0;
    // At the streams' own offsets: the source's may have read ahead of its
    // descriptor.
    loff_t inAt = ftello(files.source), outAt = ftello(files.destination);
    if (inAt < 0 || outAt < 0)
        return 0;
    long long copied = 0;
    for (;;) {
        ssize_t n = copy_file_range(in, &inAt, out, &outAt, KERNEL_COPY_BYTES, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        copied += n;
    }
    if (copied == 0)
        return 0;
    // The streams take up where the copy ended.
    if (fseeko(files.source, off_t(inAt), SEEK_SET) != 0) {
        fault = Fault::readSource;
    } else if (fseeko(files.destination, off_t(outAt), SEEK_SET) != 0) {
        fault = Fault::writeDestination;
    } else {
        return copied;
    }
    files.systemError = errno;
    return -1;
}

} // namespace

long long copyToTheEnd(RunFiles& files, Fault& fault) {
    const long long copied = copyInTheKernel(files, fault);
    if (copied < 0)
        return -1;
    const long long rest = copyBytes(files, std::numeric_limits<long long>::max(), fault);
    return rest < 0 ? -1 : copied + rest;
}

long long readAt(int fd, void* buffer, std::size_t count, long long offset, int& systemError) {
    auto* b = static_cast<std::uint8_t*>(buffer);
    long long done = 0;
    while (std::size_t(done) < count) {
        ssize_t got = pread(fd, b + done, count - std::size_t(done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            systemError = errno;
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

bool writeAt(int fd, const void* buffer, std::size_t count, long long offset, int& systemError) {
    const auto* b = static_cast<const std::uint8_t*>(buffer);
    while (count > 0) {
        ssize_t put = pwrite(fd, b, count, off_t(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            systemError = put == 0 ? ENOSPC : errno;
            return false;
        }
        b += put;
        count -= std::size_t(put);
        offset += put;
    }
    return true;
}
