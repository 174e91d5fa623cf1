#include "run/loudness.h"

#include "run/block_pipeline.h"

#include <algorithm>
#include <cmath>

#include <cfloat>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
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
bool startBlocks(GatingBlocks& g, unsigned rate, std::uint64_t at = 0, std::uint64_t firstBlock = 0) {
    if (rate < 16 || rate > 2822400)  // libebur128's range
        return false;
    g = GatingBlocks{};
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

// A word as a ratio of full scale (libebur128's: 2^15, and 2^31 for a
// 24-bit word at the top of an int, both exact).
template <int WordBytes> inline std::int32_t wordAt(const std::uint8_t* p) {
    if constexpr (WordBytes == 2)
        return std::int16_t(std::uint16_t(p[0] | p[1] << 8));
    else
        return std::int32_t(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 24) >> 8;
}

// `count` frames, none past the end of the 100 ms under way: both channels
// at once, each step as written (no contraction), the same in both paths.
template <int WordBytes> void weigh(GatingBlocks& g, const std::uint8_t* frames, std::size_t count) {
    constexpr double scale = WordBytes == 2 ? 1.0 / 32768.0 : 1.0 / 8388608.0;
#if defined(__SSE2__)
    const __m128d b0 = _mm_set1_pd(g.b[0]), b1 = _mm_set1_pd(g.b[1]), b2 = _mm_set1_pd(g.b[2]);
    const __m128d a1 = _mm_set1_pd(g.a[1]), a2 = _mm_set1_pd(g.a[2]);
    const __m128d r1 = _mm_set1_pd(g.ra[1]), r2 = _mm_set1_pd(g.ra[2]);
    const __m128d two = _mm_set1_pd(2.0), k = _mm_set1_pd(scale);
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d x1 = _mm_loadu_pd(g.x1), x2 = _mm_loadu_pd(g.x2), y1 = _mm_loadu_pd(g.y1), y2 = _mm_loadu_pd(g.y2);
    __m128d z1 = _mm_loadu_pd(g.z1), z2 = _mm_loadu_pd(g.z2), sum = _mm_loadu_pd(g.sum);
    __m128d peak = _mm_loadu_pd(g.peak);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = frames + 2 * WordBytes * i;
        const __m128d x = _mm_mul_pd(_mm_cvtepi32_pd(_mm_setr_epi32(wordAt<WordBytes>(p), wordAt<WordBytes>(p + WordBytes), 0, 0)), k);
        peak = _mm_max_pd(peak, _mm_andnot_pd(sign, x));
        const __m128d t = _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(b0, x), _mm_mul_pd(b1, x1)), _mm_mul_pd(b2, x2)),
                                     _mm_mul_pd(a2, y2));
        const __m128d y = _mm_sub_pd(t, _mm_mul_pd(a1, y1));
        const __m128d u = _mm_sub_pd(_mm_sub_pd(_mm_add_pd(y, y2), _mm_mul_pd(two, y1)), _mm_mul_pd(r2, z2));
        const __m128d z = _mm_sub_pd(u, _mm_mul_pd(r1, z1));
        sum = _mm_add_pd(sum, _mm_mul_pd(z, z));
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        z2 = z1;
        z1 = z;
    }
    _mm_storeu_pd(g.x1, x1);
    _mm_storeu_pd(g.x2, x2);
    _mm_storeu_pd(g.y1, y1);
    _mm_storeu_pd(g.y2, y2);
    _mm_storeu_pd(g.z1, z1);
    _mm_storeu_pd(g.z2, z2);
    _mm_storeu_pd(g.sum, sum);
    _mm_storeu_pd(g.peak, peak);
