#include "run/loudness.h"

#include "run/block_pipeline.h"

#include <algorithm>
#include <cmath>

#include <cfloat>
#include <cstring>
#include <cstdint>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "sys/cpu_has.h"
#endif

LoudnessMeter::~LoudnessMeter() {
    finishLoudness(this);
}

namespace {

// libebur128's filter for the rate, from the analogue prototypes of
// BS.1770-4's two stages: the high-shelf pre-filter and the RLB high-pass.
// libebur128 multiplies the two into one fourth-order section; run as the
// two biquads they are, the same coefficients give the same filter with a
// recursion half as long per frame.
bool startBlocks(GatingBlocks& g, unsigned rate, int wordBytes, std::uint64_t at = 0, std::uint64_t firstBlock = 0) {
    if (rate < 16 || rate > 2822400)  // libebur128's range
        return false;
    g = GatingBlocks{};
    g.wordScale = wordBytes == 2 ? 1.0 / 32768.0 : 1.0 / 8388608.0;
    g.step = (rate + 5) / 10;
    g.at = at;
    g.firstBlock = firstBlock;
    double f0 = 1681.974450955533;
    double G = 3.999843853973347;
    double Q = 0.7071752369554196;
    double K = std::tan(M_PI * f0 / double(rate));
    const double Vh = std::pow(10.0, G / 20.0);
    const double Vb = std::pow(Vh, 0.4996667741545416);
    const double a0 = 1.0 + K / Q + K * K;
    g.b[0] = (Vh + Vb * K / Q + K * K) / a0;
    g.b[1] = 2.0 * (K * K - Vh) / a0;
    g.b[2] = (Vh - Vb * K / Q + K * K) / a0;
    g.a[1] = 2.0 * (K * K - 1.0) / a0;
    g.a[2] = (1.0 - K / Q + K * K) / a0;
    // libebur128 scales each word to full scale first; a power of two, the
    // scale taken into these three instead gives each product exactly.
    for (double& c : g.b)
        c *= g.wordScale;
    f0 = 38.13547087602444;
    Q = 0.5003270373238773;
    K = std::tan(M_PI * f0 / double(rate));
    g.ra[1] = 2.0 * (K * K - 1.0) / (1.0 + K / Q + K * K);
    g.ra[2] = (1.0 - K / Q + K * K) / (1.0 + K / Q + K * K);
    return true;
}

// libebur128's absolute gate, -70 LUFS as a mean square.
const double ABSOLUTE_GATE = std::pow(10.0, (-70.0 + 0.691) / 10.0);

double flushed(double v) {
    return std::fabs(v) < DBL_MIN ? 0.0 : v;
}

// The 100 ms that ends here: a gating block ends with it from the fourth
// on, its mean square the four sums' over both channels.
void closeStep(GatingBlocks& g) {
    const std::uint64_t index = g.at / g.step - 1;  // of the 100 ms just ended
    if (index >= 3 && index - 3 >= g.firstBlock) {
        double energy = 0.0;
        for (unsigned c = 0; c < 2; ++c)
            energy += g.last[0][c] + g.last[1][c] + g.last[2][c] + g.sum[c];
        energy /= double(4 * std::uint64_t(g.step));
        if (energy >= ABSOLUTE_GATE)
            g.blocks.push_back(energy);
    }
    for (unsigned c = 0; c < 2; ++c) {
        g.last[0][c] = g.last[1][c];
        g.last[1][c] = g.last[2][c];
        g.last[2][c] = g.sum[c];
        g.sum[c] = 0.0;
        // As libebur128 does between calls: no denormal state decaying in silence.
        g.x1[c] = flushed(g.x1[c]);
        g.x2[c] = flushed(g.x2[c]);
        g.y1[c] = flushed(g.y1[c]);
        g.y2[c] = flushed(g.y2[c]);
        g.z1[c] = flushed(g.z1[c]);
        g.z2[c] = flushed(g.z2[c]);
    }
}

// A little-endian word's value (libebur128 scales 16-bit words by 2^-15,
// 24-bit ones at the top of an int by 2^-31: the same ratios, exact).
template <int WordBytes> inline std::int32_t wordAt(const std::uint8_t* p) {
    if constexpr (WordBytes == 2)
        return std::int16_t(std::uint16_t(p[0] | p[1] << 8));
    else
        return std::int32_t(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 24) >> 8;
}

#if defined(__SSE2__)
// One stream's filter state and sums in registers, both channels at once.
struct Lane {
    __m128d x1, x2, y1, y2, z1, z2, sum;
};

inline Lane loadLane(const GatingBlocks& g) {
    return Lane{_mm_loadu_pd(g.x1), _mm_loadu_pd(g.x2), _mm_loadu_pd(g.y1), _mm_loadu_pd(g.y2),
                _mm_loadu_pd(g.z1), _mm_loadu_pd(g.z2), _mm_loadu_pd(g.sum)};
}

inline void storeLane(const Lane& l, GatingBlocks& g) {
    _mm_storeu_pd(g.x1, l.x1);
    _mm_storeu_pd(g.x2, l.x2);
    _mm_storeu_pd(g.y1, l.y1);
    _mm_storeu_pd(g.y2, l.y2);
    _mm_storeu_pd(g.z1, l.z1);
    _mm_storeu_pd(g.z2, l.z2);
    _mm_storeu_pd(g.sum, l.sum);
}

struct Weights {
    __m128d b0, b1, b2, a1, a2, r1, r2, two;
};

inline Weights weightsOf(const GatingBlocks& g) {
    return Weights{_mm_set1_pd(g.b[0]), _mm_set1_pd(g.b[1]), _mm_set1_pd(g.b[2]), _mm_set1_pd(g.a[1]),
                   _mm_set1_pd(g.a[2]),  _mm_set1_pd(g.ra[1]), _mm_set1_pd(g.ra[2]), _mm_set1_pd(2.0)};
}

// One frame: the pre-filter, then the high-pass on its outputs, the square
// summed. The recursions' last terms go last, so that each frame waits on
// the one before for a product and a difference only.
template <int WordBytes> inline void weighFrame(Lane& l, const Weights& w, const std::uint8_t* p) {
    __m128i words;
    if constexpr (WordBytes == 2) {
        std::int32_t pair;  // x86: the two words as they lie
        std::memcpy(&pair, p, sizeof pair);
        const __m128i v = _mm_cvtsi32_si128(pair);
        words = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    } else {
        words = _mm_setr_epi32(wordAt<WordBytes>(p), wordAt<WordBytes>(p + WordBytes), 0, 0);
    }
    const __m128d x = _mm_cvtepi32_pd(words);
    const __m128d t =
        _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(w.b0, x), _mm_mul_pd(w.b1, l.x1)), _mm_mul_pd(w.b2, l.x2)),
                   _mm_mul_pd(w.a2, l.y2));
    const __m128d y = _mm_sub_pd(t, _mm_mul_pd(w.a1, l.y1));
    const __m128d u = _mm_sub_pd(_mm_sub_pd(_mm_add_pd(y, l.y2), _mm_mul_pd(w.two, l.y1)), _mm_mul_pd(w.r2, l.z2));
    const __m128d z = _mm_sub_pd(u, _mm_mul_pd(w.r1, l.z1));
    l.sum = _mm_add_pd(l.sum, _mm_mul_pd(z, z));
    l.x2 = l.x1;
    l.x1 = x;
    l.y2 = l.y1;
    l.y1 = y;
    l.z2 = l.z1;
    l.z1 = z;
}
#else
template <int WordBytes> inline void weighFrame(GatingBlocks& g, const std::uint8_t* p) {
    for (unsigned c = 0; c < 2; ++c) {
        const double x = double(wordAt<WordBytes>(p + WordBytes * c));
        const double t = ((g.b[0] * x + g.b[1] * g.x1[c]) + g.b[2] * g.x2[c]) - g.a[2] * g.y2[c];
        const double y = t - g.a[1] * g.y1[c];
        const double u = ((y + g.y2[c]) - 2.0 * g.y1[c]) - g.ra[2] * g.z2[c];
        const double z = u - g.ra[1] * g.z1[c];
        g.sum[c] += z * z;
        g.x2[c] = g.x1[c];
        g.x1[c] = x;
        g.y2[c] = g.y1[c];
        g.y1[c] = y;
        g.z2[c] = g.z1[c];
        g.z1[c] = z;
    }
}
#endif

