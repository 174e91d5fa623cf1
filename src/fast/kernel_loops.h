// The instruction-set kernels' loops, for the files that instantiate them at
// their level (kernels_sse2.cpp, kernels_avx.cpp, kernels_avx2.cpp,
// kernels_avx512.cpp): both channels of a frame in one SSE2 register, and
// where AVX runs two chains' frames in one AVX register, each lane with the
// IEEE operations of filter.h's step(), quantize() and putSample() in their
// order. The level is a template parameter, fixed where instantiated; the
// wider code is compiled through target attributes (WIDE_TARGET and the
// others below), so every file builds with the project's ordinary flags.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dsp/filter.h"
#include "fast/kernels.h"

#if defined(TORALUNE_WIDE_KERNELS)
#include <immintrin.h>

// Functions compiled for AVX, called only where the CPU has it.
#define WIDE_TARGET __attribute__((target("avx")))
// Kernels compiled for AVX-512 (F, DQ, VL): 32 registers instead of 16, so
// that the precise design's chains keep their state and coefficients in
// registers, its four chains in one 512-bit register (filterOctets), and
// the dither eight generators at a time, its 64-bit products in one
// instruction each.
#define WIDE512_TARGET __attribute__((target("avx2,avx512f,avx512dq,avx512vl")))
// What the kernels call, taken into each so that it is compiled for the
// kernel's target: left out of line, an emit's two-frame step costs the
// precise design's dithered output many instructions more.
#define WIDE_INLINE __attribute__((target("avx"), always_inline))

namespace kernel_detail {

// Both channels at once in SSE2 registers, lane 0 left and lane 1 right,
// with the same IEEE operations in the same order as step(), quantizeWith()
// and putSample(): the fast path of filtering from a guess. The rejoin and
// the plain loops stay scalar.
using Pair = __m128d;

inline Pair frameAt16(const std::uint8_t* in, std::ptrdiff_t n) {
    std::int32_t bits;
    std::memcpy(&bits, in + 4 * n, 4);
    __m128i words = _mm_cvtsi32_si128(bits);
    return _mm_cvtepi32_pd(_mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16));
}

inline Pair pairOf(double left, double right) {
    return _mm_set_pd(right, left);
}

inline Pair frameAt24(const std::uint8_t* in, std::ptrdiff_t n) {
    return pairOf(inputSample(in, n, 0, 3), inputSample(in, n, 1, 3));
}

inline double lane(Pair v, int c) {
    double both[2];
    _mm_storeu_pd(both, v);
    return both[c];
}

// The vector of N lanes: a Pair (both channels of a frame), or where AVX
// runs a Quad (two chains' frames).
template <int N>
struct LaneVector;
template <>
struct LaneVector<2> {
    using type = Pair;
};
template <int N>
using VectorOf = typename LaneVector<N>::type;

// The designs' coefficients and memory in N lanes, each stepped by its
// design's recurrence of filter.h (classicStep, preciseStep), lane by lane;
// only packing the lanes differs between pairs and quads.
template <int N>
struct ClassicLanes {
    using V = VectorOf<N>;
    V a0, a1, b1;   // the coefficients, in every lane
    V previous, y;  // each lane's memory
};

template <int N>
struct PreciseLanes {
    using V = VectorOf<N>;
    struct Section {
        V b0, b1, b2, a1, a2;
    };
    int sections;
    Section section[2];
    V x1, x2, y1[2], y2[2];
};

// One frame in every lane, its output in `y`. Always inlined, so that each
// kernel compiles it for its own target.
template <int N>
__attribute__((always_inline)) inline void stepLanes(ClassicLanes<N>& s, const VectorOf<N>& x, VectorOf<N>& y) {
    classicStep(s, s, x, y);
}

template <int N>
__attribute__((always_inline)) inline void stepLanes(PreciseLanes<N>& s, const VectorOf<N>& x, VectorOf<N>& y) {
    preciseStep(s, s, x, y);
}

// A pair's step, returning its output.
template <class Lanes>
inline Pair pairStep(Lanes& s, Pair x) {
    Pair y;
    stepLanes(s, x, y);
    return y;
}

using ClassicPair = ClassicLanes<2>;
using PrecisePair = PreciseLanes<2>;

inline ClassicPair toPair(const ClassicFilter& f, const ClassicChannel& l, const ClassicChannel& r) {
    return {_mm_set1_pd(f.p.a0), _mm_set1_pd(f.p.a1), _mm_set1_pd(f.p.b1), pairOf(l.previous, r.previous),
            pairOf(l.y, r.y)};
}

inline void fromPair(const ClassicPair& s, ClassicChannel& l, ClassicChannel& r) {
    l = {lane(s.previous, 0), lane(s.y, 0)};
    r = {lane(s.previous, 1), lane(s.y, 1)};
}

inline PrecisePair toPair(const PreciseFilter& f, const PreciseChannel& l, const PreciseChannel& r) {
    PrecisePair s{};
    s.sections = f.d.sections;
    for (int i = 0; i < 2; ++i) {
        const Biquad& q = f.d.section[i];
        s.section[i] = {_mm_set1_pd(q.b0), _mm_set1_pd(q.b1), _mm_set1_pd(q.b2), _mm_set1_pd(q.a1), _mm_set1_pd(q.a2)};
        s.y1[i] = pairOf(l.y1[i], r.y1[i]);
        s.y2[i] = pairOf(l.y2[i], r.y2[i]);
    }
    s.x1 = pairOf(l.x1, r.x1);
    s.x2 = pairOf(l.x2, r.x2);
    return s;
}

inline void fromPair(const PrecisePair& s, PreciseChannel& l, PreciseChannel& r) {
    for (int c = 0; c < 2; ++c) {
        PreciseChannel& ch = c == 0 ? l : r;
        ch.x1 = lane(s.x1, c);
        ch.x2 = lane(s.x2, c);
        for (int i = 0; i < 2; ++i) {
            ch.y1[i] = lane(s.y1[i], c);
            ch.y2[i] = lane(s.y2[i], c);
        }
    }
}

// Two chains' pairs in one AVX register: lanes 0-1 chain 0's frame, 2-3
// chain 1's.
using Quad = __m256d;
template <>
struct LaneVector<4> {
    using type = Quad;
};
using ClassicQuad = ClassicLanes<4>;
using PreciseQuad = PreciseLanes<4>;

WIDE_INLINE inline Quad quadOf(Pair first, Pair second) {
    return _mm256_set_m128d(second, first);
}

WIDE_INLINE inline Pair half(Quad q, int k) {
    return k == 0 ? _mm256_castpd256_pd128(q) : _mm256_extractf128_pd(q, 1);
}

