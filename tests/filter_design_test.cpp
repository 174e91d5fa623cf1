#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <string>

#include "dsp/filter.h"

namespace {

TEST(FilterDesign, KnownRatesGiveTheExactCoefficients) {
    struct Case {
        std::int32_t rate;
        double a0, a1, b1;
    };
    const Case cases[] = {
        {44100, 0x1.b9944ebfab14cp-2, -0x1.cd1b6e04eda68p-5, 0x1.40078f8079500p-1},
        {48000, 0x1.b049cb97964c7p-2, -0x1.2b92a9e31135ep-4, 0x1.4d4d6f7097009p-1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        DefParameters p = designDefParameters(c.rate);
        // Bit for bit: a different order of operations or a fused multiply-add
        // shows up here.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(p.a0), std::bit_cast<std::uint64_t>(c.a0));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(p.a1), std::bit_cast<std::uint64_t>(c.a1));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(p.b1), std::bit_cast<std::uint64_t>(c.b1));
    }
}

TEST(FilterDesign, UnityAtDcAndThreeTenthsAtNyquistForEveryServedRate) {
    for (std::int32_t rate : {6367, 8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000,
                              176400, 192000, 384000, INT32_MAX}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(sampleRateSupported(rate));
        DefParameters p = designDefParameters(rate);
        EXPECT_NEAR(p.a0 + p.a1 + p.b1, 1.0, 1e-15);
        EXPECT_NEAR((p.a0 - p.a1) / (1 + p.b1), 0.3, 1e-9);
        EXPECT_GT(p.b1, -1.0);
        EXPECT_LT(p.b1, 1.0);
        if (rate >= 32000) {
            EXPECT_GT(p.b1, 0.0);
            EXPECT_GT(p.a0, 0.3);
            EXPECT_LT(p.a0, 0.65);
        }
    }
}

TEST(FilterDesign, RatesWithoutAStableDesignAreRefused) {
    // Below 6367 S/sec the prewarped angle passes a quarter turn; at 3000 the
    // tangent is positive again but belongs to no de-emphasis filter.
    for (std::int32_t rate : {INT_MIN, -44100, -1, 0, 1, 3000, 6000, 6366})
        EXPECT_FALSE(sampleRateSupported(rate)) << rate;
    EXPECT_TRUE(sampleRateSupported(6367));
}

// The warm-up is sized from the pole: long enough for a guess's error to
// fall below one ulp, so that blocks meet the true chain inside the workers.
TEST(FilterDesign, WarmUpLetsAGuessForgetItsStart) {
    for (std::int32_t rate : {6367, 8000, 11025, 44100, 96000, 192000}) {
        SCOPED_TRACE(rate);
        ClassicFilter f{designDefParameters(rate)};
        std::size_t n = warmUpFrames(f);
        double remaining = std::pow(std::fabs(f.p.b1), double(n));
        if (n < (1u << 17)) {
            EXPECT_LT(remaining, 0x1p-60);
        }
        EXPECT_GE(n, 64u);
    }
}

} // namespace
