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
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "filter.h"

inline constexpr std::size_t INTERVAL_FRAMES = 256;

template <class Design>
struct BlockWork {
    using Channel = typename Design::Channel;
    const Design* design;
    const std::uint8_t* in;  // frame 0; `prefix` frames before it are readable
    std::size_t prefix;
    std::size_t frames;
    std::uint8_t* out;       // the converted frames; null when measuring
    double gain;
    // Per interval i and channel c, at [2 * i + c]: the guessed state entering
    // it, and the largest |o| (output) or |y| (measuring) it gave.
    std::vector<Channel> entry;
    std::vector<double> largest;
    Channel end[2];
};

inline std::size_t intervalsOf(std::size_t frames) {
    return (frames + INTERVAL_FRAMES - 1) / INTERVAL_FRAMES;
}

template <class Design>
void reserveWork(BlockWork<Design>& w, std::size_t blockFrames) {
    w.entry.resize(2 * intervalsOf(blockFrames));
    w.largest.resize(2 * intervalsOf(blockFrames));
}

namespace rejoin_detail {

// Both channels of a frame scaled, converted and written at once: the same
// IEEE operations as convertScaled and clampToSample, in one SSE2 register
// where there is one. `largest` keeps the largest magnitude of the scaled
// values after saturation, whose truncation is the largest |o|.
#if defined(__SSE2__)
struct Largest {
    __m128d v = _mm_setzero_pd();
};

inline void emitFrame(std::uint8_t* out, double yLeft, double yRight, double gain, Largest& largest) {
    const __m128d high = _mm_set1_pd(2147483647.0), low = _mm_set1_pd(-2147483647.0);
    __m128d v = _mm_mul_pd(_mm_set1_pd(gain), _mm_set_pd(yRight, yLeft));
    v = _mm_and_pd(v, _mm_cmpord_pd(v, v));
    v = _mm_min_pd(_mm_max_pd(v, low), high);
    largest.v = _mm_max_pd(largest.v, _mm_andnot_pd(_mm_set1_pd(-0.0), v));
    std::int32_t frame = _mm_cvtsi128_si32(_mm_packs_epi32(_mm_cvttpd_epi32(v), _mm_setzero_si128()));
    std::memcpy(out, &frame, 4);
}

inline void storeLargest(const Largest& largest, double* to) {
    __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(largest.v));
    _mm_storeu_pd(to, t);
}
#else
struct Largest {
    std::int32_t left = 0, right = 0;
};

inline void emitFrame(std::uint8_t* out, double yLeft, double yRight, double gain, Largest& largest) {
    std::int32_t oLeft = convertScaled(gain * yLeft), oRight = convertScaled(gain * yRight);
    std::int32_t mLeft = oLeft < 0 ? -oLeft : oLeft, mRight = oRight < 0 ? -oRight : oRight;
    largest.left = mLeft > largest.left ? mLeft : largest.left;
    largest.right = mRight > largest.right ? mRight : largest.right;
    putLe16(out, clampToSample(oLeft));
    putLe16(out + 2, clampToSample(oRight));
}

inline void storeLargest(const Largest& largest, double* to) {
    to[0] = largest.left;
    to[1] = largest.right;
}
#endif

} // namespace rejoin_detail

