// Filtering a block in segments at once must give exactly, bit for bit, what
// one frame after another gives: across segment and block boundaries, through
// long silences, and at the low rates where the filter forgets slowly.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "wave_fixture.h"

namespace {

using namespace fixture;

// The plain frame-at-a-time computation, as the filter is defined: every
// y, the 16-bit output at the given gain, its maxima and the peaks.
struct Sequential {
    std::vector<double> y;
    std::string out;
    std::int32_t maxLeft = 0, maxRight = 0;
    double peakLeft = 0, peakRight = 0;
};

Sequential sequential(const std::string& bytes, std::int32_t rate, double gain) {
    DefParameters p = designDefParameters(rate);
    std::vector<Frame> frames = framesOf(bytes);
    Sequential r;
    double prev[2] = {0, 0}, state[2] = {0, 0};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        double x[2] = {double(frames[i].first), double(frames[i].second)};
        for (int c = 0; c < 2; ++c) {
            if (i == 0)
                prev[c] = state[c] = x[c];
            state[c] = (p.a1 * prev[c] + p.a0 * x[c]) + p.b1 * state[c];
            prev[c] = x[c];
            r.y.push_back(state[c]);
            std::int32_t o = convertScaled(gain * state[c]);
            std::int32_t& max = c ? r.maxRight : r.maxLeft;
            max = std::max({max, o, -o});
            double& peak = c ? r.peakRight : r.peakLeft;
            peak = std::max({peak, state[c], -state[c]});
            r.out += le16(clampToSample(o));
        }
    }
    return r;
}

// The same frames fed in blocks of the given sizes (the last one repeated),
// each block in `segments` segments; once for
// the output and once measuring. The filter state after each block is
// checked bit for bit against the sequential y there.
struct Segmented {
    std::string out;
    OutputMaxima maxima{};
    Peaks peaks{};
};

::testing::AssertionResult sameBits(double expected, double actual, std::size_t frame) {
    if (std::bit_cast<std::uint64_t>(expected) == std::bit_cast<std::uint64_t>(actual))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "state after frame " << frame << ": " << expected << " != " << actual;
}

Segmented segmented(const std::string& bytes, std::int32_t rate, double gain, std::size_t segments,
                    const std::vector<std::size_t>& blockSizes, const Sequential& expected) {
    DefParameters p = designDefParameters(rate);
    FilterState outputState{}, measureState{};
    std::size_t frames = bytes.size() / 4;
    Segmented r;
    r.out.assign(bytes.size(), '\0');
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto* out = reinterpret_cast<std::uint8_t*>(r.out.data());
    for (std::size_t done = 0, b = 0; done < frames; ++b) {
        std::size_t size = std::min(blockSizes[std::min(b, blockSizes.size() - 1)], frames - done);
        filterFrames(p, outputState, in + 4 * done, size, segments, gain, out + 4 * done, r.maxima);
        measureFrames(p, measureState, in + 4 * done, size, segments, r.peaks);
        done += size;
        std::size_t last = 2 * (done - 1);
        EXPECT_TRUE(sameBits(expected.y[last], outputState.yLeft, done - 1));
        EXPECT_TRUE(sameBits(expected.y[last + 1], outputState.yRight, done - 1));
        EXPECT_TRUE(sameBits(expected.y[last], measureState.yLeft, done - 1));
        EXPECT_TRUE(sameBits(expected.y[last + 1], measureState.yRight, done - 1));
    }
    return r;
}

void expectSame(const Sequential& expected, const Segmented& actual) {
    EXPECT_TRUE(expected.out == actual.out) << "output frames differ";
    EXPECT_EQ(expected.maxLeft, actual.maxima.maxLeft);
    EXPECT_EQ(expected.maxRight, actual.maxima.maxRight);
    EXPECT_TRUE(sameBits(expected.peakLeft, actual.peaks.peakLeft, 0));
    EXPECT_TRUE(sameBits(expected.peakRight, actual.peaks.peakRight, 0));
}

std::string loudThenSilent(std::size_t loud, std::size_t silent, std::size_t loudAgain) {
    std::vector<Frame> frames = noiseFrames(loud, 30000, 5);
    frames.resize(loud + silent, Frame{0, 0});
    std::vector<Frame> tail = noiseFrames(loudAgain, 30000, 6);
    frames.insert(frames.end(), tail.begin(), tail.end());
    return frameBytes(frames);
}

TEST(Segments, MatchTheSequentialFilterBitForBit) {
    struct Case {
        const char* name;
        std::string frames;
        std::int32_t rate;
    };
    std::vector<Frame> oneSilent = noiseFrames(60000, 20000, 8);
    for (std::size_t i = 300; i < oneSilent.size(); ++i)
        oneSilent[i].second = 0;
    const Case cases[] = {
        {"noise", frameBytes(noiseFrames(100003, 32767, 2)), 44100},
        {"noise at 192 kHz", frameBytes(noiseFrames(100003, 32767, 3)), 192000},
        {"quiet noise", frameBytes(noiseFrames(60000, 2, 10)), 48000},
        {"long silence between loud parts", loudThenSilent(1000, 150000, 20000), 44100},
        {"long silence at 96 kHz", loudThenSilent(1000, 150000, 20000), 96000},
        {"silence with negative feedback", loudThenSilent(1000, 60000, 5000), 8000},
        {"one channel falls silent", frameBytes(oneSilent), 44100},
        {"silent from the start", frameBytes(constantFrames(50000, 0, 0)), 44100},
        {"steady level", frameBytes(constantFrames(50000, -32768, 32767)), 44100},
        {"lowest rate", frameBytes(noiseFrames(200000, 32767, 4)), 6367},
        {"lowest rate through silence", loudThenSilent(500, 100000, 500), 6367},
        {"rate with b1 near zero", frameBytes(noiseFrames(50000, 32767, 11)), 12732},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A huge gain turns the smallest differences of y into output.
        for (double gain : {1.0, 0.37, 1e300}) {
            Sequential expected = sequential(c.frames, c.rate, gain);
            for (std::size_t segments : {1u, 2u, 3u, 7u, 16u, 64u}) {
                SCOPED_TRACE(segments);
                // Blocks of odd sizes, a one-frame block among them.
                expectSame(expected, segmented(c.frames, c.rate, gain, segments, {1, 4097, 1, 70001}, expected));
            }
        }
    }
}

// The conversion of filtered values, done on both channels at once, against
// the one-value helpers: a steady input makes the filter give that value.
TEST(Segments, BlockConversionAgreesWithTheSampleHelpers) {
    for (std::int16_t level : {std::int16_t(0), std::int16_t(1), std::int16_t(-1), std::int16_t(12345),
                               std::int16_t(-32768), std::int16_t(32767)}) {
        for (double gain : {1.0, -1.0, 0.5, 3.0, 2.7, 65537.0, 1e9, 1e300, -1e300, 0.0, 5e-324}) {
            SCOPED_TRACE(std::to_string(level) + " at gain " + std::to_string(gain));
            std::string frames = frameBytes(constantFrames(600, level, std::int16_t(-level)));
            Sequential expected = sequential(frames, 44100, gain);
            expectSame(expected, segmented(frames, 44100, gain, 2, {600}, expected));
        }
    }
}

} // namespace
