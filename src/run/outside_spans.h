// The frames outside a job's spans: the source's, passed through in the
// output word, or written anew under a gain or into a shorter word (scaled
// and rounded as the spans are, their silence blanked alike); and the runs
// of frames inside and outside the spans.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dsp/filter.h"
#include "fast/kernel_loops.h"
#include "run/spans.h"

// The source's samples in the output word, for frames that are not filtered.
inline void passFrames(const std::uint8_t* in, std::size_t frames, std::uint64_t firstFrame, const SampleWord& word,
                       std::uint8_t* out) {
    if (word.inBytes == word.outBytes) {
        std::memcpy(out, in, frames * 2 * std::size_t(word.inBytes));
        return;
    }
    // Widening is exact; a shorter word is rounded as it says.
    SampleWord w = word;
    if (w.outBytes > w.inBytes)
        w.rounding = Rounding::nearest;
    for (std::size_t n = 0; n < frames; ++n)
        for (int c = 0; c < 2; ++c)
            putSample(out, n, c, quantize(w, 1.0, inputSample(in, std::ptrdiff_t(n), c, w.inBytes), firstFrame + n, c),
                      w.outBytes);
}

inline constexpr std::size_t SCALED_BATCH = 2 * INTERVAL_FRAMES;

// ditherOf(first + n, c) at noise[2 * n + c] for `count` frames: where AVX2
// runs and the batch is whole, four generators at a time (the run's
// kernels' ditherLanes, whose values are ditherOf's), else one frame's
// generator for both channels.
inline void ditherOfFrames(const KernelTable& kernels, std::uint64_t first, std::size_t count, double* noise) {
    const auto lanesOf = kernels.ditherLanes;
    if (lanesOf != nullptr && count == SCALED_BATCH) {
        // Lanes 4n to 4n + 3: frame first + n, then frame first + INTERVAL_FRAMES + n.
        alignas(32) double lanes[4 * INTERVAL_FRAMES];
        lanesOf(first, first + INTERVAL_FRAMES, lanes);
        for (std::size_t n = 0; n < INTERVAL_FRAMES; ++n) {
            std::memcpy(noise + 2 * n, lanes + 4 * n, 2 * sizeof(double));
            std::memcpy(noise + 2 * (INTERVAL_FRAMES + n), lanes + 4 * n + 2, 2 * sizeof(double));
        }
        return;
    }
    for (std::size_t n = 0; n < count; ++n) {
        const std::uint64_t bits = ditherBits(first + n);
        noise[2 * n] = ditherFrom(bits, 0);
        noise[2 * n + 1] = ditherFrom(bits, 1);
    }
}

// scaleFrames for one pair of widths and one rounding, fixed when compiled.
template <int IN_BYTES, int OUT_BYTES, Rounding ROUNDING>
void scaleWords(const KernelTable& kernels, const std::uint8_t* in, std::size_t frames, std::uint64_t firstFrame,
                double gain, double scale, std::uint64_t blanks, std::uint64_t zeros[2], std::uint8_t* out,
                OutputMaxima& maxima) {
    std::int32_t most[2] = {maxima.maxLeft, maxima.maxRight};
    std::uint64_t clipped = maxima.clipped, run[2] = {zeros[0], zeros[1]};
    double noise[2 * SCALED_BATCH];
#if defined(TORALUNE_WIDE_KERNELS)
    // The pairs' constants, their largest |o| (exact: whole numbers within
    // the 32-bit range) and the samples the clamp changes.
    const kernel_detail::Pair pairGain = _mm_set1_pd(gain), pairScale = _mm_set1_pd(scale);
    const kernel_detail::Pair top = _mm_set1_pd(2147483647.0), bottom = _mm_set1_pd(-2147483647.0);
    const kernel_detail::Pair high = _mm_set1_pd(double(wordLimit(OUT_BYTES)));
    const kernel_detail::Pair low = _mm_set1_pd(double(-wordLimit(OUT_BYTES) - 1));
    kernel_detail::Pair largest = _mm_setzero_pd();
    std::uint64_t over = 0;
#endif
    for (std::size_t begin = 0; begin < frames; begin += SCALED_BATCH) {
        const std::size_t count = frames - begin < SCALED_BATCH ? frames - begin : SCALED_BATCH;
        if (ROUNDING == Rounding::dither)
            ditherOfFrames(kernels, firstFrame + begin, count, noise);
        // quantize()'s conversion, with the dither made beforehand.
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t n = begin + k;
#if defined(TORALUNE_WIDE_KERNELS)
            // 16 bits rounded, a frame whose samples are both not 0 (no
            // zero run goes on): both channels at once in SSE2 lanes.
            if constexpr (IN_BYTES == 2 && OUT_BYTES == 2 && ROUNDING != Rounding::truncate) {
                std::uint32_t bits;
                std::memcpy(&bits, in + 4 * n, 4);
                if ((bits & 0xFFFFu) != 0 && (bits >> 16) != 0) {
                    run[0] = run[1] = 0;
                    using kernel_detail::Pair;
                    constexpr bool dithered = ROUNDING == Rounding::dither;
                    const Pair x = kernel_detail::frameAt16(in, std::ptrdiff_t(n));
                    Pair v;
                    kernel_detail::scaledLanes<dithered>(pairGain, pairScale, x,
                                                         dithered ? _mm_loadu_pd(noise + 2 * k) : x, v);
                    v = _mm_max_pd(_mm_min_pd(v, top), bottom);  // saturated()
                    kernel_detail::roundedLanes(v);
                    largest = _mm_max_pd(largest, _mm_andnot_pd(_mm_set1_pd(-0.0), v));
                    over += unsigned(__builtin_popcount(unsigned(
                        _mm_movemask_pd(_mm_or_pd(_mm_cmpgt_pd(v, high), _mm_cmplt_pd(v, low))))));
                    // Packed with saturation: putSample's clamp.
                    __m128i o = _mm_cvttpd_epi32(v);
                    std::int32_t packed = _mm_cvtsi128_si32(_mm_packs_epi32(o, _mm_setzero_si128()));
                    std::memcpy(out + 4 * n, &packed, 4);
                    continue;
                }
            }
#endif
            for (int c = 0; c < 2; ++c) {
                double x = inputSample(in, std::ptrdiff_t(n), c, IN_BYTES);
                run[c] = x == 0 ? longerRun(run[c]) : 0;
                const double dither = ROUNDING == Rounding::dither ? noise[2 * k + std::size_t(c)] : 0.0;
                std::int32_t o = run[c] >= blanks ? 0 : quantizeWith(ROUNDING, scale, gain, x, dither);
                most[c] = std::max(most[c], o > 0 ? o : -o);
                clipped += clips(o, OUT_BYTES);
                putSample(out, n, c, o, OUT_BYTES);
            }
        }
    }
