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
// Silence is where the chains may never meet: with zero input, the true
// chain decays to the smallest subnormals and settles there (a period of
// one or two frames), while a guess warmed up over silence starts from the
// steady state of 0 and stays exactly 0. Once the true state repeats like
// that under zero input, it keeps doing so until the input returns, so that
// stretch is filled in rather than stepped through: whole silent intervals
// at once (the worker marks them), and under dither only up to where
// blanking writes 0, which the worker has written already wherever the zero
// run it sees entering the block is long enough. The rejoin then writes
// only the frames whose bytes change (`rewritten`), and blanks what the
// true run entering the block adds.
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

namespace rejoin_detail {

// The true value of frame n, channel c: written (output) and its magnitude
// kept. `changed` is then past n if the bytes differ from what was there
// (the guess's): only those are written out again.
template <class Design>
void emitTrue(BlockWork<Design>& w, std::size_t n, int c, double y, double& largest, std::size_t& changed) {
    if (w.out == nullptr) {
        double m = std::fabs(y);
        largest = m > largest ? m : largest;
        return;
    }
    std::int32_t o = quantize(w.word, w.gain, y, w.firstFrame + n, c);
    double m = std::fabs(double(o));
    largest = m > largest ? m : largest;
    const std::size_t bytes = std::size_t(w.word.outBytes);
    const std::uint8_t* at = w.out + 2 * bytes * n + bytes * std::size_t(c);
    std::uint8_t before[3];
    std::memcpy(before, at, bytes);
    putSample(w.out, n, c, o, w.word.outBytes);
    if (std::memcmp(before, at, bytes) != 0)
        changed = n + 1;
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

inline bool zeroSample(const std::uint8_t* in, std::ptrdiff_t n, int c, int bytes) {
    const std::uint8_t* b = in + 2 * std::ptrdiff_t(bytes) * n + std::ptrdiff_t(bytes) * c;
    return (b[0] | b[1] | (bytes == 3 ? b[2] : 0)) == 0;
}

// Each interval's silent flags: every byte of its frames or'ed together, a
// channel silent when its bytes of that are 0.
inline constexpr std::size_t SILENCE_STRETCH = 32;

template <class Design>
void markSilence(BlockWork<Design>& w) {
    const std::size_t bytes = std::size_t(w.word.inBytes);
    for (std::size_t i = 0, begin = 0; begin < w.frames; ++i, begin += INTERVAL_FRAMES) {
        const std::size_t stop = begin + INTERVAL_FRAMES < w.frames ? begin + INTERVAL_FRAMES : w.frames;
        std::uint8_t seen[6] = {};
        const std::uint8_t* at = w.in + 2 * bytes * begin;
        auto silentChannel = [&](std::size_t c) {
            return (seen[bytes * c] | seen[bytes * c + 1] | (bytes == 3 ? seen[3 * c + 2] : 0)) == 0;
        };
        // A stretch of frames at a time, until both channels have sound.
        for (std::size_t n = begin; n < stop && (silentChannel(0) || silentChannel(1));) {
            const std::size_t next = n + SILENCE_STRETCH < stop ? n + SILENCE_STRETCH : stop;
            if (bytes == 2) {
                std::uint32_t all;
                std::memcpy(&all, seen, 4);
                for (; n < next; ++n, at += 4) {
                    std::uint32_t frame;
                    std::memcpy(&frame, at, 4);
                    all |= frame;
                }
                std::memcpy(seen, &all, 4);
            } else {
                for (; n < next; ++n, at += 6)
                    for (int b = 0; b < 6; ++b)
                        seen[b] = std::uint8_t(seen[b] | at[b]);
            }
        }
        for (std::size_t c = 0; c < 2; ++c)
            w.silent[2 * i + c] = silentChannel(c);
    }
}

// zeroRunEnd over the block, stepping over its silent intervals.
template <class Design>
std::size_t zeroEnd(const BlockWork<Design>& w, std::size_t n, std::size_t stop, int c) {
    while (n < stop) {
        const std::size_t i = n / INTERVAL_FRAMES;
        const std::size_t next = (i + 1) * INTERVAL_FRAMES < stop ? (i + 1) * INTERVAL_FRAMES : stop;
        if (!w.silent[2 * i + std::size_t(c)]) {
            n = zeroRunEnd(w.in, n, next, c, w.word.inBytes);
            if (n < next)
                return n;
        }
        n = next;
    }
    return stop;
}

// The first frame of the zero run that ends frames [from, stop) of channel
// c (stop if sample stop - 1 is not 0), stepping over silent intervals.
template <class Design>
std::size_t zeroStart(const BlockWork<Design>& w, std::size_t from, std::size_t stop, int c) {
    std::size_t n = stop;
    while (n > from) {
        const std::size_t i = (n - 1) / INTERVAL_FRAMES;
        const std::size_t begin = i * INTERVAL_FRAMES > from ? i * INTERVAL_FRAMES : from;
        if (!w.silent[2 * i + std::size_t(c)]) {
            while (n > begin && zeroSample(w.in, std::ptrdiff_t(n) - 1, c, w.word.inBytes))
                --n;
            if (n > begin)
                return n;
        }
        n = begin;
    }
    return from;
}

inline std::uint64_t runAdded(std::uint64_t run, std::uint64_t frames) {
    return run + frames < SILENT_FOREVER ? run + frames : SILENT_FOREVER;
}

// The zero run of channel c through frame n - 1, `zeros` long where it
// enters the block; only whether it reaches `most` is told (it is cut
// there).
template <class Design>
std::uint64_t runBefore(const BlockWork<Design>& w, std::size_t n, int c, std::uint64_t zeros, std::uint64_t most) {
    const std::size_t from = n > most ? n - std::size_t(most) : 0;
    const std::size_t start = zeroStart(w, from, n, c);
    return start > 0 ? n - start : runAdded(zeros, n);
}

// Frames [n, end) of channel c, whose true values alternate: `first` at n,
// `second` at n + 1, and so on, all from zero input (`run` the zero run
// through frame n - 1, carried on through end - 1). Under dither, only the
// frames before the blanking (silenceBlanks: `blanks`) are made; without it
// the output alternates two samples, and is written without recomputing
// them, where it differs.
template <class Design>
void fillAlternating(BlockWork<Design>& w, int c, std::size_t n, std::size_t end, double first, double second,
                     std::uint64_t& run, std::uint64_t blanks, double& largest, std::size_t& changed) {
    if (n >= end)
        return;
    const std::uint64_t before = run;
    run = runAdded(run, end - n);
    if (w.out == nullptr) {
        largest = std::fmax(largest, std::fabs(first));
        if (end - n > 1)
            largest = std::fmax(largest, std::fabs(second));
        return;
    }
    if (w.word.rounding == Rounding::dither) {
        // Frame m's run is before + (m - n) + 1: blanked once it is blanks.
        const std::uint64_t made = before + 1 >= blanks ? 0 : blanks - before - 1;
        const std::size_t stop = made < end - n ? n + std::size_t(made) : end;
        for (std::size_t m = n; m < stop; ++m)
            emitTrue(w, m, c, (m - n) % 2 == 0 ? first : second, largest, changed);
        return;
    }
    emitTrue(w, n, c, first, largest, changed);
    if (end - n > 1)
        emitTrue(w, n + 1, c, second, largest, changed);
    const std::size_t bytes = std::size_t(w.word.outBytes);
    const std::size_t frame = 2 * bytes;
    std::uint8_t* out = w.out + bytes * std::size_t(c);
    for (std::size_t m = n + 2; m < end; ++m) {
        if (std::memcmp(out + frame * m, out + frame * (m - 2), bytes) != 0) {
            std::memcpy(out + frame * m, out + frame * (m - 2), bytes);
            changed = m + 1;
        }
    }
}

// Walks channel c of the block with the true state `s` (its zero run
// entering the block `zeros` long), recomputing each interval the guess
// has not met. Returns the state leaving the block; `rewritten` the frames
// from 0 whose output changed.
template <class Design>
typename Design::Channel rejoinChannel(BlockWork<Design>& w, int c, typename Design::Channel s, std::uint64_t zeros,
                                       std::size_t& rewritten) {
    using Channel = typename Design::Channel;
    const Design& d = *w.design;
    const int bytes = w.word.inBytes;
    const std::uint64_t blanks = w.out == nullptr ? NEVER_BLANKED : silenceBlanks(d, w.gain, w.word);
    Channel back1{}, back2{};  // the true states one and two frames back
    int known = 0;             // how many of those are known
    bool cycling = false;      // s and back1 alternate from here while the input is 0
    bool carried = false;      // run is the zero run through the frame before
    std::uint64_t run = 0;
    rewritten = 0;
    for (std::size_t i = 0, k = 0; i < intervalsOf(w.frames); ++i) {
        const std::size_t begin = i * INTERVAL_FRAMES;
        if (begin >= w.chainStart[k + 1])
            ++k;  // interval i is in chain k
        if (sameState(s, w.entry[2 * i + std::size_t(c)])) {
            // The guess is the true chain to the chain's end: on at the next.
            s = w.chainState[k][c];
            known = 0;
            cycling = carried = false;
            i = intervalsOf(w.chainStart[k + 1]) - 1;
            continue;
        }
        std::size_t stop = begin + INTERVAL_FRAMES < w.frames ? begin + INTERVAL_FRAMES : w.frames;
        // The guess entering a silent interval at rest stays at rest: each
        // of its frames is the value 0 gives.
        const bool guessAtRest = sameState(w.entry[2 * i + std::size_t(c)], startChannel(d, 0.0));
        w.entry[2 * i + std::size_t(c)] = s;  // from here on the true state
        if (!carried && blanks != NEVER_BLANKED)
            run = runBefore(w, begin, c, zeros, blanks);
        carried = true;
        double largest = 0.0;
        if (cycling && w.silent[2 * i + std::size_t(c)]) {
            // A silent interval of the repeating states: the guess (from
            // silence, exactly 0) and these may never meet, so it is
            // filled in at once; without dither, where both states give
            // the guess's output, it stands as written.
            const double first = lastOutput(d, back1), second = lastOutput(d, s);
            if (guessAtRest && w.out != nullptr && w.word.rounding != Rounding::dither) {
                const std::int32_t rest = quantize(w.word, w.gain, 0.0, 0, c);
                if (quantize(w.word, w.gain, first, 0, c) == rest && quantize(w.word, w.gain, second, 0, c) == rest) {
                    run = runAdded(run, stop - begin);
                    largest = std::fabs(double(rest));
                } else {
                    fillAlternating(w, c, begin, stop, first, second, run, blanks, largest, rewritten);
                }
            } else {
                fillAlternating(w, c, begin, stop, first, second, run, blanks, largest, rewritten);
            }
            if ((stop - begin) % 2 == 1)
                std::swap(s, back1);
            w.largest[2 * i + std::size_t(c)] = largest;
            continue;
        }
        for (std::size_t n = begin; n < stop;) {
            cycling = false;
            double x = inputSample(w.in, std::ptrdiff_t(n), c, bytes);
            back2 = back1;
            back1 = s;
            known = known < 2 ? known + 1 : 2;
            const double y = step(d, s, x);
            run = x == 0 ? longerRun(run) : 0;
            if (run < blanks)
                emitTrue(w, n, c, y, largest, rewritten);
            ++n;
            // s is frame n-1's state, back2 frame n-3's; both came from zero input.
            bool repeats = known == 2 && x == 0 && inputSample(w.in, std::ptrdiff_t(n) - 2, c, bytes) == 0 &&
                           sameState(s, back2);
            if (!repeats)
                continue;
            // From frame n on the states alternate, back1's first, until
            // the input returns.
            std::size_t end = zeroEnd(w, n, stop, c);
            fillAlternating(w, c, n, end, lastOutput(d, back1), lastOutput(d, s), run, blanks, largest, rewritten);
            if ((end - n) % 2 == 1)
                std::swap(s, back1);
            n = end;
            cycling = true;
        }
        w.largest[2 * i + std::size_t(c)] = largest;
    }
    return s;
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
    if (bytes == 2) {
        for (std::size_t m = from; m < to; ++m, at += frame)
            at[0] = at[1] = 0;
    } else {
        for (std::size_t m = from; m < to; ++m, at += frame)
            at[0] = at[1] = at[2] = 0;
    }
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

// The zero run of channel c entering the block as far as the worker can
// tell: the true run where the block starts from the true state, else the
// run seen in the prefix (all of it, where the prefix is silent: a run at
// least that long).
template <class Design>
std::uint64_t guessRun(const BlockWork<Design>& w, const FilterState<Design>* start, int c) {
    if (start != nullptr)
        return start->started ? start->zeros[c] : 0;
    std::uint64_t run = 0;
    while (run < w.prefix && zeroSample(w.in, -std::ptrdiff_t(run) - 1, c, w.word.inBytes))
        ++run;
    return run;
}

// The plain loop's auto-blanking of channel c's guessed output, on the
// worker: each sample at least silenceBlanks into a run of zeros written
// as 0, the run entering the block taken `zeros` long. A run long enough to
// blank must hold the frame `blanks` - 1 after the last nonzero sample, so
// music is probed once in `blanks` frames, not read sample by sample.
template <class Design>
void blankGuess(BlockWork<Design>& w, int c, std::uint64_t zeros) {
    const int bytes = w.word.inBytes;
    const std::size_t frames = w.frames;
    const std::uint64_t blanks = silenceBlanks(*w.design, w.gain, w.word);
    if (blanks == NEVER_BLANKED)
        return;
    std::size_t unused = 0;
    std::size_t end = zeroEnd(w, 0, frames, c);
    const std::uint64_t first = blanks > zeros + 1 ? blanks - zeros - 1 : 0;
    if (first < end)
        blankFrames(w, c, std::size_t(first), end, unused);
    // From n on, sample n - 1 is not 0.
    std::size_t n = end + 1;
    while (n < frames && blanks <= frames - n) {
        const std::size_t probe = n + std::size_t(blanks) - 1;
        if (!zeroSample(w.in, std::ptrdiff_t(probe), c, bytes)) {
            n = probe + 1;
            continue;
        }
        std::size_t start = probe;
        while (start > n && zeroSample(w.in, std::ptrdiff_t(start) - 1, c, bytes))
            --start;
        end = zeroEnd(w, probe, frames, c);
        if (end - start >= blanks)
            blankFrames(w, c, start + std::size_t(blanks) - 1, end, unused);
        n = end + 1;
    }
}

// The rest of the auto-blanking for channel c of a rejoined block: the
// frames of the run it starts with that the true run carried in (`zeros`)
// blanks beyond what the worker blanked (guessZeros), and the run carried
// on in `zeros`. Returns the end of the last frame blanked (0 if none).
template <class Design>
std::size_t blankHead(BlockWork<Design>& w, int c, std::uint64_t& zeros) {
    const std::size_t frames = w.frames;
    const std::uint64_t blanks = w.out == nullptr ? NEVER_BLANKED : silenceBlanks(*w.design, w.gain, w.word);
    std::size_t lastBlanked = 0;
    const std::size_t end = zeroEnd(w, 0, frames, c);
    if (blanks != NEVER_BLANKED) {
        const std::uint64_t first = blanks > zeros + 1 ? blanks - zeros - 1 : 0;
        const std::uint64_t guessed = w.guessZeros[c];
        const std::uint64_t fromGuess = blanks > guessed + 1 ? blanks - guessed - 1 : 0;
        const std::size_t to = fromGuess < end ? std::size_t(fromGuess) : end;
        if (first < to)
            blankFrames(w, c, std::size_t(first), to, lastBlanked);
    }
    zeros = end == frames ? runAdded(zeros, frames) : frames - zeroStart(w, end, frames, c);
    return lastBlanked;
}

} // namespace rejoin_detail

// Filters the block from `start` when given (the true state), else from the
// guess warmed up over the prefix; its later chains from guesses warmed up
// inside the block. Given the true states where a conversion's chains
// start (`known`: trueChainStarts of a pass before), from those, with no
// warm-up at all, and so in as many chains as the conversion runs. The
// rejoin checks every interval either way. Then, still on the worker, the
// block's silent intervals are marked, and its silence blanked as far as
// the zero run seen entering it tells (rejoin blanks the rest).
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
    rejoin_detail::markSilence(w);
    for (int c = 0; c < 2; ++c) {
        w.guessZeros[c] = rejoin_detail::guessRun(w, start, c);
        if (w.out != nullptr)
            rejoin_detail::blankGuess(w, c, w.guessZeros[c]);
    }
}

// Rejoins the block to the true chain, whose state enters it in `state` and
// leaves it there, and blanks its silence as the plain loop does.
template <class Design>
void rejoin(BlockWork<Design>& w, FilterState<Design>& state) {
    std::size_t rewritten[2];
    for (int c = 0; c < 2; ++c) {
        state.channel[c] = rejoin_detail::rejoinChannel(w, c, state.channel[c], state.zeros[c], rewritten[c]);
        std::size_t blanked = rejoin_detail::blankHead(w, c, state.zeros[c]);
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