template <class Lanes>
WIDE_INLINE inline Quad quadStep(Lanes& s, Quad x) {
    Quad y;
    stepLanes(s, x, y);
    return y;
}

WIDE_INLINE inline ClassicQuad toQuad(const ClassicPair& first, const ClassicPair& second) {
    return {quadOf(first.a0, first.a0), quadOf(first.a1, first.a1), quadOf(first.b1, first.b1),
            quadOf(first.previous, second.previous), quadOf(first.y, second.y)};
}

WIDE_INLINE inline void fromQuad(const ClassicQuad& q, ClassicPair& first, ClassicPair& second) {
    first.previous = half(q.previous, 0);
    second.previous = half(q.previous, 1);
    first.y = half(q.y, 0);
    second.y = half(q.y, 1);
}

WIDE_INLINE inline PreciseQuad toQuad(const PrecisePair& first, const PrecisePair& second) {
    PreciseQuad q{};
    q.sections = first.sections;
    for (int i = 0; i < 2; ++i) {
        const PrecisePair::Section& k = first.section[i];
        q.section[i] = {quadOf(k.b0, k.b0), quadOf(k.b1, k.b1), quadOf(k.b2, k.b2), quadOf(k.a1, k.a1),
                        quadOf(k.a2, k.a2)};
        q.y1[i] = quadOf(first.y1[i], second.y1[i]);
        q.y2[i] = quadOf(first.y2[i], second.y2[i]);
    }
    q.x1 = quadOf(first.x1, second.x1);
    q.x2 = quadOf(first.x2, second.x2);
    return q;
}

WIDE_INLINE inline void fromQuad(const PreciseQuad& q, PrecisePair& first, PrecisePair& second) {
    for (int i = 0; i < 2; ++i) {
        first.y1[i] = half(q.y1[i], 0);
        second.y1[i] = half(q.y1[i], 1);
        first.y2[i] = half(q.y2[i], 0);
        second.y2[i] = half(q.y2[i], 1);
    }
    first.x1 = half(q.x1, 0);
    second.x1 = half(q.x1, 1);
    first.x2 = half(q.x2, 0);
    second.x2 = half(q.x2, 1);
}

// Keeps the largest magnitude of two steps' values, lane by lane: chain 0's
// channels in the low half, chain 1's in the high.
WIDE_INLINE inline void keepLargestOf(Quad& most, Quad atN, Quad atNext) {
    const Quad sign = _mm256_set1_pd(-0.0);
    most = _mm256_max_pd(most, _mm256_max_pd(_mm256_andnot_pd(sign, atN), _mm256_andnot_pd(sign, atNext)));
}

// Two steps' 16-bit frames, converted (each chain 0's frame, then chain
// 1's), stored as each chain's two frames together at its place.
WIDE_INLINE inline void storeTwoSteps16(std::uint8_t* out, std::size_t first, std::size_t second, __m128i atN,
                                        __m128i atNext) {
    // 32 bits a frame: first's n, second's n, first's n+1, second's n+1.
    __m128i frames = _mm_packs_epi32(atN, atNext);
    frames = _mm_shuffle_epi32(frames, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * first), frames);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * second), _mm_unpackhi_epi64(frames, frames));
}

// The same for 24-bit frames: clamped to the word as putSample does, and each
// sample's low three bytes packed together, a chain's two frames in 12 bytes.
WIDE_INLINE inline void storeTwoSteps24(std::uint8_t* out, std::size_t first, std::size_t second, __m128i atN,
                                        __m128i atNext) {
    const __m128i high = _mm_set1_epi32(8388607), low = _mm_set1_epi32(-8388608);
    atN = _mm_max_epi32(_mm_min_epi32(atN, high), low);
    atNext = _mm_max_epi32(_mm_min_epi32(atNext, high), low);
    const __m128i lowBytes = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m128i frames[2] = {_mm_shuffle_epi8(_mm_unpacklo_epi64(atN, atNext), lowBytes),
                               _mm_shuffle_epi8(_mm_unpackhi_epi64(atN, atNext), lowBytes)};
    std::uint8_t* to[2] = {out + 6 * first, out + 6 * second};
    for (int k = 0; k < 2; ++k) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to[k]), frames[k]);
        const std::int32_t last = _mm_extract_epi32(frames[k], 2);
        std::memcpy(to[k] + 8, &last, 4);
    }
}

// A 16-bit source's frames: one at a time, and where AVX runs, two frames of
// each of two chains from one 8-byte load per chain, with fewer conversions
// than four single frames need: the loads and conversions, not the
// recurrences, bound the interval loops.
struct Frames16 {
    const std::uint8_t* in;

    Pair operator()(std::size_t n) const {
        return frameAt16(in, std::ptrdiff_t(n));
    }
    // Frames n and n+1 of the chains at `first` and `second`, as the quads of
    // two steps: quadOf(frame n of first, frame n of second), then n+1's.
    WIDE_INLINE void twoSteps(std::size_t first, std::size_t second, Quad& atN, Quad& atNext) const {
        __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 4 * first));
        __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 4 * second));
        __m128i frames = _mm_unpacklo_epi32(a, b);  // first's n, second's n, first's n+1, second's n+1
        atN = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(frames));
        atNext = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_srli_si128(frames, 8)));
    }
};

// A 24-bit source's frames, likewise: each chain's two frames (12 bytes) in
// one register, each sample shuffled into the top of a 32-bit lane and
// shifted down with its sign, where the frame-by-frame loads assembled every
// sample from its bytes.
struct Frames24 {
    const std::uint8_t* in;

    Pair operator()(std::size_t n) const {
        return frameAt24(in, std::ptrdiff_t(n));
    }
    // Exactly the 12 bytes: a chain's last frames may end its source.
    WIDE_INLINE static __m128i samplesOf(const std::uint8_t* frames) {
        std::int32_t last;
        std::memcpy(&last, frames + 8, 4);
        __m128i bytes = _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(frames)), last, 2);
        const __m128i toTop = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
        return _mm_srai_epi32(_mm_shuffle_epi8(bytes, toTop), 8);
    }
    WIDE_INLINE void twoSteps(std::size_t first, std::size_t second, Quad& atN, Quad& atNext) const {
        // Each: frame n's left and right, then frame n+1's.
        __m128i a = samplesOf(in + 6 * first), b = samplesOf(in + 6 * second);
        atN = _mm256_cvtepi32_pd(_mm_unpacklo_epi64(a, b));
        atNext = _mm256_cvtepi32_pd(_mm_unpackhi_epi64(a, b));
    }
};

