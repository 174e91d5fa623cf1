// RIFF/WAVE container: copied through byte for byte up to the data chunk
// header, with the format record read, reported and checked on the way.
#include <climits>
#include <cstdio>

#include "records.h"

namespace {

std::uint32_t readLe32(const std::uint8_t* b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

std::int16_t readLe16(const std::uint8_t* b) {
    return static_cast<std::int16_t>(std::uint16_t(b[0] | b[1] << 8));
}

// A read that stops short is the end of the input unless the stream says
// otherwise.
bool sourceFailed(const RunFiles& files) {
    if (!std::ferror(files.source))
        return false;
    reportReadError(files);
    return true;
}

enum class HeaderRead { complete, endOfInput, failed };

// A chunk header (tag, then signed size) is copied through as it is read,
// partial headers at the end of the input included.
HeaderRead readChunkHeader(const RunFiles& files, ChunkHeader& header) {
    std::uint8_t bytes[8];
    long got = readSource(files, bytes, sizeof bytes);
    if (got < 0 || !writeDestination(files, bytes, std::size_t(got)))
        return HeaderRead::failed;
    if (got < long(sizeof bytes))
        return HeaderRead::endOfInput;
    header.tag = readLe32(bytes);
    header.size = static_cast<std::int32_t>(readLe32(bytes + 4));
    return HeaderRead::complete;
}

// After a whole chunk body of odd size, a zero byte is its pad byte. Writers
// that don't pad put the next chunk's tag there instead, which never starts
// with a zero byte.
bool copyPadByte(const RunFiles& files) {
    int c = std::fgetc(files.source);
    if (c == EOF) {
        return !sourceFailed(files);
    }
    if (c != 0) {
        std::ungetc(c, files.source);
        return true;
    }
    std::uint8_t pad = 0;
    return writeDestination(files, &pad, 1);
}

// Copies a chunk body of the given declared size and its pad byte. The end of
// the input inside the body just ends the copy; the next header read sees it.
bool copyChunkBody(const RunFiles& files, long long size) {
    if (size <= 0)
        return true;
    long long copied = copyBytes(files, size);
    if (copied < 0)
        return false;
    if (copied == size && (size & 1))
        return copyPadByte(files);
    return true;
}

enum class ChunkSearch { found, notFound, failed };

ChunkSearch findChunk(const RunFiles& files, std::uint32_t tag, ChunkHeader& header) {
    for (;;) {
        switch (readChunkHeader(files, header)) {
        case HeaderRead::failed:
            return ChunkSearch::failed;
        case HeaderRead::endOfInput:
            return ChunkSearch::notFound;
        case HeaderRead::complete:
            break;
        }
        if (header.tag == tag)
            return ChunkSearch::found;
        if (!copyChunkBody(files, header.size))
            return ChunkSearch::failed;
    }
}

// The input ending before the chunk is found is a refusal of its own.
bool findRequiredChunk(const RunFiles& files, std::uint32_t tag, const char* notFoundMessage,
                       ChunkHeader& header) {
    switch (findChunk(files, tag, header)) {
    case ChunkSearch::found:
        return true;
    case ChunkSearch::notFound:
        std::printf("%s", notFoundMessage);
        return false;
    case ChunkSearch::failed:
        break;
    }
    return false;
}

// Reads a tag for the RIFF and form type tests; bytes missing at the end of
// the input read as zeros.
bool readTag(const RunFiles& files, std::uint8_t* bytes, std::size_t count, long& got) {
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = 0;
    got = readSource(files, bytes, count);
    return got >= 0;
}

bool checkFormat(const FormatRecord& f) {
    std::printf("type: %d, ", f.formatTag);
    std::printf("%d ch, ", f.channels);
    std::printf("%d S/sec, ", f.sampleRate);
    std::printf("%d byte/sec, ", f.byteRate);
    std::printf("%d byte/sample, ", f.blockAlign);
    std::printf("%d bps\n", f.bitsPerSample);
    if (f.formatTag != 1) {
        std::printf("not PCM format coding.\n");
        return false;
    }
    if (f.channels != 2) {
        std::printf("not STEREO file.\n");
        return false;
    }
    if (f.bitsPerSample != 16) {
        std::printf("not 16bit STEREO file.\n");
        return false;
    }
    if (f.channels * f.bitsPerSample / 8 != f.blockAlign) {
        std::printf("unknown sample data format.\n");
        return false;
    }
    // The product wraps around in 32 bits, as the header fields do.
    std::uint32_t product = std::uint32_t(std::int32_t(f.blockAlign)) * std::uint32_t(f.sampleRate);
    if (static_cast<std::int32_t>(product) != f.byteRate) {
        std::printf("unknown sample data format.\n");
        return false;
    }
    if (!sampleRateSupported(f.sampleRate)) {
        std::printf("sample rate %d is out of range.\n", f.sampleRate);
        return false;
    }
    return true;
}

} // namespace

void reportReadError(const RunFiles& files) {
    std::printf("can't read input file %s.\n", files.sourcePath);
}

long readSource(const RunFiles& files, void* buffer, std::size_t count) {
    std::size_t got = count == 0 ? 0 : std::fread(buffer, 1, count, files.source);
    return sourceFailed(files) ? -1 : long(got);
}

void reportWriteError(const RunFiles& files) {
    std::printf("can't write output file %s.\n", files.destinationPath);
}

bool writeDestination(const RunFiles& files, const void* buffer, std::size_t count) {
    if (count != 0 && std::fwrite(buffer, 1, count, files.destination) != count) {
        reportWriteError(files);
        return false;
    }
    return true;
}

long long copyBytes(const RunFiles& files, long long count) {
    static std::uint8_t buffer[COPY_BLOCK_SIZE];
    long long copied = 0;
    while (copied < count) {
        long long block = count - copied;
        if (block > static_cast<long long>(COPY_BLOCK_SIZE))
            block = static_cast<long long>(COPY_BLOCK_SIZE);
        long got = readSource(files, buffer, std::size_t(block));
        if (got < 0 || !writeDestination(files, buffer, std::size_t(got)))
            return -1;
        copied += got;
        if (got < block)
            break;
    }
    return copied;
}

bool readContainer(const RunFiles& files, SampleData& data) {
    // RIFF header: "RIFF", the RIFF size (carried over, never used), "WAVE".
    std::uint8_t riff[8];
    long got = 0;
    if (!readTag(files, riff, sizeof riff, got))
        return false;
    std::uint32_t tag = readLe32(riff);
    if (tag != TAG_RIFF) {
        std::printf("tag %08X is not RIFF.\n", tag);
        return false;
    }
    if (!writeDestination(files, riff, std::size_t(got)))
        return false;
    std::uint8_t form[4];
    if (!readTag(files, form, sizeof form, got))
        return false;
    tag = readLe32(form);
    if (tag != TAG_WAVE) {
        std::printf("tag %08X is not RIFF.\n", tag);
        return false;
    }
    if (!writeDestination(files, form, sizeof form))
        return false;

    ChunkHeader header{};
    if (!findRequiredChunk(files, TAG_FMT, "fmt chunk not found.\n", header))
        return false;
    if (header.size < 16) {
        std::printf("fmt chunk is too short.\n");
        return false;
    }
    // Format record: formatTag, channels, sampleRate, byteRate, blockAlign,
    // bitsPerSample. Longer records (cbSize, the extensible format) follow
    // with more bytes that are carried over unread.
    std::uint8_t body[16];
    got = readSource(files, body, sizeof body);
    if (got < 0 || !writeDestination(files, body, std::size_t(got)))
        return false;
    if (got < long(sizeof body)) {
        std::printf("fmt chunk is too short.\n");
        return false;
    }
    FormatRecord& f = data.format;
    f.formatTag = readLe16(body);
    f.channels = readLe16(body + 2);
    f.sampleRate = static_cast<std::int32_t>(readLe32(body + 4));
    f.byteRate = static_cast<std::int32_t>(readLe32(body + 8));
    f.blockAlign = readLe16(body + 12);
    f.bitsPerSample = readLe16(body + 14);
    if (!checkFormat(f))
        return false;
    if (!copyChunkBody(files, (long long)header.size - 16))
        return false;

    if (!findRequiredChunk(files, TAG_DATA, "data chunk not found.\n", header))
        return false;
    data.dataStart = std::ftell(files.source);
    data.dataSize = header.size;
    std::int32_t samples = data.dataSize / f.blockAlign;
    std::printf("data size = %d( %d sample, %d second.)\n", data.dataSize, samples,
                samples / f.sampleRate);
    return true;
}
