// The frame loop: the measure pass (auto gain) and the output pass.
//
// Both passes work on blocks of frames, several at once: worker threads each
// read a block straight from the file and filter it from a guessed start,
// converting (or measuring) as they go; the driver then rejoins each block in
// turn to the true filter chain, which makes every value exactly what one
// frame after another gives (see rejoinChannel), and a writer thread drains
// the converted blocks in order.
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "records.h"

namespace {

constexpr std::size_t BLOCK_FRAMES = FRAME_BLOCK_SIZE / 4;
// A guessed start is first run over this many frames before its block or
// segment; the filter forgets its start geometrically, so the guess usually
// arrives exact.
constexpr std::size_t WARM_UP_FRAMES = 256;
// Each block is read with the frames before it that its warm-up and its
// rejoin look at.
constexpr std::size_t PREFIX_FRAMES = WARM_UP_FRAMES + 1;
// Blocks in flight beyond one per worker, so that workers need not wait for
// the driver or the writer.
constexpr std::size_t EXTRA_SLOTS = 2;
// The measure pass takes the cores less SPARE_CORES, up to MOST_WORKERS:
// more gain nothing and cost memory, each with its block. The output pass is
// bound by the writer, and OUTPUT_WORKERS keep ahead of it.
constexpr unsigned SPARE_CORES = 2;
constexpr unsigned MOST_WORKERS = 12;
constexpr unsigned OUTPUT_WORKERS = 4;
// The rejoin compares the chains where each interval of this many frames
// starts; segments are whole intervals.
constexpr std::size_t INTERVAL_FRAMES = 256;
constexpr std::size_t MAX_INTERVALS = BLOCK_FRAMES / INTERVAL_FRAMES;
// The most segments a run of frames is split into by filterFrames and
// measureFrames (the passes filter each block as one).
constexpr std::size_t MAX_SEGMENTS = 64;

std::int16_t sampleAt(const std::uint8_t* b) {
    return static_cast<std::int16_t>(std::uint16_t(b[0] | b[1] << 8));
}

// Sample of channel c (0 left, 1 right) of frame n; a block's first frames
// look back into its prefix with n < 0.
double sampleOf(const std::uint8_t* in, std::ptrdiff_t n, int c) {
    return sampleAt(in + 4 * n + 2 * c);
}

void putSample(std::uint8_t* b, std::int16_t value) {
    std::uint16_t bits = static_cast<std::uint16_t>(value);
    b[0] = std::uint8_t(bits);
    b[1] = std::uint8_t(bits >> 8);
}

double filterStep(const DefParameters& p, double previous, double current, double y) {
    return (p.a1 * previous + p.a0 * current) + p.b1 * y;
}

bool sameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void trackMaximum(std::int32_t& max, std::int32_t o) {
    if (o > max)
        max = o;
    if (-o > max)
        max = -o;
}

void trackPeak(double& peak, double y) {
    if (y > peak)
        peak = y;
    if (-y > peak)
        peak = -y;
}

// Both channels of a frame, filtered alike: in one SSE2 register where there
// is one, with the same IEEE operations in the same order as filterStep,
// convertScaled and clampToSample.
#if defined(__SSE2__)
using Pair = __m128d;

Pair pairOf(double left, double right) {
    return _mm_set_pd(right, left);
}

double lane(Pair v, int c) {
    double both[2];
    _mm_storeu_pd(both, v);
    return both[c];
}

Pair frameAt(const std::uint8_t* in, std::size_t n) {
    std::int32_t bits;
    std::memcpy(&bits, in + 4 * n, 4);
    __m128i words = _mm_cvtsi32_si128(bits);
    return _mm_cvtepi32_pd(_mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16));
}

struct PairCoefficients {
    Pair a0, a1, b1;
};

PairCoefficients pairCoefficients(const DefParameters& p) {
    return {_mm_set1_pd(p.a0), _mm_set1_pd(p.a1), _mm_set1_pd(p.b1)};
}

