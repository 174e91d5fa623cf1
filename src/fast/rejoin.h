// Filtering a block from a guessed start, and rejoining it to the true chain.
//
// A block of frames is filtered on its own (on a worker thread) from a guess:
// the steady state at the frame `prefix` frames before the block, run over
// the frames between. The filter forgets its start geometrically, so by the
// block the guess is usually the true state bit for bit. The guessed chain
// records its full state where each interval of INTERVAL_FRAMES starts.
//
// Why the rejoin is exact: the state (every input and output the filter
// remembers) determines everything after it. Walking the block in order with
// the true state, at each interval start the true state is compared with the
// guess's, every variable bit for bit: once they are equal, the guessed
// chain from there on *is* the true chain, and its outputs, maxima and end
// state are kept. Until then the interval is recomputed from the true state,
// replacing the guess's outputs and maxima. The result is filterFrames' or
// measureFrames', whatever the block boundaries.
//
// Silence is where the chains may never meet: with zero input, two decaying
// chains can settle on different values at the bottom of the double range,
// each repeating with a period of one or two frames. Once the true state
// repeats like that under zero input, it keeps doing so until the input
// returns, so that stretch is filled in rather than stepped through.
//
// No threads and no I/O here: block_pipeline.h runs these.
//
// The filtering itself runs in the instruction-set kernels (kernels.h) of
// the level the block's work was set up with (w.kernels, reserveWork).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "dsp/filter.h"
#include "fast/kernels.h"

namespace rejoin_detail {

// Each of k chains' frames but the last's: a k-th, in whole intervals.
inline std::size_t chainLength(std::size_t frames, std::size_t k) {
    return ((frames + k - 1) / k + INTERVAL_FRAMES - 1) / INTERVAL_FRAMES * INTERVAL_FRAMES;
}

// The most chains the block's frames make, each a whole number of
// intervals (but the last) and the level's warmUpsPerChain warm-ups long.
inline std::size_t chainsFor(const KernelTable& level, std::size_t frames, std::size_t prefix, std::size_t most) {
    const std::size_t warmUps = level.warmUpsPerChain * prefix;
    const std::size_t least = warmUps > INTERVAL_FRAMES ? warmUps : INTERVAL_FRAMES;
    for (std::size_t k = most < MAX_CHAINS ? most : MAX_CHAINS; k > 1; k /= 2) {
        const std::size_t length = chainLength(frames, k);
        if (length >= least && (k - 1) * length < frames)
            return k;
    }
    return 1;
}

// The chains converting a block of `frames` runs when the true states
// where they start are known: none needs a warm-up, so as many as the
// conversion runs.
inline std::size_t chainsFromTrueStarts(const KernelTable& level, std::size_t frames) {
    return chainsFor(level, frames, 0, level.outputChains);
}

} // namespace rejoin_detail

// Filters the block from `start` when given (the true state), else from the
// guess warmed up over the prefix; its later chains from guesses warmed up
// inside the block. Given the true states where a conversion's chains
// start (`known`: trueChainStarts of a pass before), from those, with no
// warm-up at all, and so in as many chains as the conversion runs. The
// rejoin checks every interval either way.
template <class Design>
void filterFromGuess(BlockWork<Design>& w, const FilterState<Design>* start,
                     const FilterState<Design>* known = nullptr, std::size_t knownChains = 0) {
    const KernelTable& level = *w.kernels;
    const bool startsKnown = known != nullptr && knownChains == rejoin_detail::chainsFromTrueStarts(level, w.frames);
    w.chains = startsKnown ? knownChains
                           : rejoin_detail::chainsFor(level, w.frames, w.prefix,
                                                      w.out == nullptr ? MAX_CHAINS : level.outputChains);
    const std::size_t length = rejoin_detail::chainLength(w.frames, w.chains);
    for (std::size_t k = 0; k < w.chains; ++k)
        w.chainStart[k] = k * length;
    w.chainStart[w.chains] = w.frames;
    std::size_t trueChains = 0;  // the chains that start on the true chain
    if (startsKnown) {
        for (std::size_t k = 0; k < w.chains; ++k)
            for (int c = 0; c < 2; ++c)
                w.chainState[k][c] = known[k].channel[c];
        trueChains = w.chains;
    } else if (start != nullptr) {
        w.chainState[0][0] = start->channel[0];
        w.chainState[0][1] = start->channel[1];
        trueChains = 1;
    }
    const DesignKernels<Design>& run = kernelsFor<Design>(level);
    run.warmUpChains(w, trueChains, w.chains);
    run.guessFrames(w);
}

