// The filter kernel and its parts, per frame of 44.1 kHz stereo noise.
#include <algorithm>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dsp/filter.h"
#include "run/passes.h"
#include "fast/rejoin.h"

namespace {

constexpr std::size_t FRAMES = FRAME_BLOCK_FRAMES;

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

// The plain output loop over one block on one thread (filter, scale,
// convert, maxima): the definition, and the floor for one sequential chain.
void BM_FilterFrames(benchmark::State& state) {
    ClassicFilter filter{designDefParameters(44100)};
    std::vector<std::uint8_t> in = noiseBlock(), out(4 * FRAMES);
    FilterState<ClassicFilter> chain{};
    for (auto _ : state) {
        OutputMaxima maxima{};
        filterFrames(filter, chain, in.data(), FRAMES, 0.9, out.data(), maxima);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}
BENCHMARK(BM_FilterFrames);

// The same plain loop for the precise design: its kernels' yardstick.
void BM_FilterFramesPrecise(benchmark::State& state) {
    PreciseFilter precise{};
    designPrecise(44100, precise.d);
    std::vector<std::uint8_t> in = noiseBlock(), out(4 * FRAMES);
    FilterState<PreciseFilter> chain{};
    for (auto _ : state) {
        OutputMaxima maxima{};
        filterFrames(precise, chain, in.data(), FRAMES, 0.9, out.data(), maxima);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}
BENCHMARK(BM_FilterFramesPrecise);

// A worker's part of one block: from a guess warmed up over its prefix,
// measuring (first Arg 0), converting to the classic word (1) or with dither
// (2); then the rejoin that follows it. The second Arg is the level of
// kernels (each no higher than the CPU's): 0 the SSE2 pairs, 1 the AVX
// pairs with each frame's dither made on its own, 2 (dither only) with the
// dither made four generators at a time in AVX2, 3 AVX-512's (the dither's
// multiply, and the precise design's kernels compiled for it).
template <class Design>
void guessAndRejoin(benchmark::State& state, const Design& design) {
    std::size_t prefix = warmUpFrames(design);
    std::vector<std::uint8_t> in = noiseBlock(), out(4 * FRAMES);
#if defined(TORALUNE_WIDE_KERNELS)
    // No level above the CPU's; the work set up on it.
    const Kernels level = kernels().load();
    kernels() = std::min(Kernels(state.range(1)), level);
#endif
    BlockWork<Design> w{};
    w.design = &design;
    reserveWork(w, FRAMES - prefix);
    w.in = in.data() + 4 * prefix;
    w.prefix = prefix;
    w.frames = FRAMES - prefix;
    w.out = state.range(0) ? out.data() : nullptr;
    w.gain = 0.9;
    w.word = state.range(0) == 2 ? sampleWord(2, 2, Rounding::dither) : CLASSIC_WORD;
    FilterState<Design> chain{};
    Peaks unused{};
    measureFrames(design, chain, in.data(), prefix, unused);
    for (auto _ : state) {
        filterFromGuess(w, static_cast<const FilterState<Design>*>(nullptr));
        FilterState<Design> entering = chain;
        rejoin(w, entering);
        benchmark::DoNotOptimize(out.data());
    }
#if defined(TORALUNE_WIDE_KERNELS)
    kernels() = level;
#endif
    state.SetItemsProcessed(state.iterations() * FRAMES);
}

void BM_GuessAndRejoinClassic(benchmark::State& state) {
    guessAndRejoin(state, ClassicFilter{designDefParameters(44100)});
}
BENCHMARK(BM_GuessAndRejoinClassic)->ArgsProduct({{0, 1, 2}, {0, 1, 3}})->Args({2, 2});

void BM_GuessAndRejoinPrecise(benchmark::State& state) {
    PreciseFilter precise{};
    designPrecise(44100, precise.d);
    guessAndRejoin(state, precise);
}
BENCHMARK(BM_GuessAndRejoinPrecise)->ArgsProduct({{0, 1, 2}, {0, 1, 3}})->Args({2, 2});

} // namespace

BENCHMARK_MAIN();