// The output word's value in lanes V (a Pair, or a Quad), before the
// conversion to integers truncates it: quantizeWith()'s operations of
// filter.h lane by lane, written once for both widths, but for the clamp
// (minpd, whose intrinsic each width calls: a plain vector conditional did
// not always compile to it). A finite gain never makes a NaN, and a value
// below -(2^31 - 1) converts to INT32_MIN, which the word's clamp (packing
// with saturation, or putSample's) takes to the word's least value as it
// does the saturated one: only the top is clamped, to LARGEST_SCALED. The
// emits keep the largest magnitude of these values, which guessChains
// clamps to 2^31 - 1 and truncates once an interval: the largest |o|.
inline constexpr double LARGEST_SCALED = 2147483647.0;

// A rounded word's value in output steps: scaled, then dithered where
// `Dithered`. (The classic word's is gain * y: its scale is 1.)
template <bool Dithered, class V>
__attribute__((always_inline)) inline void scaledLanes(const V& gain, const V& scale, const V& y, const V& noise,
                                                       V& v) {
    v = (gain * y) * scale;
    if constexpr (Dithered)
        v = v + noise;
}

// Once clamped: rounded to nearest (ROUNDING_MAGIC, as convertRounded).
template <class V>
__attribute__((always_inline)) inline void roundedLanes(V& v) {
    const V magic = V{} + ROUNDING_MAGIC;
    v = (v + magic) - magic;
}

// The classic word at a finite gain: one frame converted and written.
inline void emitTruncated16(std::uint8_t* out, Pair y, Pair gain, Pair& largest) {
    const Pair v = _mm_min_pd(gain * y, _mm_set1_pd(LARGEST_SCALED));
    largest = _mm_max_pd(largest, _mm_andnot_pd(_mm_set1_pd(-0.0), v));
    std::int32_t frame = _mm_cvtsi128_si32(_mm_packs_epi32(_mm_cvttpd_epi32(v), _mm_setzero_si128()));
    std::memcpy(out, &frame, 4);
}

// Measuring: the largest |y| of each chain.
struct MeasureEmit {
    Pair sign;

    void operator()(std::size_t, Pair y, Pair& most) const {
        most = _mm_max_pd(most, _mm_andnot_pd(sign, y));
    }
};

// The classic word's emit (emitTruncated16), and where AVX runs, the same
// operations on two frames of each of two chains at once: frames n and n+1
// of chain 0 (at `first`) and of chain 1 (at `second`).
struct ClassicEmit {
    std::uint8_t* out;
    Pair gain;

    void operator()(std::size_t n, Pair y, Pair& most) const {
        emitTruncated16(out + 4 * n, y, gain, most);
    }
    WIDE_INLINE void wide(std::size_t first, std::size_t second, Quad atN, Quad atNext, Quad& most) const {
        const Quad g = quadOf(gain, gain), top = _mm256_set1_pd(LARGEST_SCALED);
        const Quad x = _mm256_min_pd(g * atN, top), xNext = _mm256_min_pd(g * atNext, top);
        keepLargestOf(most, x, xNext);
        storeTwoSteps16(out, first, second, _mm256_cvttpd_epi32(x), _mm256_cvttpd_epi32(xNext));
    }
};

// ditherFrom(bits, 0) and ditherFrom(bits, 1) in the two lanes, with the same
// operations: the four 16-bit values converted two at a time.
inline Pair ditherPair(std::uint64_t bits) {
    __m128i words = _mm_unpacklo_epi16(_mm_cvtsi64_si128(std::int64_t(bits)), _mm_setzero_si128());
    words = _mm_shuffle_epi32(words, _MM_SHUFFLE(3, 1, 2, 0));  // the first of each channel's pair, then the second
    Pair first = _mm_cvtepi32_pd(words), second = _mm_cvtepi32_pd(_mm_srli_si128(words, 8));
    return _mm_mul_pd(_mm_sub_pd(_mm_add_pd(first, second), _mm_set1_pd(DITHER_BIAS)), _mm_set1_pd(DITHER_STEP));
}

// 64-bit lanes as vector arithmetic, so that each entry below multiplies as
// its CPU can: AVX2 from three 32-bit products, AVX-512 in one instruction.
using Lanes64 = std::uint64_t __attribute__((vector_size(32)));

// The dither of an interval of two chains, the first's frames from frame
// `first` of the file and the second's from `second`: dither[n] holds
// ditherFrom(ditherBits(first + n), 0 and 1) and then the same of
// second + n, each generator and value as the scalar ones make it (the sum
// of two 16-bit values less 65535 is exact in 32-bit integers as in doubles,
// and 2^-16 is a power of two).
__attribute__((target("avx2"), always_inline)) inline void ditherLanes(std::uint64_t first, std::uint64_t second,
                                                                       Quad dither[INTERVAL_FRAMES]) {
    // Lanes: first + n, second + n, first + n + 1, second + n + 1.
    __m256i frame = _mm256_set_epi64x(std::int64_t(second + 1), std::int64_t(first + 1), std::int64_t(second),
                                      std::int64_t(first));
    const __m256i two = _mm256_set1_epi64x(2);
    const __m256i key = _mm256_set1_epi64x(std::int64_t(DITHER_KEY));
    const __m256i golden = _mm256_set1_epi64x(std::int64_t(SPLITMIX_GAMMA));
    const Lanes64 m1 = Lanes64{} + SPLITMIX_FIRST, m2 = Lanes64{} + SPLITMIX_SECOND;
    const __m256i low16 = _mm256_set1_epi32(0xFFFF), bias = _mm256_set1_epi32(std::int32_t(DITHER_BIAS));
    const Quad step = _mm256_set1_pd(DITHER_STEP);
    for (std::size_t n = 0; n < INTERVAL_FRAMES; n += 2) {
        __m256i x = _mm256_add_epi64(_mm256_xor_si256(key, frame), golden);
        x = __m256i(Lanes64(_mm256_xor_si256(x, _mm256_srli_epi64(x, 30))) * m1);
        x = __m256i(Lanes64(_mm256_xor_si256(x, _mm256_srli_epi64(x, 27))) * m2);
        x = _mm256_xor_si256(x, _mm256_srli_epi64(x, 31));
        // Each 32-bit lane is a channel's two 16-bit values: left, right of
        // each frame in turn.
        __m256i v = _mm256_sub_epi32(_mm256_add_epi32(_mm256_and_si256(x, low16), _mm256_srli_epi32(x, 16)), bias);
        dither[n] = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), step);
        dither[n + 1] = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), step);
        frame = _mm256_add_epi64(frame, two);
    }
}

