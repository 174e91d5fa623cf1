// The filter, plainly: the definition of every output frame.
//
// Each channel is filtered alike, one frame after another, from a start as
// if the signal had stood at the first frame's value for ever. The output
// pass scales each filtered value by the gain, truncates it toward zero
// (saturating at +-2147483647) and clamps it to 16 bits; the measure pass
// keeps the largest |y| per channel. Every faster path (rejoin.h,
// block_pipeline.h) is tested against filterFrames and measureFrames.
//
// A filter design is a record with a nested Channel (one channel's memory)
// and these free functions, so that the faster paths are written once for
// every design:
//   Channel startChannel(const Design&, double x)  steady state at input x
//   double  step(const Design&, Channel&, double x)  one frame; returns y
//   double  lastOutput(const Channel&)             the y of the last step
//   bool    sameState(const Channel&, const Channel&)  every variable, bit for bit
//   std::size_t warmUpFrames(const Design&)        frames for a guess to forget its start
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "filter_design.h"
#include "riff.h"

struct ClassicChannel {
    double previous;  // x[n-1]
    double y;         // y[n-1]
};

struct ClassicFilter {
    using Channel = ClassicChannel;
    DefParameters p;
};

inline ClassicChannel startChannel(const ClassicFilter&, double x) {
    return {x, x};
}

// The terms are formed in this order; output bytes depend on it.
inline double step(const ClassicFilter& f, ClassicChannel& s, double x) {
    double y = (f.p.a1 * s.previous + f.p.a0 * x) + f.p.b1 * s.y;
    s.previous = x;
    s.y = y;
    return y;
}

inline double lastOutput(const ClassicChannel& s) {
    return s.y;
}

inline bool sameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline bool sameState(const ClassicChannel& a, const ClassicChannel& b) {
    return sameBits(a.previous, b.previous) && sameBits(a.y, b.y);
}

std::size_t warmUpFrames(const ClassicFilter& f);
// Frames for an error decaying by |pole| a frame to fall below one ulp.
std::size_t framesToForget(double pole);

// Both channels' memory, carried from block to block of one pass.
template <class Design>
struct FilterState {
    bool started;
    typename Design::Channel channel[2];
};

// The largest |o| per channel (output pass) and |y| (measure pass), with the
// report lines' names.
struct OutputMaxima {
    std::int32_t maxLeft;
    std::int32_t maxRight;
    std::uint64_t clipped;  // samples that clamping changed
};

struct Peaks {
    double peakLeft;
    double peakRight;
};

// Truncates toward zero; values beyond the 32-bit range saturate at a
// magnitude whose negation still fits, and a NaN gives 0.
inline std::int32_t convertScaled(double value) {
    if (!(value == value))
        return 0;
    double bounded = value > 2147483647.0 ? 2147483647.0 : value < -2147483647.0 ? -2147483647.0 : value;
    return static_cast<std::int32_t>(bounded);
}

// Overloads saturate: wrapping would turn a slight overload into a
// full-scale click.
inline std::int16_t clampToSample(std::int32_t value) {
    return static_cast<std::int16_t>(value > INT16_MAX ? INT16_MAX : value < INT16_MIN ? INT16_MIN : value);
}

// 16-bit stereo frames: sample of channel c (0 left, 1 right) of frame n.
// A block's first frames may look back before it with n < 0.
inline double sampleOf(const std::uint8_t* frames, std::ptrdiff_t n, int c) {
    return readLe16(frames + 4 * n + 2 * c);
}

template <class Design>
void startIfNeeded(const Design& d, FilterState<Design>& state, const std::uint8_t* firstFrame) {
    if (state.started)
        return;
    state.started = true;
    for (int c = 0; c < 2; ++c)
        state.channel[c] = startChannel(d, sampleOf(firstFrame, 0, c));
}

// The plain loops: `frames` frames from `in`, carrying `state` on. (The
// state, design and gain are held in locals: stores through the byte
// pointers could alias them.)
template <class Design>
void filterFrames(const Design& design, FilterState<Design>& state, const std::uint8_t* in, std::size_t frames,
                  double gain, std::uint8_t* out, OutputMaxima& maxima) {
    if (frames == 0)
        return;
    startIfNeeded(design, state, in);
    const Design d = design;
    typename Design::Channel left = state.channel[0], right = state.channel[1];
    std::int32_t maxLeft = maxima.maxLeft, maxRight = maxima.maxRight;
    std::uint64_t clipped = maxima.clipped;
    for (std::size_t n = 0; n < frames; ++n) {
        std::int32_t oLeft = convertScaled(gain * step(d, left, sampleOf(in, std::ptrdiff_t(n), 0)));
        std::int32_t oRight = convertScaled(gain * step(d, right, sampleOf(in, std::ptrdiff_t(n), 1)));
        maxLeft = oLeft > maxLeft ? oLeft : maxLeft;
        maxLeft = -oLeft > maxLeft ? -oLeft : maxLeft;
        maxRight = oRight > maxRight ? oRight : maxRight;
        maxRight = -oRight > maxRight ? -oRight : maxRight;
        clipped += (oLeft > INT16_MAX || oLeft < INT16_MIN) + (oRight > INT16_MAX || oRight < INT16_MIN);
        putLe16(out + 4 * n, clampToSample(oLeft));
        putLe16(out + 4 * n + 2, clampToSample(oRight));
    }
    state.channel[0] = left;
    state.channel[1] = right;
    maxima = {maxLeft, maxRight, clipped};
}

template <class Design>
void measureFrames(const Design& design, FilterState<Design>& state, const std::uint8_t* in, std::size_t frames,
                   Peaks& peaks) {
    if (frames == 0)
        return;
    startIfNeeded(design, state, in);
    const Design d = design;
    typename Design::Channel left = state.channel[0], right = state.channel[1];
    double peakLeft = peaks.peakLeft, peakRight = peaks.peakRight;
    for (std::size_t n = 0; n < frames; ++n) {
        double yLeft = step(d, left, sampleOf(in, std::ptrdiff_t(n), 0));
        double yRight = step(d, right, sampleOf(in, std::ptrdiff_t(n), 1));
        peakLeft = yLeft > peakLeft ? yLeft : peakLeft;
        peakLeft = -yLeft > peakLeft ? -yLeft : peakLeft;
        peakRight = yRight > peakRight ? yRight : peakRight;
        peakRight = -yRight > peakRight ? -yRight : peakRight;
    }
    state.channel[0] = left;
    state.channel[1] = right;
    peaks = {peakLeft, peakRight};
}
