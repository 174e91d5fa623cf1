// Loudness of the frames as written, measured on their way to the
// destination (EBU R128, ITU-R BS.1770-4): integrated loudness and sample
// peak, for the ReplayGain and R128 tags (format/loudness_tags.h). The
// weighting filter and gating are libebur128's (same coefficients, same
// blocks), at a fraction of its cost; the tests hold the two together.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// One stream's K-weighting and its gating blocks: 400 ms of frames every
// 100 ms, counted from the stream's frame 0 (`at` starts where it is first
// fed), each kept where at or above the absolute gate.
struct GatingBlocks {
    unsigned step = 0;              // frames per 100 ms, libebur128's (rate + 5) / 10
    double b[3] = {}, a[3] = {};    // the pre-filter (a[0] unused)
    double wordScale = 0.0;         // a word's full scale, 2^-15 or 2^-23
    double ra[3] = {};              // the RLB high-pass's poles (its zeros are 1, -2, 1)
    // Per channel: the pre-filter's last inputs (words) and outputs, the high-pass's last outputs.
    double x1[2] = {}, x2[2] = {}, y1[2] = {}, y2[2] = {}, z1[2] = {}, z2[2] = {};
    double sum[2] = {};             // this 100 ms's squares so far
    double last[3][2] = {};         // the three 100 ms before it
    std::uint64_t at = 0;           // frames fed, from the stream's frame 0
    std::uint64_t firstBlock = 0;   // blocks starting earlier (a warm-up's) are not this state's
    double peak = 0.0;              // the largest magnitude, a ratio of full scale
    std::vector<double> blocks;     // mean squares of the blocks kept
};

// Owns the gating blocks of one stream of 16- or 24-bit stereo frames.
struct LoudnessMeter {
    std::unique_ptr<GatingBlocks> state;
    int wordBytes = 2;
    // Per track, where asked: the spans' first frames (ascending) and a
    // state each, fed the frames of its span.
    std::vector<std::uint64_t> starts;
    std::vector<std::unique_ptr<GatingBlocks>> spans;
    std::uint64_t at = 0;  // frames measured so far
    // Where the frames stay in memory until finishLoudness (shareLoudness),
    // the whole-file measure is taken in chunks on pool
    // threads, each chunk's state fed from a warm-up before the first gating
    // block it owns, so that the chunks' gating blocks together are the
    // file's own.
    unsigned rate = 0;
    const std::uint8_t* kept = nullptr;  // frame 0 of the frames that stay
    std::uint64_t keptFrames = 0;
    std::uint64_t chunkFrames = 0;
    std::uint64_t chunkFrom = 0;         // the next chunk's first own frame
    std::vector<std::unique_ptr<GatingBlocks>> chunks;
    GatingBlocks* rest = nullptr;        // after a block that does not stay: fed here, in order
    // Elsewhere the frames are copied into chunks of their own, measured
    // alike: the frames from `copyFrom` (the chunk's preroll) on.
    std::shared_ptr<std::vector<std::uint8_t>> copy;
    std::uint64_t copyFrom = 0;
    // Copies measured, kept for the next chunks (under `lock`): fresh
    // memory for each would be faulted in page by page.
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> spare;
    std::mutex lock;
    std::condition_variable chunkDone;
    unsigned running = 0;
    LoudnessMeter() = default;
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;
    ~LoudnessMeter();
};

// False when the meter cannot measure that rate. With
// `spanStarts`, each span is measured apart as well (a track of an image).
bool startLoudness(LoudnessMeter& meter, unsigned rate, int wordBytes,
                   const std::vector<std::uint64_t>& spanStarts = {});

// `count` interleaved little-endian stereo frames as written; a null meter
// measures nothing.
void measureLoudness(LoudnessMeter* meter, const std::uint8_t* frames, std::size_t count);

// The frames from frame 0 (`frames`, `count` of them at most) stay where
// they are until finishLoudness: the blocks measureLoudness is then given
// there are measured in chunks on pool threads, without a copy. A null
// meter, or one measuring tracks apart, measures as before. (The run's
// sinks keep no frames: a whole file's blocks go from the workers' buffers
// at their offsets, and are measured copied, in order on the output pass's
// finishing thread.)
void shareLoudness(LoudnessMeter* meter, const std::uint8_t* frames, std::uint64_t count, std::size_t blockFrames);
// Waits for the chunks (before the frames go); a null meter does nothing.
void finishLoudness(LoudnessMeter* meter);

struct Loudness {
    bool measured = false;  // false: nothing measured, or silence (no loudness)
    double lufs = 0.0;      // integrated loudness
    double peak = 0.0;      // sample peak, a ratio of full scale
};

Loudness loudnessOf(const LoudnessMeter& meter);
// Span i's.
Loudness spanLoudness(const LoudnessMeter& meter, std::size_t i);
// Over the given spans of several meters (an album of tracks), their gating
// blocks together; span WHOLE_STREAM is the meter's whole stream (a file of
// an album of files).
constexpr std::size_t WHOLE_STREAM = SIZE_MAX;
Loudness loudnessOver(const std::vector<std::pair<const LoudnessMeter*, std::size_t>>& spans);
