#include "run/frame_sink.h"

#include "sys/byte_io.h"
#include "sys/mapped_pages.h"

#include <cerrno>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Linux 5.14: faults a range in writable, in one call instead of a fault per
// page. Older kernels refuse it, and the pages fault in one by one.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Written in order after all: the file back to where the frames start
// (whatever of a reservation was made goes again).
bool inOrderFrom(int fd, off_t at, int& systemError) {
    if (ftruncate(fd, at) != 0) {
        systemError = errno;
        return false;
    }
    return true;
}

bool inMapping(const FrameSink& sink, std::size_t k, std::size_t bytes) {
    return sink.kind == SinkKind::mapped && std::uint64_t(k) * sink.blockOutBytes + bytes <= sink.reserved;
}

} // namespace

bool openFrameSink(std::FILE* destination, long long outputBytes, bool exact, std::size_t blockOutBytes,
                   FrameSink& sink, int& systemError) {
    sink = FrameSink{};
    sink.blockOutBytes = blockOutBytes;
    const int fd = fileno(destination);
    struct stat st {};
    // An O_APPEND descriptor (`>> file`) writes at the end whatever the offset.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (fcntl(fd, F_GETFL) & O_APPEND) != 0)
        return true;
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || outputBytes <= 0)
        return true;
    // The space first: a full disk is then a failed call here, never a
    // fault on a page of the mapping.
    if (fallocate(fd, 0, at, outputBytes) != 0) {
        if (!exact || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)
            return inOrderFrom(fd, at, systemError);
        systemError = errno;
        return false;
    }
    std::uintptr_t start = pageDown(std::uintptr_t(at));
    std::size_t length = std::size_t(std::uintptr_t(at) - start) + std::size_t(outputBytes);
    // A shared writable mapping needs a descriptor open for reading too.
    int readWrite = readWriteTwin(fd);
    if (readWrite < 0)
        return inOrderFrom(fd, at, systemError);
    void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, readWrite, off_t(start));
    if (readWrite != fd)
        close(readWrite);
    if (map == MAP_FAILED)
        return inOrderFrom(fd, at, systemError);
    // Cut short by another process meanwhile, the file would fault a
    // worker's store past its new end: watched, that is a failed write.
    const int watch = watchMapping(map, length, true);
    if (watch < 0) {
        munmap(map, length);
        return inOrderFrom(fd, at, systemError);
    }
    sink.watch = watch;
    sink.fd = fd;
    sink.framesAt = at;
    sink.kind = SinkKind::mapped;
    sink.map = static_cast<std::uint8_t*>(map);
    sink.mapLength = length;
    sink.frames = sink.map + (std::uintptr_t(at) - start);
    sink.reserved = std::uint64_t(outputBytes);
    return true;
}

std::uint8_t* blockOutput(FrameSink& sink, std::size_t k, std::size_t bytes, std::uint8_t* own) {
    if (!inMapping(sink, k, bytes))
        return own;
    std::uint8_t* out = sink.frames + k * sink.blockOutBytes;
    std::uintptr_t from = pageDown(std::uintptr_t(out));
    madvise(reinterpret_cast<void*>(from), std::uintptr_t(out) + bytes - from, MADV_POPULATE_WRITE);
    return out;
}

bool writeBlockAt(const FrameSink& sink, std::size_t k, const std::uint8_t* bytes, std::size_t count,
                  int& systemError) {
    Failure written =
        writeAt(sink.fd, bytes, count, (long long)sink.framesAt + (long long)k * (long long)sink.blockOutBytes);
    if (written.failed())
        systemError = written.error;
    return !written.failed();
}

void releaseThrough(FrameSink& sink, std::size_t k, std::size_t bytes) {
    if (!inMapping(sink, k, bytes))
        return;
    // Not the page block k shares with the next: its worker may still be
    // writing it.
    std::uintptr_t from = sink.released != 0 ? sink.released : pageDown(std::uintptr_t(sink.frames));
    sink.released = releasePages(from, std::uintptr_t(sink.frames + k * sink.blockOutBytes) + bytes);
}

bool closeFrameSink(FrameSink& sink, std::FILE* destination, long long outputBytes, int& systemError) {
    if (sink.kind == SinkKind::inOrder)
        return true;
    const bool faulted = mappingFaulted(sink.watch);
    unwatchMapping(sink.watch);
    sink.watch = -1;
    errno = 0;
    if (sink.map != nullptr && munmap(sink.map, sink.mapLength) != 0) {
        systemError = errno;
        return false;
    }
    sink.map = nullptr;
    // Stores past the file's new end went to memory of the tool's own.
    if (faulted) {
        systemError = EIO;
        return false;
    }
    // The source ended before its size said: the reservation is cut back.
    if (std::uint64_t(outputBytes) < sink.reserved && ftruncate(sink.fd, sink.framesAt + off_t(outputBytes)) != 0) {
        systemError = errno;
        return false;
    }
    if (fseeko(destination, sink.framesAt + off_t(outputBytes), SEEK_SET) != 0) {
        systemError = errno;
        return false;
    }
    return true;
}

void dropFrameSink(FrameSink& sink) {
    unwatchMapping(sink.watch);
    sink.watch = -1;
    if (sink.map != nullptr)
        munmap(sink.map, sink.mapLength);
    sink.map = nullptr;
}
