// What the rejoin (rejoin.h) asks of the instruction-set kernels: a block's
// work record, and a table of the functions that fill it, one table per
// level of the CPU's instruction set (kernels_sse2.cpp, kernels_avx.cpp,
// kernels_avx2.cpp, kernels_avx512.cpp; kernels.cpp the probe, and the
// portable loops where the vector kernels are not compiled in). Every level
// writes the same bytes as the plain loops of filter.h; the tests run each
// level the CPU has against them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "dsp/filter.h"

// The vector kernels (SSE2, and the AVX levels) are built where GCC's or
// clang's target attributes compile them beside the baseline: x86-64 (whose
// baseline has SSE2, and whose 64-bit moves the dither uses). Elsewhere the
// portable loops stand for every level.
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#define TORALUNE_WIDE_KERNELS 1
inline constexpr bool VECTOR_KERNELS = true;
#else
inline constexpr bool VECTOR_KERNELS = false;
#endif

inline constexpr std::size_t INTERVAL_FRAMES = 256;

// A block is measured as up to MAX_CHAINS chains side by side on one thread,
// each over its own stretch of the block from a guess warmed up over the
// frames before it: one chain's recurrence leaves the CPU waiting for each
// result before the next, several keep it busy. Converting runs
// OUTPUT_CHAINS, or four where AVX runs (KernelTable::outputChains): each
// interval's values are filtered first and converted after, since a
// conversion in the same loop crowded out the recurrences. The rejoin meets
// each chain in turn. (The portable loops run one chain.)
inline constexpr std::size_t MAX_CHAINS = VECTOR_KERNELS ? 4 : 1;
inline constexpr std::size_t OUTPUT_CHAINS = 2;

struct KernelTable;

template <class Design>
struct BlockWork {
    using Channel = typename Design::Channel;
    const Design* design;
    const std::uint8_t* in;  // frame 0; `prefix` frames before it are readable
    std::size_t prefix;
    std::size_t frames;
    std::uint8_t* out;       // the converted frames; null when measuring
    double gain;
    SampleWord word;         // how frames are read, and written
    std::uint64_t firstFrame;  // frame 0's index in the file (for the dither)
    // Per interval i and channel c, at [2 * i + c]: the guessed state entering
    // it, and the largest |o| (output) or |y| (measuring) it gave.
    std::vector<Channel> entry;
    std::vector<double> largest;
    // Per interval and channel, likewise: whether its input samples are all
    // 0. Found by filterFromGuess, on the worker, so that the rejoin crosses
    // silence without reading it.
    std::vector<std::uint8_t> silent;
    // Per channel: the zero run entering the block that filterFromGuess
    // blanked the output from (the true run, or a shorter one where only
    // the prefix was seen); the rejoin blanks what the true run adds.
    std::uint64_t guessZeros[2] = {0, 0};
    // Chain k covers frames [chainStart[k], chainStart[k + 1]), from a
    // multiple of INTERVAL_FRAMES; it enters with the state chainState[k]
    // and leaves with it there.
    std::size_t chains = 1;
    std::size_t chainStart[MAX_CHAINS + 1];
    Channel chainState[MAX_CHAINS][2];
    // After the rejoin: the frames from 0 whose output it wrote again (the
    // guess's output is the true one from there on).
    std::size_t rewritten = 0;
    // The level's kernels, picked once for the run (reserveWork).
    const KernelTable* kernels = nullptr;
};

inline std::size_t intervalsOf(std::size_t frames) {
    return (frames + INTERVAL_FRAMES - 1) / INTERVAL_FRAMES;
}

// The levels: the SSE2 pairs; where the CPU has AVX, chains in pairs side by
// side in AVX registers, each frame's dither made on its own; where it has
// AVX2 too, an interval's dither made four frames' generators at a time in
// 256-bit integer lanes; where it has AVX-512 (F, DQ, VL), the dither's
// 64-bit products in one instruction, and the precise design's kernels
// compiled for it. (Without the vector kernels, the portable loops stand
// for every level.)
enum class Kernels { sse2, avx, avx2, avx512 };  // in order: each level has the ones before

// The level that runs: the CPU's, probed once; the tests and benchmarks set
// it lower to run each level.
std::atomic<Kernels>& kernels();

template <class Design>
struct DesignKernels {
    // Filters the block's chains from their guesses (chainState), recording
    // each interval's entering state and largest magnitude.
    void (*guessFrames)(BlockWork<Design>& w);
    // The guesses entering chains [from, to), each warmed up over the
    // `prefix` frames before its start.
    void (*warmUpChains)(BlockWork<Design>& w, std::size_t from, std::size_t to);
};

struct KernelTable {
    Kernels level;
    // A chain is at least this many warm-ups long, so that the warm-ups add
    // at most a quarter to the work (two where AVX warms chains up in pairs,
    // a pair in the steps of one).
    std::size_t warmUpsPerChain;
    // The chains a block is converted as.
    std::size_t outputChains;
    DesignKernels<ClassicFilter> classic;
    DesignKernels<PreciseFilter> precise;
    // ditherFrom(ditherBits(first + n), c) at lanes[4 * n + c] and of
    // second + n at lanes[4 * n + 2 + c], for INTERVAL_FRAMES frames (lanes
    // aligned to 32 bytes); null below AVX2.
    void (*ditherLanes)(std::uint64_t first, std::uint64_t second, double* lanes);
};

// The table of the level kernels() holds: the one dispatch, looked up once
// a run (reserveWork).
const KernelTable& kernelTable();

// A run's work for blocks of up to `blockFrames` frames, on the kernels of
// the level that runs now: set up once a run, so that every block of it
// runs on the same level.
template <class Design>
void reserveWork(BlockWork<Design>& w, std::size_t blockFrames) {
    w.entry.resize(2 * intervalsOf(blockFrames));
    w.largest.resize(2 * intervalsOf(blockFrames));
    w.silent.resize(2 * intervalsOf(blockFrames));
    w.kernels = &kernelTable();
}

template <class Design>
const DesignKernels<Design>& kernelsFor(const KernelTable& t) {
    if constexpr (std::is_same_v<Design, ClassicFilter>)
        return t.classic;
    else
        return t.precise;
}

// Each level's table, defined in its own file (kernels_<level>.cpp; the
// portable one in kernels.cpp).
extern const KernelTable PORTABLE_KERNELS, SSE2_KERNELS, AVX_KERNELS, AVX2_KERNELS, AVX512_KERNELS;