// Out of line: the AVX code that calls these cannot take their code in.
__attribute__((target("avx2"), noinline)) inline void ditherQuads(std::uint64_t first, std::uint64_t second,
                                                                 Quad dither[INTERVAL_FRAMES]) {
    ditherLanes(first, second, dither);
}

// AVX-512's: the same generators and values, eight generators at a time in
// 512-bit lanes (frames n and n + 1 of both chains, then n + 2 and n + 3),
// each multiply one instruction.
using Lanes64x8 = std::uint64_t __attribute__((vector_size(64)));
using Words32x16 = std::uint32_t __attribute__((vector_size(64)));
using Words32x8 = std::int32_t __attribute__((vector_size(32)));
using Doubles8 = double __attribute__((vector_size(64)));

WIDE512_TARGET __attribute__((noinline)) inline void ditherQuadsAvx512(std::uint64_t first, std::uint64_t second,
                                                                       Quad dither[INTERVAL_FRAMES]) {
    // Vector arithmetic rather than intrinsics, whose GCC 12 headers warn of
    // their own undefined inputs at 512 bits.
    Lanes64x8 frame = {first, second, first + 1, second + 1, first + 2, second + 2, first + 3, second + 3};
    double* to = reinterpret_cast<double*>(dither);
    for (std::size_t n = 0; n < INTERVAL_FRAMES; n += 4, to += 16) {
        Lanes64x8 x = (DITHER_KEY ^ frame) + SPLITMIX_GAMMA;
        x = (x ^ (x >> 30)) * SPLITMIX_FIRST;
        x = (x ^ (x >> 27)) * SPLITMIX_SECOND;
        x = x ^ (x >> 31);
        const Words32x16 w = Words32x16(x);
        const Words32x16 v = ((w & 0xFFFFu) + (w >> 16)) - std::uint32_t(DITHER_BIAS);
        const Words32x8 low = Words32x8(__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7));
        const Words32x8 high = Words32x8(__builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15));
        const Doubles8 lowValues = __builtin_convertvector(low, Doubles8) * DITHER_STEP;
        const Doubles8 highValues = __builtin_convertvector(high, Doubles8) * DITHER_STEP;
        std::memcpy(to, &lowValues, sizeof lowValues);
        std::memcpy(to + 8, &highValues, sizeof highValues);
        frame = frame + 4;
    }
}

// A rounded word (to nearest, with or without dither) at a finite gain: one
// frame converted and written. 16-bit frames are packed with saturation,
// which is putSample's clamp; 24-bit ones are clamped and stored lane by
// lane.
inline void emitRounded(std::uint8_t* out, std::size_t n, Pair y, Pair gain, Pair scale, bool dither,
                        std::uint64_t frame, int outBytes, Pair& largest) {
    Pair v;
    if (dither)
        scaledLanes<true>(gain, scale, y, ditherPair(ditherBits(frame)), v);
    else
        scaledLanes<false>(gain, scale, y, y, v);
    v = _mm_min_pd(v, _mm_set1_pd(LARGEST_SCALED));
    roundedLanes(v);
    largest = _mm_max_pd(largest, _mm_andnot_pd(_mm_set1_pd(-0.0), v));
    __m128i o = _mm_cvttpd_epi32(v);
    if (outBytes == 2) {
        std::int32_t packed = _mm_cvtsi128_si32(_mm_packs_epi32(o, _mm_setzero_si128()));
        std::memcpy(out + 4 * n, &packed, 4);
        return;
    }
    putSample(out, n, 0, _mm_cvtsi128_si32(o), 3);
    putSample(out, n, 1, _mm_cvtsi128_si32(_mm_srli_si128(o, 4)), 3);
}

// An interval's frames of Q pairs of chains, each pair's in an AVX quad:
// frame n of chains 2j and 2j+1 at y[n][j].
template <std::size_t Q, class QuadState, class Load>
WIDE_INLINE inline void filterQuads(QuadState q[Q], const std::size_t at[2 * Q], Load load,
                                    Quad y[INTERVAL_FRAMES][Q]) {
    for (std::size_t n = 0; n < INTERVAL_FRAMES; n += 2) {
        Quad x[Q][2];
        for (std::size_t j = 0; j < Q; ++j)
            load.twoSteps(at[2 * j] + n, at[2 * j + 1] + n, x[j][0], x[j][1]);
        for (std::size_t i = 0; i < 2; ++i)
#pragma GCC unroll 2
            for (std::size_t j = 0; j < Q; ++j)
                y[n + i][j] = quadStep(q[j], x[j][i]);
    }
}

// Where AVX-512 runs, four chains of the precise design in one 512-bit
// register (chains 0 and 1 in the low half, as the first quad, 2 and 3 in
// the high), lane by lane the same operations: half the instructions of two
// quads, one recurrence instead of two. Vector arithmetic, not intrinsics,
// joins and splits the halves: GCC 12's 512-bit headers warn of their own
// undefined inputs.
using Octet = double __attribute__((vector_size(64)));
template <>
struct LaneVector<8> {
    using type = Octet;
};

__attribute__((target("avx2,avx512f,avx512dq,avx512vl"), always_inline)) inline Octet octetOf(Quad low, Quad high) {
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
}

__attribute__((target("avx2,avx512f,avx512dq,avx512vl"), always_inline)) inline Quad lowOf(Octet v) {
    return __builtin_shufflevector(v, v, 0, 1, 2, 3);
}

__attribute__((target("avx2,avx512f,avx512dq,avx512vl"), always_inline)) inline Quad highOf(Octet v) {
    return __builtin_shufflevector(v, v, 4, 5, 6, 7);
}

__attribute__((target("avx2,avx512f,avx512dq,avx512vl"), always_inline)) inline PreciseLanes<8>
toOctet(const PreciseQuad& low, const PreciseQuad& high) {
    PreciseLanes<8> o{};
    o.sections = low.sections;
    for (int i = 0; i < 2; ++i) {
        const PreciseQuad::Section& k = low.section[i];
        o.section[i] = {octetOf(k.b0, k.b0), octetOf(k.b1, k.b1), octetOf(k.b2, k.b2), octetOf(k.a1, k.a1),
                        octetOf(k.a2, k.a2)};
        o.y1[i] = octetOf(low.y1[i], high.y1[i]);
        o.y2[i] = octetOf(low.y2[i], high.y2[i]);
    }
    o.x1 = octetOf(low.x1, high.x1);
    o.x2 = octetOf(low.x2, high.x2);
    return o;
}

