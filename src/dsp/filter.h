// The filter, plainly: the definition of every output frame.
//
// Each channel is filtered alike, one frame after another, from a start as
// if the signal had stood at the first frame's value for ever. The output
// pass scales each filtered value by the gain, truncates it toward zero
// (saturating at +-2147483647) and clamps it to 16 bits (the new form's
// words: silenceBlanks); the measure pass keeps the largest |y| per channel. Every faster path (rejoin.h,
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
//
// Each design's recurrence is written once (classicStep, preciseStep), for
// a channel's doubles here and for the kernels' vector lanes (several
// channels or chains side by side, fast/kernel_loops.h): the same IEEE
// operations in the same order, lane by lane. Always inlined, so that each
// kernel compiles it for its own instruction set.
#pragma once

#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dsp/filter_design.h"
#include "dsp/precise_design.h"
#include "format/riff.h"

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

// One frame of the classic design: coefficients `k` (a0, a1, b1), memory
// `s` (previous, y), the output in `y`. The terms are formed in this order;
// output bytes depend on it. (By reference: a function built for the
// baseline may not take or return AVX registers by value.)
template <class Coefficients, class Memory, class V>
[[gnu::always_inline]] inline void classicStep(const Coefficients& k, Memory& s, const V& x, V& y) {
    y = (k.a1 * s.previous + k.a0 * x) + k.b1 * s.y;
    s.previous = x;
    s.y = y;
}

inline double step(const ClassicFilter& f, ClassicChannel& s, double x) {
    double y;
    classicStep(f.p, s, x, y);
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

// One section in direct form I (coefficients b0, b1, b2, a1, a2); its
// memory shifts by one frame.
template <class Section, class V>
[[gnu::always_inline]] inline void section(const Section& q, const V& x, const V& in1, const V& in2, V& y1, V& y2) {
    const V y = (((q.b0 * x + q.b1 * in1) + q.b2 * in2) - q.a1 * y1) - q.a2 * y2;
    y2 = y1;
    y1 = y;
}

} // namespace filter_detail

// One frame of the precise design: `d` its sections (sections,
// section[i]), `s` its memory (x1, x2, y1[i], y2[i]), the output in `y`.
// The terms are formed in this order; output bytes depend on it.
template <class Sections, class Memory, class V>
[[gnu::always_inline]] inline void preciseStep(const Sections& d, Memory& s, const V& x, V& y) {
    const V in1 = s.x1, in2 = s.x2;
    s.x2 = s.x1;
    s.x1 = x;
    // The second section's inputs: the first's outputs before this frame.
    const V mid1 = s.y1[0], mid2 = s.y2[0];
    filter_detail::section(d.section[0], x, in1, in2, s.y1[0], s.y2[0]);
    y = s.y1[0];
    if (d.sections == 1)
        return;
    filter_detail::section(d.section[1], y, mid1, mid2, s.y1[1], s.y2[1]);
    y = s.y1[1];
}

