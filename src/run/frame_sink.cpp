#include "run/frame_sink.h"

#include "sys/byte_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Written in order after all: the file back to where the frames start
// (whatever of a reservation was made goes again).
Failure inOrderFrom(int fd, off_t at) {
    if (ftruncate(fd, at) != 0)
        return {Fault::writeDestination, errno, ""};
    return {};
}

// The frames [from, to) of the file all there: not cut short, and no hole
// in them where a cut took frames that later writes did not write again. A
// file system that cannot tell its holes counts the whole file as data.
bool framesWhole(int fd, off_t from, off_t to) {
    if (lseek(fd, 0, SEEK_END) < to)
        return false;
    if (from == to)
        return true;
    off_t hole = lseek(fd, from, SEEK_HOLE);
    return hole < 0 ? errno != ENXIO : hole >= to;
}

} // namespace

Failure openFrameSink(std::FILE* destination, long long outputBytes, bool exact, std::size_t blockOutBytes,
                      FrameSink& sink) {
    sink = FrameSink{};
    sink.blockOutBytes = blockOutBytes;
    const int fd = fileno(destination);
    struct stat st {};
    // An O_APPEND descriptor (`>> file`) writes at the end whatever the offset.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (fcntl(fd, F_GETFL) & O_APPEND) != 0)
        return {};
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || outputBytes <= 0)
        return {};
    // The space first: a full disk is then a failed call here, not a write
    // failing part way.
    if (fallocate(fd, 0, at, outputBytes) != 0) {
        if (!exact || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)
            return inOrderFrom(fd, at);
        return {Fault::writeDestination, errno, ""};
    }
    sink.fd = fd;
    sink.framesAt = at;
    sink.kind = SinkKind::positioned;
    sink.reserved = std::uint64_t(outputBytes);
    return {};
}

Failure writeBlockAt(const FrameSink& sink, std::size_t k, const std::uint8_t* bytes, std::size_t count) {
    return writeAt(sink.fd, bytes, count, (long long)sink.framesAt + (long long)k * (long long)sink.blockOutBytes);
}

Failure closeFrameSink(FrameSink& sink, std::FILE* destination, long long outputBytes) {
    if (sink.kind == SinkKind::inOrder)
        return {};
    if (!framesWhole(sink.fd, sink.framesAt, sink.framesAt + off_t(outputBytes)))
        return {Fault::writeDestination, EIO, ""};
    // The source ended before its size said: the reservation is cut back.
    if (std::uint64_t(outputBytes) < sink.reserved && ftruncate(sink.fd, sink.framesAt + off_t(outputBytes)) != 0)
        return {Fault::writeDestination, errno, ""};
    if (fseeko(destination, sink.framesAt + off_t(outputBytes), SEEK_SET) != 0)
        return {Fault::writeDestination, errno, ""};
    return {};
}