#if defined(TORALUNE_WIDE_KERNELS)
    most[0] = std::max(most[0], std::int32_t(kernel_detail::lane(largest, 0)));
    most[1] = std::max(most[1], std::int32_t(kernel_detail::lane(largest, 1)));
    clipped += over;
#endif
    maxima.maxLeft = most[0];
    maxima.maxRight = most[1];
    maxima.clipped = clipped;
    zeros[0] = run[0];
    zeros[1] = run[1];
}

template <int IN_BYTES, int OUT_BYTES>
void scaleWordsRounded(const KernelTable& kernels, const std::uint8_t* in, std::size_t frames,
                       std::uint64_t firstFrame, double gain, const SampleWord& word, std::uint64_t blanks,
                       std::uint64_t zeros[2], std::uint8_t* out, OutputMaxima& maxima) {
    if (word.rounding == Rounding::dither)
        scaleWords<IN_BYTES, OUT_BYTES, Rounding::dither>(kernels, in, frames, firstFrame, gain, word.scale, blanks,
                                                           zeros, out, maxima);
    else if (word.rounding == Rounding::nearest)
        scaleWords<IN_BYTES, OUT_BYTES, Rounding::nearest>(kernels, in, frames, firstFrame, gain, word.scale, blanks,
                                                            zeros, out, maxima);
    else
        scaleWords<IN_BYTES, OUT_BYTES, Rounding::truncate>(kernels, in, frames, firstFrame, gain, word.scale, blanks,
                                                             zeros, out, maxima);
}

// Frames outside the spans under a gain that is not 1: the source's samples
// scaled as they are, rounded as the word says and counted in `maxima`, so
// that a disc's unflagged tracks keep their level beside its flagged ones.
// Silence is blanked as in the spans (silenceBlanks), its zero runs carried
// on in `zeros`.
inline void scaleFrames(const KernelTable& kernels, const std::uint8_t* in, std::size_t frames,
                        std::uint64_t firstFrame, double gain, const SampleWord& word, std::uint64_t blanks,
                        std::uint64_t zeros[2], std::uint8_t* out, OutputMaxima& maxima) {
    if (word.inBytes == 2 && word.outBytes == 2)
        return scaleWordsRounded<2, 2>(kernels, in, frames, firstFrame, gain, word, blanks, zeros, out, maxima);
    if (word.inBytes == 2)
        return scaleWordsRounded<2, 3>(kernels, in, frames, firstFrame, gain, word, blanks, zeros, out, maxima);
    if (word.outBytes == 2)
        return scaleWordsRounded<3, 2>(kernels, in, frames, firstFrame, gain, word, blanks, zeros, out, maxima);
    scaleWordsRounded<3, 3>(kernels, in, frames, firstFrame, gain, word, blanks, zeros, out, maxima);
}

// Calls each(from, to, inSpan) for the runs of frames [first, first+frames)
// inside and outside the spans, in order.
template <class Each>
void forEachRun(const FrameSpans& spans, std::uint64_t first, std::size_t frames, Each each) {
    std::uint64_t at = first, end = first + frames;
    for (const FrameSpan& s : spans) {
        if (s.end <= at)
            continue;
        if (s.first >= end)
            break;
        if (s.first > at) {
            each(at, s.first, false);
            at = s.first;
        }
        std::uint64_t to = s.end < end ? s.end : end;
        each(at, to, true);
        at = to;
    }
    if (at < end)
        each(at, end, false);
}
