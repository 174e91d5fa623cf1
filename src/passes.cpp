// The frame loop: the measure pass (auto gain) and the output pass.
//
// Both passes work on blocks of frames. The threads that filter a block first
// read their part of it straight from the file; a writer thread drains the
// converted blocks. Within a block the filter chain runs on several segments
// at once, each from a guessed start, converting (or measuring) as it goes; a
// short sequential rejoin then makes every value exactly what one frame after
// another gives (see filterBlock).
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
// Filtered blocks waiting for the writer.
constexpr std::size_t BLOCK_SLOTS = 3;
// A guessed start is first run over this many frames before its segment;
// the filter forgets its start geometrically, so the guess usually arrives
// exact.
constexpr std::size_t WARM_UP_FRAMES = 256;
// The rejoin compares the chains where each interval of this many frames
// starts; segments are whole intervals.
constexpr std::size_t INTERVAL_FRAMES = 256;
constexpr std::size_t MAX_INTERVALS = BLOCK_FRAMES / INTERVAL_FRAMES;
// Shorter segments cost more in rejoining than they gain.
constexpr std::size_t MIN_SEGMENT_FRAMES = 4096;
// Filter threads leave this many cores to the writer and the system.
constexpr unsigned SPARE_CORES = 3;

std::int16_t sampleAt(const std::uint8_t* b) {
    return static_cast<std::int16_t>(std::uint16_t(b[0] | b[1] << 8));
}

// Sample of channel c (0 left, 1 right) of frame n.
double sampleOf(const std::uint8_t* in, std::size_t n, int c) {
    return sampleAt(in + 4 * n + 2 * std::size_t(c));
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

enum class Phase { chain, stop };

// One block's work, shared by the threads that compute it. Per interval i:
// the guessed chain's y entering it, and the largest value it gave there
// (|o| of the output, or |y| when measuring).
struct BlockJob {
    Phase phase;
    const DefParameters* p;
    FilterState start;
    const std::uint8_t* in;
    std::size_t frames;
    std::size_t intervals;
    std::size_t segments;
    const FrameRead* read;
    std::uint8_t* out;  // null when measuring
    double gain;
    double entry[MAX_INTERVALS][2];
    double largest[MAX_INTERVALS][2];
    double chainEnd[MAX_SEGMENTS][2];
    bool readFailed[MAX_SEGMENTS];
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

// One segment: the filter chain from the true start for the first segment
// and from a warmed-up guess for the others, converting or measuring as it
// goes. When the frames come from the file, the segment reads its own; the
// frames of its warm-up belong to the segment before, which is reading them
// just now, so it reads a copy of those.
void chainSegment(BlockJob& job, std::size_t s) {
    std::size_t firstI = firstInterval(job, s), endI = firstInterval(job, s + 1);
    std::size_t begin = intervalBegin(job, firstI), end = intervalBegin(job, endI);
    std::size_t from = begin > WARM_UP_FRAMES ? begin - WARM_UP_FRAMES : 0;
    std::uint8_t warmUp[4 * (WARM_UP_FRAMES + 1)];
    const std::uint8_t* warmUpFrames = job.in;  // indexed like job.in
    if (job.read != nullptr) {
        const FrameRead& r = *job.read;
        std::size_t first = from > 0 ? from - 1 : 0;
        bool ok = readAt(r.fd, r.buffer + 4 * begin, 4 * (end - begin), r.offset + 4 * (long long)begin) &&
                  readAt(r.fd, warmUp, 4 * (begin - first), r.offset + 4 * (long long)first);
        job.readFailed[s] = !ok;
        if (!ok)
            return;
        warmUpFrames = warmUp - 4 * first;
    }
    const PairCoefficients k = pairCoefficients(*job.p);
    Pair previous = pairOf(job.start.previousLeft, job.start.previousRight);
    Pair y = pairOf(job.start.yLeft, job.start.yRight);
    if (from > 0)
        previous = y = frameAt(warmUpFrames, from - 1);
    for (std::size_t n = from; n < begin; ++n) {
        Pair current = frameAt(warmUpFrames, n);
        y = pairStep(k, previous, current, y);
        previous = current;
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
            double previous = sampleOf(job.in, n - 1, c), current = sampleOf(job.in, n, c);
            double yn = filterStep(p, previous, current, y);
            emitTrue(job, n, c, yn, largest);
            bool repeats = known == 2 && current == 0 && previous == 0 && sampleOf(job.in, n - 2, c) == 0 &&
                           sameBits(yn, y2);
            y2 = y;
            y = yn;
            known = 2;
            ++n;
            if (repeats) {
                for (; n < stop && sampleOf(job.in, n, c) == 0; ++n) {
                    emitTrue(job, n, c, y2, largest);
                    std::swap(y, y2);
                }
            }
        }
        job.largest[i][c] = largest;
    }
    return y;
}

void runSegment(BlockJob& job, std::size_t s) {
    if (s < job.segments && job.phase == Phase::chain)
        chainSegment(job, s);
}

// A phase of a block lasts tens of microseconds, less than a sleeping thread
// takes to wake; so threads spin a while at a barrier before they sleep.
struct SpinBarrier {
    std::size_t count = 0;
    std::atomic<std::size_t> arrived{0};
    std::atomic<std::uint32_t> generation{0};
};

constexpr int SPIN_ROUNDS = 20000;

void arriveAndWait(SpinBarrier& b) {
    std::uint32_t generation = b.generation.load(std::memory_order_acquire);
    if (b.arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == b.count) {
        b.arrived.store(0, std::memory_order_relaxed);
        b.generation.fetch_add(1, std::memory_order_release);
        b.generation.notify_all();
        return;
    }
    for (int i = 0; i < SPIN_ROUNDS; ++i) {
        if (b.generation.load(std::memory_order_acquire) != generation)
            return;
#if defined(__SSE2__)
        _mm_pause();
#endif
    }
    while (b.generation.load(std::memory_order_acquire) == generation)
        b.generation.wait(generation, std::memory_order_acquire);
}

} // namespace

