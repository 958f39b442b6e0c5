// The inline approximations against the C library in extended precision: each row states the
// range the kernels use the function over and the worst relative error allowed there; a dense
// sweep measures the actual worst and prints it.

#include "../modules/FastMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace
{
// One row of the table below. Both functions are stored type-erased, so one test body can sweep
// any of them, with the reference evaluated in long double.
struct ApproximationCase
{
    const char* name;
    std::function<double(double)> approximation;
    std::function<long double(long double)> reference;
    double low, high;
    // A geometric sweep can't start at zero, because its logarithm is infinite. When low < 0 only
    // its sign counts: magnitudes run up to high and are mirrored, so such a row needs low ==
    // -high.
    bool logSpaced; // sweep |x| geometrically (both signs when low < 0)
    double bound;   // worst relative error stated for the range
};

// Subtracts in long double, so rounding the reference to double doesn't add to the error. Where
// the reference is exactly zero, as for tanh at the midpoint of -40 to 40, the absolute error
// stands in for the undefined ratio.
double relativeError(double value, long double reference)
{
    if (reference == 0.0L) return std::abs(value);
    return (double)std::abs(((long double)value - reference) / reference);
}

// Visits 2^20 + 1 arguments with both ends included, or twice as many when a geometric sweep is
// mirrored.
template <class F> void sweep(const ApproximationCase& c, F&& visit)
{
    constexpr int points = 1 << 20;
    for (int i = 0; i <= points; ++i)
    {
        const double u = (double)i / points;
        if (!c.logSpaced)
        {
            visit(c.low + (c.high - c.low) * u);
            continue;
        }
        // For a row from -1 to 1 the magnitudes start at 1e-12, so u = 0.5 lands near 1e-6,
        // visited with both signs.
        const double lo = c.low < 0.0 ? 1.0e-12 : c.low;
        const double x = std::exp(std::log(lo) + (std::log(c.high) - std::log(lo)) * u);
        visit(x);
        if (c.low < 0.0) visit(-x);
    }
}

// Carries the row for the TEST_P only; the plain TESTs below share its name but don't derive from
// it.
class FastMathApproximation : public testing::TestWithParam<ApproximationCase>
{
};

TEST_P(FastMathApproximation, WorstRelativeErrorOverItsRangeIsWithinItsBound)
{
    const auto& c = GetParam();
    double worst = 0.0, worstAt = 0.0;
    sweep(c,
          [&](double x)
          {
              const double e = relativeError(c.approximation(x), c.reference((long double)x));
              if (!(e <= worst)) // NaN counts as worst
              {
                  worst = e;
                  worstAt = x;
              }
          });
    // Printed on passing runs too; 17 significant digits are enough to reproduce the exact double.
    std::printf("%-24s [%g, %g]: worst relative error %.3g at %.17g\n", c.name, c.low, c.high, worst,
                worstAt);
    EXPECT_LE(worst, c.bound) << "at " << worstAt;
    // A ceiling common to all rows, so loosening a row's own bound can't let a coarse
    // approximation through.
    EXPECT_LE(worst, 1.0e-6);
}

// x^y over the exponents the kernels raise to, bases from 1e-12 to 1e12 (results kept finite).
TEST(FastMathApproximation, PowerOverTheKernelsExponents)
{
    double worst = 0.0;
    for (double y : {-16.0, -4.6, -2.0, -1.0, -0.5, -0.05, 0.0693, 0.15, 0.5, 0.902, 1.0, 1.149, 1.5, 2.0,
                     3.3, 7.5, 14.43, 16.0})
    {
        constexpr int points = 1 << 17;
        for (int i = 0; i <= points; ++i)
        {
            const double x = 1.0e-12 * std::pow(1.0e24, (double)i / points);
            const long double reference = std::pow((long double)x, (long double)y);
            // Keeps the reference within the range of finite, normal doubles. The present
            // exponents reach at most 1e12^16 = 1e192, whose log2 is about 638, so this matters
            // only once larger ones are added.
            if (!(std::abs(std::log2(reference)) < 1000.0L)) continue;
            const double e = relativeError(fast::pow(x, y), reference);
            // Stops at the first bad point instead of reporting thousands of them.
            ASSERT_LE(e, 1.0e-12) << x << "^" << y;
            worst = std::max(worst, e);
        }
    }
    std::printf("pow x in [1e-12, 1e12], y in [-16, 16]: worst relative error %.3g\n", worst);
    // A base of zero must give a tiny positive result, not exactly zero, while a base of one must
    // be exact.
    EXPECT_GT(fast::pow(0.0, 1.5), 0.0);
    EXPECT_LT(fast::pow(0.0, 1.5), 1.0e-300);
    EXPECT_EQ(fast::pow(1.0, 0.902), 1.0);
}

// The pair of doubles gives each lane what the scalar gives.
TEST(FastMathApproximation, PairLanesEqualTheScalar)
{
    for (double x : {-30.0, -3.7, -0.1, -1.0e-9, 0.0, 1.0e-300, 2.2e-308, 0.7, 1.0, 1.5, 9.9, 123.0, 1.0e30})
    {
        // Gives the second lane a different argument, so swapped lanes would show: x = 0.7 pairs
        // with 0.741.
        const double y = 1.0 - 0.37 * x;
        const fast::Double2 v = {x, y};
        // The offsets keep bases positive for log2 and pow: x = 0 gives 0.001 and 3.
        const fast::Double2 a = {std::abs(x) + 1.0e-3, std::abs(y) + 2.0};
        const fast::Double2 e2 = fast::exp2(v), t = fast::tanh(v), l = fast::log2(a), p = fast::pow(a, v);
        EXPECT_EQ(e2[0], fast::exp2(x));
        EXPECT_EQ(e2[1], fast::exp2(y));
        EXPECT_EQ(t[0], fast::tanh(x));
        EXPECT_EQ(t[1], fast::tanh(y));
        EXPECT_EQ(l[0], fast::log2(a[0]));
        EXPECT_EQ(l[1], fast::log2(a[1]));
        EXPECT_EQ(p[0], fast::pow(a[0], x));
        EXPECT_EQ(p[1], fast::pow(a[1], y));
    }
}

// Linear rows cover the wide range, but tanh's step there is 80 / 2^20, about 7.6e-5, which jumps
// over tiny arguments. The near-zero rows fill that gap geometrically. log2 gets a dense row
// around 1, where its result crosses zero and relative error is hardest to hold.
const ApproximationCase approximationCases[] = {
    {"exp2", [](double x) { return fast::exp2(x); }, [](long double x) { return std::exp2(x); }, -1000.0,
     1000.0, false, 1.0e-12},
    {"exp2_near_zero", [](double x) { return fast::exp2(x); }, [](long double x) { return std::exp2(x); },
     -1.0, 1.0, true, 1.0e-12},
    {"exp", [](double x) { return fast::exp(x); }, [](long double x) { return std::exp(x); }, -700.0, 700.0,
     false, 1.0e-12},
    {"log2", [](double x) { return fast::log2(x); }, [](long double x) { return std::log2(x); }, 1.0e-300,
     1.0e300, true, 1.0e-12},
    {"log2_near_one", [](double x) { return fast::log2(x); }, [](long double x) { return std::log2(x); }, 0.5,
     2.0, false, 1.0e-12},
    {"log", [](double x) { return fast::log(x); }, [](long double x) { return std::log(x); }, 1.0e-30, 1.0e30,
     true, 1.0e-12},
    {"log10", [](double x) { return fast::log10(x); }, [](long double x) { return std::log10(x); }, 1.0e-30,
     1.0e30, true, 1.0e-12},
    {"tanh", [](double x) { return fast::tanh(x); }, [](long double x) { return std::tanh(x); }, -40.0, 40.0,
     false, 1.0e-12},
    {"tanh_near_zero", [](double x) { return fast::tanh(x); }, [](long double x) { return std::tanh(x); },
     -1.0, 1.0, true, 1.0e-12},
};

// Names each test after its row, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, FastMathApproximation, testing::ValuesIn(approximationCases),
                         [](const testing::TestParamInfo<ApproximationCase>& info)
                         { return std::string(info.param.name); });
} // namespace
