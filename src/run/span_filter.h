// De-emphasis of some spans of a file (the tracks a disc flags), a run of
// frames at a time through the block pipeline's kernels on one thread.
//
// The filter runs over every frame up to the last span, inside the spans and
// out, so that a span's first frame has the real signal before it as its
// history: what a player whose de-emphasis network switches in at the track
// boundary gives, and exactly the frames that de-emphasising the whole file
// gives there. Each run is filtered from the true state as the blocks of
// the pipeline are (rejoin.h): its chains side by side, rejoined to the
// true chain, so that its frames, maxima and state are those of the plain
// loops of filter.h. Frames outside the spans are the source's, unchanged
// (widened exactly, or requantized as the word says when it is shorter).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/filter.h"
#include "fast/kernel_loops.h"
#include "fast/rejoin.h"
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

// Whether the filter runs over frames from `from` on, outside the spans:
// only where its state is still to reach a span (past the last span it is
// never used again: a disc's unflagged tracks after its flagged ones), and
// not before `known`, the frame whose state the caller found another way.
// Other frames are passed through without the filter.
inline bool stateNeeded(const FrameSpans& spans, std::uint64_t from, std::uint64_t known) {
    return !spans.empty() && from >= known && from < spans.back().end;
}

// Whether frames [first, first + frames) are all passed through as they
// are: no span touches them, and the filter's state is not needed there.
inline bool passesThrough(const FrameSpans& spans, std::uint64_t known, std::uint64_t first, std::size_t frames) {
    const std::uint64_t end = first + frames;
    for (const FrameSpan& s : spans)
        if (s.first < end && first < s.end)
            return false;
    return !stateNeeded(spans, first, known);
}

// The kernels' work on one run at a time, kept from run to run.
template <class Design>
BlockWork<Design> runWork(const Design& design, std::size_t mostFrames) {
    BlockWork<Design> w{};
    w.design = &design;
    reserveWork(w, mostFrames);
    return w;
}

// Frames [0, frames) of `in` (frame `firstFrame` of the file first) from the
// true state, which leaves with the state after them: converted into `out`,
// or measured when it is null (keepMaxima, keepPeaks then take its
// largest). The chains after the first warm up inside the run.
template <class Design>
void filterRun(BlockWork<Design>& w, FilterState<Design>& state, const std::uint8_t* in, std::size_t frames,
               std::uint64_t firstFrame, double gain, const SampleWord& word, std::uint8_t* out) {
    startIfNeeded(*w.design, state, in, word.inBytes);
    const std::size_t warmUp = warmUpFrames(*w.design);
    w.in = in;
    w.prefix = warmUp < frames ? warmUp : frames;
    w.frames = frames;
    w.out = out;
    w.gain = gain;
    w.word = word;
    w.firstFrame = firstFrame;
    filterFromGuess(w, &state);
    rejoin(w, state);
}

