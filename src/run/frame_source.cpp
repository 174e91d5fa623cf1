#include "run/frame_source.h"

#include "sys/byte_io.h"
#include "sys/mapped_pages.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Maps the file from its start as far as its size says, once a read of the
// last byte shows that the file really is that long (a size that runs ahead
// of the contents, as some FUSE files report, would fault at once).
SourceMapping mapSource(int fd, long long size) {
    SourceMapping m;
    unsigned char last = 0;
    int ignored = 0;
    if (size <= 0 || (unsigned long long)size > SIZE_MAX || readAt(fd, &last, 1, size - 1, ignored) != 1)
        return m;
    void* map = mmap(nullptr, std::size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return m;
    const int entry = watchMapping(map, std::size_t(size));
    if (entry < 0) {
        munmap(map, std::size_t(size));
        return m;
    }
    m.bytes = static_cast<const std::uint8_t*>(map);
    m.length = std::size_t(size);
    m.entry = entry;
    m.released = std::uintptr_t(map);
    return m;
}

} // namespace

SourceMapping::SourceMapping(SourceMapping&& other) noexcept
    : bytes(other.bytes), length(other.length), entry(other.entry), released(other.released) {
    other.bytes = nullptr;
    other.entry = -1;
}

namespace {

void unmapSource(SourceMapping& m) {
    if (m.bytes == nullptr)
        return;
    unwatchMapping(m.entry);
    munmap(const_cast<std::uint8_t*>(m.bytes), m.length);
    m.bytes = nullptr;
    m.entry = -1;
}

} // namespace

SourceMapping& SourceMapping::operator=(SourceMapping&& other) noexcept {
    if (this != &other) {
        unmapSource(*this);
        bytes = other.bytes;
        length = other.length;
        entry = other.entry;
        released = other.released;
        other.bytes = nullptr;
        other.entry = -1;
    }
    return *this;
}

SourceMapping::~SourceMapping() {
    unmapSource(*this);
}

FrameSource openFrameSource(std::FILE* stream, long long start, long long limit, std::size_t frameBytes,
                            std::size_t blockFrames, std::size_t prefixFrames) {
    FrameSource s{stream, -1, start, limit - limit % (long long)frameBytes, frameBytes, blockFrames * frameBytes,
                  prefixFrames * frameBytes, {}, 0, {}};
    struct stat st {};
    int fd = fileno(stream);
    if (fd >= 0 && start >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        s.fd = fd;
        if (st.st_size > start)
            s.mapping = mapSource(fd, (long long)st.st_size);
    } else {
        s.tail.assign(s.prefixBytes, 0);
    }
    return s;
}

FrameSource decodedFrameSource(const FramesFrom& decoded, std::size_t frameBytes, std::size_t blockFrames,
                               std::size_t prefixFrames) {
    FrameSource s{nullptr, -1, 0, LLONG_MAX - LLONG_MAX % (long long)frameBytes, frameBytes,
                  blockFrames * frameBytes, prefixFrames * frameBytes, {}, 0, {}};
    s.tail.assign(s.prefixBytes, 0);
    s.decoded = &decoded;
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

long long wantedAt(const FrameSource& s, long long offset) {
    long long left = s.limit - offset;
    if (left <= 0)
        return 0;
    return left < (long long)s.blockBytes ? left : (long long)s.blockBytes;
}

// Frames decoded into the block, as bytes.
long long decodeBlock(const FrameSource& s, std::uint8_t* buffer, std::size_t want) {
    const long long frames = (*s.decoded)(buffer, want / s.frameBytes);
    return frames < 0 ? -1 : frames * (long long)s.frameBytes;
}

} // namespace

long readBlock(FrameSource& s, std::size_t k, std::uint8_t* buffer, const std::uint8_t*& frames,
               int& systemError) {
    long long offset = (long long)k * (long long)s.blockBytes;
    long long want = wantedAt(s, offset);
    frames = buffer;
    if (readsAtOffsets(s)) {
        // The prefix lies inside the block before, which was read whole.
        std::size_t prefix = k > 0 ? s.prefixBytes : 0;
        const long long from = s.start + offset;
        if (from + want <= (long long)s.mapping.length) {
            frames = s.mapping.bytes + from;
            return long(want);
        }
        long long got = readAt(s.fd, buffer - prefix, prefix + std::size_t(want), from - (long long)prefix, systemError);
        if (got < 0)
            return -1;
        return long(got > (long long)prefix ? got - (long long)prefix : 0);
    }
    if (k > 0)
        std::memcpy(buffer - s.prefixBytes, s.tail.data(), s.prefixBytes);
    long long read = s.decoded == nullptr ? readStream(s.stream, buffer, std::size_t(want), systemError)
                                          : decodeBlock(s, buffer, std::size_t(want));
    if (read < 0)
        return -1;
    std::size_t got = std::size_t(read);
    s.streamed += (long long)got;
    if (got == s.blockBytes)
        std::memcpy(s.tail.data(), buffer + got - s.prefixBytes, s.prefixBytes);
    return long(got);
}

bool sourceIntact(const FrameSource& s, int& systemError) {
    if (s.mapping.bytes == nullptr || !mappingFaulted(s.mapping.entry))
        return true;
    systemError = EIO;
    return false;
}

bool sourceKept(const FrameSource& s, int& systemError) {
    if (!sourceIntact(s, systemError))
        return false;
    // Cut within a page, the file reads as zeros to the page's end: no fault.
    struct stat st {};
    if (s.mapping.bytes == nullptr || (fstat(s.fd, &st) == 0 && st.st_size >= (long long)s.mapping.length))
        return true;
    systemError = EIO;
    return false;
}

void releaseFramesThrough(FrameSource& s, std::size_t k) {
    SourceMapping& m = s.mapping;
    if (m.bytes == nullptr)
        return;
    // Block k+1's warm-up reads the prefix before it.
    long long through = s.start + (long long)(k + 1) * (long long)s.blockBytes - (long long)s.prefixBytes;
    if (through <= 0)
        return;
    through = through < (long long)m.length ? through : (long long)m.length;
    m.released = releasePages(m.released, std::uintptr_t(m.bytes) + std::uintptr_t(through));
}

Failure finishFrames(FrameSource& s, long long consumed) {
    if (!readsAtOffsets(s))
        return {};
    errno = 0;
    if (std::fseek(s.stream, s.start + consumed, SEEK_SET) != 0)
        return {Fault::readSource, errno, ""};
    return {};
}