// Worker threads; worker i runs segment i of every phase of the current job.
struct Workers {
    BlockJob* job = nullptr;
    SpinBarrier begin;
    SpinBarrier end;
    std::vector<std::thread> threads;
};

namespace {

void workerLoop(Workers* workers, std::size_t index) {
    for (;;) {
        arriveAndWait(workers->begin);
        if (workers->job == nullptr)
            return;
        runSegment(*workers->job, index);
        arriveAndWait(workers->end);
    }
}

// Runs one phase over all segments: on the workers (segment 0 on this
// thread), or here one after another.
void runPhase(Workers* workers, BlockJob& job, Phase phase) {
    job.phase = phase;
    if (workers == nullptr) {
        for (std::size_t s = 0; s < job.segments; ++s)
            runSegment(job, s);
        return;
    }
    workers->job = &job;
    arriveAndWait(workers->begin);
    runSegment(job, 0);
    arriveAndWait(workers->end);
}

// Filters one block exactly as one frame after another would: the segments'
// chains run at once from guessed starts, then each segment in turn is
// rejoined to the true chain. The interval maxima are then all true.
bool filterBlock(BlockJob& job, FilterState& state, std::size_t segments, Workers* workers) {
    job.intervals = (job.frames + INTERVAL_FRAMES - 1) / INTERVAL_FRAMES;
    job.segments = segments < job.intervals ? segments : job.intervals;
    if (job.segments > MAX_SEGMENTS)
        job.segments = MAX_SEGMENTS;
    if (job.segments < 1)
        job.segments = 1;
    if (!state.started) {
        // The filter starts as if the signal had stood at the first frame for
        // ever; the first frame is read ahead for that.
        std::uint8_t first[4];
        if (job.read != nullptr && !readAt(job.read->fd, first, 4, job.read->offset))
            return false;
        const std::uint8_t* frame = job.read != nullptr ? first : job.in;
        state.started = true;
        state.previousLeft = state.yLeft = sampleOf(frame, 0, 0);
        state.previousRight = state.yRight = sampleOf(frame, 0, 1);
    }
    job.start = state;
    runPhase(workers, job, Phase::chain);
    for (std::size_t s = 0; s < job.segments; ++s) {
        if (job.readFailed[s])
            return false;
    }
    double end[2] = {job.chainEnd[0][0], job.chainEnd[0][1]};
    for (std::size_t s = 1; s < job.segments; ++s) {
        end[0] = rejoinChannel(job, s, 0, end[0]);
        end[1] = rejoinChannel(job, s, 1, end[1]);
    }
    state.previousLeft = sampleOf(job.in, job.frames - 1, 0);
    state.previousRight = sampleOf(job.in, job.frames - 1, 1);
    state.yLeft = end[0];
    state.yRight = end[1];
    return true;
}

BlockJob* newJob(const DefParameters& p, const std::uint8_t* in, std::size_t frames, const FrameRead* read) {
    if (frames > BLOCK_FRAMES)
        return nullptr;
    BlockJob* job = new BlockJob{};
    job->p = &p;
    job->in = in;
    job->frames = frames;
    job->read = read;
    return job;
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

Workers* startWorkers(std::size_t threads) {
    if (threads > MAX_SEGMENTS)
        threads = MAX_SEGMENTS;
    if (threads < 2)
        return nullptr;
    Workers* workers = new Workers;
    workers->begin.count = threads;
    workers->end.count = threads;
    for (std::size_t i = 1; i < threads; ++i)
        workers->threads.emplace_back(workerLoop, workers, i);
    return workers;
}

void stopWorkers(Workers* workers) {
    if (workers == nullptr)
        return;
    workers->job = nullptr;
    arriveAndWait(workers->begin);
    for (std::thread& t : workers->threads)
        t.join();
    delete workers;
}

std::size_t workerCount(const Workers* workers) {
    return workers == nullptr ? 1 : workers->threads.size() + 1;
}

bool filterFrames(const DefParameters& p, FilterState& state, const std::uint8_t* in, std::size_t frames,
                  std::size_t segments, Workers* workers, const FrameRead* read, double gain, std::uint8_t* out,
                  OutputMaxima& maxima) {
    if (frames == 0)
        return true;
    std::unique_ptr<BlockJob> job(newJob(p, in, frames, read));
    if (!job)
        return false;
    job->gain = gain;
    job->out = out;
    if (!filterBlock(*job, state, segments, workers))
        return false;
    for (std::size_t i = 0; i < job->intervals; ++i) {
        trackMaximum(maxima.maxLeft, convertScaled(job->largest[i][0]));
        trackMaximum(maxima.maxRight, convertScaled(job->largest[i][1]));
    }
    return true;
}

bool measureFrames(const DefParameters& p, FilterState& state, const std::uint8_t* in, std::size_t frames,
                   std::size_t segments, Workers* workers, const FrameRead* read, Peaks& peaks) {
    if (frames == 0)
        return true;
    std::unique_ptr<BlockJob> job(newJob(p, in, frames, read));
    if (!job || !filterBlock(*job, state, segments, workers))
        return false;
    for (std::size_t i = 0; i < job->intervals; ++i) {
        trackPeak(peaks.peakLeft, job->largest[i][0]);
        trackPeak(peaks.peakRight, job->largest[i][1]);
    }
    return true;
}

namespace {

// Frames cover the data chunk's declared size; streaming writers leave it at
// 0 or 0xFFFFFFFF, and then the frames run to the end of the input.
long long frameByteLimit(const SampleData& data) {
    return data.dataSize > 0 ? data.dataSize : LLONG_MAX;
}

// Reads the next block of frames from the stream, never past the limit. The
// count returned may end in a partial frame when the input ends; 0 when the
// frames are done, -1 on a read error.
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

std::size_t segmentsFor(std::size_t frames, const Workers* workers) {
    std::size_t useful = frames / MIN_SEGMENT_FRAMES;
    std::size_t threads = workerCount(workers);
    return useful < 1 ? 1 : useful < threads ? useful : threads;
}

// Where the frames come from. A regular file is read in parallel by the
// threads that filter each block, at known offsets; anything else (a pipe)
// is streamed through the source stream.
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

// The next block of frames: how many bytes it takes (a partial frame at the
// end of a stream included, which is not filtered), 0 when the frames are
// done, -1 on a read error. Direct blocks are read by the filter itself.
long takeBlock(const RunFiles& files, FrameSource& source, std::uint8_t* buffer) {
    if (!source.direct)
        return readFrameBlock(files, source.remaining, buffer);
    long long block = static_cast<long long>(FRAME_BLOCK_SIZE);
    long got = long(source.remaining < block ? source.remaining : block);
    source.remaining -= got;
    return got;
}

// After the frames, the source stream continues where they ended.
bool finishFrames(const RunFiles& files, const FrameSource& source) {
    if (source.direct && std::fseek(files.source, source.offset, SEEK_SET) != 0) {
        reportReadError(files);
        return false;
    }
    return true;
}

// Filtered blocks go to the writer thread through BLOCK_SLOTS slots.
struct BlockPipe {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t filtered = 0;  // blocks ready to write
    std::size_t written = 0;   // blocks the writer has written
    bool filterEnded = false;
    bool failed = false;       // a write failed, or the filter did; everyone stops
    std::size_t counts[BLOCK_SLOTS] = {};
    std::unique_ptr<std::uint8_t[]> output{new std::uint8_t[BLOCK_SLOTS * FRAME_BLOCK_SIZE]};
};

std::uint8_t* outputSlot(BlockPipe& pipe, std::size_t k) {
    return pipe.output.get() + (k % BLOCK_SLOTS) * FRAME_BLOCK_SIZE;
}

void writeBlocks(const RunFiles& files, BlockPipe& pipe) {
    for (std::size_t k = 0;; ++k) {
        std::size_t count = 0;
        {
            std::unique_lock<std::mutex> l(pipe.lock);
            pipe.changed.wait(l, [&] { return pipe.failed || pipe.filtered > k || pipe.filterEnded; });
            if (pipe.failed || pipe.filtered <= k)
                return;
            count = pipe.counts[k % BLOCK_SLOTS];
        }
        bool ok = writeDestination(files, outputSlot(pipe, k), count);
        {
            std::lock_guard<std::mutex> l(pipe.lock);
            if (ok)
                pipe.written = k + 1;
            else
                pipe.failed = true;
        }
        pipe.changed.notify_all();
        if (!ok)
            return;
    }
}

// Waits until output slot k is free; false once anything failed.
bool awaitOutputSlot(BlockPipe& pipe, std::size_t k) {
    std::unique_lock<std::mutex> l(pipe.lock);
    pipe.changed.wait(l, [&] { return pipe.failed || k - pipe.written < BLOCK_SLOTS; });
    return !pipe.failed;
}

void queueBlock(BlockPipe& pipe, std::size_t k, std::size_t bytes) {
    {
        std::lock_guard<std::mutex> l(pipe.lock);
        pipe.counts[k % BLOCK_SLOTS] = bytes;
        pipe.filtered = k + 1;
    }
    pipe.changed.notify_all();
}

void endBlocks(BlockPipe& pipe, bool failed) {
    {
        std::lock_guard<std::mutex> l(pipe.lock);
        pipe.filterEnded = true;
        pipe.failed = pipe.failed || failed;
    }
    pipe.changed.notify_all();
}

Workers* startPassWorkers() {
    unsigned cores = std::thread::hardware_concurrency();
    return startWorkers(cores > SPARE_CORES ? cores - SPARE_CORES : 1);
}

} // namespace

bool runMeasurePass(const RunFiles& files, const SampleData& data, const DefParameters& p,
                    RunOptions& options) {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[FRAME_BLOCK_SIZE]);
    FrameSource source = openFrames(files, data);
    Workers* workers = startPassWorkers();
    FilterState state{};
    Peaks peaks{};
    long got;
    while ((got = takeBlock(files, source, buffer.get())) > 0) {
        std::size_t frames = std::size_t(got) / 4;
        FrameRead read{source.fd, source.offset, buffer.get()};
        if (!measureFrames(p, state, buffer.get(), frames, segmentsFor(frames, workers), workers,
                           source.direct ? &read : nullptr, peaks)) {
            reportReadError(files);
            got = -1;
            break;
        }
        source.offset += got;
    }
    stopWorkers(workers);
    if (got < 0)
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
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[FRAME_BLOCK_SIZE]);
    BlockPipe pipe;
    FrameSource source = openFrames(files, data);
    Workers* workers = startPassWorkers();
    FilterState state{};
    OutputMaxima maxima{};
    std::thread writer(writeBlocks, std::cref(files), std::ref(pipe));
    long got;
    for (std::size_t k = 0; (got = takeBlock(files, source, buffer.get())) > 0; ++k) {
        if (!awaitOutputSlot(pipe, k))
            break;
        std::size_t frames = std::size_t(got) / 4;
        std::uint8_t* out = outputSlot(pipe, k);
        FrameRead read{source.fd, source.offset, buffer.get()};
        if (!filterFrames(p, state, buffer.get(), frames, segmentsFor(frames, workers), workers,
                          source.direct ? &read : nullptr, options.gain, out, maxima)) {
            reportReadError(files);
            got = -1;
            break;
        }
        source.offset += got;
        // A partial frame at the end of a stream is carried over unchanged.
        std::memcpy(out + 4 * frames, buffer.get() + 4 * frames, std::size_t(got) % 4);
        queueBlock(pipe, k, std::size_t(got));
    }
    endBlocks(pipe, got < 0);
    writer.join();
    stopWorkers(workers);
    if (pipe.failed || !finishFrames(files, source))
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
