#include "format/wave_tags.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/byte_io.h"
#include "format/riff.h"
#include "format/tag_names.h"

namespace {

inline constexpr std::uint32_t TAG_ID3_LOWER = chunkTag('i', 'd', '3', ' ');
inline constexpr std::uint32_t TAG_ID3_UPPER = chunkTag('I', 'D', '3', ' ');
// An id3 chunk larger than this (a huge picture) is left alone.
inline constexpr std::uint32_t MOST_TAG_BYTES = 64u << 20;

// The file's bytes were there a moment ago: a short read is a failure too.
bool readAll(int fd, void* buffer, std::size_t count, off_t at, int& systemError) {
    long long got = readAt(fd, buffer, count, at, systemError);
    if (got >= 0 && std::size_t(got) < count)
        systemError = EIO;
    return got >= 0 && std::size_t(got) == count;
}

// ID3v2 sizes: four bytes of seven bits each.
std::uint32_t syncsafe(const std::uint8_t* b) {
    return std::uint32_t(b[0] & 0x7F) << 21 | std::uint32_t(b[1] & 0x7F) << 14 | std::uint32_t(b[2] & 0x7F) << 7 |
           std::uint32_t(b[3] & 0x7F);
}

std::uint32_t bigEndian32(const std::uint8_t* b) {
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | std::uint32_t(b[3]);
}

// A TXXX frame's description (its ASCII letters; UTF-16 read through its
// byte order mark).
std::string descriptionOf(const std::uint8_t* body, std::size_t size) {
    std::string d;
    if (size < 1)
        return d;
    std::uint8_t encoding = body[0];
    if (encoding == 0 || encoding == 3) {
        for (std::size_t i = 1; i < size && body[i] != 0; ++i)
            d.push_back(char(body[i]));
        return d;
    }
    std::size_t i = 1;
    bool bigEndian = encoding == 2;
    if (encoding == 1 && size >= 3) {
        bigEndian = body[1] == 0xFE && body[2] == 0xFF;
        i = 3;
    }
    for (; i + 1 < size; i += 2) {
        std::uint16_t unit = bigEndian ? std::uint16_t(body[i] << 8 | body[i + 1]) : std::uint16_t(body[i + 1] << 8 | body[i]);
        if (unit == 0)
            break;
        d.push_back(unit < 0x80 ? char(unit) : '?');
    }
    return d;
}

// One tag (the chunk's body). Returns whether it changed.
bool editTag(std::uint8_t* tag, std::size_t size, std::vector<std::string>& removed, std::vector<std::string>& stale) {
    // The tag header: "ID3", version, revision, flags, syncsafe size.
    if (size < 10 || std::memcmp(tag, "ID3", 3) != 0 || (tag[3] != 3 && tag[3] != 4))
        return false;
    const int major = tag[3];
    // Unsynchronised tags and extended headers are rare; leave them be.
    if ((tag[5] & 0xC0) != 0)
        return false;
    std::size_t end = std::size_t(syncsafe(tag + 6)) + 10;
    if (end > size)
        end = size;
    bool changed = false;
    std::size_t at = 10;
    while (at + 10 <= end && tag[at] != 0) {
        std::size_t frameSize = major == 4 ? syncsafe(tag + at + 4) : bigEndian32(tag + at + 4);
        std::size_t next = at + 10 + frameSize;
        if (next > end)
            break;  // damaged: the rest is left as it is
        // Compressed, encrypted or unsynchronised frames are not read.
        bool plain = (tag[at + 9] & (major == 4 ? 0x0F : 0xC0)) == 0;
        if (plain && std::memcmp(tag + at, "TXXX", 4) == 0) {
            std::string name = descriptionOf(tag + at + 10, frameSize);
            if (claimsEmphasis(name)) {
                std::memmove(tag + at, tag + next, end - next);
                std::memset(tag + end - (next - at), 0, next - at);  // the tag's padding grows
                removed.push_back(name);
                changed = true;
                continue;
            }
            if (staleAfterConversion(name))
                stale.push_back(name);
        }
        at = next;
    }
    return changed;
}

} // namespace

namespace {

bool clearTagsIn(int fd, long long origin, std::vector<std::string>& removed, std::vector<std::string>& stale,
                 int& systemError) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    const off_t size = st.st_size;
    std::uint8_t head[12];
    int unread = 0;
    if (size < origin + 12 || !readAll(fd, head, 12, origin, unread) || readLe32(head) != TAG_RIFF ||
        readLe32(head + 8) != TAG_WAVE)
        return true;
    // The chunks by their 32-bit sizes; a streamed data size (0 or
    // 0xFFFFFFFF) means the frames run to the end, and nothing follows.
    off_t at = origin + 12;
    while (at + 8 <= size) {
        std::uint8_t header[8];
        if (!readAll(fd, header, 8, at, systemError))
            return false;
        std::uint32_t tag = readLe32(header), bodySize = readLe32(header + 4);
        if (tag == TAG_DATA && (bodySize == 0 || bodySize == 0xFFFFFFFFu))
            break;
        off_t body = at + 8;
        if (body + off_t(bodySize) > size)
            break;
        if (editableTagChunk(tag, bodySize)) {
            std::vector<std::uint8_t> bytes(bodySize);
            if (!readAll(fd, bytes.data(), bytes.size(), body, systemError))
                return false;
            if (editTag(bytes.data(), bytes.size(), removed, stale)) {
                Failure written = writeAt(fd, bytes.data(), bytes.size(), body);
                if (written.failed()) {
                    systemError = written.error;
                    return false;
                }
            }
        }
        at = body + off_t(bodySize) + off_t(bodySize & 1);
    }
    return true;
}

} // namespace

