// De-emphasis filter design: a pure function of the sample rate.
#pragma once

#include <cstdint>

// y[n] = a0*x[n] + a1*x[n-1] + b1*y[n-1], named as in the report line.
struct DefParameters {
    double a0;
    double a1;
    double b1;
};

// Rates the classic design serves (6367 S/sec and up).
bool sampleRateSupported(std::int32_t sampleRate);
// The lowest of them, as sampleRateSupported finds it, for the messages.
std::int32_t lowestSupportedRate();
DefParameters designDefParameters(std::int32_t sampleRate);