// The largest magnitude of `count` frames' words, as libebur128 takes a
// sample peak: of the words, then scaled.
template <int WordBytes> void takePeak(GatingBlocks& g, const std::uint8_t* frames, std::size_t count) {
    std::int32_t high = 0, low = 0;
    if constexpr (WordBytes == 2) {
        std::int16_t h = 0, l = 0;  // a loop the compiler widens
        for (std::size_t i = 0; i < 2 * count; ++i) {
            const auto w = std::int16_t(std::uint16_t(frames[2 * i] | frames[2 * i + 1] << 8));
            h = w > h ? w : h;
            l = w < l ? w : l;
        }
        high = h;
        low = l;
    } else {
        for (std::size_t i = 0; i < 2 * count; ++i) {
            const std::int32_t w = wordAt<WordBytes>(frames + WordBytes * i);
            high = w > high ? w : high;
            low = w < low ? w : low;
        }
    }
    const double peak = double(std::max(high, -low)) * g.wordScale;
    g.peak = peak > g.peak ? peak : g.peak;
}

// `count` frames, none past the end of the 100 ms under way.
template <int WordBytes> void weigh(GatingBlocks& g, const std::uint8_t* frames, std::size_t count) {
    takePeak<WordBytes>(g, frames, count);
#if defined(__SSE2__)
    const Weights w = weightsOf(g);
    Lane l = loadLane(g);
    for (std::size_t i = 0; i < count; ++i)
        weighFrame<WordBytes>(l, w, frames + 2 * WordBytes * i);
    storeLane(l, g);
#else
    for (std::size_t i = 0; i < count; ++i)
        weighFrame<WordBytes>(g, frames + 2 * WordBytes * i);
#endif
}

