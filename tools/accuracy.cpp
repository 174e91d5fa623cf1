// How close the de-emphasis filter comes to the analogue 50 us / 15 us
// network, (1 + jw*15us) / (1 + jw*50us), using the coefficients the tool
// itself designs.
//
//   accuracy               markdown table of response and deviation
//   accuracy --curve RATE  frequency, ideal dB, filter dB, deviation dB
//                          from 20 Hz to 20 kHz (or Nyquist), for plotting
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "filter_design.h"

namespace {

constexpr double TAU_POLE = 50e-6;
constexpr double TAU_ZERO = 15e-6;
constexpr double RATES[] = {32000, 44100, 48000, 88200, 96000};
constexpr double FREQUENCIES[] = {1000, 2000, 5000, 10000, 16000, 20000};

double decibels(double magnitude) {
    return 20.0 * std::log10(magnitude);
}

double idealDb(double frequency) {
    std::complex<double> jw(0.0, 2.0 * std::numbers::pi * frequency);
    return decibels(std::abs((1.0 + jw * TAU_ZERO) / (1.0 + jw * TAU_POLE)));
}

// y[n] = a0 x[n] + a1 x[n-1] + b1 y[n-1]  =>  H(z) = (a0 + a1/z) / (1 - b1/z)
double filterDb(const DefParameters& p, double rate, double frequency) {
    std::complex<double> zInverse = std::polar(1.0, -2.0 * std::numbers::pi * frequency / rate);
    return decibels(std::abs((p.a0 + p.a1 * zInverse) / (1.0 - p.b1 * zInverse)));
}

double topFrequency(double rate) {
    return std::fmin(20000.0, rate / 2.0);
}

// Largest |deviation| over a logarithmic sweep from 20 Hz to 20 kHz (or just
// below Nyquist), and where it occurs.
void largestDeviation(const DefParameters& p, double rate, double& worst, double& where) {
    worst = 0;
    where = 20;
    const int points = 2000;
    double top = topFrequency(rate) * (rate / 2.0 <= 20000.0 ? 0.999 : 1.0);
    for (int i = 0; i <= points; ++i) {
        double f = 20.0 * std::pow(top / 20.0, double(i) / points);
        double d = filterDb(p, rate, f) - idealDb(f);
        if (std::fabs(d) > std::fabs(worst)) {
            worst = d;
            where = f;
        }
    }
}

void printTable() {
    std::printf("| rate | frequency | ideal | toralune | deviation |\n");
    std::printf("|---:|---:|---:|---:|---:|\n");
    for (double rate : RATES) {
        DefParameters p = designDefParameters(std::int32_t(rate));
        for (double f : FREQUENCIES) {
            if (f >= rate / 2.0)
                continue;
            double ideal = idealDb(f), actual = filterDb(p, rate, f);
            std::printf("| %.1f kHz | %.0f kHz | %.2f dB | %.2f dB | %+.3f dB |\n", rate / 1000, f / 1000, ideal,
                        actual, actual - ideal);
        }
    }
    std::printf("\nLargest deviation from 20 Hz to 20 kHz (below Nyquist):\n\n");
    std::printf("| rate | largest deviation | at |\n|---:|---:|---:|\n");
    for (double rate : RATES) {
        double worst, where;
        largestDeviation(designDefParameters(std::int32_t(rate)), rate, worst, where);
        std::printf("| %.1f kHz | %+.3f dB | %.0f Hz |\n", rate / 1000, worst, where);
    }
}

void printCurve(double rate) {
    DefParameters p = designDefParameters(std::int32_t(rate));
    const int points = 400;
    double top = topFrequency(rate);
    for (int i = 0; i <= points; ++i) {
        double f = 20.0 * std::pow(top / 20.0, double(i) / points);
        double ideal = idealDb(f), actual = filterDb(p, rate, f);
        std::printf("%.3f %.5f %.5f %.5f\n", f, ideal, actual, actual - ideal);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--curve") == 0) {
        int rate = std::atoi(argv[2]);
        if (!sampleRateSupported(rate)) {
            std::printf("sample rate %d is out of range.\n", rate);
            return 1;
        }
        printCurve(rate);
        return 0;
    }
    if (argc != 1) {
        std::printf("usage: accuracy [--curve RATE]\n");
        return 1;
    }
    printTable();
    return 0;
}
