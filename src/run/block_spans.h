// A block of the pipeline against a job's spans (run/spans.h). The workers
// filter every block up to the last span, inside the spans and out, so that
// the state stays exact through the rejoin (a span's first frame has the
// real signal before it as its history, exactly what filtering the whole
// file gives there); the block's frames outside the spans are then written
// as outside_spans.h says, and only the spans' frames count in the maxima
// and peaks that the filter gives.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/filter.h"
#include "fast/rejoin.h"
#include "run/outside_spans.h"
#include "run/spans.h"

// Whether frames [first, end) all lie in one span.
inline bool insideOneSpan(const FrameSpans& spans, std::uint64_t first, std::uint64_t end) {
    for (const FrameSpan& s : spans)
        if (s.first <= first && end <= s.end)
            return true;
    return false;
}

// Whether some frame of [first, end) lies in a span of `list`.
inline bool touchesAny(const FrameSpans& list, std::uint64_t first, std::uint64_t end) {
    for (const FrameSpan& s : list)
        if (s.first < end && first < s.end)
            return true;
    return false;
}

// Whether no span reaches frame `first` or beyond: the filter's state is
// never used again from there.
inline bool pastTheSpans(const FrameSpans& spans, std::uint64_t first) {
    return spans.empty() || first >= spans.back().end;
}

// The zero run of channel c entering frame j of a block: counted back
// through the block, and on from `entering` (the run entering the block)
// where it reaches the block's start.
inline std::uint64_t zerosAt(const std::uint8_t* in, std::size_t j, int c, int bytes, std::uint64_t entering) {
    std::size_t n = j;
    while (n > 0 && inputSample(in, std::ptrdiff_t(n - 1), c, bytes) == 0)
        --n;
    if (n > 0)
        return j - n;
    if (entering >= SILENT_FOREVER)
        return entering;
    return entering + j < SILENT_FOREVER ? entering + j : SILENT_FOREVER;
}

// The zero run leaving a block of `frames` that entered with `entering`.
inline std::uint64_t zerosAfter(const std::uint8_t* in, std::size_t frames, int c, int bytes, std::uint64_t entering) {
    return zerosAt(in, frames, c, bytes, entering);
}

// The end of the zero run a block starts with, the later of its channels'.
inline std::size_t startingZeros(const std::uint8_t* in, std::size_t frames, int bytes) {
    std::size_t most = 0;
    for (int c = 0; c < 2; ++c) {
        std::size_t n = 0;
        while (n < frames && inputSample(in, std::ptrdiff_t(n), c, bytes) == 0)
            ++n;
        most = n > most ? n : most;
    }
    return most;
}

// Whether frames outside the spans are written anew (scaleFrames) rather
// than passed through: under a gain that reaches them, or into a shorter
// word.
inline bool outsideAnew(const PassSpans& s, double gain, const SampleWord& word) {
    return (gain != 1.0 && s.scaleFlat) || word.outBytes < word.inBytes;
}

// Frames [from, to) of a block (frame `firstFrame` of the file first)
// outside the spans, written into `out`: kept frames and, where nothing is
// written anew, the others passed through; else scaled (scaleFrames), each
// run from its zero runs (`entering`: the runs entering the block), their
// maxima added per SCALED_BATCH of the block into `batches` where the gain
// reaches them. Frames inside the spans are left as they are.
template <class Design>
void writeOutside(const Design& design, const KernelTable& kernels, const PassSpans& s, const std::uint8_t* in,
                  std::size_t from, std::size_t to, std::uint64_t firstFrame, double gain, const SampleWord& word,
                  const std::uint64_t entering[2], std::uint8_t* out, std::vector<OutputMaxima>& batches) {
    const std::size_t inFrame = 2 * std::size_t(word.inBytes), outFrame = 2 * std::size_t(word.outBytes);
    const bool scaled = gain != 1.0 && s.scaleFlat;
    const bool anew = outsideAnew(s, gain, word);
    const double g = scaled ? gain : 1.0;
    const std::uint64_t blanks = anew ? silenceBlanks(design, g, word) : NEVER_BLANKED;
    forEachRun(s.spans, firstFrame + from, to - from, [&](std::uint64_t a, std::uint64_t b, bool inSpan) {
        if (inSpan)
            return;
        forEachRun(s.kept, a, std::size_t(b - a), [&](std::uint64_t p, std::uint64_t q, bool isKept) {
            const std::size_t j = std::size_t(p - firstFrame), n = std::size_t(q - p);
            if (isKept || !anew) {
                passFrames(in + j * inFrame, n, p, word, out + j * outFrame);
                return;
            }
            std::uint64_t zeros[2] = {zerosAt(in, j, 0, word.inBytes, entering[0]),
                                      zerosAt(in, j, 1, word.inBytes, entering[1])};
            OutputMaxima unscaled{};
            for (std::size_t at = j; at < j + n;) {
                const std::size_t batch = at / SCALED_BATCH;
                const std::size_t end = std::min(j + n, (batch + 1) * SCALED_BATCH);
                scaleFrames(kernels, in + at * inFrame, end - at, firstFrame + at, g, word, blanks, zeros,
                            out + at * outFrame, scaled ? batches[batch] : unscaled);
                at = end;
            }
        });
    });
}