namespace rejoin_detail {

// The true value of frame n, channel c: written (output) and its magnitude kept.
template <class Design>
void emitTrue(BlockWork<Design>& w, std::size_t n, int c, double y, double& largest) {
    if (w.out == nullptr) {
        double m = std::fabs(y);
        largest = m > largest ? m : largest;
        return;
    }
    std::int32_t o = quantize(w.word, w.gain, y, w.firstFrame + n, c);
    double m = std::fabs(double(o));
    largest = m > largest ? m : largest;
    putSample(w.out, n, c, o, w.word.outBytes);
}

// The first frame from n (before stop) whose sample of channel c is not 0.
inline std::size_t zeroRunEnd(const std::uint8_t* in, std::size_t n, std::size_t stop, int c, int bytes) {
    if (bytes == 2) {
        const std::uint8_t* at = in + 4 * n + 2 * std::size_t(c);
        for (; n < stop && (at[0] | at[1]) == 0; ++n, at += 4) {
        }
        return n;
    }
    while (n < stop && inputSample(in, std::ptrdiff_t(n), c, bytes) == 0)
        ++n;
    return n;
}

// Frames [n, end) of channel c, whose true values alternate: `first` at n,
// `second` at n + 1, and so on. Without dither the output alternates two
// samples, and is written without recomputing them.
template <class Design>
void fillAlternating(BlockWork<Design>& w, int c, std::size_t n, std::size_t end, double first, double second,
                     double& largest) {
    if (n >= end)
        return;
    if (w.out == nullptr) {
        largest = std::fmax(largest, std::fabs(first));
        if (end - n > 1)
            largest = std::fmax(largest, std::fabs(second));
        return;
    }
    if (w.word.rounding == Rounding::dither) {
        for (std::size_t m = n; m < end; ++m)
            emitTrue(w, m, c, (m - n) % 2 == 0 ? first : second, largest);
        return;
    }
    emitTrue(w, n, c, first, largest);
    if (end - n > 1)
        emitTrue(w, n + 1, c, second, largest);
    const int bytes = w.word.outBytes;
    const std::size_t frame = 2 * std::size_t(bytes), offset = std::size_t(bytes) * std::size_t(c);
    std::uint8_t* out = w.out + offset;
    for (std::size_t m = n + 2; m < end; ++m)
        std::memcpy(out + frame * m, out + frame * (m - 2), std::size_t(bytes));
}

template <class Design>
typename Design::Channel rejoinChannel(BlockWork<Design>& w, int c, typename Design::Channel s,
                                       std::size_t& rewritten) {
    using Channel = typename Design::Channel;
    const Design& d = *w.design;
    const int bytes = w.word.inBytes;
    Channel back1{}, back2{};  // the true states one and two frames back
    int known = 0;             // how many of those are known
    rewritten = 0;
    for (std::size_t i = 0, k = 0; i < intervalsOf(w.frames); ++i) {
        const std::size_t begin = i * INTERVAL_FRAMES;
        if (begin >= w.chainStart[k + 1])
            ++k;  // interval i is in chain k
        if (sameState(s, w.entry[2 * i + std::size_t(c)])) {
            // The guess is the true chain to the chain's end: on at the next.
            s = w.chainState[k][c];
            known = 0;
            i = intervalsOf(w.chainStart[k + 1]) - 1;
            continue;
        }
        std::size_t stop = begin + INTERVAL_FRAMES < w.frames ? begin + INTERVAL_FRAMES : w.frames;
        rewritten = stop;
        w.entry[2 * i + std::size_t(c)] = s;  // from here on the true state
        double largest = 0.0;
        for (std::size_t n = begin; n < stop;) {
            double x = inputSample(w.in, std::ptrdiff_t(n), c, bytes);
            back2 = back1;
            back1 = s;
            known = known < 2 ? known + 1 : 2;
            emitTrue(w, n, c, step(d, s, x), largest);
            ++n;
            // s is frame n-1's state, back2 frame n-3's; both came from zero input.
            bool repeats = known == 2 && x == 0 && inputSample(w.in, std::ptrdiff_t(n) - 2, c, bytes) == 0 &&
                           sameState(s, back2);
            if (!repeats)
                continue;
            // From frame n on the states alternate, back1's first, until
            // the input returns.
            std::size_t end = zeroRunEnd(w.in, n, stop, c, bytes);
            fillAlternating(w, c, n, end, lastOutput(d, back1), lastOutput(d, s), largest);
            if ((end - n) % 2 == 1)
                std::swap(s, back1);
            n = end;
        }
        w.largest[2 * i + std::size_t(c)] = largest;
    }
    return s;
}

inline bool zeroSample(const std::uint8_t* in, std::size_t n, int c, int bytes) {
    const std::uint8_t* b = in + 2 * std::size_t(bytes) * n + std::size_t(bytes) * std::size_t(c);
    return (b[0] | b[1] | (bytes == 3 ? b[2] : 0)) == 0;
}

// Frames [from, to) of channel c written as 0, and the largest |o| of each
// interval they touch taken again from what is written where it may have
// been theirs (a blanked sample was at most 1 step).
template <class Design>
void blankFrames(BlockWork<Design>& w, int c, std::size_t from, std::size_t to, std::size_t& lastBlanked) {
    if (from >= to || w.out == nullptr)
        return;
    const int bytes = w.word.outBytes;
    const std::size_t frame = 2 * std::size_t(bytes);
    std::uint8_t* at = w.out + frame * from + std::size_t(bytes) * std::size_t(c);
    for (std::size_t m = from; m < to; ++m, at += frame)
        std::memset(at, 0, std::size_t(bytes));
    lastBlanked = to > lastBlanked ? to : lastBlanked;
    for (std::size_t i = from / INTERVAL_FRAMES; i * INTERVAL_FRAMES < to; ++i) {
        double& largest = w.largest[2 * i + std::size_t(c)];
        if (largest > 1.0)
            continue;
        const std::size_t begin = i * INTERVAL_FRAMES;
        const std::size_t stop = begin + INTERVAL_FRAMES < w.frames ? begin + INTERVAL_FRAMES : w.frames;
        largest = 0.0;
        if (from <= begin && stop <= to)
            continue;  // all of it blanked
        for (std::size_t m = begin; m < stop; ++m)
            largest = std::fmax(largest, std::fabs(inputSample(w.out, std::ptrdiff_t(m), c, bytes)));
    }
}

// The plain loop's auto-blanking for channel c of a rejoined block: its zero
// run carried on in `zeros`, and, where the output dithers, each sample at
// least silenceBlanks into a run written as 0. Returns the end of the last
// frame blanked (0 if none). A run long enough to blank must hold the frame
// `blanks` - 1 after the last nonzero sample, so music is probed once in
// `blanks` frames, not read sample by sample.
template <class Design>
std::size_t blankChannel(BlockWork<Design>& w, int c, std::uint64_t& zeros) {
    const int bytes = w.word.inBytes;
    const std::size_t frames = w.frames;
    const std::uint64_t blanks = w.out == nullptr ? NEVER_BLANKED : silenceBlanks(*w.design, w.gain, w.word);
    std::size_t lastBlanked = 0;
    // The run carried in goes on while the samples are 0; sample m of it is
    // zeros + m + 1 long.
    std::size_t end = zeroRunEnd(w.in, 0, frames, c, bytes);
    if (blanks != NEVER_BLANKED) {
        std::uint64_t first = blanks > zeros + 1 ? blanks - zeros - 1 : 0;
        if (first < end)
            blankFrames(w, c, std::size_t(first), end, lastBlanked);
    }
    if (end == frames) {
        zeros = zeros + frames < SILENT_FOREVER ? zeros + frames : SILENT_FOREVER;
        return lastBlanked;
    }
    // From n on, sample n - 1 is not 0.
    std::size_t n = end + 1;
    while (blanks != NEVER_BLANKED && blanks <= frames - n) {
        const std::size_t probe = n + std::size_t(blanks) - 1;
        if (!zeroSample(w.in, probe, c, bytes)) {
            n = probe + 1;
            continue;
        }
        std::size_t start = probe;
        while (start > n && zeroSample(w.in, start - 1, c, bytes))
            --start;
        end = zeroRunEnd(w.in, probe, frames, c, bytes);
        if (end - start >= blanks)
            blankFrames(w, c, start + std::size_t(blanks) - 1, end, lastBlanked);
        if (end == frames) {
            zeros = end - start;
            return lastBlanked;
        }
        n = end + 1;
    }
    std::size_t start = frames;
    while (start > n && zeroSample(w.in, start - 1, c, bytes))
        --start;
    zeros = frames - start;
    return lastBlanked;
}

} // namespace rejoin_detail