// Two streams of the same rate at once, `count` frames each: the one
// recursion a frame waits on leaves the processor idle most of the time,
// the other stream's frame fills it.
#if defined(__x86_64__) || defined(__i386__)
// The two streams' frames in one register of four doubles where the
// processor has AVX: the same operations in each lane as weighFrame's (no
// FMA), half the instructions.
struct WideLane {
    __m256d x1, x2, y1, y2, z1, z2, sum;
};

__attribute__((target("avx"))) inline __m256d wideOf(const double* low, const double* high) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(low)), _mm_loadu_pd(high), 1);
}

__attribute__((target("avx"))) inline void storeWide(__m256d v, double* low, double* high) {
    _mm_storeu_pd(low, _mm256_castpd256_pd128(v));
    _mm_storeu_pd(high, _mm256_extractf128_pd(v, 1));
}

template <int WordBytes>
__attribute__((target("avx"))) void weighTwoWide(GatingBlocks& g, const std::uint8_t* f, GatingBlocks& h,
                                                 const std::uint8_t* e, std::size_t count) {
    const __m256d b0 = _mm256_set1_pd(g.b[0]), b1 = _mm256_set1_pd(g.b[1]), b2 = _mm256_set1_pd(g.b[2]);
    const __m256d a1 = _mm256_set1_pd(g.a[1]), a2 = _mm256_set1_pd(g.a[2]);
    const __m256d r1 = _mm256_set1_pd(g.ra[1]), r2 = _mm256_set1_pd(g.ra[2]), two = _mm256_set1_pd(2.0);
    WideLane l{wideOf(g.x1, h.x1), wideOf(g.x2, h.x2), wideOf(g.y1, h.y1), wideOf(g.y2, h.y2),
               wideOf(g.z1, h.z1), wideOf(g.z2, h.z2), wideOf(g.sum, h.sum)};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = f + 2 * WordBytes * i;
        const std::uint8_t* q = e + 2 * WordBytes * i;
        __m128i words;
        if constexpr (WordBytes == 2) {
            std::int32_t first, second;  // x86: the two words as they lie
            std::memcpy(&first, p, sizeof first);
            std::memcpy(&second, q, sizeof second);
            const __m128i v = _mm_unpacklo_epi32(_mm_cvtsi32_si128(first), _mm_cvtsi32_si128(second));
            words = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        } else {
            words = _mm_setr_epi32(wordAt<WordBytes>(p), wordAt<WordBytes>(p + WordBytes), wordAt<WordBytes>(q),
                                   wordAt<WordBytes>(q + WordBytes));
        }
        const __m256d x = _mm256_cvtepi32_pd(words);
        const __m256d t = _mm256_sub_pd(
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(b0, x), _mm256_mul_pd(b1, l.x1)), _mm256_mul_pd(b2, l.x2)),
            _mm256_mul_pd(a2, l.y2));
        const __m256d y = _mm256_sub_pd(t, _mm256_mul_pd(a1, l.y1));
        const __m256d u =
            _mm256_sub_pd(_mm256_sub_pd(_mm256_add_pd(y, l.y2), _mm256_mul_pd(two, l.y1)), _mm256_mul_pd(r2, l.z2));
        const __m256d z = _mm256_sub_pd(u, _mm256_mul_pd(r1, l.z1));
        l.sum = _mm256_add_pd(l.sum, _mm256_mul_pd(z, z));
        l.x2 = l.x1;
        l.x1 = x;
        l.y2 = l.y1;
        l.y1 = y;
        l.z2 = l.z1;
        l.z1 = z;
    }
    storeWide(l.x1, g.x1, h.x1);
    storeWide(l.x2, g.x2, h.x2);
    storeWide(l.y1, g.y1, h.y1);
    storeWide(l.y2, g.y2, h.y2);
    storeWide(l.z1, g.z1, h.z1);
    storeWide(l.z2, g.z2, h.z2);
    storeWide(l.sum, g.sum, h.sum);
    _mm256_zeroupper();
}

const bool HAVE_AVX = TORALUNE_CPU_HAS(AVX, "avx");
#endif

