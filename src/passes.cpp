// The frame loop: the measure pass (auto gain) and the output pass.
#include <climits>
#include <cstdio>

#include "records.h"

namespace {

std::int16_t sampleAt(const std::uint8_t* b) {
    return static_cast<std::int16_t>(std::uint16_t(b[0] | b[1] << 8));
}

void putSample(std::uint8_t* b, std::int16_t value) {
    std::uint16_t bits = static_cast<std::uint16_t>(value);
    b[0] = std::uint8_t(bits);
    b[1] = std::uint8_t(bits >> 8);
}

// The filter starts as if the signal had stood at the first frame for ever.
void startFilter(FilterState& state, const std::uint8_t* firstFrame) {
    if (state.started)
        return;
    state.started = true;
    state.previousLeft = sampleAt(firstFrame);
    state.previousRight = sampleAt(firstFrame + 2);
    state.yLeft = state.previousLeft;
    state.yRight = state.previousRight;
}

double filterStep(const DefParameters& p, double previous, double current, double y) {
    return (p.a1 * previous + p.a0 * current) + p.b1 * y;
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

std::uint8_t inputBlock[FRAME_BLOCK_SIZE];
std::uint8_t outputBlock[FRAME_BLOCK_SIZE];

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

void filterFrames(const DefParameters& p, FilterState& state, double gain, const std::uint8_t* in,
                  std::uint8_t* out, std::size_t frames, OutputMaxima& maxima) {
    if (frames == 0)
        return;
    startFilter(state, in);
    double previousLeft = state.previousLeft, previousRight = state.previousRight;
    double yLeft = state.yLeft, yRight = state.yRight;
    for (std::size_t i = 0; i < frames; ++i) {
        double left = sampleAt(in + 4 * i);
        double right = sampleAt(in + 4 * i + 2);
        yLeft = filterStep(p, previousLeft, left, yLeft);
        yRight = filterStep(p, previousRight, right, yRight);
        std::int32_t oLeft = convertScaled(gain * yLeft);
        std::int32_t oRight = convertScaled(gain * yRight);
        trackMaximum(maxima.maxLeft, oLeft);
        trackMaximum(maxima.maxRight, oRight);
        putSample(out + 4 * i, clampToSample(oLeft));
        putSample(out + 4 * i + 2, clampToSample(oRight));
        previousLeft = left;
        previousRight = right;
    }
    state.previousLeft = previousLeft;
    state.previousRight = previousRight;
    state.yLeft = yLeft;
    state.yRight = yRight;
}

void measureFrames(const DefParameters& p, FilterState& state, const std::uint8_t* in,
                   std::size_t frames, Peaks& peaks) {
    if (frames == 0)
        return;
    startFilter(state, in);
    double previousLeft = state.previousLeft, previousRight = state.previousRight;
    double yLeft = state.yLeft, yRight = state.yRight;
    for (std::size_t i = 0; i < frames; ++i) {
        double left = sampleAt(in + 4 * i);
        double right = sampleAt(in + 4 * i + 2);
        yLeft = filterStep(p, previousLeft, left, yLeft);
        yRight = filterStep(p, previousRight, right, yRight);
        trackPeak(peaks.peakLeft, yLeft);
        trackPeak(peaks.peakRight, yRight);
        previousLeft = left;
        previousRight = right;
    }
    state.previousLeft = previousLeft;
    state.previousRight = previousRight;
    state.yLeft = yLeft;
    state.yRight = yRight;
}

bool runMeasurePass(const RunFiles& files, const SampleData& data, const DefParameters& p,
                    RunOptions& options) {
    FilterState state{};
    Peaks peaks{};
    long long remaining = frameByteLimit(data);
    for (;;) {
        long got = readFrameBlock(files, remaining, inputBlock);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        measureFrames(p, state, inputBlock, std::size_t(got) / 4, peaks);
    }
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
        std::printf("can't read input file %s.\n", files.sourcePath);
        return false;
    }
    return true;
}

bool runOutputPass(const RunFiles& files, const SampleData& data, const DefParameters& p,
                   const RunOptions& options) {
    FilterState state{};
    OutputMaxima maxima{};
    long long remaining = frameByteLimit(data);
    for (;;) {
        long got = readFrameBlock(files, remaining, inputBlock);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        std::size_t frameBytes = std::size_t(got) - std::size_t(got) % 4;
        filterFrames(p, state, options.gain, inputBlock, outputBlock, frameBytes / 4, maxima);
        if (!writeDestination(files, outputBlock, frameBytes))
            return false;
        // A partial frame at the end of the input is carried over unchanged.
        if (!writeDestination(files, inputBlock + frameBytes, std::size_t(got) - frameBytes))
            return false;
    }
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
