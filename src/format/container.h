// The RIFF/WAVE container: copied through byte for byte up to the data chunk
// header, with the format record read and checked on the way.
#pragma once

#include <cstdint>

#include "sys/byte_io.h"
#include "sys/memory_stream.h"
#include "fault.h"

// The first 16 bytes of the fmt chunk, in file order.
struct FormatRecord {
    std::int16_t formatTag;
    std::int16_t channels;
    std::int32_t sampleRate;
    std::int32_t byteRate;
    std::int16_t blockAlign;
    std::int16_t bitsPerSample;
};

// The rest of a WAVE_FORMAT_EXTENSIBLE record (a 40-byte fmt chunk).
struct ExtensibleRecord {
    std::uint16_t cbSize;
    std::uint16_t validBits;
    std::uint32_t channelMask;
    std::uint16_t subFormat;  // the format code the sub-format GUID carries
    bool standardGuid;        // {code}-0000-0010-8000-00AA00389B71
};

// What a form accepts beyond 16-bit stereo PCM (plain or extensible).
struct ContainerRules {
    bool rf64;         // RF64 and BW64, their sizes in the ds64 chunk
    bool pcm24;        // 24-bit samples
};
inline constexpr ContainerRules CLASSIC_RULES{false, false};
inline constexpr ContainerRules NEW_FORM_RULES{true, true};

// Where the fields that a change of word length rewrites lie, counted from
// the header's first byte (the destination's copy of it starts where the
// destination's bytes do).
struct HeaderFields {
    long long riffSize;       // the RIFF (or RF64) size field
    long long fmtBody;        // the format record
    long long ds64Body;       // RF64: the ds64 chunk's body; -1 otherwise
    long long dataSize;       // the data chunk's size field
};

// What the container stage hands on to the passes.
struct SampleData {
    std::uint32_t riffTag;    // the tag that was not RIFF or WAVE (Fault::notRiff)
    bool formatRead;          // `format` holds a whole record
    FormatRecord format;
    bool extensible;          // format tag 0xFFFE, with `extension` read
    ExtensibleRecord extension;
    bool rf64;                // an RF64/BW64 file: sizes from ds64
    std::uint32_t riffSize;   // as declared in the header
    std::uint64_t riffSize64; // RF64: from ds64
    std::uint32_t dataSize;   // as declared in the data chunk header
    std::uint64_t dataSize64; // RF64: from ds64
    long long dataStart;      // file offset of the first frame
    long long frameLimit;     // frame bytes to read at most
    HeaderFields fields;
};

// Bytes per sample of the accepted format: 2 or 3.
inline int sampleBytes(const SampleData& data) {
    return data.format.bitsPerSample / 8;
}

// Streaming writers leave the data size at 0 or 0xFFFFFFFF: the frames then
// run to the end of the input.
inline constexpr long long FRAMES_TO_THE_END = INT64_MAX;

// Leaves the source at the first frame and the destination holding every
// byte read so far (all of it up to the data chunk header when it succeeds).
Failure readContainer(RunFiles& files, SampleData& data, const ContainerRules& rules);

// Copies what follows the frames (the rest of the data chunk, `dataLeft`
// bytes of it unread, its pad byte, tag and other chunks) to the end of the
// input, each byte as it is but for the edits `files.tags` asks for.
Failure copyAfterFrames(RunFiles& files, const SampleData& data, long long dataLeft);

// After the frames were written with `outBytes` per sample instead of the
// source's, rewrites exactly the fields that change in the destination
// (descriptor fd): the format record's byte rate, block align and bits (and
// valid bits of the extensible format), the data size, the RIFF size, and the
// ds64 sizes of RF64. Sizes a streaming writer left at 0 or 0xFFFFFFFF stay
// so. `frameBytes` is how many source bytes the frames took; the
// destination's bytes start at `origin` in its file. A failed write is
// Fault::writeDestination with its errno.
Failure rewriteForWord(int fd, long long origin, const SampleData& data, int outBytes, long long frameBytes);
// Whether the sizes the header declares, in a word of `outBytes`, fit their
// fields (rewriteForWord fails with EOVERFLOW where they do not).
bool headerFitsWord(const SampleData& data, int outBytes);
// Writes a header held in memory (HeldBytes) to the destination; with
// `mend`, the same fields mended first for `outBytes`, for a destination
// that cannot seek back to them (a pipe). The sizes are then those the
// header declares; a streamed size stays so, and so does a RIFF size that
// only the frames' count could give. A failure is Fault::writeDestination,
// its errno in `files.systemError` too.
Failure writeHeldHeader(HeldBytes& held, RunFiles& files, const SampleData& data, int outBytes, bool mend);
