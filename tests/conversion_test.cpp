#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "dsp/filter.h"

namespace {

TEST(SampleConversion, TruncatesTowardZeroAndSaturatesOutsideThe32BitRange) {
    struct Case {
        double value;
        std::int32_t expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0.0, 0},
        {0.999, 0},
        {-0.999, 0},
        {32767.9, 32767},
        {-32768.9, -32768},
        {2147483646.9, 2147483646},
        {2147483647.0, INT32_MAX},
        {2147483648.0, INT32_MAX},
        {1e300, INT32_MAX},
        {inf, INT32_MAX},
        // The negative side stops at -INT32_MAX so that its magnitude fits.
        {-2147483647.5, -INT32_MAX},
        {-2147483648.0, -INT32_MAX},
        {-1e300, -INT32_MAX},
        {-inf, -INT32_MAX},
        {std::nan(""), 0},
    };
    // The value is printed on failure, since the cases have no names.
    for (const Case& c : cases)
        EXPECT_EQ(convertScaled(c.value), c.expected) << c.value;
}

} // namespace