__attribute__((target("avx2,avx512f,avx512dq,avx512vl"), always_inline)) inline void
fromOctet(const PreciseLanes<8>& o, PreciseQuad& low, PreciseQuad& high) {
    for (int i = 0; i < 2; ++i) {
        low.y1[i] = lowOf(o.y1[i]);
        high.y1[i] = highOf(o.y1[i]);
        low.y2[i] = lowOf(o.y2[i]);
        high.y2[i] = highOf(o.y2[i]);
    }
    low.x1 = lowOf(o.x1);
    high.x1 = highOf(o.x1);
    low.x2 = lowOf(o.x2);
    high.x2 = highOf(o.x2);
}

// Four chains' frames in one octet each step: frame n of chains 0 and 1 at
// y[n][0], of 2 and 3 at y[n][1], as filterQuads leaves them.
// Out of line: the AVX code that calls it cannot take its code in.
template <class Load>
WIDE512_TARGET __attribute__((noinline)) void filterOctets(PreciseQuad q[2], const std::size_t at[4], Load load, Quad y[INTERVAL_FRAMES][2]) {
    PreciseLanes<8> o = toOctet(q[0], q[1]);
    for (std::size_t n = 0; n < INTERVAL_FRAMES; n += 2) {
        Quad a[2], b[2];
        load.twoSteps(at[0] + n, at[1] + n, a[0], a[1]);
        load.twoSteps(at[2] + n, at[3] + n, b[0], b[1]);
        for (std::size_t i = 0; i < 2; ++i) {
            Octet out;
            stepLanes(o, octetOf(a[i], b[i]), out);
            std::memcpy(&y[n + i][0], &out, sizeof out);
        }
    }
    fromOctet(o, q[0], q[1]);
}

// One interval of K (2 or 4) chains, filtered in pairs side by side in AVX
// registers and then converted: by two frames of a pair's chains where the
// emit can (the classic and rounded words), else frame by frame as staged()
// does. (Compiled into stagedWide for AVX, and stagedWide512 for AVX-512.)
template <Kernels L, std::size_t K, bool Octets, class State, class Load, class Emit>
WIDE_INLINE inline void stagedQuadInterval(State s[K], const std::size_t at[K], Load load, Emit emit,
                                           Pair most[K]) {
    constexpr std::size_t Q = K / 2;
    decltype(toQuad(s[0], s[1])) q[Q];
    for (std::size_t j = 0; j < Q; ++j)
        q[j] = toQuad(s[2 * j], s[2 * j + 1]);
    // Frame n of chains 2j and 2j+1 at y[n][j].
    Quad y[INTERVAL_FRAMES][Q];
    if constexpr (Octets)
        filterOctets(q, at, load, y);
    else
        filterQuads<Q>(q, at, load, y);
    for (std::size_t j = 0; j < Q; ++j)
        fromQuad(q[j], s[2 * j], s[2 * j + 1]);
    // Kept here, not behind `most`, which the output's stores might alias:
    // reloading it for every frame held each frame up.
    Pair largest[K];
    for (std::size_t k = 0; k < K; ++k)
        largest[k] = most[k];
    if constexpr (requires(Quad& m) { emit.wide(at[0], at[1], y[0][0], y[1][0], m); }) {
        for (std::size_t j = 0; j < Q; ++j) {
            // In locals: the output's stores might alias `at`.
            const std::size_t first = at[2 * j], second = at[2 * j + 1];
            Quad wideLargest = _mm256_setzero_pd();
            bool dithered = false;
            if constexpr (requires(Quad& m) { emit.wideDithered(first, second, y[0][0], y[0][1], y[0], m); }) {
                if (L >= Kernels::avx2 && emit.dither) {
                    Quad noise[INTERVAL_FRAMES];
                    if constexpr (L == Kernels::avx512)
                        ditherQuadsAvx512(emit.first + first, emit.first + second, noise);
                    else
                        ditherQuads(emit.first + first, emit.first + second, noise);
                    for (std::size_t n = 0; n < INTERVAL_FRAMES; n += 2)
                        emit.wideDithered(first + n, second + n, y[n][j], y[n + 1][j], noise + n, wideLargest);
                    dithered = true;
                }
            }
            if (!dithered)
                for (std::size_t n = 0; n < INTERVAL_FRAMES; n += 2)
                    emit.wide(first + n, second + n, y[n][j], y[n + 1][j], wideLargest);
            largest[2 * j] = _mm_max_pd(largest[2 * j], half(wideLargest, 0));
            largest[2 * j + 1] = _mm_max_pd(largest[2 * j + 1], half(wideLargest, 1));
        }
    } else {
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t n = 0; n < INTERVAL_FRAMES; ++n)
                emit(at[k] + n, half(y[n][k / 2], int(k % 2)), largest[k]);
    }
    for (std::size_t k = 0; k < K; ++k)
        most[k] = largest[k];
}

template <Kernels L, std::size_t K, class State, class Load, class Emit>
WIDE_TARGET void stagedWide(State s[K], const std::size_t at[K], Load load, Emit emit, Pair most[K]) {
    stagedQuadInterval<L, K, false>(s, at, load, emit, most);
}

template <Kernels L, std::size_t K, class State, class Load, class Emit>
WIDE512_TARGET void stagedWide512(State s[K], const std::size_t at[K], Load load, Emit emit, Pair most[K]) {
    stagedQuadInterval<L, K, K == 4>(s, at, load, emit, most);
}

// One interval of K (2 or 4) chains measured in pairs side by side in AVX
// registers, each pair's largest |y| kept lane by lane. (Compiled into
// measureWide for AVX, and measureWide512 for AVX-512.)
template <std::size_t K, class State, class Load>
WIDE_INLINE inline void measureQuadInterval(State s[K], const std::size_t at[K], Load load, Pair most[K]) {
    constexpr std::size_t Q = K / 2;
    const Quad sign = _mm256_set1_pd(-0.0);
    decltype(toQuad(s[0], s[1])) q[Q];
    Quad largest[Q];
    for (std::size_t j = 0; j < Q; ++j) {
        q[j] = toQuad(s[2 * j], s[2 * j + 1]);
        largest[j] = _mm256_setzero_pd();
    }
    for (std::size_t n = 0; n < INTERVAL_FRAMES; n += 2) {
        Quad x[Q][2];
        for (std::size_t j = 0; j < Q; ++j)
            load.twoSteps(at[2 * j] + n, at[2 * j + 1] + n, x[j][0], x[j][1]);
        for (std::size_t i = 0; i < 2; ++i)
#pragma GCC unroll 2
            for (std::size_t j = 0; j < Q; ++j) {
                Quad y = quadStep(q[j], x[j][i]);
                largest[j] = _mm256_max_pd(largest[j], _mm256_andnot_pd(sign, y));
            }
    }
    for (std::size_t j = 0; j < Q; ++j) {
        fromQuad(q[j], s[2 * j], s[2 * j + 1]);
        most[2 * j] = _mm_max_pd(most[2 * j], half(largest[j], 0));
        most[2 * j + 1] = _mm_max_pd(most[2 * j + 1], half(largest[j], 1));
    }
}

