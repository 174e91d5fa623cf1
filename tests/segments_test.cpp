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

// The plain recurrence, frame after frame, as the filter is defined.
std::vector<double> sequentialY(const std::string& bytes, std::int32_t rate) {
    DefParameters p = designDefParameters(rate);
    std::vector<Frame> frames = framesOf(bytes);
    std::vector<double> y;
    double prev[2] = {0, 0}, state[2] = {0, 0};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        double x[2] = {double(frames[i].first), double(frames[i].second)};
        for (int c = 0; c < 2; ++c) {
            if (i == 0)
                prev[c] = state[c] = x[c];
            state[c] = (p.a1 * prev[c] + p.a0 * x[c]) + p.b1 * state[c];
            prev[c] = x[c];
            y.push_back(state[c]);
        }
    }
    return y;
}

// Feeds the frames in blocks of the given sizes (the last repeated), each
// block in `segments` segments, optionally on worker threads.
std::vector<double> segmentedY(const std::string& bytes, std::int32_t rate, std::size_t segments,
                               const std::vector<std::size_t>& blockSizes, Workers* workers = nullptr) {
    DefParameters p = designDefParameters(rate);
    FilterState state{};
    std::size_t frames = bytes.size() / 4;
    std::vector<double> y(2 * frames);
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (std::size_t done = 0, b = 0; done < frames; ++b) {
        std::size_t size = std::min(blockSizes[std::min(b, blockSizes.size() - 1)], frames - done);
        filterFrames(p, state, in + 4 * done, size, y.data() + 2 * done, segments, workers);
        done += size;
    }
    return y;
}

::testing::AssertionResult sameBits(const std::vector<double>& expected, const std::vector<double>& actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "sizes " << expected.size() << " and " << actual.size();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(expected[i]) != std::bit_cast<std::uint64_t>(actual[i]))
            return ::testing::AssertionFailure() << "frame " << i / 2 << " channel " << i % 2 << ": "
                                                 << expected[i] << " != " << actual[i];
    }
    return ::testing::AssertionSuccess();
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
    std::vector<Frame> quiet = noiseFrames(60000, 2, 10);
    const Case cases[] = {
        {"noise", frameBytes(noiseFrames(100003, 32767, 2)), 44100},
        {"noise at 192 kHz", frameBytes(noiseFrames(100003, 32767, 3)), 192000},
        {"quiet noise", frameBytes(quiet), 48000},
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
        std::vector<double> expected = sequentialY(c.frames, c.rate);
        for (std::size_t segments : {1u, 2u, 3u, 7u, 16u, 64u}) {
            SCOPED_TRACE(segments);
            // Blocks of odd sizes, a one-frame block among them.
            EXPECT_TRUE(sameBits(expected, segmentedY(c.frames, c.rate, segments, {1, 4097, 1, 70001})));
        }
    }
}

TEST(Segments, WorkerThreadsGiveTheSameBits) {
    std::string frames = loudThenSilent(30000, 100000, 60001);
    std::vector<double> expected = sequentialY(frames, 44100);
    for (std::size_t threads : {2u, 4u, 9u}) {
        Workers* workers = startWorkers(threads);
        EXPECT_TRUE(sameBits(expected, segmentedY(frames, 44100, threads, {65536, 12345}, workers)));
        stopWorkers(workers);
    }
}

// The conversion of filtered values, done on both channels at once, against
// the one-value helpers.
TEST(Segments, BlockConversionAgreesWithTheSampleHelpers) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values = {0.0, -0.0, 1e-320, -1e-320, 0.999, -0.999, 1.5, -1.5,
                                        32767.5, -32768.5, 32768.0, -32769.0, 70000.0, -70000.0,
                                        2147483646.5, 2147483647.5, -2147483648.5, 1e300, -1e300,
                                        inf, -inf, std::nan(""), 12345.678, -9.99};
    for (double gain : {1.0, -1.0, 0.5, 3.0, 1e300, 0.0}) {
        for (std::size_t threads : {1u, 3u}) {
            SCOPED_TRACE(gain);
            Workers* workers = startWorkers(threads);
            std::vector<std::uint8_t> out(values.size() * 2 + 4, 0xEE);
            OutputMaxima maxima{};
            convertFrames(values.data(), values.size() / 2, gain, out.data(), maxima, workers);
            stopWorkers(workers);
            std::int32_t maxLeft = 0, maxRight = 0;
            for (std::size_t i = 0; i < values.size(); ++i) {
                std::int32_t o = convertScaled(gain * values[i]);
                std::int32_t& max = i % 2 ? maxRight : maxLeft;
                max = std::max({max, o, -o});
                std::int16_t expected = clampToSample(o);
                std::int16_t written = std::int16_t(out[2 * i] | out[2 * i + 1] << 8);
                EXPECT_EQ(written, expected) << "value " << values[i];
            }
            EXPECT_EQ(out[values.size() * 2], 0xEE) << "wrote past the frames";
            EXPECT_EQ(maxima.maxLeft, maxLeft);
            EXPECT_EQ(maxima.maxRight, maxRight);
        }
    }
}

} // namespace