// Frames [firstFrame, firstFrame + frames) of the file: the spans filtered,
// counted in `maxima`, the rest passed through, or written anew
// (scaleFrames): at a gain other than 1 where some frames are filtered
// (counted in `maxima` then), and into a shorter word, whose dither must
// leave digital silence silent as in the spans. The state runs on over both
// up to the last span, from frame `known` (stateNeeded). Where frames are
// written anew `known` must be 0: the zero runs that blank silence are
// carried from the first frame.
//
// `kept`: frames outside the spans that no gain or dither touches (a data
// track's sectors): passed through as they are, their zero runs counted.
// `scaleFlat`: the gain reaches the frames outside the spans (some frames of
// the file, or of its sheet, are filtered).
template <class Design>
void filterSpans(BlockWork<Design>& w, FilterState<Design>& state, const FrameSpans& spans, std::uint64_t known,
                 const std::uint8_t* in, std::size_t frames, std::uint64_t firstFrame, double gain,
                 const SampleWord& word, std::uint8_t* out, OutputMaxima& maxima, const FrameSpans& kept,
                 bool scaleFlat) {
    const std::size_t inFrame = 2 * std::size_t(word.inBytes), outFrame = 2 * std::size_t(word.outBytes);
    const SampleWord measured = sampleWord(word.inBytes, word.inBytes, Rounding::truncate);
    const bool scaled = gain != 1.0 && scaleFlat;
    auto keep = [&](const std::uint8_t* src, std::size_t count, std::uint64_t from, std::uint8_t* dst) {
        if (stateNeeded(spans, from, known))
            filterRun(w, state, src, count, from, 1.0, measured, nullptr);
        passFrames(src, count, from, word, dst);
        for (std::size_t n = 0; n < count; ++n)
            for (int c = 0; c < 2; ++c)
                state.zeros[c] = inputSample(src, std::ptrdiff_t(n), c, word.inBytes) == 0 ? longerRun(state.zeros[c]) : 0;
    };
    forEachRun(spans, firstFrame, frames, [&](std::uint64_t from, std::uint64_t to, bool inSpan) {
        std::size_t offset = std::size_t(from - firstFrame), count = std::size_t(to - from);
        const std::uint8_t* src = in + offset * inFrame;
        std::uint8_t* dst = out + offset * outFrame;
        if (!inSpan && !kept.empty()) {
            // Split once more: the kept frames, and the others as below.
            forEachRun(kept, from, count, [&](std::uint64_t a, std::uint64_t b, bool isKept) {
                const std::size_t at = std::size_t(a - from), n = std::size_t(b - a);
                if (isKept)
                    keep(src + at * inFrame, n, a, dst + at * outFrame);
                else
                    filterSpans(w, state, spans, known, src + at * inFrame, n, a, gain, word, dst + at * outFrame,
                                maxima, FrameSpans{}, scaleFlat);
            });
            return;
        }
        if (inSpan) {
            filterRun(w, state, src, count, from, gain, word, dst);
            keepMaxima(w, maxima);
        } else if (scaled || word.outBytes < word.inBytes) {
            startIfNeeded(*w.design, state, src, word.inBytes);
            std::uint64_t zeros[2] = {state.zeros[0], state.zeros[1]};
            OutputMaxima unscaled{};
            const double g = scaled ? gain : 1.0;
            scaleFrames(*w.kernels, src, count, from, g, word, silenceBlanks(*w.design, g, word), zeros, dst,
                        scaled ? maxima : unscaled);
            if (stateNeeded(spans, from, known))
                filterRun(w, state, src, count, from, 1.0, measured, nullptr);
            state.zeros[0] = zeros[0];
            state.zeros[1] = zeros[1];
        } else {
            if (stateNeeded(spans, from, known))
                filterRun(w, state, src, count, from, 1.0, measured, nullptr);
            passFrames(src, count, from, word, dst);
        }
    });
}

// The largest |x| per channel of frames outside the spans, as they are.
inline void measureAsTheyAre(const std::uint8_t* in, std::size_t frames, int bytes, Peaks& peaks) {
    for (std::size_t n = 0; n < frames; ++n) {
        peaks.peakLeft = std::max(peaks.peakLeft, std::fabs(inputSample(in, std::ptrdiff_t(n), 0, bytes)));
        peaks.peakRight = std::max(peaks.peakRight, std::fabs(inputSample(in, std::ptrdiff_t(n), 1, bytes)));
    }
}

// The peaks a gain applies to: the spans filtered, the other frames as they
// are (a gain applies to every track of the file).
// A data track's sectors (`kept`) are no audio: their bytes count in no peak.
template <class Design>
void measureSpans(BlockWork<Design>& w, FilterState<Design>& state, const FrameSpans& spans, std::uint64_t known,
                  const std::uint8_t* in, std::size_t frames, std::uint64_t firstFrame, int bytes, Peaks& peaks,
                  const FrameSpans& kept) {
    const SampleWord measured = sampleWord(bytes, bytes, Rounding::truncate);
    forEachRun(spans, firstFrame, frames, [&](std::uint64_t from, std::uint64_t to, bool inSpan) {
        const std::size_t count = std::size_t(to - from);
        const std::uint8_t* src = in + std::size_t(from - firstFrame) * 2 * std::size_t(bytes);
        if (!inSpan)
            forEachRun(kept, from, count, [&](std::uint64_t a, std::uint64_t b, bool isKept) {
                if (!isKept)
                    measureAsTheyAre(src + std::size_t(a - from) * 2 * std::size_t(bytes), std::size_t(b - a), bytes,
                                     peaks);
            });
        if (!inSpan && !stateNeeded(spans, from, known))
            return;
        filterRun(w, state, src, count, from, 1.0, measured, nullptr);
        if (inSpan)
            keepPeaks(w, peaks);
    });
}