Pair pairStep(const PairCoefficients& k, Pair previous, Pair current, Pair y) {
    return _mm_add_pd(_mm_add_pd(_mm_mul_pd(k.a1, previous), _mm_mul_pd(k.a0, current)), _mm_mul_pd(k.b1, y));
}

Pair magnitude(Pair v) {
    return _mm_and_pd(v, _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF)));
}

Pair larger(Pair a, Pair b) {
    return _mm_max_pd(a, b);
}

// Scales, converts and writes one frame; `largest` keeps the largest
// magnitude of the scaled values after saturation, whose truncation is the
// largest |o|.
void emitFrame(std::uint8_t* out, Pair y, Pair gain, Pair& largest) {
    const Pair high = _mm_set1_pd(2147483647.0), low = _mm_set1_pd(-2147483647.0);
    Pair v = _mm_mul_pd(gain, y);
    v = _mm_and_pd(v, _mm_cmpord_pd(v, v));
    v = _mm_min_pd(_mm_max_pd(v, low), high);
    largest = _mm_max_pd(largest, magnitude(v));
    std::int32_t frame = _mm_cvtsi128_si32(_mm_packs_epi32(_mm_cvttpd_epi32(v), _mm_setzero_si128()));
    std::memcpy(out, &frame, 4);
}
#else
struct Pair {
    double l, r;
};

Pair pairOf(double left, double right) {
    return {left, right};
}

double lane(Pair v, int c) {
    return c == 0 ? v.l : v.r;
}

Pair frameAt(const std::uint8_t* in, std::size_t n) {
    return {sampleOf(in, n, 0), sampleOf(in, n, 1)};
}

using PairCoefficients = DefParameters;

PairCoefficients pairCoefficients(const DefParameters& p) {
    return p;
}

Pair pairStep(const PairCoefficients& p, Pair previous, Pair current, Pair y) {
    return {filterStep(p, previous.l, current.l, y.l), filterStep(p, previous.r, current.r, y.r)};
}

Pair magnitude(Pair v) {
    return {v.l < 0 ? -v.l : v.l, v.r < 0 ? -v.r : v.r};
}

Pair larger(Pair a, Pair b) {
    return {a.l > b.l ? a.l : b.l, a.r > b.r ? a.r : b.r};
}

void emitFrame(std::uint8_t* out, Pair y, Pair gain, Pair& largest) {
    std::int32_t left = convertScaled(gain.l * y.l), right = convertScaled(gain.r * y.r);
    largest = larger(largest, pairOf(double(left < 0 ? -left : left), double(right < 0 ? -right : right)));
    putSample(out, clampToSample(left));
    putSample(out + 2, clampToSample(right));
}
#endif

// One block's work: filtered by a worker, then rejoined by the driver. Per
// interval i: the guessed chain's y entering it, and the largest value it
// gave there (|o| of the output, or |y| when measuring).
struct BlockJob {
    const DefParameters* p;
    FilterState start;
    const std::uint8_t* in;
    std::size_t frames;
    std::size_t intervals;
    std::size_t segments;
    bool guessed;       // the first segment starts from a guess too
    std::uint8_t* out;  // null when measuring
    double gain;
    double entry[MAX_INTERVALS][2];
    double largest[MAX_INTERVALS][2];
    double chainEnd[MAX_SEGMENTS][2];
};

std::size_t firstInterval(const BlockJob& job, std::size_t s) {
    return job.intervals * s / job.segments;
}

std::size_t intervalBegin(const BlockJob& job, std::size_t i) {
    std::size_t begin = i * INTERVAL_FRAMES;
    return begin < job.frames ? begin : job.frames;
}

