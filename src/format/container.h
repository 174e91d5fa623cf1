// The RIFF/WAVE container: copied through byte for byte up to the data chunk
// header, with the format record read and checked on the way.
#pragma once

#include <cstdint>

#include "sys/byte_io.h"
#include "sys/memory_stream.h"
#include "fault.h"

// The first 16 bytes of the fmt chunk, in file order.
// A source's or destination's format: which of the two the tool reads and writes.
enum class AudioFormat { wave, flac };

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
