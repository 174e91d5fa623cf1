// What the output word does to the filtered signal, measured through the
// built tool: a 16-bit 44.1 kHz source (a 1 kHz sine at -20, -60 and
// -90 dBFS, and pink noise) is converted with each way of writing the output,
// and the output is compared with the ideal, unquantised output of the same
// filter (the precise design run in double): the error's level, its DC bias,
// and the largest harmonic of 1 kHz (2nd to 9th) in it.
//
//   requantisation TOOL      markdown table
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dsp/filter.h"
#include "dsp/precise_design.h"

namespace {

constexpr int RATE = 44100;
// Ten seconds, 441000 frames. One frame is a sample for each of the two channels, so buffers that
// hold both need 2 * FRAMES entries.
constexpr std::size_t FRAMES = 10 * RATE;
// Reference for every dBFS figure. RMS values are divided by this same peak value, so a full-scale
// sine reads about -3.0 dBFS RMS, not 0.
constexpr double FULL = 32767.0;

// Appends the lowest bytes of v, least significant first: 44100 (0xAC44) in 4 bytes becomes 44 AC
// 00 00.
void putLe(std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        s += char((v >> (8 * i)) & 0xFF);
}

// samples is interleaved left, right, and its size counts both channels. The RIFF size is the data
// plus the 36 header bytes that follow the size field itself.
void writeWave(const std::string& path, const std::vector<std::int16_t>& samples) {
    std::string w = "RIFF";
    putLe(w, std::uint32_t(36 + 2 * samples.size()), 4);
    w += "WAVEfmt ";
    putLe(w, 16, 4);
    putLe(w, 1, 2);
    putLe(w, 2, 2);
    putLe(w, RATE, 4);
    putLe(w, RATE * 4, 4);
    putLe(w, 4, 2);
    putLe(w, 16, 2);
    w += "data";
    putLe(w, std::uint32_t(2 * samples.size()), 4);
    for (std::int16_t s : samples)
        putLe(w, std::uint16_t(s), 2);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(w.data(), 1, w.size(), f);
    std::fclose(f);
}

// The output's left channel in 16-bit steps.
std::vector<double> readLeft(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    std::size_t n;
    while (f != nullptr && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    if (f != nullptr)
        std::fclose(f);
    // The fixed offsets rely on a 44-byte header, a 16-byte fmt chunk followed directly by data:
    // bits per sample sits at 34 and the samples start at 44.
    int bits = bytes[34] | bytes[35] << 8;
    int width = bits / 8;
    std::vector<double> left;
    // Advances a whole stereo frame at a time and stops before an incomplete one. Three-byte
    // samples are divided by 256, so 24-bit output is measured in the same 16-bit steps as the
    // ideal signal.
    for (std::size_t at = 44; at + 2 * std::size_t(width) <= bytes.size(); at += 2 * std::size_t(width))
        left.push_back(inputSample(bytes.data() + at, 0, 0, width) / (width == 3 ? 256.0 : 1.0));
    return left;
}

bool run(const std::string& tool, const std::vector<std::string>& options, const std::string& in, const std::string& out) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> args = {tool, "-q", "-f"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(in);
        args.push_back(out);
        // The pointers refer into the strings of args, so args must not change from here until
        // execv.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        // Reached only when execv fails. _exit leaves the stdio buffers copied by fork unflushed,
        // which would otherwise print pending table rows twice; the status 127 makes run return
        // false.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Amplitude of the component at f in x (least squares of sine and cosine).
double amplitudeAt(const std::vector<double>& x, double f, std::size_t from) {
    // Sums for the 2x2 normal equations of the fit a * sin + b * cos. Solving with the cross term
    // sc keeps the result right even when the range doesn't hold whole periods, and hypot makes it
    // independent of phase.
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (std::size_t n = from; n < x.size(); ++n) {
        double w = 2 * std::numbers::pi * f * double(n) / RATE, s = std::sin(w), c = std::cos(w);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += x[n] * s;
        xc += x[n] * c;
    }
    double det = ss * cc - sc * sc;
    double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    return std::hypot(a, b);
}

// Zero has no logarithm, hence the separate text. As an example, 3276.7 gives -20.0 dBFS.
std::string db(double v) {
    char text[32];
    if (v <= 0)
        return "−∞";
    std::snprintf(text, sizeof text, "%.1f dBFS", 20 * std::log10(v / FULL));
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: requantisation TOOL\n");
        return 2;
    }
    std::string tool = argv[1];
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/toralune-requantisation-XXXXXX";
    std::string work = mkdtemp(pattern);
    PreciseFilter filter{};
    designPrecise(RATE, filter.d);

    struct Signal {
        const char* name;
        double level;  // dBFS of the sine; 0 for the noise
    };
    const Signal signals[] = {{"1 kHz sine, −20 dBFS", -20}, {"1 kHz sine, −60 dBFS", -60}, {"1 kHz sine, −90 dBFS", -90},
                              {"pink noise, −20 dBFS RMS", 0}};
    struct Mode {
        const char* name;
        std::vector<std::string> options;
    };
    const Mode modes[] = {{"16-bit, truncated (classic)", {"--dither=truncate"}},
                          {"16-bit, rounded", {"--dither=none"}},
                          {"16-bit, TPDF dither (default)", {}},
                          {"24-bit, TPDF dither", {"--bits=24"}}};
    std::printf("| signal | output | error level | DC bias | largest harmonic of the error |\n");
    std::printf("|---|---|---:|---:|---:|\n");
    for (const Signal& sig : signals) {
        std::vector<std::int16_t> samples(2 * FRAMES);
        // Restarted for each signal, so the noise is the same on every run.
        std::uint32_t seed = 12345;
        double b0 = 0, b1 = 0, b2 = 0;
        for (std::size_t n = 0; n < FRAMES; ++n) {
            double v;
            if (sig.level != 0) {
                v = FULL * std::pow(10.0, sig.level / 20) * std::sin(2 * std::numbers::pi * 1000 * double(n) / RATE);
            } else {
                // Pink noise (Paul Kellett's economy filter), scaled to about -20 dBFS RMS.
                seed = seed * 1664525u + 1013904223u;
                // The upper 24 bits of the seed, scaled to the range -1 up to but not including 1.
                double white = (double(seed >> 8) / 16777216.0 - 0.5) * 2;
                b0 = 0.99765 * b0 + white * 0.0990460;
                b1 = 0.96300 * b1 + white * 0.2965164;
                b2 = 0.57000 * b2 + white * 1.0526913;
                v = (b0 + b1 + b2 + white * 0.1848) * 0.05 * FULL * 0.9;
            }
            // Limiting comes first so that the rounded value fits 16 bits. Both channels are
            // equal, which is why reading back the left one is enough. At -90 dBFS the amplitude
            // is about 1.04, so the samples are only -1, 0 and 1.
            samples[2 * n] = samples[2 * n + 1] = std::int16_t(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
        }
        std::string in = work + "/in.wav";
        writeWave(in, samples);
        // The ideal: the same filter, unquantised.
        std::vector<double> ideal(FRAMES);
        // The filter state s carries over between frames, so they must be stepped in order from
        // the first. One ideal serves all modes, as they share the input.
        PreciseChannel s = startChannel(filter, samples[0]);
        for (std::size_t n = 0; n < FRAMES; ++n)
            ideal[n] = step(filter, s, samples[2 * n]);
        for (const Mode& mode : modes) {
            // Each mode reuses this path, so the output has to be read before the next run.
            std::string out = work + "/out.wav";
            if (!run(tool, mode.options, in, out)) {
                std::fprintf(stderr, "requantisation: %s failed\n", tool.c_str());
                return 1;
            }
            std::vector<double> left = readLeft(out);
            std::vector<double> error(FRAMES);
            double sum = 0, squares = 0;
            const std::size_t from = 1000;  // past the start-up transient
            for (std::size_t n = from; n < FRAMES; ++n) {
                error[n] = left[n] - ideal[n];
                sum += error[n];
                squares += error[n] * error[n];
            }
            double count = double(FRAMES - from);
            std::string harmonic = "—";
            // The noise has no fundamental whose harmonics could be measured, so its column keeps
            // the dash.
            if (sig.level != 0) {
                double worst = 0;
                for (int k = 2; k <= 9; ++k)
                    worst = std::fmax(worst, amplitudeAt(error, 1000.0 * k, from));
                // Peak amplitude to RMS, to be comparable with the error level.
                harmonic = db(worst / std::sqrt(2.0)) + " RMS";
            }
            // The mean isn't removed from the error level: a constant error of -0.5 steps would
            // show as -96.3 dBFS RMS and a bias of -0.500.
            std::printf("| %s | %s | %s RMS | %+.3f steps | %s |\n", sig.name, mode.name,
                        db(std::sqrt(squares / count)).c_str(), sum / count, harmonic.c_str());
        }
    }
    std::system(("rm -rf " + work).c_str());
    return 0;
}
