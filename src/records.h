// Records shared by the stages of a run, and the stages' entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr const char* VERSION = "0.1a";
inline constexpr double DEFAULT_TARGET_PEAK = 30000.0;
inline constexpr std::size_t COPY_BLOCK_SIZE = 16384;
// Frames are read and written in blocks of this many bytes (a multiple of 4).
inline constexpr std::size_t FRAME_BLOCK_SIZE = 1 << 19;

// Chunk tags as 32-bit little-endian integers of their four characters.
constexpr std::uint32_t chunkTag(char a, char b, char c, char d) {
    return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
           std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}
inline constexpr std::uint32_t TAG_RIFF = chunkTag('R', 'I', 'F', 'F');
inline constexpr std::uint32_t TAG_WAVE = chunkTag('W', 'A', 'V', 'E');
inline constexpr std::uint32_t TAG_FMT = chunkTag('f', 'm', 't', ' ');
inline constexpr std::uint32_t TAG_DATA = chunkTag('d', 'a', 't', 'a');

struct RunOptions {
    const char* sourcePath;
    const char* destinationPath;
    double gain;
    bool autoMode;
    double targetPeak;
};

// Both streams of a run with the paths their messages name.
struct RunFiles {
    std::FILE* source;
    std::FILE* destination;
    const char* sourcePath;
    const char* destinationPath;
};

struct ChunkHeader {
    std::uint32_t tag;
    std::int32_t size;
};

// The 16-byte body of the fmt chunk, in file order.
struct FormatRecord {
    std::int16_t formatTag;
    std::int16_t channels;
    std::int32_t sampleRate;
    std::int32_t byteRate;
    std::int16_t blockAlign;
    std::int16_t bitsPerSample;
};

struct DefParameters {
    double a0;
    double a1;
    double b1;
};

struct StereoFrame {
    std::int16_t left;
    std::int16_t right;
};

// What the container stage hands to the passes.
struct SampleData {
    FormatRecord format;
    std::int32_t dataSize;
    long dataStart;
};

// Per-channel filter memory, carried across the blocks of one pass.
struct FilterState {
    bool started;
    double previousLeft;
    double previousRight;
    double yLeft;
    double yRight;
};

struct OutputMaxima {
    std::int32_t maxLeft;
    std::int32_t maxRight;
};

struct Peaks {
    double peakLeft;
    double peakRight;
};

// Byte I/O on the run's streams. Each reports its own failure
// ("can't read input file", "can't write output file") and returns false
// (or -1 for a count) so that callers only stop.
long readSource(const RunFiles& files, void* buffer, std::size_t count);
void reportReadError(const RunFiles& files);
void reportWriteError(const RunFiles& files);
bool writeDestination(const RunFiles& files, const void* buffer, std::size_t count);
// Copies up to `count` bytes (fewer at the end of the input); -1 on failure.
long long copyBytes(const RunFiles& files, long long count);

// Container stage: copies the source's container up to the data chunk header,
// checks the format, and prints the format and data size lines.
bool readContainer(const RunFiles& files, SampleData& data);

// Filter design.
bool sampleRateSupported(std::int32_t sampleRate);
DefParameters designDefParameters(std::int32_t sampleRate);
DefParameters computeDefParameters(std::int32_t sampleRate);

// Passes.
std::int32_t convertScaled(double value);
std::int16_t clampToSample(std::int32_t value);
// Filters frames exactly as one frame after another would, carrying `state`
// on to the next call. The frames are taken in `segments` segments, each but
// the first from a guessed start and then rejoined to the true filter chain:
// the way the passes take their blocks, here on one thread.
// Scales, converts and writes the 16-bit frames to `out`, with their maxima:
void filterFrames(const DefParameters& p, FilterState& state, const std::uint8_t* in, std::size_t frames,
                  std::size_t segments, double gain, std::uint8_t* out, OutputMaxima& maxima);
// Measures the filtered peaks only:
void measureFrames(const DefParameters& p, FilterState& state, const std::uint8_t* in, std::size_t frames,
                   std::size_t segments, Peaks& peaks);
bool runMeasurePass(const RunFiles& files, const SampleData& data, const DefParameters& p,
                    RunOptions& options);
bool runOutputPass(const RunFiles& files, const SampleData& data, const DefParameters& p,
                   const RunOptions& options);

// Driver. runStages runs everything after the gain report on open streams.
bool runStages(const RunFiles& files, RunOptions& options, SampleData& data);
int runCommandLine(int argc, char** argv);
