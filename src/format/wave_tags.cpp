#include "format/wave_tags.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/byte_io.h"
#include "format/riff.h"
#include "format/tag_names.h"
#include "format/loudness_tags.h"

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

std::string valueOf(const std::uint8_t* body, std::size_t size);

void putFrameSize(std::uint8_t* at, std::size_t size, int major) {
    for (int i = 0; i < 4; ++i)
        at[i] = major == 4 ? std::uint8_t(size >> (7 * (3 - i)) & 0x7F) : std::uint8_t(size >> (8 * (3 - i)));
}

// Where the frames end: the tag's padding (zeros) follows up to `end`.
std::size_t framesEndOf(const std::uint8_t* tag, std::size_t end, int major) {
    std::size_t at = 10;
    while (at + 10 <= end && tag[at] != 0) {
        std::size_t frameSize = major == 4 ? syncsafe(tag + at + 4) : bigEndian32(tag + at + 4);
        if (at + 10 + frameSize > end)
            return end;  // damaged: no padding to take from
        at += 10 + frameSize;
    }
    return at;
}

// A TXXX frame's body with its value replaced by `value`, in the frame's
// encoding (a UTF-16 value's byte order mark kept), whatever followed the
// value's terminator kept.
std::string withValue(const std::uint8_t* body, std::size_t size, const std::string& value) {
    const std::uint8_t encoding = body[0];
    const bool wide = encoding == 1 || encoding == 2;
    const std::size_t unit = wide ? 2 : 1;
    bool bigEndian = encoding == 2;
    std::size_t i = 1;
    if (encoding == 1 && size >= 3) {
        bigEndian = body[1] == 0xFE && body[2] == 0xFF;
        i = 3;
    }
    auto zeroAt = [&](std::size_t at) { return body[at] == 0 && (!wide || body[at + 1] == 0); };
    while (i + unit <= size && !zeroAt(i))
        i += unit;
    i = i + unit <= size ? i + unit : size;
    if (encoding == 1 && i + 1 < size && ((body[i] == 0xFE && body[i + 1] == 0xFF) || (body[i] == 0xFF && body[i + 1] == 0xFE))) {
        bigEndian = body[i] == 0xFE;
        i += 2;
    }
    std::size_t end = i;
    while (end + unit <= size && !zeroAt(end))
        end += unit;
    std::string out(reinterpret_cast<const char*>(body), i);
    for (char c : value) {
        if (!wide) {
            out.push_back(c);
            continue;
        }
        out.push_back(bigEndian ? '\0' : c);
        out.push_back(bigEndian ? c : '\0');
    }
    out.append(reinterpret_cast<const char*>(body) + end, size - end);
    return out;
}

// The frame at `at` given the body `fresh`, the frames after it moved and
// the padding taking the difference: false where the padding is too short.
bool replaceFrameBody(std::uint8_t* tag, std::size_t at, std::size_t& framesEnd, std::size_t end, int major,
                      const std::string& fresh) {
    const std::size_t frameSize = major == 4 ? syncsafe(tag + at + 4) : bigEndian32(tag + at + 4);
    const std::size_t next = at + 10 + frameSize;
    const long long delta = (long long)fresh.size() - (long long)frameSize;
    if (delta > (long long)(end - framesEnd) || (major == 4 && fresh.size() >= (1u << 28)))
        return false;
    std::memmove(tag + next + delta, tag + next, framesEnd - next);
    std::memcpy(tag + at + 10, fresh.data(), fresh.size());
    putFrameSize(tag + at + 4, fresh.size(), major);
    if (delta < 0)
        std::memset(tag + framesEnd + delta, 0, std::size_t(-delta));
    framesEnd = std::size_t((long long)framesEnd + delta);
    return true;
}

