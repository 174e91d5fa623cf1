// The precise de-emphasis design: one or two biquads whose magnitude is
// fitted to the analogue 50/15 us network to within 0.001 dB from 20 Hz to
// min(20 kHz, 0.95 * Nyquist), minimum phase like the network.
#pragma once

#include <cstdint>

// One section, run in direct form I:
//   y = b0*x + b1*x[n-1] + b2*x[n-2] - a1*y[n-1] - a2*y[n-2]
struct Biquad {
    double b0, b1, b2, a1, a2;
};

struct PreciseDesign {
    int sections;  // 2 up to 64 kHz, 1 above
    Biquad section[2];
    double largestPole;  // magnitude, for the warm-up
};

// The analogue target at f Hz: |H|^2 = (1 + (2 pi f T2)^2) / (1 + (2 pi f T1)^2).
double analogueSquaredMagnitude(double frequency);
// The design's |H| in dB at f Hz.
double preciseMagnitudeDb(const PreciseDesign& d, double rate, double frequency);

// False when no stable, minimum-phase design within the tolerance is found
// for this rate: the rate is then refused, never filtered wrongly.
bool designPrecise(std::int32_t sampleRate, PreciseDesign& design);

inline constexpr double PRECISE_TOLERANCE_DB = 0.001;