template <std::size_t K, class State, class Load>
WIDE_TARGET void measureWide(State s[K], const std::size_t at[K], Load load, Pair most[K]) {
    measureQuadInterval<K>(s, at, load, most);
}

// maxpd itself: the plain vector conditional compiles to a compare and a
// blend. Each compiler names the builtin its own way.
__attribute__((target("avx2,avx512f,avx512dq,avx512vl"), always_inline)) inline Octet larger(Octet a, Octet b) {
#if defined(__clang__)
    return Octet(__builtin_ia32_maxpd512(a, b, _MM_FROUND_CUR_DIRECTION));
#else
    return Octet(__builtin_ia32_maxpd512_mask(a, b, a, __mmask8(-1), _MM_FROUND_CUR_DIRECTION));
#endif
}

// Four chains of the precise design measured in one octet (filterOctets').
template <class Load>
WIDE512_TARGET void measureOctets(PrecisePair s[4], const std::size_t at[4], Load load, Pair most[4]) {
    PreciseLanes<8> o = toOctet(toQuad(s[0], s[1]), toQuad(s[2], s[3]));
    // |y| by its sign bit cleared, and the larger by maxpd, the quads'
    // operations (GCC's builtin itself: the intrinsic's header warns, and a
    // vector conditional compiled to a compare and blend that held up each
    // step).
    const Lanes64x8 magnitude = Lanes64x8{} + 0x7FFFFFFFFFFFFFFFull;
    Octet largest = Octet{};
    for (std::size_t n = 0; n < INTERVAL_FRAMES; n += 2) {
        Quad a[2], b[2];
        load.twoSteps(at[0] + n, at[1] + n, a[0], a[1]);
        load.twoSteps(at[2] + n, at[3] + n, b[0], b[1]);
        for (std::size_t i = 0; i < 2; ++i) {
            Octet y;
            stepLanes(o, octetOf(a[i], b[i]), y);
            const Octet m = Octet(Lanes64x8(y) & magnitude);
            largest = larger(largest, m);
        }
    }
    PreciseQuad low, high;
    fromOctet(o, low, high);
    fromQuad(low, s[0], s[1]);
    fromQuad(high, s[2], s[3]);
    const Quad lowLargest = lowOf(largest), highLargest = highOf(largest);
    most[0] = _mm_max_pd(most[0], half(lowLargest, 0));
    most[1] = _mm_max_pd(most[1], half(lowLargest, 1));
    most[2] = _mm_max_pd(most[2], half(highLargest, 0));
    most[3] = _mm_max_pd(most[3], half(highLargest, 1));
}

template <std::size_t K, class State, class Load>
WIDE512_TARGET void measureWide512(State s[K], const std::size_t at[K], Load load, Pair most[K]) {
    if constexpr (K == 4 && std::is_same_v<State, PrecisePair>)
        measureOctets(s, at, load, most);
    else
        measureQuadInterval<K>(s, at, load, most);
}

// A rounded word's emit (emitRounded), and where AVX runs, the same
// operations on two frames of each of two chains at once, as ClassicEmit's.
struct RoundedEmit {
    std::uint8_t* out;
    Pair gain, scale;
    bool dither;
    std::uint64_t first;  // the block's first frame in the file
    int outBytes;

    void operator()(std::size_t n, Pair y, Pair& most) const {
        emitRounded(out, n, y, gain, scale, dither, first + n, outBytes, most);
    }
    WIDE_INLINE void wide(std::size_t firstAt, std::size_t secondAt, Quad atN, Quad atNext, Quad& most) const {
        if (!dither) {
            emitTwoSteps<false>(firstAt, secondAt, atN, atNext, nullptr, most);
            return;
        }
        const Quad noise[2] = {quadOf(ditherPair(ditherBits(first + firstAt)), ditherPair(ditherBits(first + secondAt))),
                               quadOf(ditherPair(ditherBits(first + firstAt + 1)),
                                      ditherPair(ditherBits(first + secondAt + 1)))};
        emitTwoSteps<true>(firstAt, secondAt, atN, atNext, noise, most);
    }
    // The same with the dither made beforehand (ditherQuads): its two quads.
    WIDE_INLINE void wideDithered(std::size_t firstAt, std::size_t secondAt, Quad atN, Quad atNext, const Quad* noise,
                                  Quad& most) const {
        emitTwoSteps<true>(firstAt, secondAt, atN, atNext, noise, most);
    }
    template <bool Dithered>
    WIDE_INLINE void emitTwoSteps(std::size_t firstAt, std::size_t secondAt, Quad atN, Quad atNext, const Quad* noise,
                                  Quad& most) const {
        const Quad g = quadOf(gain, gain), s = quadOf(scale, scale), top = _mm256_set1_pd(LARGEST_SCALED);
        const Quad steps[2] = {atN, atNext};
        Quad x[2];
        __m128i o[2];
        for (std::size_t i = 0; i < 2; ++i) {
            scaledLanes<Dithered>(g, s, steps[i], Dithered ? noise[i] : steps[i], x[i]);
            x[i] = _mm256_min_pd(x[i], top);
            roundedLanes(x[i]);
            o[i] = _mm256_cvttpd_epi32(x[i]);
        }
        keepLargestOf(most, x[0], x[1]);
        if (outBytes == 2)
            storeTwoSteps16(out, firstAt, secondAt, o[0], o[1]);
        else
            storeTwoSteps24(out, firstAt, secondAt, o[0], o[1]);
    }
};

// Whether guessChains runs the chains' whole intervals side by side in AVX
// registers, where that pays: measuring, and converting where the emit takes
// two frames at a time or (two chains) the design is the precise one. The
// classic design with a frame-by-frame emit stays on the pairs, where it is
// no slower.
template <Kernels L, std::size_t K, bool Staged, class Design, class Emit>
constexpr bool runsWide() {
    constexpr bool wideEmit = requires(const Emit& e, Quad& m) {
        e.wide(std::size_t{}, std::size_t{}, Quad{}, Quad{}, m);
    };
    constexpr bool widePays = std::is_same_v<Emit, MeasureEmit>
                                  ? !Staged && (K == 2 || K == 4)
                                  : Staged && (K == 2 ? wideEmit || std::is_same_v<Design, PreciseFilter>
                                                      : K == 4 && wideEmit);
    return widePays && L != Kernels::sse2;
}

