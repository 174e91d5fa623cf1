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
#include "run/outside_spans.h"
#include "run/spans.h"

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