#if defined(__x86_64__) || defined(__i386__)
// Four streams' frames in one register of eight doubles where the processor
// has AVX-512: the same operations in each lane again.
template <int WordBytes>
__attribute__((target("avx2,avx512f"))) void weighFour(GatingBlocks* const* g, const std::uint8_t* const* f,
                                                       std::size_t count) {
    alignas(64) double v[7][8];
    for (std::size_t s = 0; s < 4; ++s)
        for (unsigned c = 0; c < 2; ++c) {
            v[0][2 * s + c] = g[s]->x1[c];
            v[1][2 * s + c] = g[s]->x2[c];
            v[2][2 * s + c] = g[s]->y1[c];
            v[3][2 * s + c] = g[s]->y2[c];
            v[4][2 * s + c] = g[s]->z1[c];
            v[5][2 * s + c] = g[s]->z2[c];
            v[6][2 * s + c] = g[s]->sum[c];
        }
    const GatingBlocks& w = *g[0];
    const __m512d b0 = _mm512_set1_pd(w.b[0]), b1 = _mm512_set1_pd(w.b[1]), b2 = _mm512_set1_pd(w.b[2]);
    const __m512d a1 = _mm512_set1_pd(w.a[1]), a2 = _mm512_set1_pd(w.a[2]);
    const __m512d r1 = _mm512_set1_pd(w.ra[1]), r2 = _mm512_set1_pd(w.ra[2]), two = _mm512_set1_pd(2.0);
    __m512d x1 = _mm512_load_pd(v[0]), x2 = _mm512_load_pd(v[1]), y1 = _mm512_load_pd(v[2]);
    __m512d y2 = _mm512_load_pd(v[3]), z1 = _mm512_load_pd(v[4]), z2 = _mm512_load_pd(v[5]);
    __m512d sum = _mm512_load_pd(v[6]);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 2 * WordBytes * i;
        __m256i words;
        if constexpr (WordBytes == 2) {
            std::int32_t pair[4];  // x86: each stream's two words as they lie
            for (std::size_t s = 0; s < 4; ++s)
                std::memcpy(&pair[s], f[s] + at, sizeof pair[s]);
            words = _mm256_cvtepi16_epi32(_mm_setr_epi32(pair[0], pair[1], pair[2], pair[3]));
        } else {
            words = _mm256_setr_epi32(wordAt<3>(f[0] + at), wordAt<3>(f[0] + at + 3), wordAt<3>(f[1] + at),
                                      wordAt<3>(f[1] + at + 3), wordAt<3>(f[2] + at), wordAt<3>(f[2] + at + 3),
                                      wordAt<3>(f[3] + at), wordAt<3>(f[3] + at + 3));
        }
        const __m512d x = _mm512_mask_cvtepi32_pd(_mm512_setzero_pd(), 0xFF, words);  // GCC 12 warns on the plain form
        const __m512d t = _mm512_sub_pd(
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(b0, x), _mm512_mul_pd(b1, x1)), _mm512_mul_pd(b2, x2)),
            _mm512_mul_pd(a2, y2));
        const __m512d y = _mm512_sub_pd(t, _mm512_mul_pd(a1, y1));
        const __m512d u =
            _mm512_sub_pd(_mm512_sub_pd(_mm512_add_pd(y, y2), _mm512_mul_pd(two, y1)), _mm512_mul_pd(r2, z2));
        const __m512d z = _mm512_sub_pd(u, _mm512_mul_pd(r1, z1));
        sum = _mm512_add_pd(sum, _mm512_mul_pd(z, z));
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        z2 = z1;
        z1 = z;
    }
    _mm512_store_pd(v[0], x1);
    _mm512_store_pd(v[1], x2);
    _mm512_store_pd(v[2], y1);
    _mm512_store_pd(v[3], y2);
    _mm512_store_pd(v[4], z1);
    _mm512_store_pd(v[5], z2);
    _mm512_store_pd(v[6], sum);
    _mm256_zeroupper();
    for (std::size_t s = 0; s < 4; ++s)
        for (unsigned c = 0; c < 2; ++c) {
            g[s]->x1[c] = v[0][2 * s + c];
            g[s]->x2[c] = v[1][2 * s + c];
            g[s]->y1[c] = v[2][2 * s + c];
            g[s]->y2[c] = v[3][2 * s + c];
            g[s]->z1[c] = v[4][2 * s + c];
            g[s]->z2[c] = v[5][2 * s + c];
            g[s]->sum[c] = v[6][2 * s + c];
        }
}

const bool HAVE_AVX512 = TORALUNE_CPU_HAS(AVX2, "avx2") && TORALUNE_CPU_HAS(AVX512F, "avx512f");
#endif