#else
    for (std::size_t i = 0; i < count; ++i)
        for (unsigned c = 0; c < 2; ++c) {
            const double x = double(wordAt<WordBytes>(frames + WordBytes * (2 * i + c))) * scale;
            g.peak[c] = std::fabs(x) > g.peak[c] ? std::fabs(x) : g.peak[c];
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

void feed(GatingBlocks& g, int wordBytes, const std::uint8_t* frames, std::size_t count) {
    if (wordBytes == 2)
        feedWords<2>(g, frames, count);
    else
        feedWords<3>(g, frames, count);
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
        for (double p : states[i]->peak)
            peak = p > peak ? p : peak;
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
    if (!startBlocks(*meter.state, rate)) {
        meter.state.reset();
        return false;
    }
    meter.starts = spanStarts;
    meter.spans.clear();
    for (std::size_t i = 0; i < spanStarts.size(); ++i) {
        meter.spans.push_back(std::make_unique<GatingBlocks>());
        startBlocks(*meter.spans.back(), rate);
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
    for (const auto& [meter, i] : spans)
        if (meter != nullptr && i < meter->spans.size())
            states.push_back(meter->spans[i].get());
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
    startBlocks(*g, meter.rate, p.from, p.firstBlock);
    return g;
}

// A pool thread measures the kept frames from the chunk's preroll to `end`.
void launchChunk(LoudnessMeter& meter, std::uint64_t end) {
    const Preroll p = prerollFor(meter, meter.chunkFrom);
    const std::uint64_t from = p.from;
    meter.chunkFrom = end;
    meter.chunks.push_back(newState(meter, p));
    GatingBlocks* s = meter.chunks.back().get();
    const std::uint8_t* frames = meter.kept + from * 2 * std::uint64_t(meter.wordBytes);
    const std::size_t count = std::size_t(end - from);
    const int wordBytes = meter.wordBytes;
    {
        std::lock_guard<std::mutex> l(meter.lock);
        ++meter.running;
    }
    runOnPoolThread([&meter, s, frames, count, wordBytes] {
        feed(*s, wordBytes, frames, count);
        std::lock_guard<std::mutex> l(meter.lock);
        --meter.running;
        meter.chunkDone.notify_all();
    });
}

// Frames per copied chunk (4 MiB of 16-bit stereo), and the chunks measured
// at once: a chunk past them waits, so that the copies' memory stays flat.
constexpr std::uint64_t COPIED_CHUNK_FRAMES = 1 << 20;
constexpr unsigned MOST_RUNNING = 6;

// The copied chunk's frames up to `end` measured on a pool thread; the next
// chunk's copy starts with its preroll.
void launchCopied(LoudnessMeter& meter, std::uint64_t end) {
    const std::size_t frameBytes = 2 * std::size_t(meter.wordBytes);
    const Preroll p = prerollFor(meter, end);
    const std::uint64_t next = std::max(p.from, meter.copyFrom);
    // Fed from the copy's first frame, its own blocks from the one after the chunks' before.
    const Preroll own{meter.copyFrom, prerollFor(meter, meter.chunkFrom).firstBlock};
    auto frames = meter.copy;
    auto following = std::make_shared<std::vector<std::uint8_t>>(
        frames->begin() + std::ptrdiff_t((next - meter.copyFrom) * frameBytes), frames->end());
    frames->resize(std::size_t((end - meter.copyFrom) * frameBytes));
    meter.copy = following;
    meter.copyFrom = next;
    meter.chunkFrom = end;
    meter.chunks.push_back(newState(meter, own));
    GatingBlocks* s = meter.chunks.back().get();
    const int wordBytes = meter.wordBytes;
    {
        std::unique_lock<std::mutex> l(meter.lock);
        meter.chunkDone.wait(l, [&] { return meter.running < MOST_RUNNING; });
        ++meter.running;
    }
    runOnPoolThread([&meter, s, frames, frameBytes, wordBytes] {
        feed(*s, wordBytes, frames->data(), frames->size() / frameBytes);
        std::lock_guard<std::mutex> l(meter.lock);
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
    if (meter->kept != nullptr && meter->rest == nullptr && meter->at > meter->chunkFrom)
        launchChunk(*meter, meter->at);
    if (meter->copy != nullptr && meter->at > meter->chunkFrom)
        launchCopied(*meter, meter->at);
    meter->kept = nullptr;
    meter->copy = nullptr;
    std::unique_lock<std::mutex> l(meter->lock);
    meter->chunkDone.wait(l, [&] { return meter->running == 0; });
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
            meter->copy = std::make_shared<std::vector<std::uint8_t>>();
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
