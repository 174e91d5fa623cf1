#include "format/container.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "dsp/filter_design.h"
#include "format/riff.h"
#include "format/wave_tags.h"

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

// A chunk body copied through: an id3 chunk's edited on its way where the
// run asks for it, whole (the input ending inside it leaves it as it is).
Fault copyBody(RunFiles& files, const ChunkHeader& header) {
    if (files.tags == nullptr || !editableTagChunk(header.tag, header.size))
        return copyChunkBody(files, header.size);
    std::vector<std::uint8_t> body(header.size);
    long got = readSource(files, body.data(), body.size());
    if (got < 0)
        return Fault::readSource;
    if (std::size_t(got) == body.size())
        clearEmphasisInTag(body.data(), body.size(), *files.tags);
    if (!writeDestination(files, body.data(), std::size_t(got)))
        return Fault::writeDestination;
    if (std::size_t(got) == body.size() && (header.size & 1))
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
        fault = copyBody(files, header);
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

// 16-bit stereo integer PCM (24-bit where the rules take it), plain or as
// WAVE_FORMAT_EXTENSIBLE with the PCM sub-format and every bit valid. An
// extensible record that is anything else is "not PCM", as it always was.
Fault checkFormat(const SampleData& data, const ContainerRules& rules) {
    const FormatRecord& f = data.format;
    bool wideEnough = f.bitsPerSample == 16 || (rules.pcm24 && f.bitsPerSample == 24);
    std::uint16_t tag = std::uint16_t(f.formatTag);
    if (tag == FORMAT_EXTENSIBLE) {
        const ExtensibleRecord& e = data.extension;
        if (!data.extensible || e.subFormat != FORMAT_PCM || !e.standardGuid || e.validBits != f.bitsPerSample ||
            f.channels != 2 || !wideEnough)
            return Fault::notPcm;
    } else if (tag != FORMAT_PCM) {
        return Fault::notPcm;
    }
    if (f.channels != 2)
        return Fault::notStereo;
    if (!wideEnough)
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

// Reads count bytes of a chunk body and copies them through; a short read
// (the input ended) is `cut`.
Fault readBody(RunFiles& files, std::uint8_t* bytes, long count, Fault cut) {
    long got = readSource(files, bytes, std::size_t(count));
    if (got < 0)
        return Fault::readSource;
    if (!writeDestination(files, bytes, std::size_t(got)))
        return Fault::writeDestination;
    return got < count ? cut : Fault::none;
}

long long destinationAt(RunFiles& files) {
    return std::ftell(files.destination);
}

// The sub-format GUID of KSDATAFORMAT_SUBTYPE_PCM and its kin: the format
// code, then 0000-0010-8000-00AA00389B71.
constexpr std::uint8_t GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

} // namespace

namespace {

Fault readHeader(RunFiles& files, SampleData& data, const ContainerRules& rules) {
    data = SampleData{};
    data.fields.ds64Body = -1;
    // The fields' places count from where the destination's copy starts.
    const long long start = destinationAt(files);
    // RIFF header: "RIFF" (or, where the rules take it, "RF64"/"BW64"), the
    // RIFF size, "WAVE". A wrong RIFF tag writes nothing; a wrong form type
    // leaves the 8 bytes.
    std::uint8_t riff[8];
    long got = readTag(files, riff, sizeof riff);
    if (got < 0)
        return Fault::readSource;
    data.riffTag = readLe32(riff);
    data.rf64 = rules.rf64 && (data.riffTag == TAG_RF64 || data.riffTag == TAG_BW64);
    if (data.riffTag != TAG_RIFF && !data.rf64)
        return Fault::notRiff;
    data.riffSize = readLe32(riff + 4);
    data.fields.riffSize = 4;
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
    Fault fault = Fault::none;
    if (data.rf64) {
        // ds64 comes first: the RIFF size, the data size, the sample count
        // (64-bit each), then a table for other big chunks, copied unread.
        switch (readChunkHeader(files, header, fault)) {
        case HeaderRead::failed:
            return fault;
        case HeaderRead::endOfInput:
            return Fault::noDs64;
        case HeaderRead::complete:
            break;
        }
        if (header.tag != TAG_DS64 || header.size < 24)
            return Fault::noDs64;
        data.fields.ds64Body = destinationAt(files) - start;
        std::uint8_t ds64[24];
        fault = readBody(files, ds64, sizeof ds64, Fault::noDs64);
        if (fault != Fault::none)
            return fault;
        data.riffSize64 = readLe64(ds64);
        data.dataSize64 = readLe64(ds64 + 8);
        fault = copyChunkBody(files, (long long)header.size - 24);
        if (fault != Fault::none)
            return fault;
    }

    fault = findChunk(files, TAG_FMT, Fault::fmtNotFound, header);
    if (fault != Fault::none)
        return fault;
    if (header.size < 16)
        return Fault::fmtTooShort;
    // Format record: formatTag, channels, sampleRate, byteRate, blockAlign,
    // bitsPerSample; the extensible format follows it with cbSize,
    // wValidBitsPerSample, dwChannelMask and the sub-format GUID. Longer
    // records carry more bytes, copied over unread.
    data.fields.fmtBody = destinationAt(files) - start;
    std::uint8_t body[40];
    fault = readBody(files, body, 16, Fault::fmtTooShort);
    if (fault != Fault::none)
        return fault;
    FormatRecord& f = data.format;
    f.formatTag = readLe16(body);
    f.channels = readLe16(body + 2);
    f.sampleRate = static_cast<std::int32_t>(readLe32(body + 4));
    f.byteRate = static_cast<std::int32_t>(readLe32(body + 8));
    f.blockAlign = readLe16(body + 12);
    f.bitsPerSample = readLe16(body + 14);
    data.formatRead = true;
    long long read = 16;
    if (std::uint16_t(f.formatTag) == FORMAT_EXTENSIBLE && header.size >= 40) {
        fault = readBody(files, body + 16, 24, Fault::fmtTooShort);
        if (fault != Fault::none)
            return fault;
        read = 40;
        ExtensibleRecord& e = data.extension;
        e.cbSize = std::uint16_t(readLe16(body + 16));
        e.validBits = std::uint16_t(readLe16(body + 18));
        e.channelMask = readLe32(body + 20);
        e.subFormat = std::uint16_t(readLe16(body + 24));
        e.standardGuid = e.cbSize >= 22;
        for (int i = 0; i < 14; ++i)
            e.standardGuid = e.standardGuid && body[26 + i] == GUID_TAIL[i];
        data.extensible = true;
    }
    fault = checkFormat(data, rules);
    if (fault != Fault::none)
        return fault;
    fault = copyChunkBody(files, (long long)header.size - read);
    if (fault != Fault::none)
        return fault;

    fault = findChunk(files, TAG_DATA, Fault::dataNotFound, header);
    if (fault != Fault::none)
        return fault;
    data.fields.dataSize = destinationAt(files) - start - 4;
    data.dataStart = std::ftell(files.source);
    data.dataSize = header.size;
    if (data.rf64 && header.size == 0xFFFFFFFFu)
        data.frameLimit = data.dataSize64 == 0 ? FRAMES_TO_THE_END : (long long)(data.dataSize64 & INT64_MAX);
    else
        data.frameLimit = header.size == 0 || header.size == 0xFFFFFFFFu ? FRAMES_TO_THE_END : header.size;
    return Fault::none;
}

Fault copyTail(RunFiles& files, const SampleData& data, long long dataLeft) {
    Fault fault = Fault::none;
    if (files.tags == nullptr)
        return copyBytes(files, FRAMES_TO_THE_END, fault) < 0 ? fault : Fault::none;
    // The rest of the data chunk and its pad byte, then chunk by chunk.
    const long long copied = copyBytes(files, dataLeft, fault);
    if (copied < 0)
        return fault;
    if (copied < dataLeft)
        return Fault::none;
    if (data.frameLimit != FRAMES_TO_THE_END && (data.frameLimit & 1)) {
        fault = copyPadByte(files);
        if (fault != Fault::none)
            return fault;
    }
    for (;;) {
        ChunkHeader header{};
        switch (readChunkHeader(files, header, fault)) {
        case HeaderRead::failed:
            return fault;
        case HeaderRead::endOfInput:
            return Fault::none;
        case HeaderRead::complete:
            break;
        }
        fault = copyBody(files, header);
        if (fault != Fault::none)
            return fault;
    }
}

} // namespace

Failure readContainer(RunFiles& files, SampleData& data, const ContainerRules& rules) {
    return failureOf(readHeader(files, data, rules), files);
}

Failure copyAfterFrames(RunFiles& files, const SampleData& data, long long dataLeft) {
    return failureOf(copyTail(files, data, dataLeft), files);
}