// Filters the block from `start` when given (the true state), else from the
// guess warmed up over the prefix. (Locals throughout: stores through the
// byte pointers could alias the record.)
template <class Design>
void speculate(BlockWork<Design>& w, const FilterState<Design>* start) {
    const Design d = *w.design;
    const std::uint8_t* const in = w.in;
    std::uint8_t* const out = w.out;
    const double gain = w.gain;
    const std::size_t frames = w.frames;
    typename Design::Channel left, right;
    if (start != nullptr) {
        left = start->channel[0];
        right = start->channel[1];
    } else {
        const std::uint8_t* from = in - 4 * w.prefix;
        left = startChannel(d, sampleOf(from, 0, 0));
        right = startChannel(d, sampleOf(from, 0, 1));
        for (std::size_t n = 1; n < w.prefix; ++n) {
            step(d, left, sampleOf(from, std::ptrdiff_t(n), 0));
            step(d, right, sampleOf(from, std::ptrdiff_t(n), 1));
        }
    }
    typename Design::Channel* entry = w.entry.data();
    double* largest = w.largest.data();
    for (std::size_t begin = 0; begin < frames; begin += INTERVAL_FRAMES, entry += 2, largest += 2) {
        std::size_t stop = begin + INTERVAL_FRAMES < frames ? begin + INTERVAL_FRAMES : frames;
        entry[0] = left;
        entry[1] = right;
        if (out != nullptr) {
            rejoin_detail::Largest most;
            for (std::size_t n = begin; n < stop; ++n) {
                double yLeft = step(d, left, sampleOf(in, std::ptrdiff_t(n), 0));
                double yRight = step(d, right, sampleOf(in, std::ptrdiff_t(n), 1));
                rejoin_detail::emitFrame(out + 4 * n, yLeft, yRight, gain, most);
            }
            rejoin_detail::storeLargest(most, largest);
        } else {
            double mostLeft = 0.0, mostRight = 0.0;
            for (std::size_t n = begin; n < stop; ++n) {
                double yLeft = step(d, left, sampleOf(in, std::ptrdiff_t(n), 0));
                double yRight = step(d, right, sampleOf(in, std::ptrdiff_t(n), 1));
                // fabs, not a comparison: the sign of noise defeats branch prediction.
                double mLeft = std::fabs(yLeft), mRight = std::fabs(yRight);
                mostLeft = mLeft > mostLeft ? mLeft : mostLeft;
                mostRight = mRight > mostRight ? mRight : mostRight;
            }
            largest[0] = mostLeft;
            largest[1] = mostRight;
        }
    }
    w.end[0] = left;
    w.end[1] = right;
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
    std::int32_t o = convertScaled(w.gain * y);
    double m = o < 0 ? -double(o) : double(o);
    largest = m > largest ? m : largest;
    putLe16(w.out + 4 * n + 2 * std::size_t(c), clampToSample(o));
}

template <class Design>
typename Design::Channel rejoinChannel(BlockWork<Design>& w, int c, typename Design::Channel s) {
    using Channel = typename Design::Channel;
    const Design& d = *w.design;
    Channel back1{}, back2{};  // the true states one and two frames back
    int known = 0;             // how many of those are known
    for (std::size_t i = 0, begin = 0; begin < w.frames; ++i, begin += INTERVAL_FRAMES) {
        if (sameState(s, w.entry[2 * i + std::size_t(c)]))
            return w.end[c];
        std::size_t stop = begin + INTERVAL_FRAMES < w.frames ? begin + INTERVAL_FRAMES : w.frames;
        w.entry[2 * i + std::size_t(c)] = s;  // from here on the true state
        double largest = 0.0;
        for (std::size_t n = begin; n < stop;) {
            double x = sampleOf(w.in, std::ptrdiff_t(n), c);
            back2 = back1;
            back1 = s;
            known = known < 2 ? known + 1 : 2;
            emitTrue(w, n, c, step(d, s, x), largest);
            ++n;
            // s is frame n-1's state, back2 frame n-3's; both came from zero input.
            bool repeats = known == 2 && x == 0 && sampleOf(w.in, std::ptrdiff_t(n) - 2, c) == 0 &&
                           sameState(s, back2);
            if (!repeats)
                continue;
            for (; n < stop && sampleOf(w.in, std::ptrdiff_t(n), c) == 0; ++n) {
                Channel next = back1;
                back1 = s;
                s = next;
                emitTrue(w, n, c, lastOutput(d, s), largest);
            }
        }
        w.largest[2 * i + std::size_t(c)] = largest;
    }
    return s;
}

} // namespace rejoin_detail

// Rejoins the block to the true chain, whose state enters it in `state` and
// leaves it there.
template <class Design>
void rejoin(BlockWork<Design>& w, FilterState<Design>& state) {
    for (int c = 0; c < 2; ++c)
        state.channel[c] = rejoin_detail::rejoinChannel(w, c, state.channel[c]);
}

// Samples of channel c that clamping changed in the block's intervals whose
// largest |o| exceeds the 16-bit range, once the block is rejoined (its
// interval entries are then the true states).
template <class Design>
std::uint64_t clippedSamples(const BlockWork<Design>& w, int c) {
    std::uint64_t clipped = 0;
    for (std::size_t i = 0, begin = 0; begin < w.frames; ++i, begin += INTERVAL_FRAMES) {
        if (w.largest[2 * i + std::size_t(c)] <= 32767.0)
            continue;
        std::size_t stop = begin + INTERVAL_FRAMES < w.frames ? begin + INTERVAL_FRAMES : w.frames;
        typename Design::Channel s = w.entry[2 * i + std::size_t(c)];
        for (std::size_t n = begin; n < stop; ++n) {
            std::int32_t o = convertScaled(w.gain * step(*w.design, s, sampleOf(w.in, std::ptrdiff_t(n), c)));
            clipped += o > INT16_MAX || o < INT16_MIN;
        }
    }
    return clipped;
}
