#include "dsp/filter.h"

#include <cmath>

// A guess differs from the true chain by an error that each frame multiplies
// by the pole; after n frames it is |pole|^n of the start's error, which is
// at most the full double range of a 16-bit signal's filter state. Once it
// is below the last bit of the true value, the chains usually agree bit for
// bit. The count is capped: at the slowest rates the rejoin still finishes
// the work exactly.
std::size_t framesToForget(double pole) {
    constexpr std::size_t FEWEST = 64;
    constexpr std::size_t MOST = 1 << 17;
    double magnitude = std::fabs(pole);
    if (!(magnitude < 1.0))
        return MOST;
    if (magnitude == 0.0)
        return FEWEST;
    // 2^-60 of the start's error: below one ulp of any value the state holds.
    double n = std::ceil(-60.0 * std::log(2.0) / std::log(magnitude)) + 16.0;
    if (n < double(FEWEST))
        return FEWEST;
    if (n > double(MOST))
        return MOST;
    return std::size_t(n);
}

std::size_t warmUpFrames(const ClassicFilter& f) {
    return framesToForget(f.p.b1);
}

std::size_t warmUpFrames(const PreciseFilter& f) {
    return framesToForget(f.d.largestPole);
}
