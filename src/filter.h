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
//   double  lastOutput(const Design&, const Channel&)  the y of the last step
//   bool    sameState(const Channel&, const Channel&)  every variable, bit for bit
//   std::size_t warmUpFrames(const Design&)        frames for a guess to forget its start
//   unsigned frameCost(const Design&)              arithmetic per frame, the classic's being 1
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "filter_design.h"
#include "precise_design.h"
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

inline double lastOutput(const ClassicFilter&, const ClassicChannel& s) {
    return s.y;
}

inline bool sameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline bool sameState(const ClassicChannel& a, const ClassicChannel& b) {
    return sameBits(a.previous, b.previous) && sameBits(a.y, b.y);
}

std::size_t warmUpFrames(const ClassicFilter& f);
// The arithmetic per frame, relative to the classic design's.
inline unsigned frameCost(const ClassicFilter&) {
    return 1;
}

// The precise design: one or two biquads in cascade, each in direct form I.
// The first section's inputs are the signal; each later section's inputs are
// the outputs of the one before, so the memory is the last two inputs and
// the last two outputs of every section.
struct PreciseChannel {
    double x1, x2;        // the signal, one and two frames back
    double y1[2], y2[2];  // each section's output, one and two frames back
};

struct PreciseFilter {
    using Channel = PreciseChannel;
    PreciseDesign d;
};

// Every section has unit gain at DC. The memory of a section the design
// does not use stays 0, so that it never tells two states apart.
inline PreciseChannel startChannel(const PreciseFilter& f, double x) {
    double second = f.d.sections > 1 ? x : 0.0;
    return {x, x, {x, second}, {x, second}};
}

namespace filter_detail {

// One section in direct form I; its memory shifts by one frame.
inline double section(const Biquad& q, double x, double in1, double in2, double& y1, double& y2) {
    double y = (((q.b0 * x + q.b1 * in1) + q.b2 * in2) - q.a1 * y1) - q.a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
}

} // namespace filter_detail

// The terms are formed in this order; output bytes depend on it.
inline double step(const PreciseFilter& f, PreciseChannel& s, double x) {
    double in1 = s.x1, in2 = s.x2;
    s.x2 = s.x1;
    s.x1 = x;
    // The second section's inputs: the first's outputs before this frame.
    double mid1 = s.y1[0], mid2 = s.y2[0];
    double y = filter_detail::section(f.d.section[0], x, in1, in2, s.y1[0], s.y2[0]);
    if (f.d.sections == 1)
        return y;
    return filter_detail::section(f.d.section[1], y, mid1, mid2, s.y1[1], s.y2[1]);
}

inline double lastOutput(const PreciseFilter& f, const PreciseChannel& s) {
    return s.y1[f.d.sections - 1];
}

std::size_t warmUpFrames(const PreciseFilter& f);
inline unsigned frameCost(const PreciseFilter& f) {
    return 1 + unsigned(f.d.sections);
}

inline bool sameState(const PreciseChannel& a, const PreciseChannel& b) {
    return sameBits(a.x1, b.x1) && sameBits(a.x2, b.x2) && sameBits(a.y1[0], b.y1[0]) && sameBits(a.y2[0], b.y2[0]) &&
           sameBits(a.y1[1], b.y1[1]) && sameBits(a.y2[1], b.y2[1]);
}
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
