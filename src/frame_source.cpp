#include "frame_source.h"

#include "byte_io.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

FrameSource openFrameSource(std::FILE* stream, long long start, long long limit, std::size_t frameBytes,
                            std::size_t blockFrames, std::size_t prefixFrames) {
    FrameSource s{stream, -1, start, limit - limit % (long long)frameBytes, frameBytes, blockFrames * frameBytes,
                  prefixFrames * frameBytes, {}, 0};
    struct stat st {};
    int fd = fileno(stream);
    if (fd >= 0 && start >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        s.fd = fd;
    else
        s.tail.assign(s.prefixBytes, 0);
    return s;
}

long long sizedFrameBytes(const FrameSource& s) {
    struct stat st {};
    if (!readsAtOffsets(s) || fstat(s.fd, &st) != 0)
        return -1;
    long long bytes = st.st_size > s.start ? st.st_size - s.start : 0;
    return bytes < s.limit ? bytes : s.limit;
}

namespace {

// The last block is cut to the limit: with blocks of 1000 bytes and a limit of 2500, block 2 wants
// 500 and block 3 nothing.
long long wantedAt(const FrameSource& s, long long offset) {
    long long left = s.limit - offset;
    if (left <= 0)
        return 0;
    return left < (long long)s.blockBytes ? left : (long long)s.blockBytes;
}

} // namespace

long readBlock(FrameSource& s, std::size_t k, std::uint8_t* block, int& systemError) {
    long long offset = (long long)k * (long long)s.blockBytes;
    long long want = wantedAt(s, offset);
    if (readsAtOffsets(s)) {
        // The prefix lies inside the block before, which was read whole.
        std::size_t prefix = k > 0 ? s.prefixBytes : 0;
        long long got = readAt(s.fd, block - prefix, prefix + std::size_t(want), s.start + offset - (long long)prefix,
                               systemError);
        if (got < 0)
            return -1;
        return long(got > (long long)prefix ? got - (long long)prefix : 0);
    }
    if (k > 0)
        std::memcpy(block - s.prefixBytes, s.tail.data(), s.prefixBytes);
    long long read = readStream(s.stream, block, std::size_t(want), systemError);
    if (read < 0)
        return -1;
    std::size_t got = std::size_t(read);
    s.streamed += (long long)got;
    if (got == s.blockBytes)
        std::memcpy(s.tail.data(), block + got - s.prefixBytes, s.prefixBytes);
    return long(got);
}

bool finishFrames(FrameSource& s, long long consumed, int& systemError) {
    if (!readsAtOffsets(s))
        return true;
    // Mapped blocks and reads at offsets leave the stream's position alone, hence the seek. errno
    // is cleared so that no older error is reported.
    errno = 0;
    if (std::fseek(s.stream, s.start + consumed, SEEK_SET) != 0) {
        systemError = errno;
        return false;
    }
    return true;
}