// Where the CPU has AVX-512, the precise design's kernels compiled for it
// (its two pairs of chains want 32 registers); the classic design's chains
// fit in 16, are slower in AVX-512's code, and keep AVX's (with the AVX-512
// dither).
template <Kernels L, std::size_t K, bool Staged, class Design, class Emit>
constexpr bool runsWidest() {
    return std::is_same_v<Design, PreciseFilter> && runsWide<L, K, Staged, Design, Emit>() && L == Kernels::avx512;
}

// An interval's start: each chain that has frames there leaves its state
// on entry for the rejoin, and its largest magnitude starts at zero.
template <std::size_t K, class State, class Channel>
__attribute__((always_inline)) inline void enterInterval(State (&s)[K], const std::size_t (&at)[K + 1], std::size_t begin,
                                                         Channel* entry, Pair (&most)[K]) {
    for (std::size_t k = 0; k < K; ++k) {
        most[k] = _mm_setzero_pd();
        if (at[k] + begin < at[k + 1])
            fromPair(s[k], entry[2 * ((at[k] + begin) / INTERVAL_FRAMES)],
                     entry[2 * ((at[k] + begin) / INTERVAL_FRAMES) + 1]);
    }
}

// A whole interval of every chain, in AVX quads.
template <Kernels L, std::size_t K, bool Staged, class Design, class State, class Load, class Emit>
__attribute__((always_inline)) inline void wideInterval(State (&s)[K], const std::size_t (&at)[K + 1], std::size_t begin,
                                                        Load load, Emit emit, Pair (&most)[K]) {
    constexpr bool wide = runsWide<L, K, Staged, Design, Emit>();
    constexpr bool widest = runsWidest<L, K, Staged, Design, Emit>();
    std::size_t from[K];
    for (std::size_t k = 0; k < K; ++k)
        from[k] = at[k] + begin;
    if constexpr (wide && Staged && widest)
        stagedWide512<L, K>(s, from, load, emit, most);
    else if constexpr (wide && Staged)
        stagedWide<L, K>(s, from, load, emit, most);
    else if constexpr (wide && widest)
        measureWide512<K>(s, from, load, most);
    else if constexpr (wide)
        measureWide<K>(s, from, load, most);
}

// A whole interval of every chain, its values filtered first and then
// converted, so that the conversion does not hold up the recurrences.
template <std::size_t K, class State, class Load, class Emit>
__attribute__((always_inline)) inline void stagedInterval(State (&s)[K], const std::size_t (&at)[K + 1],
                                                          std::size_t begin, Load load, Emit emit, Pair (&most)[K]) {
    Pair y[K][INTERVAL_FRAMES];
    for (std::size_t n = 0; n < INTERVAL_FRAMES; ++n) {
#pragma GCC unroll 4
        for (std::size_t k = 0; k < K; ++k)
            y[k][n] = pairStep(s[k], load(at[k] + begin + n));
    }
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t n = 0; n < INTERVAL_FRAMES; ++n)
            emit(at[k] + begin + n, y[k][n], most[k]);
}

// A whole interval of every chain, the chains side by side frame by frame.
template <std::size_t K, class State, class Load, class Emit>
__attribute__((always_inline)) inline void steppedInterval(State (&s)[K], const std::size_t (&at)[K + 1],
                                                           std::size_t begin, Load load, Emit emit, Pair (&most)[K]) {
    for (std::size_t n = begin; n < begin + INTERVAL_FRAMES; ++n) {
#pragma GCC unroll 4
        for (std::size_t k = 0; k < K; ++k)
            emit(at[k] + n, pairStep(s[k], load(at[k] + n)), most[k]);
    }
}

// The last interval, where the last chain's is short: each chain alone, to
// its end.
template <std::size_t K, class State, class Load, class Emit>
__attribute__((always_inline)) inline void shortInterval(State (&s)[K], const std::size_t (&at)[K + 1],
                                                         std::size_t begin, Load load, Emit emit, Pair (&most)[K]) {
    for (std::size_t k = 0; k < K; ++k) {
        std::size_t stop = at[k] + begin + INTERVAL_FRAMES < at[k + 1] ? at[k] + begin + INTERVAL_FRAMES : at[k + 1];
        for (std::size_t n = at[k] + begin; n < stop; ++n)
            emit(n, pairStep(s[k], load(n)), most[k]);
    }
}

// Each chain's largest magnitude of the interval, kept for the rejoin;
// converting, where the emits clamp only the top, it is clamped to 2^31 - 1
// and truncated once an interval (the largest |o|).
template <std::size_t K, class Emit>
__attribute__((always_inline)) inline void keepIntervalLargest(const std::size_t (&at)[K + 1], std::size_t begin,
                                                               Pair (&most)[K], double* largest) {
    for (std::size_t k = 0; k < K; ++k) {
        if (at[k] + begin >= at[k + 1])
            continue;
        if constexpr (!std::is_same_v<Emit, MeasureEmit>)
            most[k] = _mm_cvtepi32_pd(_mm_cvttpd_epi32(_mm_min_pd(most[k], _mm_set1_pd(LARGEST_SCALED))));
        _mm_storeu_pd(largest + 2 * ((at[k] + begin) / INTERVAL_FRAMES), most[k]);
    }
}

// The interval loop of K chains, with the frames loaded by `load` and each
// filtered frame handed to `emit` (which keeps the interval's largest
// magnitude). Every chain but the last is a whole number of intervals long,
// and none is longer than the first: while the last has a whole interval
// too, the chains step side by side.
template <Kernels L, std::size_t K, bool Staged = false, class Design, class Load, class Emit>
void guessChains(BlockWork<Design>& w, Load load, Emit emit) {
    using State = decltype(toPair(*w.design, w.chainState[0][0], w.chainState[0][1]));
    State s[K];
    std::size_t at[K + 1];
    for (std::size_t k = 0; k < K; ++k) {
        s[k] = toPair(*w.design, w.chainState[k][0], w.chainState[k][1]);
        at[k] = w.chainStart[k];
    }
    at[K] = w.chainStart[K];
    typename Design::Channel* entry = w.entry.data();
    double* largest = w.largest.data();
    const std::size_t length = at[1] - at[0];
    constexpr bool wide = runsWide<L, K, Staged, Design, Emit>();
    for (std::size_t begin = 0; begin < length; begin += INTERVAL_FRAMES) {
        Pair most[K];
        enterInterval<K>(s, at, begin, entry, most);
        const bool whole = at[K - 1] + begin + INTERVAL_FRAMES <= at[K];
        if (wide && whole)
            wideInterval<L, K, Staged, Design>(s, at, begin, load, emit, most);
        else if (Staged && whole)
            stagedInterval<K>(s, at, begin, load, emit, most);
        else if (whole)
            steppedInterval<K>(s, at, begin, load, emit, most);
        else
            shortInterval<K>(s, at, begin, load, emit, most);
        keepIntervalLargest<K, Emit>(at, begin, most, largest);
    }
    for (std::size_t k = 0; k < K; ++k)
        fromPair(s[k], w.chainState[k][0], w.chainState[k][1]);
}

