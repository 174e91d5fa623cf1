// The RIFF/WAVE container: copied through byte for byte up to the data chunk
// header, with the format record read and checked on the way.
#pragma once

#include <cstdint>

#include "byte_io.h"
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

// What the container stage hands on to the passes.
struct SampleData {
    std::uint32_t riffTag;    // the tag that was not RIFF or WAVE (Fault::notRiff)
    bool formatRead;          // `format` holds a whole record
    FormatRecord format;
    std::uint32_t dataSize;   // as declared
    long long dataStart;      // file offset of the first frame
    long long frameLimit;     // frame bytes to read at most
};

// Streaming writers leave the data size at 0 or 0xFFFFFFFF: the frames then
// run to the end of the input.
inline constexpr long long FRAMES_TO_THE_END = INT64_MAX;

// Leaves the source at the first frame and the destination holding every
// byte read so far (all of it up to the data chunk header when it succeeds).
Fault readContainer(RunFiles& files, SampleData& data);