inline double step(const PreciseFilter& f, PreciseChannel& s, double x) {
    double y;
    preciseStep(f.d, s, x, y);
    return y;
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

// Both channels' memory, carried from block to block of one pass, with how
// many of each channel's input samples just before were 0 (silenceBlanks).
template <class Design>
struct FilterState {
    bool started;
    typename Design::Channel channel[2];
    std::uint64_t zeros[2];
};

// The largest |o| per channel (output pass) and |y| (measure pass), with the
// report lines' names.
struct OutputMaxima {
    std::int32_t maxLeft;
    std::int32_t maxRight;
    std::uint64_t clipped;  // samples that clamping changed
    std::uint64_t frameBytes;  // the source bytes the frames took (output pass only)
};

struct Peaks {
    double peakLeft;
    double peakRight;
};

// Truncates toward zero; values beyond the 32-bit range saturate at a
// magnitude whose negation still fits, and a NaN gives 0.
inline double saturated(double value) {
    return value > 2147483647.0 ? 2147483647.0 : value < -2147483647.0 ? -2147483647.0 : value;
}

inline std::int32_t convertScaled(double value) {
    if (!(value == value))
        return 0;
    return static_cast<std::int32_t>(saturated(value));
}

// How frames are read and written: the source's sample width, the output
// word's, and how a filtered value becomes an output sample. The classic
// form truncates toward zero to 16 bits from 16; the new form rounds to
// nearest, with TPDF dither by default, into 16 or 24 bits.
enum class Rounding {
    truncate,  // toward zero, the classic form's
    nearest,   // to nearest, ties to even
    dither,    // to nearest after adding TPDF noise of +-1 step
};

struct SampleWord {
    int inBytes;   // 2 or 3 bytes per source sample
    int outBytes;  // 2 or 3 bytes per output sample
    Rounding rounding;
    double scale;  // 2^(8 * (outBytes - inBytes)): the value in output steps
};

inline constexpr SampleWord CLASSIC_WORD{2, 2, Rounding::truncate, 1.0};

inline SampleWord sampleWord(int inBytes, int outBytes, Rounding rounding) {
    return {inBytes, outBytes, rounding, outBytes == inBytes ? 1.0 : outBytes > inBytes ? 256.0 : 1.0 / 256.0};
}

// Sample of channel c (0 left, 1 right) of frame n, 16- or 24-bit stereo; a
// block's first frames may look back before it with n < 0.
inline double inputSample(const std::uint8_t* frames, std::ptrdiff_t n, int c, int bytes) {
    const std::uint8_t* b = frames + 2 * bytes * n + bytes * c;
    if (bytes == 2)
        return readLe16(b);
    std::uint32_t bits = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16;
    return double(std::int32_t(bits << 8) >> 8);
}

// The largest sample of an output word.
inline std::int32_t wordLimit(int bytes) {
    return bytes == 2 ? INT16_MAX : 8388607;
}

// Rounds to nearest, ties to even: adding and taking away 1.5 * 2^52 leaves
// no fraction bits for any |v| below 2^51 (plain IEEE operations, the same in
// a vector register, and no library call).
inline constexpr double ROUNDING_MAGIC = 6755399441055744.0;

// Values beyond the 32-bit range saturate at a magnitude whose negation still
// fits, and a NaN gives 0, as in convertScaled.
inline std::int32_t convertRounded(double value) {
    if (!(value == value))
        return 0;
    return static_cast<std::int32_t>((saturated(value) + ROUNDING_MAGIC) - ROUNDING_MAGIC);
}

// The dither of a frame: a counter-based generator keyed by the frame's
// index (splitmix64 of a fixed key), so that it is the same whatever the
// blocks and threads. Its 64 bits are four uniform 16-bit values, two per
// channel, whose sum makes TPDF noise in (-1, 1) output steps, with a mean of
// exactly 0.
// Its constants, shared with the kernels that make it several frames at a
// time (fast/kernel_loops.h).
inline constexpr std::uint64_t DITHER_KEY = 0x746F72616C756E65ull;
inline constexpr std::uint64_t SPLITMIX_GAMMA = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint64_t SPLITMIX_FIRST = 0xBF58476D1CE4E5B9ull;
inline constexpr std::uint64_t SPLITMIX_SECOND = 0x94D049BB133111EBull;
// A channel's two 16-bit values summed, less DITHER_BIAS, times DITHER_STEP.
inline constexpr double DITHER_BIAS = 65535.0;
inline constexpr double DITHER_STEP = 0x1p-16;

inline std::uint64_t ditherBits(std::uint64_t frame) {
    std::uint64_t x = (DITHER_KEY ^ frame) + SPLITMIX_GAMMA;
    x = (x ^ (x >> 30)) * SPLITMIX_FIRST;
    x = (x ^ (x >> 27)) * SPLITMIX_SECOND;
    return x ^ (x >> 31);
}

inline double ditherFrom(std::uint64_t bits, int c) {
    std::uint64_t half = bits >> (32 * c);
    // Through int32: a signed conversion is one instruction.
    return (double(std::int32_t(half & 0xFFFFu)) + double(std::int32_t((half >> 16) & 0xFFFFu)) - DITHER_BIAS) *
           DITHER_STEP;
}

inline double ditherOf(std::uint64_t frame, int c) {
    return ditherFrom(ditherBits(frame), c);
}

// One output sample before clamping to the word: scaled by the gain, then to
// output steps (`scale`), then rounded as `rounding` says, with `noise`
// added first where it dithers. The one definition of the output word's
// conversion: the kernels' vector forms (fast/kernel_loops.h) are tested
// against it at every level.
inline std::int32_t quantizeWith(Rounding rounding, double scale, double gain, double y, double noise) {
    double v = (gain * y) * scale;
    if (rounding == Rounding::truncate)
        return convertScaled(v);
    if (rounding == Rounding::dither)
        v = v + noise;
    return convertRounded(v);
}

// The same with frame `frame`'s dither of channel c.
inline std::int32_t quantize(const SampleWord& word, double gain, double y, std::uint64_t frame, int c) {
    const double noise = word.rounding == Rounding::dither ? ditherOf(frame, c) : 0.0;
    return quantizeWith(word.rounding, word.scale, gain, y, noise);
}

// Writes sample o of channel c of frame n, clamped to the word.
inline void putSample(std::uint8_t* frames, std::size_t n, int c, std::int32_t o, int bytes) {
    std::int32_t high = wordLimit(bytes), low = -high - 1;
    std::int32_t v = o > high ? high : o < low ? low : o;
    std::uint8_t* b = frames + 2 * std::size_t(bytes) * n + std::size_t(bytes) * std::size_t(c);
    std::uint32_t bits = std::uint32_t(v);
    b[0] = std::uint8_t(bits);
    b[1] = std::uint8_t(bits >> 8);
    if (bytes == 3)
        b[2] = std::uint8_t(bits >> 16);
}

inline bool clips(std::int32_t o, int bytes) {
    return o > wordLimit(bytes) || o < -wordLimit(bytes) - 1;
}

// A channel whose signal has stood at 0 for ever: its zero run is longer
// than any blankingFrames.
inline constexpr std::uint64_t SILENT_FOREVER = std::uint64_t(1) << 62;
// A blanking count no zero run reaches.
inline constexpr std::uint64_t NEVER_BLANKED = SILENT_FOREVER + 1;

template <class Design>
void startIfNeeded(const Design& d, FilterState<Design>& state, const std::uint8_t* firstFrame, int bytes = 2) {
    if (state.started)
        return;
    state.started = true;
    for (int c = 0; c < 2; ++c) {
        double x = inputSample(firstFrame, 0, c, bytes);
        state.channel[c] = startChannel(d, x);
        state.zeros[c] = x == 0 ? SILENT_FOREVER : 0;
    }
}

// A zero run one sample longer (it saturates far above any blankingFrames).
inline std::uint64_t longerRun(std::uint64_t zeros) {
    return zeros < SILENT_FOREVER ? zeros + 1 : zeros;
}

// Auto-blanking: dither is for signal, not for digital silence. Once a
// channel's input samples have been 0 for blankingFrames frames running (the
// frame itself the last of them), its output sample is 0 under dither, until
// a sample is not 0. Each channel on its own: the filter's tail is each
// channel's own, and a channel the source holds silent (one side of a mono
// transfer) stays silent beside a live one. Nothing else changes: the
// dither is keyed by the frame's index, so a blanked frame leaves every
// later frame's dither as it was; rounding to nearest and truncation already
// give 0 there (the tail is far below half a step), so they are not touched.
//
// The count is derived from the pole's decay, not from the filtered value,
// which settles on the smallest subnormals and never on 0. After the last
// nonzero input the output is the zero-input response of a state at most
// 4 times the full scale (the filter's gain stays near 1) times the gain,
// in output steps at most 2^(8 * outBytes - 1 + 2) * gain. It decays by
// |pole| a frame; the count takes it below 2^-20 of a step, with 8 bits to
// spare for a cascade's modes, plus the 2 frames the numerator still sees
// the last nonzero input. The tests check the bound at the lowest and the
// highest rates, against each design's real recurrence.
inline std::uint64_t blankingFrames(double pole, double gain, int outBytes) {
    constexpr double BELOW_STEP_BITS = 20.0, SPARE_BITS = 8.0, STATE_BITS = 2.0;
    const double magnitude = std::fabs(pole), g = std::fabs(gain);
    if (!(magnitude < 1.0) || !(g < 1e300))
        return NEVER_BLANKED;
    const double bits = std::log2(g > 0x1p-60 ? g : 0x1p-60) + double(8 * outBytes - 1) + STATE_BITS +
                        BELOW_STEP_BITS + SPARE_BITS;
    if (bits <= 0.0 || magnitude == 0.0)
        return 3;
    const double n = std::ceil(bits / -std::log2(magnitude)) + 2.0;
    return n < double(SILENT_FOREVER) ? std::uint64_t(n) : NEVER_BLANKED;
}

inline double slowestPole(const ClassicFilter& f) {
    return f.p.b1;
}

inline double slowestPole(const PreciseFilter& f) {
    return f.d.largestPole;
}

// The zero run from which a pass's output is blanked; never where the word
// does not dither.
template <class Design>
std::uint64_t silenceBlanks(const Design& d, double gain, const SampleWord& word) {
    if (word.rounding != Rounding::dither)
        return NEVER_BLANKED;
    return blankingFrames(slowestPole(d), gain, word.outBytes);
}

// The plain loops: `frames` frames from `in`, carrying `state` on; the
// first of them is frame `firstFrame` of the file (for the dither). (The
// state, design and gain are held in locals: stores through the byte
// pointers could alias them.)
template <class Design>
void filterFrames(const Design& design, FilterState<Design>& state, const std::uint8_t* in, std::size_t frames,
                  double gain, std::uint8_t* out, OutputMaxima& maxima, const SampleWord& word = CLASSIC_WORD,
                  std::uint64_t firstFrame = 0) {
    if (frames == 0)
        return;
    startIfNeeded(design, state, in, word.inBytes);
    const Design d = design;
    const SampleWord w = word;
    typename Design::Channel channel[2] = {state.channel[0], state.channel[1]};
    std::uint64_t zeros[2] = {state.zeros[0], state.zeros[1]};
    const std::uint64_t blanks = silenceBlanks(d, gain, w);
    std::int32_t most[2] = {maxima.maxLeft, maxima.maxRight};
    std::uint64_t clipped = maxima.clipped;
    for (std::size_t n = 0; n < frames; ++n) {
        for (int c = 0; c < 2; ++c) {
            double x = inputSample(in, std::ptrdiff_t(n), c, w.inBytes);
            double y = step(d, channel[c], x);
            zeros[c] = x == 0 ? longerRun(zeros[c]) : 0;
            std::int32_t o = zeros[c] >= blanks ? 0 : quantize(w, gain, y, firstFrame + n, c);
            if (o > most[c])
                most[c] = o;
            if (-o > most[c])
                most[c] = -o;
            clipped += clips(o, w.outBytes);
            putSample(out, n, c, o, w.outBytes);
        }
    }
    state.channel[0] = channel[0];
    state.channel[1] = channel[1];
    state.zeros[0] = zeros[0];
    state.zeros[1] = zeros[1];
    maxima = {most[0], most[1], clipped, maxima.frameBytes};
}

template <class Design>
void measureFrames(const Design& design, FilterState<Design>& state, const std::uint8_t* in, std::size_t frames,
                   Peaks& peaks, int bytes = 2) {
    if (frames == 0)
        return;
    startIfNeeded(design, state, in, bytes);
    const Design d = design;
    typename Design::Channel channel[2] = {state.channel[0], state.channel[1]};
    std::uint64_t zeros[2] = {state.zeros[0], state.zeros[1]};
    double peak[2] = {peaks.peakLeft, peaks.peakRight};
    for (std::size_t n = 0; n < frames; ++n) {
        for (int c = 0; c < 2; ++c) {
            double x = inputSample(in, std::ptrdiff_t(n), c, bytes);
            double y = step(d, channel[c], x);
            zeros[c] = x == 0 ? longerRun(zeros[c]) : 0;
            if (y > peak[c])
                peak[c] = y;
            if (-y > peak[c])
                peak[c] = -y;
        }
    }
    state.channel[0] = channel[0];
    state.channel[1] = channel[1];
    state.zeros[0] = zeros[0];
    state.zeros[1] = zeros[1];
    peaks = {peak[0], peak[1]};
}