// Rejoins the block to the true chain, whose state enters it in `state` and
// leaves it there, and blanks its silence as the plain loop does.
template <class Design>
void rejoin(BlockWork<Design>& w, FilterState<Design>& state) {
    std::size_t rewritten[2];
    for (int c = 0; c < 2; ++c) {
        state.channel[c] = rejoin_detail::rejoinChannel(w, c, state.channel[c], rewritten[c]);
        std::size_t blanked = rejoin_detail::blankChannel(w, c, state.zeros[c]);
        rewritten[c] = blanked > rewritten[c] ? blanked : rewritten[c];
    }
    w.rewritten = rewritten[0] > rewritten[1] ? rewritten[0] : rewritten[1];
}

// Once block w is rejoined (its interval entries are then the true states),
// the true states where converting it from them would start its chains,
// `entering` (the state entering it) first: what filterFromGuess takes as
// `known` in the output pass. Returns how many.
template <class Design>
std::size_t trueChainStarts(const BlockWork<Design>& w, const FilterState<Design>& entering,
                            FilterState<Design> starts[MAX_CHAINS]) {
    const std::size_t chains = rejoin_detail::chainsFromTrueStarts(*w.kernels, w.frames);
    const std::size_t length = rejoin_detail::chainLength(w.frames, chains);
    starts[0] = entering;
    for (std::size_t k = 1; k < chains; ++k) {
        starts[k].started = true;
        for (int c = 0; c < 2; ++c) {
            starts[k].channel[c] = w.entry[2 * (k * length / INTERVAL_FRAMES) + std::size_t(c)];
            starts[k].zeros[c] = 0;  // unused: the rejoin carries the entering run
        }
    }
    return chains;
}

