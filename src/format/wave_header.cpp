#include "format/wave_header.h"

#include <cerrno>
#include <vector>

#include "format/riff.h"

namespace {

// 0xFFFFFFFF in a 32-bit size reads as "streamed".
constexpr std::uint64_t MOST_32 = 0xFFFFFFFEu;

// A size in a new word: whole frames resized, a partial frame's bytes kept.
// False where the result does not fit in 64 bits.
bool resizedBytes(std::uint64_t bytes, std::uint64_t inFrame, std::uint64_t outFrame, std::uint64_t& resized) {
    const std::uint64_t frames = bytes / inFrame, rest = bytes % inFrame;
    if (frames > (UINT64_MAX - rest) / outFrame)
        return false;
    resized = frames * outFrame + rest;
    return true;
}

// Writes `size` bytes of `value`, little-endian, at `offset` when the
// header's bytes reach that far.
void put(std::uint8_t* header, std::size_t headerSize, long long offset, std::uint64_t value, std::size_t size) {
    if (offset < 0 || std::size_t(offset) + size > headerSize)
        return;
    for (std::size_t i = 0; i < size; ++i)
        header[std::size_t(offset) + i] = std::uint8_t(value >> (8 * i));
}

} // namespace

bool riffSizeFor(std::uint64_t riff, std::uint64_t dataBefore, std::uint64_t dataAfter, std::uint64_t& resized) {
    resized = riff;
    if (dataAfter >= dataBefore) {
        if (riff > UINT64_MAX - (dataAfter - dataBefore))
            return false;
        resized = riff + (dataAfter - dataBefore);
    } else if (riff >= dataBefore - dataAfter) {
        resized = riff - (dataBefore - dataAfter);
    }
    return true;
}

bool waveHeaderForWord(std::uint8_t* header, std::size_t size, const SampleData& data, int outBytes,
                       long long frameBytes) {
    const std::uint64_t inFrame = 2u * std::uint64_t(sampleBytes(data)), outFrame = 2u * std::uint64_t(outBytes);
    const bool sizeInDs64 = data.rf64 && data.dataSize == 0xFFFFFFFFu;
    const std::uint64_t declared = sizeInDs64 ? data.dataSize64 : data.dataSize;
    const bool streamed = declared == 0 || (!sizeInDs64 && declared == 0xFFFFFFFFu);
    const std::uint64_t before = streamed ? std::uint64_t(frameBytes < 0 ? 0 : frameBytes) : declared;
    std::uint64_t after = 0;
    if (!resizedBytes(before, inFrame, outFrame, after))
        return false;
    const bool riffInDs64 = data.rf64 && data.riffSize == 0xFFFFFFFFu;
    const bool riffSized = riffInDs64 || (data.riffSize != 0 && data.riffSize != 0xFFFFFFFFu);
    const bool riffMoves = riffSized && !(streamed && frameBytes < 0);
    std::uint64_t riff = 0;
    if (riffMoves && !riffSizeFor(riffInDs64 ? data.riffSize64 : data.riffSize, before, after, riff))
        return false;
    if (!streamed && !sizeInDs64 && after > MOST_32)
        return false;
    if (riffMoves && !riffInDs64 && riff > MOST_32)
        return false;

    const HeaderFields& at = data.fields;
    put(header, size, at.fmtBody + 8, std::uint32_t(data.format.sampleRate) * std::uint32_t(outFrame), 4);
    put(header, size, at.fmtBody + 12, outFrame, 2);
    put(header, size, at.fmtBody + 14, 8u * std::uint64_t(outBytes), 2);
    if (data.extensible)
        put(header, size, at.fmtBody + 18, 8u * std::uint64_t(outBytes), 2);
    if (!streamed) {
        if (sizeInDs64)
            put(header, size, at.ds64Body + 8, after, 8);
        else
            put(header, size, at.dataSize, after, 4);
    }
    if (riffMoves) {
        if (riffInDs64)
            put(header, size, at.ds64Body, riff, 8);
        else
            put(header, size, at.riffSize, riff, 4);
    }
    return true;
}

bool headerFitsWord(const SampleData& data, int outBytes) {
    return waveHeaderForWord(nullptr, 0, data, outBytes, -1);
}

std::string plainWaveHeader(std::uint32_t rate, int bytes, std::uint64_t frames) {
    const std::uint64_t dataBytes = frames * 2 * std::uint64_t(bytes);
    // An empty header's RIFF size (WAVE, fmt and data chunk headers) moved
    // by the data, as a copied header's is.
    std::uint64_t riff = 0;
    riffSizeFor(36, 0, dataBytes, riff);
    std::uint8_t h[44];
    putLe32(h, TAG_RIFF);
    putLe32(h + 4, std::uint32_t(riff));
    putLe32(h + 8, TAG_WAVE);
    putLe32(h + 12, TAG_FMT);
    putLe32(h + 16, 16);
    putLe16(h + 20, std::int16_t(FORMAT_PCM));
    putLe16(h + 22, 2);
    putLe32(h + 24, rate);
    putLe32(h + 28, rate * 2 * std::uint32_t(bytes));
    putLe16(h + 32, std::int16_t(2 * bytes));
    putLe16(h + 34, std::int16_t(8 * bytes));
    putLe32(h + 36, TAG_DATA);
    putLe32(h + 40, std::uint32_t(dataBytes));
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

Failure finishWaveHeader(int fd, long long origin, const HeldBytes& held, const SampleData& data, int outBytes,
                         long long frameBytes) {
    std::vector<std::uint8_t> header(held.bytes, held.bytes + held.size);
    if (!waveHeaderForWord(header.data(), header.size(), data, outBytes, frameBytes))
        return {Fault::writeDestination, EOVERFLOW, {}};
    return writeAt(fd, header.data(), header.size(), origin);
}

Failure writeHeldHeader(HeldBytes& held, RunFiles& files, const SampleData& data, int outBytes, bool mend) {
    Failure settled = settleHeld(held);
    if (!settled.failed() && mend &&
        !waveHeaderForWord(reinterpret_cast<std::uint8_t*>(held.bytes), held.size, data, outBytes, -1))
        settled = {Fault::writeDestination, EOVERFLOW, {}};
    if (!settled.failed() && !writeDestination(files, held.bytes, held.size))
        settled = {Fault::writeDestination, files.systemError, {}};
    // The stages around it read the errno there.
    if (settled.failed())
        files.systemError = settled.error;
    return settled;
}