// The batches' maxima added to `maxima`.
inline void addBatches(const std::vector<OutputMaxima>& batches, std::size_t count, OutputMaxima& maxima) {
    for (std::size_t i = 0; i < count && i < batches.size(); ++i) {
        maxima.maxLeft = std::max(maxima.maxLeft, batches[i].maxLeft);
        maxima.maxRight = std::max(maxima.maxRight, batches[i].maxRight);
        maxima.clipped += batches[i].clipped;
    }
}

namespace block_spans_detail {

// The in-span frames of interval [begin, stop) of a rejoined block, channel
// c, stepped again from the interval's true entry: each(n, y) for them.
template <class Design, class Each>
void stepSpanFrames(const BlockWork<Design>& w, const FrameSpans& spans, std::size_t i, std::size_t begin,
                    std::size_t stop, int c, Each each) {
    typename Design::Channel s = w.entry[2 * i + std::size_t(c)];
    std::size_t n = begin;
    forEachRun(spans, w.firstFrame + begin, stop - begin, [&](std::uint64_t a, std::uint64_t b, bool inSpan) {
        const std::size_t end = std::size_t(b - w.firstFrame);
        for (; n < end; ++n) {
            const double y = step(*w.design, s, inputSample(w.in, std::ptrdiff_t(n), c, w.word.inBytes));
            if (inSpan)
                each(n, y);
        }
        (void)a;
    });
}

} // namespace block_spans_detail

// Once block w is rejoined (and blanked): the maxima of its frames inside
// the spans added to `maxima`, as keepMaxima adds a whole block's: the
// largest |o| of what is written (a blanked sample as 0) and the samples
// clamping changed.
template <class Design>
void keepSpanMaxima(const BlockWork<Design>& w, const FrameSpans& spans, OutputMaxima& maxima) {
    const int outBytes = w.word.outBytes;
    const double limit = double(wordLimit(outBytes));
    for (std::size_t i = 0, begin = 0; begin < w.frames; ++i, begin += INTERVAL_FRAMES) {
        const std::size_t stop = std::min(begin + INTERVAL_FRAMES, w.frames);
        const std::uint64_t a = w.firstFrame + begin, b = w.firstFrame + stop;
        if (!touchesAny(spans, a, b))
            continue;
        const bool whole = insideOneSpan(spans, a, b);
        for (int c = 0; c < 2; ++c) {
            std::int32_t& most = c == 0 ? maxima.maxLeft : maxima.maxRight;
            const double largest = w.largest[2 * i + std::size_t(c)];
            if (whole && largest <= limit) {
                most = std::max(most, std::int32_t(largest));
                continue;
            }
            double seen = 0.0;
            block_spans_detail::stepSpanFrames(w, spans, i, begin, stop, c, [&](std::size_t n, double y) {
                const std::int32_t o = quantize(w.word, w.gain, y, w.firstFrame + n, c);
                maxima.clipped += clips(o, outBytes);
                if (inputSample(w.out, std::ptrdiff_t(n), c, outBytes) != 0)
                    seen = std::max(seen, std::fabs(double(o)));
            });
            most = std::max(most, std::int32_t(whole ? largest : seen));
        }
    }
}

// Once block w is rejoined: the largest |y| of its frames inside the spans
// added to `peaks`, as keepPeaks adds a whole block's.
template <class Design>
void keepSpanPeaks(const BlockWork<Design>& w, const FrameSpans& spans, Peaks& peaks) {
    for (std::size_t i = 0, begin = 0; begin < w.frames; ++i, begin += INTERVAL_FRAMES) {
        const std::size_t stop = std::min(begin + INTERVAL_FRAMES, w.frames);
        const std::uint64_t a = w.firstFrame + begin, b = w.firstFrame + stop;
        if (!touchesAny(spans, a, b))
            continue;
        const bool whole = insideOneSpan(spans, a, b);
        for (int c = 0; c < 2; ++c) {
            double& most = c == 0 ? peaks.peakLeft : peaks.peakRight;
            double seen = w.largest[2 * i + std::size_t(c)];
            if (!whole) {
                seen = 0.0;
                block_spans_detail::stepSpanFrames(w, spans, i, begin, stop, c,
                                                   [&](std::size_t, double y) { seen = std::max(seen, std::fabs(y)); });
            }
            most = std::max(most, seen);
        }
    }
}

// The largest |x| of a block's frames outside the spans and not kept (a
// gain applies to every track of the file; a data track is no audio).
inline void keepOutsidePeaks(const PassSpans& s, const std::uint8_t* in, std::size_t frames, std::uint64_t firstFrame,
                             int bytes, Peaks& peaks) {
    forEachRun(s.spans, firstFrame, frames, [&](std::uint64_t a, std::uint64_t b, bool inSpan) {
        if (inSpan)
            return;
        forEachRun(s.kept, a, std::size_t(b - a), [&](std::uint64_t p, std::uint64_t q, bool isKept) {
            if (isKept)
                return;
            const std::uint8_t* at = in + std::size_t(p - firstFrame) * 2 * std::size_t(bytes);
            for (std::size_t n = 0; n < std::size_t(q - p); ++n) {
                peaks.peakLeft = std::max(peaks.peakLeft, std::fabs(inputSample(at, std::ptrdiff_t(n), 0, bytes)));
                peaks.peakRight = std::max(peaks.peakRight, std::fabs(inputSample(at, std::ptrdiff_t(n), 1, bytes)));
            }
        });
    });
}