// One tag (the chunk's body). Returns whether it changed. With `loudness`
// (not keep), its ReplayGain and R128 frames are edited as it says.
bool editTag(std::uint8_t* tag, std::size_t size, std::vector<std::string>& removed, std::vector<std::string>& stale,
             LoudnessEdit* loudness = nullptr) {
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
    const bool editsLoudness = loudness != nullptr && loudness->mode != LoudnessTags::keep;
    std::size_t framesEnd = framesEndOf(tag, end, major);
    std::vector<std::string> present;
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
            const LoudnessTag kind = loudnessTagOf(name);
            const bool removesLoudness = editsLoudness && kind != LoudnessTag::none && loudness->mode == LoudnessTags::remove;
            if (claimsEmphasis(name) || removesLoudness) {
                std::memmove(tag + at, tag + next, end - next);
                std::memset(tag + end - (next - at), 0, next - at);  // the tag's padding grows
                framesEnd = framesEnd >= next - at ? framesEnd - (next - at) : 0;
                (removesLoudness ? loudness->removed : removed).push_back(name);
                changed = true;
                continue;
            }
            if (editsLoudness && kind != LoudnessTag::none) {
                present.push_back(name);
                std::string value;
                const std::string old = valueOf(tag + at + 10, frameSize);
                if (kind == LoudnessTag::reference) {
                    // Its gains were computed to it: not stale.
                } else if (recomputedValue(kind, old, *loudness, value) &&
                           replaceFrameBody(tag, at, framesEnd, end, major,
                                            withValue(tag + at + 10, frameSize, value))) {
                    loudness->updated.push_back(name + ": " + old + " -> " + value);
                    changed = true;
                    next = at + 10 + (major == 4 ? syncsafe(tag + at + 4) : bigEndian32(tag + at + 4));
                } else if (!(loudness->albumLater && isAlbumTag(kind))) {
                    stale.push_back(name);
                }
            } else if (staleAfterConversion(name)) {
                stale.push_back(name);
            }
        }
        at = next;
    }
    if (!editsLoudness || loudness->mode != LoudnessTags::add || !loudness->values.track)
        return changed;
    // Added as Latin-1 TXXX frames, into the tag's padding.
    for (const std::string& name : addedLoudnessNames(loudness->values.album)) {
        bool there = false;
        for (const std::string& p : present)
            there = there || strcasecmp(p.c_str(), name.c_str()) == 0;
        std::string value;
        if (there || !recomputedValue(loudnessTagOf(name), "", *loudness, value))
            continue;
        std::string body = std::string(1, '\0') + name + std::string(1, '\0') + value;
        if (framesEnd + 10 + body.size() > end) {
            loudness->unwritten.push_back(name);
            continue;
        }
        std::memcpy(tag + framesEnd, "TXXX", 4);
        putFrameSize(tag + framesEnd + 4, body.size(), major);
        tag[framesEnd + 8] = tag[framesEnd + 9] = 0;
        std::memcpy(tag + framesEnd + 10, body.data(), body.size());
        framesEnd += 10 + body.size();
        loudness->updated.push_back(name + ": (none) -> " + value);
        changed = true;
    }
    return changed;
}

} // namespace

namespace {

bool clearTagsIn(int fd, long long origin, std::vector<std::string>& removed, std::vector<std::string>& stale,
                 int& systemError, LoudnessEdit* loudness) {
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
            if (editTag(bytes.data(), bytes.size(), removed, stale, loudness)) {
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
                              std::vector<std::string>& stale, LoudnessEdit* loudness) {
    // Read through a descriptor that can: standard output is often open for
    // writing only. Where none can be had, the tags stay as they are.
    int readWrite = readWriteTwin(fd);
    if (readWrite < 0)
        return {};
    int error = 0;
    bool done = clearTagsIn(readWrite, origin, removed, stale, error, loudness);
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

// Each plain frame of an id3 (v2.3 or v2.4) tag, as its id and body, to
// `look` until it returns true; whether one did. Compressed, encrypted or
// unsynchronised frames are not read, nor a tag with an extended header;
// a damaged frame ends the walk.
template <class Look>
bool lookInFrames(const std::uint8_t* tag, std::size_t size, const Look& look) {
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
        if (plain && look(tag + at, tag + at + 10, frameSize))
            return true;
        at = next;
    }
    return false;
}

// Whether the tag has a loudness frame to recompute; `reference` gets what
// its REPLAYGAIN_REFERENCE_LOUDNESS names.
bool loudnessInTag(const std::uint8_t* tag, std::size_t size, double& reference,
                   std::vector<std::pair<std::string, std::string>>* values) {
    bool found = false;
    lookInFrames(tag, size, [&](const std::uint8_t* id, const std::uint8_t* body, std::size_t frameSize) {
        if (std::memcmp(id, "TXXX", 4) != 0)
            return false;
        const std::string name = descriptionOf(body, frameSize);
        const LoudnessTag kind = loudnessTagOf(name);
        if (kind != LoudnessTag::none && values != nullptr)
            values->emplace_back(name, valueOf(body, frameSize));
        if (kind == LoudnessTag::reference)
            reference = referenceLufsOf(valueOf(body, frameSize));
        found = found || (kind != LoudnessTag::none && kind != LoudnessTag::reference);
        return false;
    });
    return found;
}

// An id3 tag's TALB frame's text (its ASCII letters, as descriptionOf reads
// a TXXX frame's description).
bool albumInTag(const std::uint8_t* tag, std::size_t size, std::string& album) {
    return lookInFrames(tag, size, [&](const std::uint8_t* id, const std::uint8_t* body, std::size_t frameSize) {
        if (std::memcmp(id, "TALB", 4) != 0)
            return false;
        album = descriptionOf(body, frameSize);
        return true;
    });
}

bool claimInTag(const std::uint8_t* tag, std::size_t size, std::string& name, std::string& value) {
    return lookInFrames(tag, size, [&](const std::uint8_t* id, const std::uint8_t* body, std::size_t frameSize) {
        if (std::memcmp(id, "TXXX", 4) != 0)
            return false;
        name = descriptionOf(body, frameSize);
        if (!claimsEmphasis(name))
            return false;
        value = valueOf(body, frameSize);
        return true;
    });
}

} // namespace

namespace {

// Each id3 chunk ahead of a WAVE file's frames, read whole, to `look` until
// it returns true; false for a file that is not RIFF WAVE or cannot be read.
template <class Look>
bool walkTagChunks(const std::string& path, const Look& look) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    std::uint8_t head[12];
    int error = 0;
    const bool wave = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 12 &&
                      readAll(fd, head, 12, 0, error) && readLe32(head) == TAG_RIFF && readLe32(head + 8) == TAG_WAVE;
    for (off_t at = 12; wave && at + 8 <= st.st_size;) {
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
            if (!readAll(fd, bytes.data(), bytes.size(), body, error) || look(bytes.data(), bytes.size()))
                break;
        }
        at = body + off_t(bodySize) + off_t(bodySize & 1);
    }
    close(fd);
    return wave;
}

} // namespace

