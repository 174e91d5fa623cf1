// Loudness of the frames as written, measured on their way to the
// destination (EBU R128 through libebur128): integrated loudness and sample
// peak, for the ReplayGain and R128 tags (format/loudness_tags.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <ebur128.h>

// Owns libebur128's state for one stream of 16- or 24-bit stereo frames.
struct LoudnessMeter {
    ebur128_state* state = nullptr;
    int wordBytes = 2;
    std::vector<std::int32_t> words;  // a block's 24-bit words, widened for libebur128
    LoudnessMeter() = default;
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;
    ~LoudnessMeter();
};

// False when libebur128 has no state to give (out of memory).
bool startLoudness(LoudnessMeter& meter, unsigned rate, int wordBytes);

// `count` interleaved little-endian stereo frames as written; a null meter
// measures nothing.
void measureLoudness(LoudnessMeter* meter, const std::uint8_t* frames, std::size_t count);

struct Loudness {
    bool measured = false;  // false: nothing measured, or silence (no loudness)
    double lufs = 0.0;      // integrated loudness
    double peak = 0.0;      // sample peak, a ratio of full scale
};

Loudness loudnessOf(const LoudnessMeter& meter);