// Samples of channel c that clamping changed in the block's intervals whose
// largest |o| exceeds the output word, once the block is rejoined (its
// interval entries are then the true states).
template <class Design>
std::uint64_t clippedSamples(const BlockWork<Design>& w, int c) {
    std::uint64_t clipped = 0;
    for (std::size_t i = 0, begin = 0; begin < w.frames; ++i, begin += INTERVAL_FRAMES) {
        if (w.largest[2 * i + std::size_t(c)] <= double(wordLimit(w.word.outBytes)))
            continue;
        std::size_t stop = begin + INTERVAL_FRAMES < w.frames ? begin + INTERVAL_FRAMES : w.frames;
        typename Design::Channel s = w.entry[2 * i + std::size_t(c)];
        for (std::size_t n = begin; n < stop; ++n) {
            double y = step(*w.design, s, inputSample(w.in, std::ptrdiff_t(n), c, w.word.inBytes));
            clipped += clips(quantize(w.word, w.gain, y, w.firstFrame + n, c), w.word.outBytes);
        }
    }
    return clipped;
}

// Once block w is rejoined: its largest magnitudes and clipped samples added
// to an output pass's maxima (its largest are at most INT32_MAX, clamped
// once an interval), or its largest |y| to a measure pass's peaks.
template <class Design>
void keepMaxima(const BlockWork<Design>& w, OutputMaxima& maxima) {
    for (std::size_t i = 0; i < intervalsOf(w.frames); ++i) {
        maxima.maxLeft = std::max(maxima.maxLeft, std::int32_t(w.largest[2 * i]));
        maxima.maxRight = std::max(maxima.maxRight, std::int32_t(w.largest[2 * i + 1]));
    }
    maxima.clipped += clippedSamples(w, 0) + clippedSamples(w, 1);
}

template <class Design>
void keepPeaks(const BlockWork<Design>& w, Peaks& peaks) {
    for (std::size_t i = 0; i < intervalsOf(w.frames); ++i) {
        peaks.peakLeft = std::max(peaks.peakLeft, w.largest[2 * i]);
        peaks.peakRight = std::max(peaks.peakRight, w.largest[2 * i + 1]);
    }
}

// Compiled once, for both designs, in rejoin.cpp.
extern template void filterFromGuess(BlockWork<ClassicFilter>&, const FilterState<ClassicFilter>*,
                                     const FilterState<ClassicFilter>*, std::size_t);
extern template void filterFromGuess(BlockWork<PreciseFilter>&, const FilterState<PreciseFilter>*,
                                     const FilterState<PreciseFilter>*, std::size_t);
extern template void rejoin(BlockWork<ClassicFilter>&, FilterState<ClassicFilter>&);
extern template void rejoin(BlockWork<PreciseFilter>&, FilterState<PreciseFilter>&);
extern template std::size_t trueChainStarts(const BlockWork<ClassicFilter>&, const FilterState<ClassicFilter>&,
                                            FilterState<ClassicFilter>[MAX_CHAINS]);
extern template std::size_t trueChainStarts(const BlockWork<PreciseFilter>&, const FilterState<PreciseFilter>&,
                                            FilterState<PreciseFilter>[MAX_CHAINS]);
extern template void keepMaxima(const BlockWork<ClassicFilter>&, OutputMaxima&);
extern template void keepMaxima(const BlockWork<PreciseFilter>&, OutputMaxima&);
extern template void keepPeaks(const BlockWork<ClassicFilter>&, Peaks&);
extern template void keepPeaks(const BlockWork<PreciseFilter>&, Peaks&);