template <int WordBytes>
void weighTwo(GatingBlocks& g, const std::uint8_t* f, GatingBlocks& h, const std::uint8_t* e, std::size_t count) {
#if defined(__SSE2__)
    takePeak<WordBytes>(g, f, count);
    takePeak<WordBytes>(h, e, count);
#if defined(__x86_64__) || defined(__i386__)
    if (HAVE_AVX) {
        weighTwoWide<WordBytes>(g, f, h, e, count);
        return;
    }
#endif
    const Weights w = weightsOf(g);
    Lane l = loadLane(g), m = loadLane(h);
    for (std::size_t i = 0; i < count; ++i) {
        weighFrame<WordBytes>(l, w, f + 2 * WordBytes * i);
        weighFrame<WordBytes>(m, w, e + 2 * WordBytes * i);
    }
    storeLane(l, g);
    storeLane(m, h);
#else
    weigh<WordBytes>(g, f, count);
    weigh<WordBytes>(h, e, count);
#endif
}

template <int WordBytes> void feedWords(GatingBlocks& g, const std::uint8_t* frames, std::size_t count) {
    while (count > 0) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count, g.step - g.at % g.step));
        weigh<WordBytes>(g, frames, n);
        g.at += n;
        frames += 2 * WordBytes * n;
        count -= n;
        if (g.at % g.step == 0)
            closeStep(g);
    }
}

template <int WordBytes>
void feedTwoWords(GatingBlocks& g, const std::uint8_t* f, std::size_t n, GatingBlocks& h, const std::uint8_t* e,
                  std::size_t m) {
    while (n > 0 && m > 0) {
        const std::size_t k = std::size_t(std::min<std::uint64_t>(
            std::min<std::uint64_t>(n, m), std::min(g.step - g.at % g.step, h.step - h.at % h.step)));
        weighTwo<WordBytes>(g, f, h, e, k);
        g.at += k;
        h.at += k;
        f += 2 * WordBytes * k;
        e += 2 * WordBytes * k;
        n -= k;
        m -= k;
        if (g.at % g.step == 0)
            closeStep(g);
        if (h.at % h.step == 0)
            closeStep(h);
    }
    feedWords<WordBytes>(g, f, n);
    feedWords<WordBytes>(h, e, m);
}

#if defined(__x86_64__) || defined(__i386__)
template <int WordBytes>
void feedFourWords(GatingBlocks* const* g, const std::uint8_t* const* frames, const std::size_t* counts) {
    GatingBlocks* const s[4] = {g[0], g[1], g[2], g[3]};
    const std::uint8_t* f[4] = {frames[0], frames[1], frames[2], frames[3]};
    std::size_t n[4] = {counts[0], counts[1], counts[2], counts[3]};
    while (n[0] > 0 && n[1] > 0 && n[2] > 0 && n[3] > 0) {
        std::uint64_t k = n[0];
        for (std::size_t i = 0; i < 4; ++i)
            k = std::min<std::uint64_t>(std::min<std::uint64_t>(k, n[i]), s[i]->step - s[i]->at % s[i]->step);
        for (std::size_t i = 0; i < 4; ++i)
            takePeak<WordBytes>(*s[i], f[i], std::size_t(k));
        weighFour<WordBytes>(s, f, std::size_t(k));
        for (std::size_t i = 0; i < 4; ++i) {
            s[i]->at += k;
            f[i] += 2 * WordBytes * k;
            n[i] -= std::size_t(k);
            if (s[i]->at % s[i]->step == 0)
                closeStep(*s[i]);
        }
    }
    for (std::size_t i = 0; i < 4; ++i)
        feedWords<WordBytes>(*s[i], f[i], n[i]);
}
#endif

void feed(GatingBlocks& g, int wordBytes, const std::uint8_t* frames, std::size_t count) {
    if (wordBytes == 2)
        feedWords<2>(g, frames, count);
    else
        feedWords<3>(g, frames, count);
}

void feedTwo(GatingBlocks& g, const std::uint8_t* f, std::size_t n, GatingBlocks& h, const std::uint8_t* e,
             std::size_t m, int wordBytes) {
    if (wordBytes == 2)
        feedTwoWords<2>(g, f, n, h, e, m);
    else
        feedTwoWords<3>(g, f, n, h, e, m);
}

void addTo(LoudnessMeter& meter, GatingBlocks* state, const std::uint8_t* frames, std::size_t count) {
    feed(*state, meter.wordBytes, frames, count);
}

// libebur128's integrated loudness over several streams' blocks together:
// the mean of those above the absolute gate, then of those at or above a
// tenth of it.
Loudness loudnessOfStates(const GatingBlocks* const* states, std::size_t count) {
    Loudness l;
    double total = 0.0;
    std::size_t n = 0;
    double peak = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        for (double e : states[i]->blocks)
            total += e;
        n += states[i]->blocks.size();
        peak = states[i]->peak > peak ? states[i]->peak : peak;
    }
    if (n == 0)
        return l;
    const double relative = total / double(n) * std::pow(10.0, -10.0 / 10.0);
    double gated = 0.0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i)
        for (double e : states[i]->blocks)
            if (e >= relative) {
                gated += e;
                ++kept;
            }
    if (kept == 0)
        return l;
    const double lufs = 10.0 * (std::log(gated / double(kept)) / std::log(10.0)) - 0.691;
    if (!std::isfinite(lufs))
        return l;
    l.measured = true;
    l.lufs = lufs;
    l.peak = peak;
    return l;
}

} // namespace