// Reads count bytes at a file offset, all of them or fail.
bool readAt(int fd, std::uint8_t* buffer, std::size_t count, long long offset) {
    while (count > 0) {
        ssize_t got = pread(fd, buffer, count, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        count -= std::size_t(got);
        offset += got;
    }
    return true;
}

// One segment: the filter chain from the true start, or from a guess warmed
// up over the frames before it (in the block, or in the block's prefix),
// converting or measuring as it goes.
void chainSegment(BlockJob& job, std::size_t s) {
    std::size_t firstI = firstInterval(job, s), endI = firstInterval(job, s + 1);
    std::size_t begin = intervalBegin(job, firstI);
    const std::uint8_t* at = job.in + 4 * begin;  // frame `begin`; earlier ones before it
    std::size_t before = s == 0 ? (job.guessed ? PREFIX_FRAMES : 0) : begin;
    std::size_t warmUp = before > WARM_UP_FRAMES ? WARM_UP_FRAMES : before == 0 ? 0 : before - 1;
    const PairCoefficients k = pairCoefficients(*job.p);
    Pair previous = pairOf(job.start.previousLeft, job.start.previousRight);
    Pair y = pairOf(job.start.yLeft, job.start.yRight);
    if (warmUp > 0) {
        const std::uint8_t* from = at - 4 * warmUp;
        previous = y = frameAt(from - 4, 0);
        for (std::size_t n = 0; n < warmUp; ++n) {
            Pair current = frameAt(from, n);
            y = pairStep(k, previous, current, y);
            previous = current;
        }
    }
    const Pair gain = pairOf(job.gain, job.gain);
    for (std::size_t i = firstI; i < endI; ++i) {
        job.entry[i][0] = lane(y, 0);
        job.entry[i][1] = lane(y, 1);
        Pair largest = pairOf(0.0, 0.0);
        std::size_t n = intervalBegin(job, i), stop = intervalBegin(job, i + 1);
        if (job.out != nullptr) {
            for (; n < stop; ++n) {
                Pair current = frameAt(job.in, n);
                y = pairStep(k, previous, current, y);
                previous = current;
                emitFrame(job.out + 4 * n, y, gain, largest);
            }
        } else {
            for (; n < stop; ++n) {
                Pair current = frameAt(job.in, n);
                y = pairStep(k, previous, current, y);
                previous = current;
                largest = larger(largest, magnitude(y));
            }
        }
        job.largest[i][0] = lane(largest, 0);
        job.largest[i][1] = lane(largest, 1);
    }
    job.chainEnd[s][0] = lane(y, 0);
    job.chainEnd[s][1] = lane(y, 1);
}

// Replaces the guessed chain's value at frame n of channel c by the true one.
void emitTrue(BlockJob& job, std::size_t n, int c, double y, double& largest) {
    if (job.out == nullptr) {
        trackPeak(largest, y);
        return;
    }
    std::int32_t o = convertScaled(job.gain * y);
    if (double(o < 0 ? -o : o) > largest)
        largest = double(o < 0 ? -o : o);
    putSample(job.out + 4 * n + 2 * std::size_t(c), clampToSample(o));
}

// Re-runs channel c of segment s from the true value before it, interval by
// interval, until the true chain enters an interval with the guessed chain's
// value bit for bit; from there on they are the same. Returns the true value
// at the segment's end.
//
// Silence is where they may never meet: with zero input, two decaying chains
// can settle on different values at the bottom of the double range, each
// repeating with a period of one or two frames. Once the true chain repeats
// like that, it does so until the input returns, so that stretch is filled
// in rather than stepped through.
double rejoinChannel(BlockJob& job, std::size_t s, int c, double y) {
    const DefParameters& p = *job.p;
    double y2 = 0;  // the true value two frames back, once `known` is 2
    int known = 1;
    for (std::size_t i = firstInterval(job, s), endI = firstInterval(job, s + 1); i < endI; ++i) {
        if (sameBits(y, job.entry[i][c]))
            return job.chainEnd[s][c];
        double largest = 0;
        std::size_t n = intervalBegin(job, i), stop = intervalBegin(job, i + 1);
        while (n < stop) {
            std::ptrdiff_t at = std::ptrdiff_t(n);
            double previous = sampleOf(job.in, at - 1, c), current = sampleOf(job.in, at, c);
            double yn = filterStep(p, previous, current, y);
            emitTrue(job, n, c, yn, largest);
            bool repeats = known == 2 && current == 0 && previous == 0 && sampleOf(job.in, at - 2, c) == 0 &&
                           sameBits(yn, y2);
            y2 = y;
            y = yn;
            known = 2;
            ++n;
            if (repeats) {
                for (; n < stop && sampleOf(job.in, std::ptrdiff_t(n), c) == 0; ++n) {
                    emitTrue(job, n, c, y2, largest);
                    std::swap(y, y2);
                }
            }
        }
        job.largest[i][c] = largest;
    }
    return y;
}

// Filters a run of frames in segments, exactly as one frame after another
// would: the first segment from `state`, the others from guessed starts, and
// each of those in turn rejoined to the true chain. The interval maxima are
// then all true, and `state` is carried on.
void filterInSegments(BlockJob& job, FilterState& state, std::size_t segments) {
    job.intervals = (job.frames + INTERVAL_FRAMES - 1) / INTERVAL_FRAMES;
    job.segments = segments < job.intervals ? segments : job.intervals;
    if (job.segments > MAX_SEGMENTS)
        job.segments = MAX_SEGMENTS;
    if (job.segments < 1)
        job.segments = 1;
    job.start = state;
    for (std::size_t s = 0; s < job.segments; ++s)
        chainSegment(job, s);
    double end[2] = {job.chainEnd[0][0], job.chainEnd[0][1]};
    for (std::size_t s = 1; s < job.segments; ++s) {
        end[0] = rejoinChannel(job, s, 0, end[0]);
        end[1] = rejoinChannel(job, s, 1, end[1]);
    }
    state.previousLeft = sampleOf(job.in, job.frames - 1, 0);
    state.previousRight = sampleOf(job.in, job.frames - 1, 1);
    state.yLeft = end[0];
    state.yRight = end[1];
}

// The filter starts as if the signal had stood at the first frame for ever.
FilterState firstState(const std::uint8_t* firstFrame) {
    FilterState state{};
    state.started = true;
    state.previousLeft = state.yLeft = sampleOf(firstFrame, 0, 0);
    state.previousRight = state.yRight = sampleOf(firstFrame, 0, 1);
    return state;
}

void accumulate(const BlockJob& job, OutputMaxima& maxima) {
    for (std::size_t i = 0; i < job.intervals; ++i) {
        trackMaximum(maxima.maxLeft, convertScaled(job.largest[i][0]));
        trackMaximum(maxima.maxRight, convertScaled(job.largest[i][1]));
    }
}

void accumulate(const BlockJob& job, Peaks& peaks) {
    for (std::size_t i = 0; i < job.intervals; ++i) {
        trackPeak(peaks.peakLeft, job.largest[i][0]);
        trackPeak(peaks.peakRight, job.largest[i][1]);
    }
}

// The frames in blocks, each filtered in segments: converted when `out` is
// given, else measured.
void filterRun(const DefParameters& p, FilterState& state, const std::uint8_t* in, std::size_t frames,
               std::size_t segments, double gain, std::uint8_t* out, OutputMaxima* maxima, Peaks* peaks) {
    std::unique_ptr<BlockJob> job(new BlockJob{});
    for (std::size_t done = 0; done < frames; done += BLOCK_FRAMES) {
        *job = BlockJob{};
        job->p = &p;
        job->in = in + 4 * done;
        job->frames = frames - done < BLOCK_FRAMES ? frames - done : BLOCK_FRAMES;
        job->gain = gain;
        job->out = out == nullptr ? nullptr : out + 4 * done;
        if (!state.started)
            state = firstState(in);
        filterInSegments(*job, state, segments);
        if (maxima != nullptr)
            accumulate(*job, *maxima);
        if (peaks != nullptr)
            accumulate(*job, *peaks);
    }
}

} // namespace