bool waveEmphasisTag(const std::string& path, std::string& name, std::string& value) {
    bool found = false;
    walkTagChunks(path, [&](const std::uint8_t* bytes, std::size_t size) {
        found = claimInTag(bytes, size, name, value);
        return found;
    });
    return found;
}

bool waveLoudnessTags(const std::string& path, bool& tagChunk, double& reference,
                      std::vector<std::pair<std::string, std::string>>* values) {
    tagChunk = false;
    bool found = false;
    walkTagChunks(path, [&](const std::uint8_t* bytes, std::size_t size) {
        tagChunk = true;
        found = loudnessInTag(bytes, size, reference, values) || found;
        return false;
    });
    return found;
}

bool waveAlbumTag(const std::string& path, std::string& album) {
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
        while (at + 8 <= st.st_size) {
            std::uint8_t header[8];
            if (!readAll(fd, header, 8, at, error))
                break;
            std::uint32_t tag = readLe32(header), bodySize = readLe32(header + 4);
            if (tag == TAG_DATA && (bodySize == 0 || bodySize == 0xFFFFFFFFu))
                break;
            off_t body = at + 8;
            if (body + off_t(bodySize) > st.st_size)
                break;
            const bool list = tag == chunkTag('L', 'I', 'S', 'T') && bodySize >= 4 && bodySize <= MOST_TAG_BYTES;
            if (editableTagChunk(tag, bodySize) || list) {
                std::vector<std::uint8_t> bytes(bodySize);
                if (!readAll(fd, bytes.data(), bytes.size(), body, error))
                    break;
                std::string name;
                if (!list && albumInTag(bytes.data(), bytes.size(), name)) {
                    // The id3 tag's, which taggers that write both keep in step, before INFO's.
                    album = name;
                    found = true;
                    break;
                }
                if (list && !found && readLe32(bytes.data()) == chunkTag('I', 'N', 'F', 'O')) {
                    for (std::size_t i = 4; i + 8 <= bytes.size();) {
                        const std::uint32_t id = readLe32(bytes.data() + i), n = readLe32(bytes.data() + i + 4);
                        if (i + 8 + n > bytes.size())
                            break;
                        if (id == chunkTag('I', 'P', 'R', 'D')) {
                            const char* text = reinterpret_cast<const char*>(bytes.data() + i + 8);
                            album.assign(text, strnlen(text, n));
                            found = true;
                        }
                        i += 8 + n + (n & 1);
                    }
                }
            }
            at = body + off_t(bodySize) + off_t(bodySize & 1);
        }
    }
    close(fd);
    return found;
}

Failure setWaveAlbumLoudness(const std::string& path, long long origin, LoudnessEdit& edit) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return {Fault::writeDestination, errno, {}};
    std::vector<std::string> removed, stale;
    Failure done = clearWaveEmphasisTags(fd, origin, removed, stale, &edit);
    close(fd);
    return done;
}