bool startLoudness(LoudnessMeter& meter, unsigned rate, int wordBytes, const std::vector<std::uint64_t>& spanStarts) {
    meter.wordBytes = wordBytes;
    meter.rate = rate;
    meter.state = std::make_unique<GatingBlocks>();
    if (!startBlocks(*meter.state, rate, wordBytes)) {
        meter.state.reset();
        return false;
    }
    meter.starts = spanStarts;
    meter.spans.clear();
    for (std::size_t i = 0; i < spanStarts.size(); ++i) {
        meter.spans.push_back(std::make_unique<GatingBlocks>());
        startBlocks(*meter.spans.back(), rate, wordBytes);
    }
    return true;
}

Loudness spanLoudness(const LoudnessMeter& meter, std::size_t i) {
    if (i >= meter.spans.size())
        return Loudness{};
    const GatingBlocks* s = meter.spans[i].get();
    return loudnessOfStates(&s, 1);
}

Loudness loudnessOver(const std::vector<std::pair<const LoudnessMeter*, std::size_t>>& spans) {
    std::vector<const GatingBlocks*> states;
    for (const auto& [meter, i] : spans) {
        if (meter == nullptr)
            continue;
        if (i < meter->spans.size()) {
            states.push_back(meter->spans[i].get());
        } else if (i == WHOLE_STREAM && meter->state != nullptr) {
            for (const auto& c : meter->chunks)
                states.push_back(c.get());
            if (meter->chunks.empty())
                states.push_back(meter->state.get());
        }
    }
    return loudnessOfStates(states.data(), states.size());
}

