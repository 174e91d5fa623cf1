// Loudness of the frames as written, measured on their way to the
// destination (EBU R128 through libebur128): integrated loudness and sample
// peak, for the ReplayGain and R128 tags (format/loudness_tags.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <ebur128.h>

// Owns libebur128's state for one stream of 16- or 24-bit stereo frames.
struct LoudnessMeter {
    ebur128_state* state = nullptr;
    int wordBytes = 2;
    std::vector<std::int32_t> words;  // a block's 24-bit words, widened for libebur128
    // Per track, where asked: the spans' first frames (ascending) and a
    // state each, fed the frames of its span.
    std::vector<std::uint64_t> starts;
    std::vector<ebur128_state*> spans;
    std::uint64_t at = 0;  // frames measured so far
    LoudnessMeter() = default;
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;
    ~LoudnessMeter();
};

// False when libebur128 has no state to give (out of memory). With
// `spanStarts`, each span is measured apart as well (a track of an image).
bool startLoudness(LoudnessMeter& meter, unsigned rate, int wordBytes,
                   const std::vector<std::uint64_t>& spanStarts = {});

// `count` interleaved little-endian stereo frames as written; a null meter
// measures nothing.
void measureLoudness(LoudnessMeter* meter, const std::uint8_t* frames, std::size_t count);

struct Loudness {
    bool measured = false;  // false: nothing measured, or silence (no loudness)
    double lufs = 0.0;      // integrated loudness
    double peak = 0.0;      // sample peak, a ratio of full scale
};

Loudness loudnessOf(const LoudnessMeter& meter);
// Span i's.
Loudness spanLoudness(const LoudnessMeter& meter, std::size_t i);
// Over the given spans of several meters (an album of tracks), their gating
// blocks together.
Loudness loudnessOver(const std::vector<std::pair<const LoudnessMeter*, std::size_t>>& spans);