// The block's chains, as many as filterFromGuess made. Converting
// (`Staged`), each interval's values are filtered first and then converted,
// so that the conversion does not hold up the recurrences; one chain steps
// frame by frame either way.
template <Kernels L, bool Staged, class Design, class Load, class Emit>
void guessIntervals(BlockWork<Design>& w, Load load, Emit emit) {
    if (w.chains == 4)
        guessChains<L, 4, Staged>(w, load, emit);
    else if (w.chains == 2)
        guessChains<L, 2, Staged>(w, load, emit);
    else
        guessChains<L, 1>(w, load, emit);
}

template <Kernels L, class Design>
void guessFrames(BlockWork<Design>& w) {
    const std::uint8_t* const in = w.in;
    std::uint8_t* const out = w.out;
    const SampleWord word = w.word;
    const double gain = w.gain;
    const std::uint64_t first = w.firstFrame;
    const Pair sign = _mm_set1_pd(-0.0);
    const Frames16 load16{in};
    const Frames24 load24{in};
    const MeasureEmit measure{sign};
    const Pair gains = _mm_set1_pd(gain);
    const ClassicEmit classic{out, gains};
    // Any other word, or a gain that is not finite (no form lets one
    // through): each lane quantized as the plain loop does.
    auto general = [out, word, gain, first](std::size_t n, Pair y, Pair& most) {
        std::int32_t oLeft = quantize(word, gain, lane(y, 0), first + n, 0);
        std::int32_t oRight = quantize(word, gain, lane(y, 1), first + n, 1);
        putSample(out, n, 0, oLeft, word.outBytes);
        putSample(out, n, 1, oRight, word.outBytes);
        most = _mm_max_pd(most, pairOf(std::fabs(double(oLeft)), std::fabs(double(oRight))));
    };
    const Pair scale = _mm_set1_pd(word.scale);
    const bool dither = word.rounding == Rounding::dither;
    const int outBytes = word.outBytes;
    const RoundedEmit rounded{out, gains, scale, dither, first, outBytes};
    bool classicWord = word.inBytes == 2 && word.outBytes == 2 && word.rounding == Rounding::truncate;
    bool roundedWord = word.rounding != Rounding::truncate;
    if (out == nullptr) {
        if (word.inBytes == 2)
            guessIntervals<L, false>(w, load16, measure);
        else
            guessIntervals<L, false>(w, load24, measure);
    } else if (classicWord && std::isfinite(gain)) {
        guessIntervals<L, true>(w, load16, classic);
    } else if (roundedWord && std::isfinite(gain) && word.inBytes == 2) {
        guessIntervals<L, true>(w, load16, rounded);
    } else if (roundedWord && std::isfinite(gain)) {
        guessIntervals<L, true>(w, load24, rounded);
    } else if (word.inBytes == 2) {
        guessIntervals<L, true>(w, load16, general);
    } else {
        guessIntervals<L, true>(w, load24, general);
    }
}

// The frames a warm-up for frame `at` runs over, its state started as the
// steady state of the first of them.
template <class Design>
const std::uint8_t* startWarmUp(const BlockWork<Design>& w, std::ptrdiff_t at, typename Design::Channel* state) {
    const int bytes = w.word.inBytes;
    const std::uint8_t* from = w.in + 2 * bytes * (at - std::ptrdiff_t(w.prefix));
    for (int c = 0; c < 2; ++c)
        state[c] = startChannel(*w.design, inputSample(from, 0, c, bytes));
    return from;
}

// A guess at the state entering frame `at`, warmed up over the `prefix`
// frames before it (both channels at once: at the lowest rates the warm-up
// is a quarter of a block's work).
template <class Design>
void warmUp(const BlockWork<Design>& w, std::ptrdiff_t at, typename Design::Channel* state) {
    const Design& d = *w.design;
    const int bytes = w.word.inBytes;
    const std::uint8_t* from = startWarmUp(w, at, state);
    auto s = toPair(d, state[0], state[1]);
    for (std::ptrdiff_t n = 1; n < std::ptrdiff_t(w.prefix); ++n)
        pairStep(s, bytes == 2 ? frameAt16(from, n) : frameAt24(from, n));
    fromPair(s, state[0], state[1]);
}

// Two chains' warm-ups side by side in an AVX register, with warmUp's
// operations lane by lane: the same guesses in half the steps.
template <class Design>
WIDE_TARGET void warmUpPair(const BlockWork<Design>& w, const std::ptrdiff_t at[2], typename Design::Channel* first,
                            typename Design::Channel* second) {
    const Design& d = *w.design;
    const int bytes = w.word.inBytes;
    const std::uint8_t* from[2] = {startWarmUp(w, at[0], first), startWarmUp(w, at[1], second)};
    auto p0 = toPair(d, first[0], first[1]), p1 = toPair(d, second[0], second[1]);
    auto q = toQuad(p0, p1);
    for (std::ptrdiff_t n = 1; n < std::ptrdiff_t(w.prefix); ++n) {
        if (bytes == 2)
            quadStep(q, quadOf(frameAt16(from[0], n), frameAt16(from[1], n)));
        else
            quadStep(q, quadOf(frameAt24(from[0], n), frameAt24(from[1], n)));
    }
    fromQuad(q, p0, p1);
    fromPair(p0, first[0], first[1]);
    fromPair(p1, second[0], second[1]);
}

// The guesses entering the chains `from` to `to` (each warmed up over the
// prefix frames before its start), in pairs where AVX runs.
template <Kernels L, class Design>
void warmUpChains(BlockWork<Design>& w, std::size_t from, std::size_t to) {
    if constexpr (L != Kernels::sse2) {
        for (; from + 1 < to; from += 2) {
            const std::ptrdiff_t at[2] = {std::ptrdiff_t(w.chainStart[from]), std::ptrdiff_t(w.chainStart[from + 1])};
            warmUpPair(w, at, w.chainState[from], w.chainState[from + 1]);
        }
    }
    for (; from < to; ++from)
        warmUp(w, std::ptrdiff_t(w.chainStart[from]), w.chainState[from]);
}


// Level L's functions for both designs.
template <Kernels L, class Design>
constexpr DesignKernels<Design> designKernels() {
    return {&guessFrames<L, Design>, &warmUpChains<L, Design>};
}

} // namespace kernel_detail
#endif
