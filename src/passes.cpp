// The frame loop: the measure pass (auto gain) and the output pass.
//
// Both passes stream the frames in blocks: a reader thread fills blocks, the
// filter runs on each in turn, and (output pass) a writer thread drains the
// converted blocks. Within a block the filter chain runs on several segments
// at once, each from a guessed start; a short sequential rejoin then makes
// every value exactly what one frame after another gives (see filterBlock).
#include <atomic>
#include <bit>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <thread>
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
// Shorter segments cost more in rejoining than they gain.
constexpr std::size_t MIN_SEGMENT_FRAMES = 4096;

std::int16_t sampleAt(const std::uint8_t* b) {
    return static_cast<std::int16_t>(std::uint16_t(b[0] | b[1] << 8));
}

// Sample of channel c (0 left, 1 right) of frame n.
double sampleOf(const std::uint8_t* in, std::size_t n, int c) {
    return sampleAt(in + 4 * n + 2 * std::size_t(c));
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

enum class Phase { chain, convert, measure, stop };

// One block's work, shared by the threads that compute it.
struct BlockJob {
    Phase phase;
    const DefParameters* p;
    FilterState start;
    const std::uint8_t* in;
    std::size_t frames;
    double* y;
    std::size_t segments;
    double gain;
    std::uint8_t* out;
    const FrameRead* read;
    OutputMaxima segmentMaxima[MAX_SEGMENTS];
    Peaks segmentPeaks[MAX_SEGMENTS];
    bool readFailed[MAX_SEGMENTS];
};

std::size_t segmentBegin(const BlockJob& job, std::size_t s) {
    return job.frames * s / job.segments;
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

// The filter chain over one segment, from the true start for the first and
// from a warmed-up guess for the others. When the frames come from the file,
// the segment reads its own; the frames of its warm-up belong to the segment
// before, which is reading them just now, so it reads a copy of those.
void chainSegment(BlockJob& job, std::size_t s) {
    const DefParameters& p = *job.p;
    std::size_t begin = segmentBegin(job, s), end = segmentBegin(job, s + 1);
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
    double previousLeft = job.start.previousLeft, previousRight = job.start.previousRight;
    double yLeft = job.start.yLeft, yRight = job.start.yRight;
    if (from > 0) {
        previousLeft = yLeft = sampleOf(warmUpFrames, from - 1, 0);
        previousRight = yRight = sampleOf(warmUpFrames, from - 1, 1);
    }
    for (std::size_t n = from; n < begin; ++n) {
        double left = sampleOf(warmUpFrames, n, 0), right = sampleOf(warmUpFrames, n, 1);
        yLeft = filterStep(p, previousLeft, left, yLeft);
        yRight = filterStep(p, previousRight, right, yRight);
        previousLeft = left;
        previousRight = right;
    }
    for (std::size_t n = begin; n < end; ++n) {
        double left = sampleOf(job.in, n, 0), right = sampleOf(job.in, n, 1);
        yLeft = filterStep(p, previousLeft, left, yLeft);
        yRight = filterStep(p, previousRight, right, yRight);
        job.y[2 * n] = yLeft;
        job.y[2 * n + 1] = yRight;
        previousLeft = left;
        previousRight = right;
    }
}

// Re-runs channel c of a segment from the true value before it until the
// true chain meets the guessed one bit for bit; from there on they are the
// same. Everything before `begin` is already true.
//
// Silence is where they may never meet: with zero input, two decaying chains
// can settle on different values at the bottom of the double range, each
// repeating with a period of one or two frames. Once the true chain repeats
// like that, it does so until the input returns, so that stretch is filled
// in rather than stepped through.
void rejoinChannel(BlockJob& job, std::size_t begin, std::size_t end, int c) {
    const DefParameters& p = *job.p;
    double* y = job.y;
    std::size_t n = begin;
    while (n < end) {
        double previous = sampleOf(job.in, n - 1, c), current = sampleOf(job.in, n, c);
        double yn = filterStep(p, previous, current, y[2 * (n - 1) + std::size_t(c)]);
        if (sameBits(yn, y[2 * n + std::size_t(c)]))
            return;
        y[2 * n + std::size_t(c)] = yn;
        bool silent = current == 0 && previous == 0 && sampleOf(job.in, n - 2, c) == 0;
        ++n;
        if (silent && sameBits(yn, y[2 * (n - 3) + std::size_t(c)])) {
            for (; n < end && sampleOf(job.in, n, c) == 0; ++n)
                y[2 * n + std::size_t(c)] = y[2 * (n - 2) + std::size_t(c)];
        }
    }
}

// The largest |o| of the converted values is the conversion of the largest
// |gain * y|, since truncation and saturation never reorder values; so the
// maxima are taken before conversion.
OutputMaxima maximaOf(double largestLeft, double largestRight) {
    return OutputMaxima{convertScaled(largestLeft), convertScaled(largestRight)};
}

#if defined(__SSE2__)
// Both channels of a frame in one register. The same operations as
// convertScaled and clampToSample: NaN to 0, saturation at +-2147483647,
// truncation, and saturation to 16 bits (packssdw).
void convertSegment(BlockJob& job, std::size_t s) {
    const __m128d gain = _mm_set1_pd(job.gain);
    const __m128d high = _mm_set1_pd(2147483647.0), low = _mm_set1_pd(-2147483647.0);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    __m128d largest = _mm_setzero_pd();
    std::size_t n = segmentBegin(job, s), end = segmentBegin(job, s + 1);
    auto scale = [&](std::size_t frame) {
        __m128d v = _mm_mul_pd(gain, _mm_loadu_pd(job.y + 2 * frame));
        v = _mm_and_pd(v, _mm_cmpord_pd(v, v));
        v = _mm_min_pd(_mm_max_pd(v, low), high);
        largest = _mm_max_pd(largest, _mm_and_pd(v, magnitude));
        return _mm_cvttpd_epi32(v);
    };
    for (; n + 2 <= end; n += 2) {
        __m128i first = scale(n), second = scale(n + 1);
        __m128i both = _mm_packs_epi32(_mm_unpacklo_epi64(first, second), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(job.out + 4 * n), both);
    }
    if (n < end) {
        __m128i last = _mm_packs_epi32(scale(n), _mm_setzero_si128());
        std::int32_t frame = _mm_cvtsi128_si32(last);
        std::memcpy(job.out + 4 * n, &frame, 4);
    }
    double pair[2];
    _mm_storeu_pd(pair, largest);
    job.segmentMaxima[s] = maximaOf(pair[0], pair[1]);
}
#else
void putSample(std::uint8_t* b, std::int16_t value) {
    std::uint16_t bits = static_cast<std::uint16_t>(value);
    b[0] = std::uint8_t(bits);
    b[1] = std::uint8_t(bits >> 8);
}

void convertSegment(BlockJob& job, std::size_t s) {
    OutputMaxima maxima{};
    for (std::size_t n = segmentBegin(job, s), end = segmentBegin(job, s + 1); n < end; ++n) {
        std::int32_t left = convertScaled(job.gain * job.y[2 * n]);
        std::int32_t right = convertScaled(job.gain * job.y[2 * n + 1]);
        trackMaximum(maxima.maxLeft, left);
        trackMaximum(maxima.maxRight, right);
        putSample(job.out + 4 * n, clampToSample(left));
        putSample(job.out + 4 * n + 2, clampToSample(right));
    }
    job.segmentMaxima[s] = maxima;
}
#endif

void measureSegment(BlockJob& job, std::size_t s) {
    Peaks peaks{};
    for (std::size_t n = segmentBegin(job, s), end = segmentBegin(job, s + 1); n < end; ++n) {
        trackPeak(peaks.peakLeft, job.y[2 * n]);
        trackPeak(peaks.peakRight, job.y[2 * n + 1]);
    }
    job.segmentPeaks[s] = peaks;
}

void runSegment(BlockJob& job, std::size_t s) {
    if (s >= job.segments)
        return;
    switch (job.phase) {
    case Phase::chain:
        chainSegment(job, s);
        break;
    case Phase::convert:
        convertSegment(job, s);
        break;
    case Phase::measure:
        measureSegment(job, s);
        break;
    case Phase::stop:
        break;
    }
}

void fitSegments(BlockJob& job, std::size_t segments) {
    std::size_t most = job.frames / 2;
    if (segments > most)
        segments = most;
    if (segments > MAX_SEGMENTS)
        segments = MAX_SEGMENTS;
    job.segments = segments < 1 ? 1 : segments;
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

namespace {

// A phase of a block lasts tens of microseconds, less than a sleeping thread
// takes to wake; so threads spin a while at a barrier before they sleep.
struct SpinBarrier {
    std::size_t count = 0;
    std::atomic<std::size_t> arrived{0};
    std::atomic<std::uint32_t> generation{0};
};

#ifndef SPIN_ROUNDS_SET
#define SPIN_ROUNDS_SET 20000
#endif
constexpr int SPIN_ROUNDS = SPIN_ROUNDS_SET;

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
        __builtin_ia32_pause();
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

} // namespace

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

// Filters the frames into y (left, right per frame), exactly as one frame
// after another would: the segments' chains run at once from guessed starts,
// then each segment in turn is rejoined to the true chain.
bool filterFrames(const DefParameters& p, FilterState& state, const std::uint8_t* in,
                  std::size_t frames, double* y, std::size_t segments, Workers* workers,
                  const FrameRead* read) {
    if (frames == 0)
        return true;
    BlockJob job{};
    job.p = &p;
    job.in = in;
    job.frames = frames;
    job.y = y;
    job.read = read;
    fitSegments(job, segments);
    if (!state.started) {
        // The filter starts as if the signal had stood at the first frame for
        // ever; the first frame is read ahead for that.
        std::uint8_t first[4];
        if (read != nullptr && !readAt(read->fd, first, 4, read->offset))
            return false;
        const std::uint8_t* frame = read != nullptr ? first : in;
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
    for (std::size_t s = 1; s < job.segments; ++s) {
        rejoinChannel(job, segmentBegin(job, s), segmentBegin(job, s + 1), 0);
        rejoinChannel(job, segmentBegin(job, s), segmentBegin(job, s + 1), 1);
    }
    state.previousLeft = sampleOf(in, frames - 1, 0);
    state.previousRight = sampleOf(in, frames - 1, 1);
    state.yLeft = y[2 * (frames - 1)];
    state.yRight = y[2 * (frames - 1) + 1];
    return true;
}

void convertFrames(const double* y, std::size_t frames, double gain, std::uint8_t* out,
                   OutputMaxima& maxima, Workers* workers) {
    BlockJob job{};
    job.y = const_cast<double*>(y);
    job.frames = frames;
    job.gain = gain;
    job.out = out;
    fitSegments(job, workerCount(workers));
    runPhase(workers, job, Phase::convert);
    for (std::size_t s = 0; s < job.segments; ++s) {
        trackMaximum(maxima.maxLeft, job.segmentMaxima[s].maxLeft);
        trackMaximum(maxima.maxRight, job.segmentMaxima[s].maxRight);
    }
}

void measureFrames(const double* y, std::size_t frames, Peaks& peaks, Workers* workers) {
    BlockJob job{};
    job.y = const_cast<double*>(y);
    job.frames = frames;
    fitSegments(job, workerCount(workers));
    runPhase(workers, job, Phase::measure);
    for (std::size_t s = 0; s < job.segments; ++s) {
        trackPeak(peaks.peakLeft, job.segmentPeaks[s].peakLeft);
        trackPeak(peaks.peakRight, job.segmentPeaks[s].peakRight);
    }
}

namespace {

// Frames cover the data chunk's declared size; streaming writers leave it at
// 0 or 0xFFFFFFFF, and then the frames run to the end of the input.
long long frameByteLimit(const SampleData& data) {
    return data.dataSize > 0 ? data.dataSize : LLONG_MAX;
}

// Reads the next block of frames, never past the limit. The count returned
// may end in a partial frame when the input ends; 0 when the frames are done,
// -1 on a read error.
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

// Filters the next block of frames into y; the bytes taken (a partial frame
// at the end of a stream included, which is not filtered), 0 when the frames
// are done, -1 on a read error.
long filterNextBlock(const RunFiles& files, FrameSource& source, const DefParameters& p,
                     FilterState& state, std::uint8_t* buffer, double* y, Workers* workers) {
    long got;
    if (source.direct) {
        got = long(source.remaining < static_cast<long long>(FRAME_BLOCK_SIZE) ? source.remaining : static_cast<long long>(FRAME_BLOCK_SIZE));
        source.remaining -= got;
    } else {
        got = readFrameBlock(files, source.remaining, buffer);
    }
    if (got <= 0)
        return got;
    std::size_t frames = std::size_t(got) / 4;
    FrameRead read{source.fd, source.offset, buffer};
    if (!filterFrames(p, state, buffer, frames, y, segmentsFor(frames, workers), workers,
                      source.direct ? &read : nullptr)) {
        reportReadError(files);
        return -1;
    }
    source.offset += got;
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


#ifndef PASS_THREADS
#define PASS_THREADS 4
#endif
Workers* startPassWorkers() {
    std::size_t threads = std::thread::hardware_concurrency();
    return startWorkers(threads < PASS_THREADS ? threads : PASS_THREADS);
}

} // namespace

bool runMeasurePass(const RunFiles& files, const SampleData& data, const DefParameters& p,
                    RunOptions& options) {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[FRAME_BLOCK_SIZE]);
    std::unique_ptr<double[]> y(new double[2 * BLOCK_FRAMES]);
    FrameSource source = openFrames(files, data);
    Workers* workers = startPassWorkers();
    FilterState state{};
    Peaks peaks{};
    long got;
    while ((got = filterNextBlock(files, source, p, state, buffer.get(), y.get(), workers)) > 0)
        measureFrames(y.get(), std::size_t(got) / 4, peaks, workers);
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
    std::unique_ptr<double[]> y(new double[2 * BLOCK_FRAMES]);
    BlockPipe pipe;
    FrameSource source = openFrames(files, data);
    Workers* workers = startPassWorkers();
    FilterState state{};
    OutputMaxima maxima{};
    std::thread writer(writeBlocks, std::cref(files), std::ref(pipe));
    long got;
    for (std::size_t k = 0; (got = filterNextBlock(files, source, p, state, buffer.get(), y.get(), workers)) > 0; ++k) {
        if (!awaitOutputSlot(pipe, k))
            break;
        std::size_t frames = std::size_t(got) / 4;
        std::uint8_t* out = outputSlot(pipe, k);
        convertFrames(y.get(), frames, options.gain, out, maxima, workers);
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
