#include "container.h"

#include <cstdio>

#include "filter_design.h"
#include "riff.h"

namespace {

struct ChunkHeader {
    std::uint32_t tag;
    std::uint32_t size;  // RIFF sizes are unsigned 32-bit
};

enum class HeaderRead { complete, endOfInput, failed };

// A chunk header (tag, then size) is copied through as it is read, a partial
// header at the end of the input included.
HeaderRead readChunkHeader(RunFiles& files, ChunkHeader& header, Fault& fault) {
    std::uint8_t bytes[8];
    long got = readSource(files, bytes, sizeof bytes);
    if (got < 0) {
        fault = Fault::readSource;
        return HeaderRead::failed;
    }
    if (!writeDestination(files, bytes, std::size_t(got))) {
        fault = Fault::writeDestination;
        return HeaderRead::failed;
    }
    if (got < long(sizeof bytes))
        return HeaderRead::endOfInput;
    header.tag = readLe32(bytes);
    header.size = readLe32(bytes + 4);
    return HeaderRead::complete;
}

// After a whole chunk body of odd size, a zero byte is its pad byte. Writers
// that don't pad put the next chunk's tag there instead, which never starts
// with a zero byte.
Fault copyPadByte(RunFiles& files) {
    int c = std::fgetc(files.source);
    if (c == EOF)
        return std::ferror(files.source) ? Fault::readSource : Fault::none;
    if (c != 0) {
        std::ungetc(c, files.source);
        return Fault::none;
    }
    std::uint8_t pad = 0;
    return writeDestination(files, &pad, 1) ? Fault::none : Fault::writeDestination;
}

// Copies a chunk body of the given size and its pad byte. The end of the
// input inside the body just ends the copy; the next header read sees it.
Fault copyChunkBody(RunFiles& files, long long size) {
    Fault fault = Fault::none;
    long long copied = copyBytes(files, size, fault);
    if (copied < 0)
        return fault;
    if (copied == size && (size & 1))
        return copyPadByte(files);
    return Fault::none;
}

// Walks chunk by chunk, copying each one that is not the one sought. The
// input ending between or inside chunks is `notFound`.
Fault findChunk(RunFiles& files, std::uint32_t tag, Fault notFound, ChunkHeader& header) {
    for (;;) {
        Fault fault = Fault::none;
        switch (readChunkHeader(files, header, fault)) {
        case HeaderRead::failed:
            return fault;
        case HeaderRead::endOfInput:
            return notFound;
        case HeaderRead::complete:
            break;
        }
        if (header.tag == tag)
            return Fault::none;
        fault = copyChunkBody(files, header.size);
        if (fault != Fault::none)
            return fault;
    }
}

// Reads a tag for the RIFF and form type tests; bytes missing at the end of
// the input read as zeros.
long readTag(RunFiles& files, std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = 0;
    return readSource(files, bytes, count);
}

Fault checkFormat(const FormatRecord& f) {
    if (f.formatTag != 1)
        return Fault::notPcm;
    if (f.channels != 2)
        return Fault::notStereo;
    if (f.bitsPerSample != 16)
        return Fault::not16Bit;
    if (f.channels * f.bitsPerSample / 8 != f.blockAlign)
        return Fault::unknownFormat;
    // The product wraps around in 32 bits, as the header fields do.
    std::uint32_t product = std::uint32_t(std::int32_t(f.blockAlign)) * std::uint32_t(f.sampleRate);
    if (static_cast<std::int32_t>(product) != f.byteRate)
        return Fault::unknownFormat;
    if (!sampleRateSupported(f.sampleRate))
        return Fault::rateOutOfRange;
    return Fault::none;
}

} // namespace

Fault readContainer(RunFiles& files, SampleData& data) {
    data = SampleData{};
    // RIFF header: "RIFF", the RIFF size (carried over, never used), "WAVE".
    // A wrong RIFF tag writes nothing; a wrong form type leaves the 8 bytes.
    std::uint8_t riff[8];
    long got = readTag(files, riff, sizeof riff);
    if (got < 0)
        return Fault::readSource;
    data.riffTag = readLe32(riff);
    if (data.riffTag != TAG_RIFF)
        return Fault::notRiff;
    if (!writeDestination(files, riff, std::size_t(got)))
        return Fault::writeDestination;
    std::uint8_t form[4];
    if (readTag(files, form, sizeof form) < 0)
        return Fault::readSource;
    data.riffTag = readLe32(form);
    if (data.riffTag != TAG_WAVE)
        return Fault::notRiff;
    if (!writeDestination(files, form, sizeof form))
        return Fault::writeDestination;

    ChunkHeader header{};
    Fault fault = findChunk(files, TAG_FMT, Fault::fmtNotFound, header);
    if (fault != Fault::none)
        return fault;
    if (header.size < 16)
        return Fault::fmtTooShort;
    // Format record: formatTag, channels, sampleRate, byteRate, blockAlign,
    // bitsPerSample. Longer records (cbSize, the extensible format) follow
    // with more bytes that are carried over unread.
    std::uint8_t body[16];
    got = readSource(files, body, sizeof body);
    if (got < 0)
        return Fault::readSource;
    if (!writeDestination(files, body, std::size_t(got)))
        return Fault::writeDestination;
    if (got < long(sizeof body))
        return Fault::fmtTooShort;
    FormatRecord& f = data.format;
    f.formatTag = readLe16(body);
    f.channels = readLe16(body + 2);
    f.sampleRate = static_cast<std::int32_t>(readLe32(body + 4));
    f.byteRate = static_cast<std::int32_t>(readLe32(body + 8));
    f.blockAlign = readLe16(body + 12);
    f.bitsPerSample = readLe16(body + 14);
    data.formatRead = true;
    fault = checkFormat(f);
    if (fault != Fault::none)
        return fault;
    fault = copyChunkBody(files, (long long)header.size - 16);
    if (fault != Fault::none)
        return fault;

    fault = findChunk(files, TAG_DATA, Fault::dataNotFound, header);
    if (fault != Fault::none)
        return fault;
    data.dataStart = std::ftell(files.source);
    data.dataSize = header.size;
    data.frameLimit = header.size == 0 || header.size == 0xFFFFFFFFu ? FRAMES_TO_THE_END : header.size;
    return Fault::none;
}
