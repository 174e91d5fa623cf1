#include "sys/byte_io.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <string>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/standard_streams.h"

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

Failure settleDestination(RunFiles& files) {
    if (files.truncation == nullptr)
        return {};
    PendingTruncation& pending = *files.truncation;
    std::unique_lock<std::mutex> l(pending.lock);
    pending.ended.wait(l, [&] { return pending.done; });
    files.truncation = nullptr;
    if (pending.error != 0) {
        files.systemError = pending.error;
        return failureOf(Fault::writeDestination, files);
    }
    return {};
}

namespace {

// Bytes that fit in the stream's buffer with room to spare stay there: no
// write reaches the file.
bool staysBuffered(std::FILE* stream, std::size_t count) {
    return __fpending(stream) + count < __fbufsize(stream);
}

} // namespace

bool writeDestination(RunFiles& files, const void* buffer, std::size_t count) {
    if (files.truncation != nullptr && !staysBuffered(files.destination, count) &&
        settleDestination(files).failed())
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

Failure flushDestination(RunFiles& files) {
    Failure settled = settleDestination(files);
    if (settled.failed())
        return settled;
    errno = 0;
    if (std::fflush(files.destination) != 0) {
        files.systemError = errno;
        return failureOf(Fault::writeDestination, files);
    }
    return {};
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
    if (!isRegular(in) || !isRegular(out) || settleDestination(files).failed() || std::fflush(files.destination) != 0)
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

Failure writeAt(int fd, const void* buffer, std::size_t count, long long offset) {
    const auto* b = static_cast<const std::uint8_t*>(buffer);
    while (count > 0) {
        ssize_t put = pwrite(fd, b, count, off_t(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return {Fault::writeDestination, put == 0 ? ENOSPC : errno, {}};
        b += put;
        count -= std::size_t(put);
        offset += put;
    }
    return {};
}
