// The filter kernel and its parts, per frame of 44.1 kHz stereo noise.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "records.h"

namespace {

constexpr std::size_t FRAMES = FRAME_BLOCK_SIZE / 4;

std::vector<std::uint8_t> noiseBlock() {
    std::vector<std::uint8_t> in(4 * FRAMES);
    std::uint32_t seed = 1;
    for (std::uint8_t& b : in) {
        seed = seed * 1664525u + 1013904223u;
        b = std::uint8_t(seed >> 24);
    }
    return in;
}

// The bare two-channel recurrence: one multiply and one add per channel and
// frame, each depending on the one before. The floor for one sequential chain.
void BM_Recurrence(benchmark::State& state) {
    DefParameters p = designDefParameters(44100);
    std::vector<double> u(2 * FRAMES, 0.25);
    for (auto _ : state) {
        double yLeft = 0, yRight = 0;
        for (std::size_t n = 0; n < FRAMES; ++n) {
            yLeft = u[2 * n] + p.b1 * yLeft;
            yRight = u[2 * n + 1] + p.b1 * yRight;
        }
        benchmark::DoNotOptimize(yLeft);
        benchmark::DoNotOptimize(yRight);
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}
BENCHMARK(BM_Recurrence);

// The output kernel over one block on one thread (filter, scale, convert,
// maxima), in one segment, or in several rejoined as the passes do.
void BM_FilterFrames(benchmark::State& state) {
    DefParameters p = designDefParameters(44100);
    std::vector<std::uint8_t> in = noiseBlock(), out(4 * FRAMES);
    FilterState filter{};
    for (auto _ : state) {
        OutputMaxima maxima{};
        filterFrames(p, filter, in.data(), FRAMES, std::size_t(state.range(0)), 0.9, out.data(), maxima);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}
BENCHMARK(BM_FilterFrames)->Arg(1)->Arg(8);

// The measure kernel (filter and peaks).
void BM_MeasureFrames(benchmark::State& state) {
    DefParameters p = designDefParameters(44100);
    std::vector<std::uint8_t> in = noiseBlock();
    FilterState filter{};
    for (auto _ : state) {
        Peaks peaks{};
        measureFrames(p, filter, in.data(), FRAMES, std::size_t(state.range(0)), peaks);
        benchmark::DoNotOptimize(peaks);
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}
BENCHMARK(BM_MeasureFrames)->Arg(1)->Arg(8);

} // namespace

BENCHMARK_MAIN();
