// Writes a pre-emphasised stereo example: a few tones and a noise burst,
// pre-emphasised with the exact inverse of the de-emphasis filter, so that
// toralune gives the plain signal back. A LIST chunk after the samples shows
// that trailing tags are carried over.
//
//   make_example <out.wav> [seconds]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/filter_design.h"

namespace {

constexpr std::int32_t RATE = 44100;

void putLe16(std::string& out, std::uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}

void putLe32(std::string& out, std::uint32_t v) {
    putLe16(out, std::uint16_t(v & 0xFFFF));
    putLe16(out, std::uint16_t(v >> 16));
}

// The wanted (de-emphasised) signal of one channel at frame n.
double wanted(std::size_t n, int channel) {
    double t = double(n) / RATE;
    double pi2 = 2 * std::numbers::pi;
    double fade = std::fmin(1.0, t * 4.0);
    double tones = 5000 * std::sin(pi2 * (channel == 0 ? 220.0 : 330.0) * t) +
                   2500 * std::sin(pi2 * 1760.0 * t) + 1200 * std::sin(pi2 * 7040.0 * t);
    // Deterministic noise (a linear congruential generator) in the middle.
    static std::uint32_t seed[2] = {12345u, 67890u};
    seed[channel] = seed[channel] * 1664525u + 1013904223u;
    double noise = (double(seed[channel] >> 8) / double(1u << 24) - 0.5) * 3000.0;
    double burst = (t > 0.8 && t < 1.2) ? noise : 0.0;
    return fade * (tones + burst);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: make_example <out.wav> [seconds]\n");
        return 1;
    }
    double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    std::size_t frames = std::size_t(seconds * RATE);
    DefParameters p = designDefParameters(RATE);

    // Each sample is chosen so that the de-emphasis filter, run on the
    // samples already chosen, lands nearest the wanted value; the error is
    // fed back rather than accumulated.
    std::string samples;
    double previous[2] = {0, 0}, y[2] = {0, 0};
    for (std::size_t n = 0; n < frames; ++n) {
        for (int c = 0; c < 2; ++c) {
            double x = std::nearbyint((wanted(n, c) - p.a1 * previous[c] - p.b1 * y[c]) / p.a0);
            x = std::fmax(-32768.0, std::fmin(32767.0, x));
            y[c] = (p.a1 * previous[c] + p.a0 * x) + p.b1 * y[c];
            previous[c] = x;
            putLe16(samples, std::uint16_t(std::int16_t(x)));
        }
    }

    std::string info = "INFO";
    std::string name = "pre-emphasised example.";
    name.push_back('\0');
    info += "INAM";
    putLe32(info, std::uint32_t(name.size()));
    info += name;

    std::string file = "RIFF";
    putLe32(file, std::uint32_t(4 + 24 + 8 + samples.size() + 8 + info.size()));
    file += "WAVEfmt ";
    putLe32(file, 16);
    putLe16(file, 1);
    putLe16(file, 2);
    putLe32(file, RATE);
    putLe32(file, RATE * 4);
    putLe16(file, 4);
    putLe16(file, 16);
    file += "data";
    putLe32(file, std::uint32_t(samples.size()));
    file += samples;
    file += "LIST";
    putLe32(file, std::uint32_t(info.size()));
    file += info;

    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() ||
        std::fclose(out) != 0) {
        std::printf("can't write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