// Truncates toward zero; values beyond the 32-bit range saturate at a
// magnitude whose negation still fits, and a NaN gives 0.
std::int32_t convertScaled(double value) {
    if (!(value == value))
        return 0;
    if (value > 2147483647.0)
        return INT32_MAX;
    if (value < -2147483647.0)
        return -INT32_MAX;
    return static_cast<std::int32_t>(value);
}

// Overloads saturate: wrapping would turn a slight overload into a
// full-scale click.
std::int16_t clampToSample(std::int32_t value) {
    if (value > INT16_MAX)
        return INT16_MAX;
    if (value < INT16_MIN)
        return INT16_MIN;
    return static_cast<std::int16_t>(value);
}

void filterFrames(const DefParameters& p, FilterState& state, const std::uint8_t* in, std::size_t frames,
                  std::size_t segments, double gain, std::uint8_t* out, OutputMaxima& maxima) {
    filterRun(p, state, in, frames, segments, gain, out, &maxima, nullptr);
}

void measureFrames(const DefParameters& p, FilterState& state, const std::uint8_t* in, std::size_t frames,
                   std::size_t segments, Peaks& peaks) {
    filterRun(p, state, in, frames, segments, 1.0, nullptr, nullptr, &peaks);
}

namespace {

// Frames cover the data chunk's declared size; streaming writers leave it at
// 0 or 0xFFFFFFFF, and then the frames run to the end of the input.
long long frameByteLimit(const SampleData& data) {
    return data.dataSize > 0 ? data.dataSize : LLONG_MAX;
}

// Reads the next block of frames from the stream, never past the limit. The
// count returned may end in a partial frame when the input ends; 0 when the
// frames are done, -1 on a read error (reported).
long readFrameBlock(const RunFiles& files, long long& remaining, std::uint8_t* buffer) {
    if (remaining < 4)
        return 0;
    long long want = remaining - remaining % 4;
    if (want > static_cast<long long>(FRAME_BLOCK_SIZE))
        want = static_cast<long long>(FRAME_BLOCK_SIZE);
    long got = readSource(files, buffer, std::size_t(want));
    if (got < 0)
        return -1;
    remaining = got < want ? 0 : remaining - got;
    return got;
}

// Where the frames come from. A regular file is read by the workers, each
// its own block at its offset; anything else (a pipe) is streamed through
// the source stream, one block after another.
struct FrameSource {
    bool direct;
    int fd;
    long long offset;     // file offset of the next block (direct)
    long long remaining;  // frame bytes to come: exact (direct), or the limit
};

FrameSource openFrames(const RunFiles& files, const SampleData& data) {
    FrameSource source{false, -1, data.dataStart, frameByteLimit(data)};
    struct stat st {};
    int fd = fileno(files.source);
    if (fd < 0 || data.dataStart < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return source;
    long long available = st.st_size > data.dataStart ? st.st_size - data.dataStart : 0;
    long long frameBytes = available < source.remaining ? available : source.remaining;
    source.direct = true;
    source.fd = fd;
    source.remaining = frameBytes - frameBytes % 4;
    return source;
}

// After the frames, the source stream continues where they ended.
bool finishFrames(const RunFiles& files, const FrameSource& source) {
    if (source.direct && std::fseek(files.source, source.offset, SEEK_SET) != 0) {
        reportReadError(files);
        return false;
    }
    return true;
}

// A block in flight: its frames with the PREFIX_FRAMES before them, the
// converted frames, and the filter's work on it.
struct BlockSlot {
    std::unique_ptr<std::uint8_t[]> input;
    std::unique_ptr<std::uint8_t[]> output;
    std::unique_ptr<BlockJob> job;
    std::size_t index = 0;
    long bytes = 0;            // taken from the source, a partial last frame included
    long long offset = 0;      // file offset of its first frame (direct)
    bool computed = false;
    bool readFailed = false;   // direct read failed, not yet reported
};

// One pass's blocks, from the workers that claim and filter them through the
// driver that rejoins them in order to the writer (output pass).
struct Pass {
    const RunFiles* files;
    const DefParameters* p;
    FrameSource source;
    double gain;
    bool writing;
    std::vector<BlockSlot> slots;

    std::mutex lock;
    // Each waits on its own: freed slots wake the workers (a few at a time,
    // see freeSlot), a filtered block the driver, a rejoined block the writer.
    std::condition_variable slotFreed, blockFiltered, blockRejoined;
    std::size_t claimed = 0;   // blocks claimed by workers
    std::size_t blocks = SIZE_MAX;  // how many there are, once the source ended
    std::size_t rejoined = 0;  // blocks the driver is done with
    std::size_t released = 0;  // blocks whose slot is free again
    std::size_t unannounced = 0;  // slots freed since the workers were woken
    bool failed = false;       // a read or write failed: everyone stops
};

// The end of the frames, or a failure.
void wakeEveryone(Pass& pass) {
    pass.slotFreed.notify_all();
    pass.blockFiltered.notify_all();
    pass.blockRejoined.notify_all();
}

std::uint8_t* framesOf(BlockSlot& slot) {
    return slot.input.get() + 4 * PREFIX_FRAMES;
}

// Claims the next block for a worker, or says there is none (false). A
// streamed block is read here, in order; it takes its prefix from the block
// before, whose slot is not reused before this one is claimed.
bool claimBlock(Pass& pass, std::size_t& k) {
    std::unique_lock<std::mutex> l(pass.lock);
    pass.slotFreed.wait(l, [&] {
        return pass.failed || pass.blocks != SIZE_MAX || pass.claimed - pass.released < pass.slots.size();
    });
    if (pass.failed || pass.blocks != SIZE_MAX)
        return false;
    k = pass.claimed;
    BlockSlot& slot = pass.slots[k % pass.slots.size()];
    long got;
    if (pass.source.direct) {
        long long block = static_cast<long long>(FRAME_BLOCK_SIZE);
        got = long(pass.source.remaining < block ? pass.source.remaining : block);
        pass.source.remaining -= got;
    } else {
        got = readFrameBlock(*pass.files, pass.source.remaining, framesOf(slot));
        if (got > 0 && k > 0)
            std::memcpy(slot.input.get(), framesOf(pass.slots[(k - 1) % pass.slots.size()]) +
                                              FRAME_BLOCK_SIZE - 4 * PREFIX_FRAMES, 4 * PREFIX_FRAMES);
    }
    if (got <= 0) {
        pass.blocks = k;
        pass.failed = pass.failed || got < 0;
        l.unlock();
        wakeEveryone(pass);
        return false;
    }
    slot.index = k;
    slot.bytes = got;
    slot.offset = pass.source.offset;
    slot.computed = false;
    slot.readFailed = false;
    pass.source.offset += got;
    pass.claimed = k + 1;
    return true;
}

// A worker: claims blocks, reads them (direct), and filters each from a
// guess warmed up over its prefix (the first block from the true start).
void workOnBlocks(Pass& pass) {
    std::size_t k;
    while (claimBlock(pass, k)) {
        BlockSlot& slot = pass.slots[k % pass.slots.size()];
        std::size_t frames = std::size_t(slot.bytes) / 4;
        bool ok = true;
        if (pass.source.direct) {
            std::size_t prefix = k > 0 ? PREFIX_FRAMES : 0;
            ok = readAt(pass.source.fd, framesOf(slot) - 4 * prefix, 4 * (prefix + frames),
                        slot.offset - 4 * (long long)prefix);
        }
        if (ok) {
            BlockJob& job = *slot.job;
            job = BlockJob{};
            job.p = pass.p;
            job.in = framesOf(slot);
            job.frames = frames;
            job.gain = pass.gain;
            job.out = pass.writing ? slot.output.get() : nullptr;
            job.guessed = k > 0;
            job.intervals = (frames + INTERVAL_FRAMES - 1) / INTERVAL_FRAMES;
            job.segments = 1;
            if (k == 0)
                job.start = firstState(job.in);
            chainSegment(job, 0);
        }
        {
            std::lock_guard<std::mutex> l(pass.lock);
            slot.readFailed = !ok;
            slot.computed = true;
        }
        pass.blockFiltered.notify_one();
    }
}

// Waking a worker costs the waking thread a system call, so freed slots are
// announced a few at a time (freeSlot), and all of them before the thread
// that frees slots waits itself (with the lock held), so that no worker
// sleeps on a free slot that the pass waits for.
void announceFreedSlots(Pass& pass) {
    if (pass.unannounced > 0) {
        pass.unannounced = 0;
        pass.slotFreed.notify_all();
    }
}

void freeSlot(Pass& pass, std::size_t k) {
    std::lock_guard<std::mutex> l(pass.lock);
    pass.released = k + 1;
    std::size_t batch = pass.slots.size() / 3;
    if (++pass.unannounced >= (batch > 0 ? batch : 1))
        announceFreedSlots(pass);
}

// Waits for block k to be filtered; false when there is none or anything
// failed.
bool awaitBlock(Pass& pass, std::size_t k) {
    BlockSlot& slot = pass.slots[k % pass.slots.size()];
    std::unique_lock<std::mutex> l(pass.lock);
    auto ready = [&] {
        return pass.failed || (pass.claimed > k && slot.index == k && slot.computed) || pass.blocks <= k;
    };
    if (!ready())
        announceFreedSlots(pass);
    pass.blockFiltered.wait(l, ready);
    if (pass.failed || pass.blocks <= k)
        return false;
    if (slot.readFailed) {
        pass.failed = true;
        l.unlock();
        wakeEveryone(pass);
        reportReadError(*pass.files);
        return false;
    }
    return true;
}

// Rejoins block k to the true chain, carried in `state`.
void rejoinBlock(BlockSlot& slot, FilterState& state) {
    BlockJob& job = *slot.job;
    double end[2] = {job.chainEnd[0][0], job.chainEnd[0][1]};
    if (job.guessed) {
        end[0] = rejoinChannel(job, 0, 0, state.yLeft);
        end[1] = rejoinChannel(job, 0, 1, state.yRight);
    }
    state.yLeft = end[0];
    state.yRight = end[1];
}

// Block k is rejoined: measured blocks free their slot, converted ones go
// to the writer.
void finishBlock(Pass& pass, std::size_t k, bool release) {
    {
        std::lock_guard<std::mutex> l(pass.lock);
        pass.rejoined = k + 1;
    }
    if (release)
        freeSlot(pass, k);
    else
        pass.blockRejoined.notify_one();
}

void stopPass(Pass& pass, bool failed) {
    {
        std::lock_guard<std::mutex> l(pass.lock);
        pass.failed = pass.failed || failed;
        if (pass.blocks == SIZE_MAX)
            pass.blocks = pass.rejoined;  // nothing more is claimed
    }
    wakeEveryone(pass);
}

// The writer: the converted blocks in order, each slot freed once written.
void writeBlocks(Pass& pass) {
    for (std::size_t k = 0;; ++k) {
        {
            std::unique_lock<std::mutex> l(pass.lock);
            auto ready = [&] { return pass.failed || pass.rejoined > k || pass.blocks <= k; };
            if (!ready())
                announceFreedSlots(pass);
            pass.blockRejoined.wait(l, ready);
            if (pass.failed || pass.rejoined <= k)
                return;
        }
        BlockSlot& slot = pass.slots[k % pass.slots.size()];
        if (!writeDestination(*pass.files, slot.output.get(), std::size_t(slot.bytes))) {
            stopPass(pass, true);
            return;
        }
        freeSlot(pass, k);
    }
}

unsigned workerThreads(bool writing) {
    unsigned cores = std::thread::hardware_concurrency();
    unsigned threads = cores > SPARE_CORES ? cores - SPARE_CORES : 1;
    unsigned most = writing ? OUTPUT_WORKERS : MOST_WORKERS;
    return threads < most ? threads : most;
}

// Sets up the pass's blocks and starts its workers.
std::vector<std::thread> startPass(Pass& pass, const RunFiles& files, const SampleData& data,
                                   const DefParameters& p, double gain, bool writing) {
    pass.files = &files;
    pass.p = &p;
    pass.gain = gain;
    pass.writing = writing;
    pass.source = openFrames(files, data);
    unsigned workers = workerThreads(writing);
    pass.slots.resize(workers + EXTRA_SLOTS);
    for (BlockSlot& slot : pass.slots) {
        slot.input.reset(new std::uint8_t[4 * PREFIX_FRAMES + FRAME_BLOCK_SIZE]);
        if (writing)
            slot.output.reset(new std::uint8_t[FRAME_BLOCK_SIZE]);
        slot.job.reset(new BlockJob{});
    }
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i)
        threads.emplace_back(workOnBlocks, std::ref(pass));
    return threads;
}

} // namespace

