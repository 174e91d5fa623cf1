// The probe that picks the kernels' level once, the table of each level, and
// the portable loops, which stand for every level where the vector kernels
// are not compiled in.
#include "fast/kernels.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(TORALUNE_WIDE_KERNELS)
#include "sys/cpu_has.h"
#endif

namespace {

// The warm-up, one channel step at a time.
template <class Design>
void warmUpPortable(BlockWork<Design>& w, std::size_t from, std::size_t to) {
    const Design& d = *w.design;
    const int bytes = w.word.inBytes;
    for (; from < to; ++from) {
        const std::uint8_t* in = w.in + 2 * bytes * (std::ptrdiff_t(w.chainStart[from]) - std::ptrdiff_t(w.prefix));
        for (int c = 0; c < 2; ++c) {
            typename Design::Channel& state = w.chainState[from][c];
            state = startChannel(d, inputSample(in, 0, c, bytes));
            for (std::size_t n = 1; n < w.prefix; ++n)
                step(d, state, inputSample(in, std::ptrdiff_t(n), c, bytes));
        }
    }
}

// The portable path: the same frames one channel step at a time.
template <class Design>
void guessPortable(BlockWork<Design>& w) {
    const Design d = *w.design;
    typename Design::Channel left = w.chainState[0][0], right = w.chainState[0][1];
    const std::uint8_t* const in = w.in;
    std::uint8_t* const out = w.out;
    const SampleWord word = w.word;
    const double gain = w.gain;
    const std::size_t frames = w.frames;
    typename Design::Channel* entry = w.entry.data();
    double* largest = w.largest.data();
    for (std::size_t begin = 0; begin < frames; begin += INTERVAL_FRAMES, entry += 2, largest += 2) {
        std::size_t stop = begin + INTERVAL_FRAMES < frames ? begin + INTERVAL_FRAMES : frames;
        entry[0] = left;
        entry[1] = right;
        double mostLeft = 0.0, mostRight = 0.0;
        for (std::size_t n = begin; n < stop; ++n) {
            double yLeft = step(d, left, inputSample(in, std::ptrdiff_t(n), 0, word.inBytes));
            double yRight = step(d, right, inputSample(in, std::ptrdiff_t(n), 1, word.inBytes));
            if (out != nullptr) {
                std::int32_t oLeft = quantize(word, gain, yLeft, w.firstFrame + n, 0);
                std::int32_t oRight = quantize(word, gain, yRight, w.firstFrame + n, 1);
                putSample(out, n, 0, oLeft, word.outBytes);
                putSample(out, n, 1, oRight, word.outBytes);
                yLeft = oLeft;
                yRight = oRight;
            }
            mostLeft = std::fmax(mostLeft, std::fabs(yLeft));
            mostRight = std::fmax(mostRight, std::fabs(yRight));
        }
        largest[0] = mostLeft;
        largest[1] = mostRight;
    }
    w.chainState[0][0] = left;
    w.chainState[0][1] = right;
}

} // namespace

const KernelTable PORTABLE_KERNELS = {Kernels::sse2, 4, OUTPUT_CHAINS,
                                      {&guessPortable<ClassicFilter>, &warmUpPortable<ClassicFilter>},
                                      {&guessPortable<PreciseFilter>, &warmUpPortable<PreciseFilter>}, nullptr};

// The dispatch: the CPU's level, probed once, and each level's table.
namespace {

#if defined(TORALUNE_WIDE_KERNELS)
Kernels probe() {
    return !TORALUNE_CPU_HAS(AVX, "avx")    ? Kernels::sse2
           : !TORALUNE_CPU_HAS(AVX2, "avx2") ? Kernels::avx
           : TORALUNE_CPU_HAS(AVX512F, "avx512f") && TORALUNE_CPU_HAS(AVX512DQ, "avx512dq") &&
                   TORALUNE_CPU_HAS(AVX512VL, "avx512vl")
               ? Kernels::avx512
               : Kernels::avx2;
}

// Indexed by the level.
const KernelTable* const LEVELS[] = {&SSE2_KERNELS, &AVX_KERNELS, &AVX2_KERNELS, &AVX512_KERNELS};
#else
Kernels probe() {
    return Kernels::sse2;
}

const KernelTable* const LEVELS[] = {&PORTABLE_KERNELS, &PORTABLE_KERNELS, &PORTABLE_KERNELS, &PORTABLE_KERNELS};
#endif

} // namespace

std::atomic<Kernels>& kernels() {
    static std::atomic<Kernels> level{probe()};
    return level;
}

const KernelTable& kernelTable() {
    return *LEVELS[std::size_t(kernels().load(std::memory_order_relaxed))];
}