namespace {

// The first frame a chunk's state is fed from, for a chunk owning the
// frames from `from`, and the first gating block it owns: the block after
// the last one the chunks before own (a block ends every 100 ms of frames,
// from the first 400 ms on), its filter warmed up over the 300 ms before
// it. The high-pass's slowest decay (38 Hz, critically damped) takes its
// cold start's error down by e^-70 in that time, far below a double's
// precision: the chunk's blocks are those of the file's one stream.
struct Preroll {
    std::uint64_t from = 0;
    std::uint64_t firstBlock = 0;
};

Preroll prerollFor(const LoudnessMeter& meter, std::uint64_t from) {
    const std::uint64_t step = (std::uint64_t(meter.rate) + 5) / 10;
    Preroll p;
    p.firstBlock = from / step >= 3 ? from / step - 3 : 0;
    p.from = p.firstBlock >= 3 ? (p.firstBlock - 3) * step : 0;
    return p;
}

std::unique_ptr<GatingBlocks> newState(const LoudnessMeter& meter, const Preroll& p) {
    auto g = std::make_unique<GatingBlocks>();
    startBlocks(*g, meter.rate, meter.wordBytes, p.from, p.firstBlock);
    return g;
}

// A chunk's frames, from its preroll (`frames`, at `own.from`) to `end`,
// as up to four parts measured at once where it is long enough: each part
// after the first owns the blocks after those of the one before, its filter
// warmed up as a chunk's is.
constexpr std::size_t MOST_PARTS = 4;

struct Parts {
    std::size_t count = 0;
    GatingBlocks* state[MOST_PARTS] = {};
    const std::uint8_t* frames[MOST_PARTS] = {};
    std::size_t frameCount[MOST_PARTS] = {};
};

Parts partsOf(LoudnessMeter& meter, const Preroll& own, std::uint64_t end, const std::uint8_t* frames) {
    const std::uint64_t step = (std::uint64_t(meter.rate) + 5) / 10;
    const std::uint64_t frameBytes = 2 * std::uint64_t(meter.wordBytes);
    const std::uint64_t length = end - own.from;
    // A part's warm-up and first blocks are measured twice over: the parts
    // meet 300 ms past the even split, so that they are about as long.
    std::size_t count = length >= 80 * step ? 4 : length >= 40 * step ? 2 : 1;
    Preroll starts[MOST_PARTS];
    std::uint64_t ends[MOST_PARTS];
    starts[0] = own;
    ends[count - 1] = end;
    for (std::size_t i = 1; i < count; ++i) {
        ends[i - 1] = own.from + i * (length / count) + 3 * step;
        starts[i] = prerollFor(meter, ends[i - 1]);
        if (starts[i].from < starts[i - 1].from || starts[i].firstBlock <= starts[i - 1].firstBlock || ends[i - 1] >= end)
            count = 1;
    }
    if (count == 1)
        ends[0] = end;
    Parts parts;
    parts.count = count;
    for (std::size_t i = 0; i < count; ++i) {
        meter.chunks.push_back(newState(meter, starts[i]));
        parts.state[i] = meter.chunks.back().get();
        parts.frames[i] = frames + (starts[i].from - own.from) * frameBytes;
        parts.frameCount[i] = std::size_t(ends[i] - starts[i].from);
    }
    return parts;
}

void feedParts(const Parts& p, int wordBytes) {
#if defined(__x86_64__) || defined(__i386__)
    if (p.count == 4 && HAVE_AVX512) {
        if (wordBytes == 2)
            feedFourWords<2>(p.state, p.frames, p.frameCount);
        else
            feedFourWords<3>(p.state, p.frames, p.frameCount);
        return;
    }
#endif
    for (std::size_t i = 0; i + 1 < p.count; i += 2)
        feedTwo(*p.state[i], p.frames[i], p.frameCount[i], *p.state[i + 1], p.frames[i + 1], p.frameCount[i + 1],
                wordBytes);
    if (p.count % 2 == 1)
        feed(*p.state[p.count - 1], wordBytes, p.frames[p.count - 1], p.frameCount[p.count - 1]);
}

// A pool thread measures the kept frames from the chunk's preroll to `end`.
void launchChunk(LoudnessMeter& meter, std::uint64_t end) {
    const std::size_t frameBytes = 2 * std::size_t(meter.wordBytes);
    const Preroll p = prerollFor(meter, meter.chunkFrom);
    meter.chunkFrom = end;
    const std::uint8_t* frames = meter.kept + p.from * frameBytes;
    const Parts parts = partsOf(meter, p, end, frames);
    const int wordBytes = meter.wordBytes;
    {
        std::lock_guard<std::mutex> l(meter.lock);
        ++meter.running;
    }
    runOnPoolThread([&meter, parts, wordBytes] {
        feedParts(parts, wordBytes);
        std::lock_guard<std::mutex> l(meter.lock);
        --meter.running;
        meter.chunkDone.notify_all();
    });
}

// Frames per copied chunk (1 MiB of 16-bit stereo, 6 s at 44.1 kHz), and
// the chunks measured at once: a chunk past them waits, so that the copies'
// memory stays flat. The last chunk is measured after the frames end, while
// the run waits: a short one keeps that wait short.
constexpr std::uint64_t COPIED_CHUNK_FRAMES = 1 << 18;
constexpr unsigned MOST_RUNNING = 6;

// An empty copy, a spare one where there is: room for a chunk, its
// preroll and the block that passes its end.
std::shared_ptr<std::vector<std::uint8_t>> newCopy(LoudnessMeter& meter) {
    std::shared_ptr<std::vector<std::uint8_t>> copy;
    {
        std::lock_guard<std::mutex> l(meter.lock);
        if (!meter.spare.empty()) {
            copy = std::move(meter.spare.back());
            meter.spare.pop_back();
        }
    }
    if (copy == nullptr)
        copy = std::make_shared<std::vector<std::uint8_t>>();
    copy->clear();
    copy->reserve(std::size_t(COPIED_CHUNK_FRAMES + meter.rate + (1u << 17)) * 2 * std::size_t(meter.wordBytes));
    return copy;
}

// The copied chunk's frames up to `end` measured on a pool thread; the next
// chunk's copy starts with its preroll.
void launchCopied(LoudnessMeter& meter, std::uint64_t end) {
    const std::size_t frameBytes = 2 * std::size_t(meter.wordBytes);
    const Preroll p = prerollFor(meter, end);
    const std::uint64_t next = std::max(p.from, meter.copyFrom);
    // Fed from the copy's first frame, its own blocks from the one after the chunks' before.
    const Preroll own{meter.copyFrom, prerollFor(meter, meter.chunkFrom).firstBlock};
    auto frames = meter.copy;
    auto following = newCopy(meter);
    following->insert(following->end(), frames->begin() + std::ptrdiff_t((next - meter.copyFrom) * frameBytes),
                      frames->end());
    frames->resize(std::size_t((end - meter.copyFrom) * frameBytes));
    const Parts parts = partsOf(meter, own, end, frames->data());
    meter.copy = following;
    meter.copyFrom = next;
    meter.chunkFrom = end;
    const int wordBytes = meter.wordBytes;
    {
        std::unique_lock<std::mutex> l(meter.lock);
        meter.chunkDone.wait(l, [&] { return meter.running < MOST_RUNNING; });
        ++meter.running;
    }
    runOnPoolThread([&meter, parts, frames, wordBytes] {
        feedParts(parts, wordBytes);
        std::lock_guard<std::mutex> l(meter.lock);
        meter.spare.push_back(frames);
        --meter.running;
        meter.chunkDone.notify_all();
    });
}

} // namespace