bool runMeasurePass(const RunFiles& files, const SampleData& data, const DefParameters& p,
                    RunOptions& options) {
    Pass pass;
    std::vector<std::thread> threads = startPass(pass, files, data, p, 1.0, false);
    FilterState state{};
    Peaks peaks{};
    std::size_t k = 0;
    for (; awaitBlock(pass, k); ++k) {
        BlockSlot& slot = pass.slots[k % pass.slots.size()];
        rejoinBlock(slot, state);
        accumulate(*slot.job, peaks);
        finishBlock(pass, k, true);
    }
    stopPass(pass, false);
    for (std::thread& t : threads)
        t.join();
    if (pass.failed)
        return false;
    std::printf("file[%s] max:(%5.1f,%5.1f)", files.sourcePath, peaks.peakLeft, peaks.peakRight);
    // A silent source has no peak to scale; it keeps unity gain.
    if (peaks.peakLeft == 0.0 && peaks.peakRight == 0.0)
        options.gain = 1.0;
    else if (peaks.peakRight < peaks.peakLeft)
        options.gain = options.targetPeak / peaks.peakLeft;
    else
        options.gain = options.targetPeak / peaks.peakRight;
    std::printf("gain:%3.1f\n", options.gain);
    if (std::fseek(files.source, data.dataStart, SEEK_SET) != 0) {
        reportReadError(files);
        return false;
    }
    return true;
}

