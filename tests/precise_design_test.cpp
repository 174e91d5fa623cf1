// The precise design: the published test vectors, and the promise itself
// (0.001 dB from 20 Hz to min(20 kHz, 0.95 Nyquist), stable, minimum phase)
// on a dense grid at every rate a user may have.
#include <gtest/gtest.h>

#include <cmath>
#include <climits>
#include <complex>

#include "dsp/precise_design.h"

namespace {

void expectRelative(double actual, double expected) {
    EXPECT_NEAR(actual, expected, 1e-8 * std::fabs(expected)) << actual << " vs " << expected;
}

TEST(PreciseDesign, MatchesTheTestVectors) {
    struct Case {
        std::int32_t rate;
        int sections;
        Biquad section[2];
        double db[5];  // |H| at 1, 5, 10, 16, 20 kHz; NAN where not given
    };
    const Case cases[] = {
        {44100, 2,
         {{4.6309824342967637e-1, -2.4604043953406507e-2, -1.7041770661313643e-2, -4.7951612028779834e-1, -9.9031450897245437e-2},
          {9.9375225898575934e-1, 1.2382660820739714, 3.6593005667873276e-1, 1.2364181011533007, 3.6153029658516279e-1}},
         {-0.370352893331, -4.52909267805, -7.60149497548, -9.04323393299, -9.48919971335}},
        {48000, 2,
         {{4.5080439372283379e-1, -5.5146208516650252e-2, -1.4265916813565251e-2, -5.4000380129328683e-1, -7.8603930314094891e-2},
          {9.9302816706943922e-1, 1.0835663184567965, 2.7417416317059177e-1, 1.0808608823919939, 2.6990776630483352e-1}},
         {-0.370366020953, -4.52909364763, -7.60150720318, -9.04324024216, -9.48920365818}},
        {96000, 1,
         {{0.37444906466993628, -0.10965917844570249, -0.03860832115933083, -0.6092542625048574, -0.16456417243023964}},
         {NAN, NAN, NAN, NAN, NAN}},
    };
    const double frequencies[5] = {1000, 5000, 10000, 16000, 20000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        PreciseDesign d{};
        ASSERT_TRUE(designPrecise(c.rate, d));
        ASSERT_EQ(d.sections, c.sections);
        for (int s = 0; s < c.sections; ++s) {
            expectRelative(d.section[s].b0, c.section[s].b0);
            expectRelative(d.section[s].b1, c.section[s].b1);
            expectRelative(d.section[s].b2, c.section[s].b2);
            expectRelative(d.section[s].a1, c.section[s].a1);
            expectRelative(d.section[s].a2, c.section[s].a2);
        }
        for (int i = 0; i < 5; ++i) {
            if (!std::isnan(c.db[i])) {
                EXPECT_NEAR(preciseMagnitudeDb(d, c.rate, frequencies[i]), c.db[i], 1e-9) << frequencies[i];
            }
        }
    }
}

// |H(e^jw)| of the sections, independently of preciseMagnitudeDb: complex
// arithmetic on z^-1.
double magnitudeDb(const PreciseDesign& d, double rate, double f) {
    std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f / rate), h = 1.0;
    for (int s = 0; s < d.sections; ++s) {
        const Biquad& q = d.section[s];
        h *= (q.b0 + q.b1 * z1 + q.b2 * z1 * z1) / (1.0 + q.a1 * z1 + q.a2 * z1 * z1);
    }
    return 20 * std::log10(std::abs(h));
}

double analogueDb(double f) {
    return 10 * std::log10((1 + std::pow(2 * M_PI * f * 15e-6, 2)) / (1 + std::pow(2 * M_PI * f * 50e-6, 2)));
}

TEST(PreciseDesign, WithinATenThousandthOfADecibelTenAtEveryRate) {
    for (std::int32_t rate : {8000, 11025, 16000, 22050, 32000, 37800, 44100, 47250, 48000, 64000, 88200, 96000,
                              176400, 192000}) {
        SCOPED_TRACE(rate);
        PreciseDesign d{};
        ASSERT_TRUE(designPrecise(rate, d));
        // Stable and minimum phase: every pole and zero inside the unit circle.
        for (int s = 0; s < d.sections; ++s) {
            const Biquad& q = d.section[s];
            for (auto [c1, c2] : {std::pair{q.a1, q.a2}, std::pair{q.b1 / q.b0, q.b2 / q.b0}}) {
                std::complex<double> disc = std::sqrt(std::complex<double>(c1 * c1 - 4 * c2));
                EXPECT_LT(std::abs((-c1 + disc) / 2.0), 1.0);
                EXPECT_LT(std::abs((-c1 - disc) / 2.0), 1.0);
            }
        }
        EXPECT_NEAR(magnitudeDb(d, rate, 0.0), 0.0, 1e-12);
        double top = std::min(20000.0, 0.95 * rate / 2);
        double worst = 0;
        for (int i = 0; i <= 5000; ++i) {
            double f = 20 * std::pow(top / 20, i / 5000.0);
            worst = std::max(worst, std::fabs(magnitudeDb(d, rate, f) - analogueDb(f)));
        }
        EXPECT_LT(worst, 0.001);
    }
}

TEST(PreciseDesign, RatesWithoutADesignAreRefused) {
    PreciseDesign d{};
    for (std::int32_t rate : {INT32_MIN, -44100, 0, 1, 42})
        EXPECT_FALSE(designPrecise(rate, d)) << rate;
    // Far above any real rate the fit degenerates; whatever it finds, a
    // design that is accepted keeps the promise (checked by the design).
    for (std::int32_t rate : {1000000, INT32_MAX}) {
        if (designPrecise(rate, d)) {
            EXPECT_LT(std::fabs(magnitudeDb(d, rate, 20000) - analogueDb(20000)), 0.001) << rate;
        }
    }
}

} // namespace
