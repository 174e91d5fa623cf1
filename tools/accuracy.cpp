// How close each de-emphasis design comes to the analogue 50 us / 15 us
// network, H(s) = (1 + s*15us) / (1 + s*50us), measured through the built
// tool: a file of steady tones is converted by the binary, and each tone's
// amplitude and phase are fitted (least squares, sine, cosine and DC) in the
// output and in the input. The output is rounded to nearest without dither
// (--dither=none), whose error carries no component at the tone's own
// frequency, so the fit needs no correction.
//
//   accuracy TOOL                 markdown tables for both designs
//   accuracy TOOL --curve RATE    frequency, ideal dB, classic dB, precise dB,
//                                 from 20 Hz to min(20 kHz, 0.95 Nyquist), for plotting
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dsp/filter_design.h"
#include "dsp/precise_design.h"

namespace {

constexpr double TAU_POLE = 50e-6;
constexpr double TAU_ZERO = 15e-6;
constexpr double RATES[] = {32000, 44100, 48000, 88200, 96000};
constexpr double TABLE_FREQUENCIES[] = {1000, 2000, 5000, 10000, 16000, 20000};
constexpr double AMPLITUDE = 29000.0;
constexpr int GRID = 60;

// At 0 Hz the gain is 1; far above the two corners it tends to 15/50 = 0.3, about -10.46 dB.
std::complex<double> ideal(double f) {
    std::complex<double> s(0.0, 2.0 * std::numbers::pi * f);
    return (1.0 + s * TAU_ZERO) / (1.0 + s * TAU_POLE);
}

// At 32000 Hz this is 15200, so the 16 and 20 kHz tones fall away; from 44100 Hz up the 20 kHz
// limit holds.
double topFrequency(double rate) {
    return std::fmin(20000.0, 0.95 * rate / 2.0);
}

struct Tone {
    double frequency;
    std::size_t start, length;  // in frames
};

struct Fit {
    double amplitude, phase;
};

// Least squares of a sin + b cos + c over the tone (its settling frames skipped).
Fit fitTone(const std::vector<std::int16_t>& samples, const Tone& t, double rate) {
    // writeTones adds the same 4000 frames to the length of a tone, so the two numbers must change
    // together. They let the filter forget the tone before, which ends without a gap.
    const std::size_t settle = 4000;
    double m[3][3] = {}, r[3] = {};
    for (std::size_t n = t.start + settle; n < t.start + t.length; ++n) {
        // The angle counts from the start of the file, as in writeTones, so the input fits near
        // phase 0 and input and output share one time origin.
        double w = 2.0 * std::numbers::pi * t.frequency * double(n) / rate;
        double basis[3] = {std::sin(w), std::cos(w), 1.0};
        double x = samples[2 * n];
        // Sums for the normal equations: m holds the products of the basis functions, r their
        // products with the samples.
        for (int i = 0; i < 3; ++i) {
            r[i] += basis[i] * x;
            for (int j = 0; j < 3; ++j)
                m[i][j] += basis[i] * basis[j];
        }
    }
    // 3x3 solve by Cramer's rule.
    auto det = [](double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    double d = det(m), x[3];
    // Unknown k is the determinant with column k replaced by r, divided by d.
    for (int k = 0; k < 3; ++k) {
        double a[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                a[i][j] = j == k ? r[i] : m[i][j];
        x[k] = det(a) / d;
    }
    // a sin w + b cos w equals A sin(w + p) with A = hypot(a, b) and p = atan2(b, a); 3 and 4 give
    // 5 and 0.927. The constant x[2] is fitted to keep an offset out of the other two, then
    // dropped.
    return {std::hypot(x[0], x[1]), std::atan2(x[1], x[0])};
}

void putLe(std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        s += char((v >> (8 * i)) & 0xFF);
}

std::vector<double> gridFor(double rate) {
    std::vector<double> f;
    double top = topFrequency(rate);
    // Equal ratios between neighbours: i = 0 gives 20 Hz and i = 59 gives top.
    for (int i = 0; i < GRID; ++i)
        f.push_back(20.0 * std::pow(top / 20.0, double(i) / (GRID - 1)));
    // These go after the grid, so the list is in rising order only for its first GRID entries. At
    // 44100 Hz there are 66 tones, at 32000 Hz 64.
    for (double t : TABLE_FREQUENCIES)
        if (t <= top)
            f.push_back(t);
    return f;
}

// Writes the tones as a 16-bit stereo file (both channels alike).
std::vector<Tone> writeTones(const std::string& path, double rate, const std::vector<double>& frequencies,
                             std::vector<std::int16_t>& samples) {
    std::vector<Tone> tones;
    std::size_t at = 0;
    for (double f : frequencies) {
        // At least 0.3 seconds or 60 periods, whichever is longer; they meet at 200 Hz. At 44100
        // Hz a 20 Hz tone takes 132300 + 4000 frames and a 1 kHz tone 13230 + 4000.
        std::size_t length = std::size_t(std::fmax(0.3 * rate, 60.0 * rate / f)) + 4000;
        tones.push_back({f, at, length});
        at += length;
    }
    samples.assign(2 * at, 0);
    for (const Tone& t : tones) {
        for (std::size_t n = t.start; n < t.start + t.length; ++n) {
            double v = AMPLITUDE * std::sin(2.0 * std::numbers::pi * t.frequency * double(n) / rate);
            samples[2 * n] = samples[2 * n + 1] = std::int16_t(std::nearbyint(v));
        }
    }
    std::string wave = "RIFF";
    // The file size less the 8 bytes of RIFF and this field: 36 more header bytes, then 2 for each
    // entry of samples, which counts both channels.
    putLe(wave, std::uint32_t(36 + 2 * samples.size()), 4);
    wave += "WAVEfmt ";
    putLe(wave, 16, 4);
    putLe(wave, 1, 2);
    putLe(wave, 2, 2);
    putLe(wave, std::uint32_t(rate), 4);
    putLe(wave, std::uint32_t(rate) * 4, 4);
    putLe(wave, 4, 2);
    putLe(wave, 16, 2);
    wave += "data";
    putLe(wave, std::uint32_t(2 * samples.size()), 4);
    for (std::int16_t s : samples)
        putLe(wave, std::uint16_t(s), 2);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(wave.data(), 1, wave.size(), f);
    std::fclose(f);
    return tones;
}

std::vector<std::int16_t> readFrames(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<std::int16_t> samples;
    if (f == nullptr)
        return samples;
    // The samples are taken to start right after a 44-byte header, the layout writeTones uses.
    std::fseek(f, 44, SEEK_SET);
    std::uint8_t b[2];
    while (std::fread(b, 1, 2, f) == 2)
        samples.push_back(std::int16_t(std::uint16_t(b[0] | b[1] << 8)));
    std::fclose(f);
    return samples;
}

// True only for a normal exit with status 0; a program that cannot be started gives 127 and so
// counts as failed.
bool runTool(const std::string& tool, const std::string& filter, const std::string& in, const std::string& out) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string option = "--filter=" + filter;
        execl(tool.c_str(), tool.c_str(), "-q", "-f", "--dither=none", option.c_str(), in.c_str(), out.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The measured response (dB, and phase in radians) of a design at each frequency.
struct Measured {
    std::vector<double> frequency, db, phase;
};

Measured measure(const std::string& tool, const std::string& filter, double rate, const std::string& work) {
    std::vector<double> frequencies = gridFor(rate);
    std::vector<std::int16_t> input;
    std::string in = work + "/tones.wav", out = work + "/out-" + filter + ".wav";
    std::vector<Tone> tones = writeTones(in, rate, frequencies, input);
    Measured m;
    if (!runTool(tool, filter, in, out)) {
        std::fprintf(stderr, "accuracy: %s failed on %s\n", tool.c_str(), in.c_str());
        std::exit(1);
    }
    std::vector<std::int16_t> output = readFrames(out);
    for (const Tone& t : tones) {
        // The input is fitted as well, so the reference is the rounded samples the tool was given,
        // not the nominal amplitude and phase.
        Fit a = fitTone(input, t, rate), b = fitTone(output, t, rate);
        m.frequency.push_back(t.frequency);
        m.db.push_back(20.0 * std::log10(b.amplitude / a.amplitude));
        // Brings the difference into -pi to pi: 3.0 less -3.0 is 6.0, which becomes -0.283.
        m.phase.push_back(std::remainder(b.phase - a.phase, 2.0 * std::numbers::pi));
    }
    return m;
}

double at(const Measured& m, double f, const std::vector<double>& values) {
    // Exact comparison works because gridFor stores the table frequencies as they are, not
    // computed anew. values must be a list from the same m, since the index is shared.
    for (std::size_t i = 0; i < m.frequency.size(); ++i)
        if (m.frequency[i] == f)
            return values[i];
    return NAN;
}

// Group delay of a design from its coefficients, in seconds: -d(phase)/d(omega).
double groupDelay(const char* filter, double rate, double f) {
    auto phaseAt = [&](double freq) {
        std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * freq / rate), h = 1.0;
        if (std::strcmp(filter, "classic") == 0) {
            DefParameters p = designDefParameters(std::int32_t(rate));
            // b1 is subtracted here while a1 and a2 below are added: the two designs store their
            // feedback with opposite signs.
            h = (p.a0 + p.a1 * z1) / (1.0 - p.b1 * z1);
        } else {
            PreciseDesign d{};
            designPrecise(std::int32_t(rate), d);
            for (int s = 0; s < d.sections; ++s) {
                const Biquad& q = d.section[s];
                h *= (q.b0 + q.b1 * z1 + q.b2 * z1 * z1) / (1.0 + q.a1 * z1 + q.a2 * z1 * z1);
            }
        }
        return std::arg(h);
    };
    double df = 0.5;
    // A central difference over 1 Hz, from f - 0.5 to f + 0.5. arg() jumps by 2 pi at the negative
    // real axis, so the result holds only while the phase does not cross it between the two
    // points.
    return -(phaseAt(f + df) - phaseAt(f - df)) / (2.0 * std::numbers::pi * 2.0 * df);
}

// Same step as groupDelay, so that the two can be subtracted on equal terms.
double idealGroupDelay(double f) {
    double df = 0.5;
    return -(std::arg(ideal(f + df)) - std::arg(ideal(f - df))) / (2.0 * std::numbers::pi * 2.0 * df);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: accuracy TOOL [--curve RATE]\n");
        return 2;
    }
    std::string tool = argv[1];
    char pattern[] = "/tmp/toralune-accuracy-XXXXXX";
    std::string work = mkdtemp(pattern);
    const char* filters[] = {"classic", "precise"};
    if (argc == 4 && std::strcmp(argv[2], "--curve") == 0) {
        double rate = std::atof(argv[3]);
        Measured m[2] = {measure(tool, "classic", rate, work), measure(tool, "precise", rate, work)};
        // Only the log-spaced tones are printed; the table tones after them would break the rising
        // order of the curve. Both measurements use one grid, so index i is the same frequency in
        // m[0] and m[1].
        for (std::size_t i = 0; i < GRID; ++i)
            std::printf("%.3f %.6f %.6f %.6f\n", m[0].frequency[i], 20.0 * std::log10(std::abs(ideal(m[0].frequency[i]))),
                        m[0].db[i], m[1].db[i]);
        std::system(("rm -rf " + work).c_str());
        return 0;
    }
    // Indexed by design, then by rate: all[0] is classic and all[1] precise, in the order of
    // filters, and the second index follows RATES.
    std::vector<std::vector<Measured>> all(2);
    for (int k = 0; k < 2; ++k)
        for (double rate : RATES)
            all[k].push_back(measure(tool, filters[k], rate, work));
    // The results are in memory by now, so the files can go before printing.
    std::system(("rm -rf " + work).c_str());

    std::printf("| rate | frequency | analogue | classic | deviation | precise | deviation |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t r = 0; r < std::size(RATES); ++r) {
        for (double f : TABLE_FREQUENCIES) {
            // gridFor applies the same limit, so at() finds the frequencies that get past here and
            // does not fall back to NAN.
            if (f > topFrequency(RATES[r]))
                continue;
            double a = 20.0 * std::log10(std::abs(ideal(f)));
            double c = at(all[0][r], f, all[0][r].db), p = at(all[1][r], f, all[1][r].db);
            std::printf("| %.1f kHz | %g kHz | %.3f dB | %.3f dB | %+.4f dB | %.4f dB | %+.5f dB |\n", RATES[r] / 1000,
                        f / 1000, a, c, c - a, p, p - a);
        }
    }
    std::printf("\nLargest deviation from 20 Hz to min(20 kHz, 0.95 Nyquist), %d tones per rate:\n\n", GRID);
    std::printf("| rate | classic | at | precise | at |\n|---:|---:|---:|---:|---:|\n");
    for (std::size_t r = 0; r < std::size(RATES); ++r) {
        std::printf("| %.1f kHz", RATES[r] / 1000);
        for (int k = 0; k < 2; ++k) {
            const Measured& m = all[k][r];
            double worst = 0, where = 0;
            for (std::size_t i = 0; i < m.frequency.size(); ++i) {
                double d = m.db[i] - 20.0 * std::log10(std::abs(ideal(m.frequency[i])));
                // Compared by size but kept with its sign: +0.02 followed by -0.05 leaves -0.05.
                if (std::fabs(d) > std::fabs(worst)) {
                    worst = d;
                    where = m.frequency[i];
                }
            }
            std::printf(" | %+.5f dB | %.0f Hz", worst, where);
        }
        std::printf(" |\n");
    }
    std::printf("\nPhase against the analogue network (measured), and group delay (from the coefficients):\n\n");
    std::printf("| rate | frequency | analogue phase | classic | precise | analogue delay | classic | precise |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t r = 0; r < std::size(RATES); ++r) {
        for (double f : TABLE_FREQUENCIES) {
            if (f > topFrequency(RATES[r]))
                continue;
            // Radians to degrees. The analogue column is printed as it is, the other two as
            // differences from it.
            double a = std::arg(ideal(f)) * 180.0 / std::numbers::pi;
            double c = at(all[0][r], f, all[0][r].phase) * 180.0 / std::numbers::pi;
            double p = at(all[1][r], f, all[1][r].phase) * 180.0 / std::numbers::pi;
            std::printf("| %.1f kHz | %g kHz | %.2f° | %+.2f° | %+.2f° | %.2f µs | %+.2f µs | %+.2f µs |\n",
                        RATES[r] / 1000, f / 1000, a, c - a, p - a, idealGroupDelay(f) * 1e6,
                        (groupDelay("classic", RATES[r], f) - idealGroupDelay(f)) * 1e6,
                        (groupDelay("precise", RATES[r], f) - idealGroupDelay(f)) * 1e6);
        }
    }
    return 0;
}
