#include "run/loudness.h"

#include <cmath>

#include <ebur128.h>

LoudnessMeter::~LoudnessMeter() {
    if (state != nullptr)
        ebur128_destroy(&state);
}

bool startLoudness(LoudnessMeter& meter, unsigned rate, int wordBytes) {
    if (meter.state != nullptr)
        ebur128_destroy(&meter.state);
    meter.wordBytes = wordBytes;
    meter.state = ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
    return meter.state != nullptr;
}

void measureLoudness(LoudnessMeter* meter, const std::uint8_t* frames, std::size_t count) {
    if (meter == nullptr || meter->state == nullptr || count == 0)
        return;
    if (meter->wordBytes == 2) {
        // Little-endian 16-bit words are the host's shorts here (x86, ARM).
        ebur128_add_frames_short(meter->state, reinterpret_cast<const short*>(frames), count);
        return;
    }
    // 24-bit words at the top of an int: full scale is libebur128's 2^31.
    meter->words.resize(2 * count);
    for (std::size_t i = 0; i < 2 * count; ++i) {
        const std::uint8_t* b = frames + 3 * i;
        meter->words[i] = std::int32_t(std::uint32_t(b[0]) << 8 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 24);
    }
    ebur128_add_frames_int(meter->state, meter->words.data(), count);
}

Loudness loudnessOf(const LoudnessMeter& meter) {
    Loudness l;
    if (meter.state == nullptr)
        return l;
    double lufs = 0.0, left = 0.0, right = 0.0;
    if (ebur128_loudness_global(meter.state, &lufs) != EBUR128_SUCCESS ||
        ebur128_sample_peak(meter.state, 0, &left) != EBUR128_SUCCESS ||
        ebur128_sample_peak(meter.state, 1, &right) != EBUR128_SUCCESS || !std::isfinite(lufs))
        return l;
    l.measured = true;
    l.lufs = lufs;
    l.peak = left < right ? right : left;
    return l;
}