void shareLoudness(LoudnessMeter* meter, const std::uint8_t* frames, std::uint64_t count, std::size_t blockFrames) {
    if (meter == nullptr || meter->state == nullptr || !meter->spans.empty() || meter->at != 0 || frames == nullptr)
        return;
    // At most about this many chunks (their states' memory), none shorter
    // than a block.
    constexpr std::uint64_t MOST_CHUNKS = 24;
    meter->kept = frames;
    meter->keptFrames = count;
    meter->chunkFrames = std::max<std::uint64_t>(blockFrames, (count / MOST_CHUNKS + blockFrames - 1) / blockFrames * blockFrames);
}

void finishLoudness(LoudnessMeter* meter) {
    if (meter == nullptr)
        return;
    if (meter->kept != nullptr && meter->rest == nullptr && meter->at > meter->chunkFrom) {
        // The last chunk is the one waited for: in pieces on threads of
        // their own, none shorter than 4 s.
        constexpr std::uint64_t PIECES = 4;
        const std::uint64_t piece = std::max<std::uint64_t>((meter->at - meter->chunkFrom + PIECES - 1) / PIECES,
                                                            std::uint64_t(meter->rate) * 4);
        while (meter->at - meter->chunkFrom > piece)
            launchChunk(*meter, meter->chunkFrom + piece);
        launchChunk(*meter, meter->at);
    }
    if (meter->copy != nullptr && meter->at > meter->chunkFrom)
        launchCopied(*meter, meter->at);
    meter->kept = nullptr;
    meter->copy = nullptr;
    std::unique_lock<std::mutex> l(meter->lock);
    meter->chunkDone.wait(l, [&] { return meter->running == 0; });
    meter->spare.clear();
}

void measureLoudness(LoudnessMeter* meter, const std::uint8_t* frames, std::size_t count) {
    if (meter == nullptr || meter->state == nullptr || count == 0)
        return;
    const std::size_t frameBytes = 2 * std::size_t(meter->wordBytes);
    if (meter->kept != nullptr && meter->rest == nullptr) {
        if (frames == meter->kept + meter->at * frameBytes && meter->at + count <= meter->keptFrames) {
            meter->at += count;
            while (meter->at - meter->chunkFrom >= meter->chunkFrames)
                launchChunk(*meter, meter->chunkFrom + meter->chunkFrames);
            return;
        }
        // A block that does not stay (past the reservation): the chunks end
        // before it, and the rest is measured here, in order, from its
        // preroll among the kept frames.
        if (meter->at > meter->chunkFrom)
            launchChunk(*meter, meter->at);
        const Preroll p = prerollFor(*meter, meter->at);
        meter->chunks.push_back(newState(*meter, p));
        meter->rest = meter->chunks.back().get();
        addTo(*meter, meter->rest, meter->kept + p.from * frameBytes, std::size_t(meter->at - p.from));
    }
    if (meter->rest != nullptr) {
        addTo(*meter, meter->rest, frames, count);
        meter->at += count;
        return;
    }
    if (meter->spans.empty() && (meter->copy != nullptr || meter->at == 0)) {
        if (meter->copy == nullptr)
            meter->copy = newCopy(*meter);
        meter->copy->insert(meter->copy->end(), frames, frames + count * frameBytes);
        meter->at += count;
        while (meter->at - meter->chunkFrom >= COPIED_CHUNK_FRAMES)
            launchCopied(*meter, meter->chunkFrom + COPIED_CHUNK_FRAMES);
        return;
    }
    addTo(*meter, meter->state.get(), frames, count);
    // Each span's share of these frames.
    for (std::size_t done = 0; done < count && !meter->spans.empty();) {
        const std::uint64_t at = meter->at + done;
        std::size_t span = 0;
        while (span + 1 < meter->starts.size() && meter->starts[span + 1] <= at)
            ++span;
        std::size_t n = count - done;
        if (span + 1 < meter->starts.size() && meter->starts[span + 1] - at < n)
            n = std::size_t(meter->starts[span + 1] - at);
        if (at >= meter->starts[0])
            addTo(*meter, meter->spans[span].get(), frames + done * frameBytes, n);
        else
            n = std::size_t(std::min<std::uint64_t>(meter->starts[0] - at, count - done));
        done += n;
    }
    meter->at += count;
}

Loudness loudnessOf(const LoudnessMeter& meter) {
    if (meter.state == nullptr)
        return Loudness{};
    std::vector<const GatingBlocks*> states;
    for (const auto& c : meter.chunks)
        states.push_back(c.get());
    if (states.empty())
        states.push_back(meter.state.get());
    return loudnessOfStates(states.data(), states.size());
}