bool runOutputPass(const RunFiles& files, const SampleData& data, const DefParameters& p,
                   const RunOptions& options) {
    // With nothing buffered, each block goes to the file in one write (given
    // a stream buffer of one block).
    if (std::fflush(files.destination) != 0) {
        reportWriteError(files);
        return false;
    }
    Pass pass;
    std::vector<std::thread> threads = startPass(pass, files, data, p, options.gain, true);
    std::thread writer(writeBlocks, std::ref(pass));
    FilterState state{};
    OutputMaxima maxima{};
    for (std::size_t k = 0; awaitBlock(pass, k); ++k) {
        BlockSlot& slot = pass.slots[k % pass.slots.size()];
        rejoinBlock(slot, state);
        accumulate(*slot.job, maxima);
        // A partial frame at the end of a stream is carried over unchanged.
        std::size_t frameBytes = std::size_t(slot.bytes) - std::size_t(slot.bytes) % 4;
        std::memcpy(slot.output.get() + frameBytes, framesOf(slot) + frameBytes, std::size_t(slot.bytes) % 4);
        finishBlock(pass, k, false);
    }
    stopPass(pass, false);
    for (std::thread& t : threads)
        t.join();
    writer.join();
    if (pass.failed || !finishFrames(files, pass.source))
        return false;
    // Whatever follows the frames (the rest of the data chunk, its pad byte,
    // tag chunks) is carried over unchanged.
    if (copyBytes(files, LLONG_MAX) < 0)
        return false;
    std::printf("file[%s] max:(%d,%d)", files.destinationPath, maxima.maxLeft, maxima.maxRight);
    if (maxima.maxLeft > 32767 || maxima.maxRight > 32767)
        std::printf(" Overflow!");
    std::printf("\n");
    return true;
}
