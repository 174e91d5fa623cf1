// De-emphasis filter design.
//
// Analogue network: H(s) = (1 + s*TAU_SHELF) / (1 + s*TAU_DEEMPH), split into
// 0.3 + 0.7 / (1 + s*TAU_DEEMPH); the low-pass part goes through the bilinear
// transform prewarped at the pole 1/TAU_DEEMPH. The result runs as
//   y[n] = a0*x[n] + a1*x[n-1] + b1*y[n-1].
// The values are formed in exactly this order: output files depend on it.
#include "dsp/filter_design.h"

#include <bit>
#include <cmath>
#include <numbers>

namespace {

constexpr double TAU_DEEMPH = 50e-6;
constexpr double TAU_SHELF = 15e-6;
// 1 / (2 * TAU_DEEMPH): the prewarping numerator.
constexpr double PREWARP = 10000.0;
// The difference as double arithmetic gives it, one ulp above 35e-6.
constexpr double TAU_DIFFERENCE = TAU_DEEMPH - TAU_SHELF;
static_assert(std::bit_cast<std::uint64_t>(TAU_DIFFERENCE) == 0x3F02599ED7C6FBD3u);
constexpr double HIGH_FREQUENCY_GAIN = 0.3;

} // namespace

// The prewarped angle must stay below a quarter turn: past it tan() changes
// sign or folds back, and the design is no de-emphasis at all. That leaves
// every rate from 6367 S/sec up.
bool sampleRateSupported(std::int32_t sampleRate) {
    if (sampleRate <= 0)
        return false;
    double angle = PREWARP / double(sampleRate);
    if (!(angle < std::numbers::pi / 2))
        return false;
    double t = std::tan(angle);
    return std::isfinite(t) && t > 0.0;
}

std::int32_t lowestSupportedRate() {
    // Every rate above a supported one is supported: the angle only shrinks.
    static const std::int32_t lowest = [] {
        std::int32_t low = 1, high = 1 << 20;  // unsupported, supported
        while (high - low > 1) {
            const std::int32_t mid = low + (high - low) / 2;
            (sampleRateSupported(mid) ? high : low) = mid;
        }
        return high;
    }();
    return lowest;
}

DefParameters designDefParameters(std::int32_t sampleRate) {
    double t = std::tan(PREWARP / double(sampleRate));
    DefParameters p{};
    p.b1 = (1.0 - t) / (t + 1.0);
    double k = t / (t + 1.0);
    p.a0 = (k * TAU_DIFFERENCE) / TAU_DEEMPH + HIGH_FREQUENCY_GAIN;
    p.a1 = (k * TAU_DIFFERENCE) / TAU_DEEMPH - p.b1 * HIGH_FREQUENCY_GAIN;
    return p;
}