bool editableTagChunk(std::uint32_t tag, std::uint32_t size) {
    return (tag == TAG_ID3_LOWER || tag == TAG_ID3_UPPER) && size <= MOST_TAG_BYTES;
}

void clearEmphasisInTag(std::uint8_t* body, std::size_t size, TagEdit& edit) {
    editTag(body, size, edit.removed, edit.stale);
}

Failure clearWaveEmphasisTags(int fd, long long origin, std::vector<std::string>& removed,
                              std::vector<std::string>& stale) {
    // Read through a descriptor that can: standard output is often open for
    // writing only. Where none can be had, the tags stay as they are.
    int readWrite = readWriteTwin(fd);
    if (readWrite < 0)
        return {};
    int error = 0;
    bool done = clearTagsIn(readWrite, origin, removed, stale, error);
    if (readWrite != fd)
        close(readWrite);
    // The file is the destination, read back to be edited.
    return done ? Failure{} : Failure{Fault::writeDestination, error, {}};
}

namespace {

// A TXXX frame's value: what follows its description's terminator, in the
// same encoding (ASCII letters kept, as descriptionOf keeps them).
std::string valueOf(const std::uint8_t* body, std::size_t size) {
    std::string v;
    if (size < 1)
        return v;
    const std::uint8_t encoding = body[0];
    std::size_t i = 1;
    if (encoding == 0 || encoding == 3) {
        while (i < size && body[i] != 0)
            ++i;
        for (++i; i < size && body[i] != 0; ++i)
            v.push_back(char(body[i]));
        return v;
    }
    bool bigEndian = encoding == 2;
    auto unitAt = [&](std::size_t at) {
        return bigEndian ? std::uint16_t(body[at] << 8 | body[at + 1]) : std::uint16_t(body[at + 1] << 8 | body[at]);
    };
    if (encoding == 1 && size >= 3) {
        bigEndian = body[1] == 0xFE && body[2] == 0xFF;
        i = 3;
    }
    while (i + 1 < size && unitAt(i) != 0)
        i += 2;
    i += 2;
    if (encoding == 1 && i + 1 < size && (unitAt(i) == 0xFEFF || unitAt(i) == 0xFFFE)) {
        bigEndian = body[i] == 0xFE;
        i += 2;
    }
    for (; i + 1 < size; i += 2) {
        std::uint16_t unit = unitAt(i);
        if (unit == 0)
            break;
        v.push_back(unit < 0x80 ? char(unit) : '?');
    }
    return v;
}

bool claimInTag(const std::uint8_t* tag, std::size_t size, std::string& name, std::string& value) {
    if (size < 10 || std::memcmp(tag, "ID3", 3) != 0 || (tag[3] != 3 && tag[3] != 4) || (tag[5] & 0xC0) != 0)
        return false;
    const int major = tag[3];
    std::size_t end = std::min<std::size_t>(std::size_t(syncsafe(tag + 6)) + 10, size);
    for (std::size_t at = 10; at + 10 <= end && tag[at] != 0;) {
        std::size_t frameSize = major == 4 ? syncsafe(tag + at + 4) : bigEndian32(tag + at + 4);
        std::size_t next = at + 10 + frameSize;
        if (next > end)
            return false;
        bool plain = (tag[at + 9] & (major == 4 ? 0x0F : 0xC0)) == 0;
        if (plain && std::memcmp(tag + at, "TXXX", 4) == 0) {
            name = descriptionOf(tag + at + 10, frameSize);
            if (claimsEmphasis(name)) {
                value = valueOf(tag + at + 10, frameSize);
                return true;
            }
        }
        at = next;
    }
    return false;
}

} // namespace

bool waveEmphasisTag(const std::string& path, std::string& name, std::string& value) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool found = false;
    std::uint8_t head[12];
    int error = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 12 && readAll(fd, head, 12, 0, error) &&
        readLe32(head) == TAG_RIFF && readLe32(head + 8) == TAG_WAVE) {
        off_t at = 12;
        while (!found && at + 8 <= st.st_size) {
            std::uint8_t header[8];
            if (!readAll(fd, header, 8, at, error))
                break;
            std::uint32_t tag = readLe32(header), bodySize = readLe32(header + 4);
            if (tag == TAG_DATA && (bodySize == 0 || bodySize == 0xFFFFFFFFu))
                break;
            off_t body = at + 8;
            if (body + off_t(bodySize) > st.st_size)
                break;
            if (editableTagChunk(tag, bodySize)) {
                std::vector<std::uint8_t> bytes(bodySize);
                if (!readAll(fd, bytes.data(), bytes.size(), body, error))
                    break;
                found = claimInTag(bytes.data(), bytes.size(), name, value);
            }
            at = body + off_t(bodySize) + off_t(bodySize & 1);
        }
    }
    close(fd);
    return found;
}
