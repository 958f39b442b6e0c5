#include "../../modules/FastMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
// A loop over an array as the compander runs one: the compiler may vectorise it.
template <double (*f)(double)> void loop(const double* x, double* y, int n)
{
    for (int i = 0; i < n; ++i)
        y[i] = f(x[i]);
}
#if BRIZZER_X86
template <double (*f)(double)> BRIZZER_WIDE void loopWide(const double* x, double* y, int n)
{
    for (int i = 0; i < n; ++i)
        y[i] = f(x[i]);
}
#endif

std::vector<double> spaced(double lo, double hi, bool byRatio)
{
    std::vector<double> x;
    if (byRatio)
        for (double a = lo; a < hi; a *= 1.0007)
            x.push_back(a);
    else
        for (int i = 0; i <= 200000; ++i)
            x.push_back(lo + (hi - lo) * i / 200000);
    return x;
}
} // namespace

// Within a couple of units in the last place of the extended-precision library over the ranges
// the compander uses (levels from -200 dB up, gains within +-700 nepers), the short series within
// 2e-11, and the same bits whether the loop is compiled for the baseline or for AVX2 and FMA.
TEST(FastMathReproducible, StaysWithinItsUnitsInTheLastPlaceAndGivesTheSameBitsInEveryBuild)
{
    struct Case
    {
        const char* name;
        void (*portable)(const double*, double*, int);
        void (*wide)(const double*, double*, int);
        long double (*reference)(long double);
        std::vector<double> x;
        bool relative; // to the result; else to max(1, |result|), as ln near 1 needs
        double ulps;
    };
    namespace r = fastmath::reproducible;
#if BRIZZER_X86
#define LOOPS(f) loop<f>, loopWide<f>
#else
#define LOOPS(f) loop<f>, nullptr
#endif
    const Case cases[] = {
        {"log", LOOPS(r::log), logl, spaced(1e-300, 1e300, true), false, 2.0},
        {"exp", LOOPS(r::exp), expl, spaced(-700.0, 700.0, false), true, 1.0},
        {"logShort", LOOPS(r::logShort), logl, spaced(1e-300, 1e300, true), false, 2e-11 / 0x1p-52},
        {"expShort", LOOPS(r::expShort), expl, spaced(-700.0, 700.0, false), true, 2e-11 / 0x1p-52},
    };
#undef LOOPS
    for (const auto& c : cases)
    {
        const int n = (int)c.x.size();
        std::vector<double> y((size_t)n), yWide((size_t)n);
        c.portable(c.x.data(), y.data(), n);
        double worst = 0.0, worstAt = 0.0;
        for (int i = 0; i < n; ++i)
        {
            const long double want = c.reference(c.x[(size_t)i]);
            const long double scale = c.relative ? std::fabs(want) : std::max(1.0L, std::fabs(want));
            const double ulps = (double)(std::fabs((long double)y[(size_t)i] - want) / scale) / 0x1p-52;
            if (!(ulps <= worst)) worst = ulps, worstAt = c.x[(size_t)i];
        }
        std::printf("%s: worst %.2f units in the last place at %.17g\n", c.name, worst, worstAt);
        EXPECT_LE(worst, c.ulps) << c.name << " at " << worstAt;

        if (c.wide == nullptr || !widepath::supported()) continue;
        c.wide(c.x.data(), yWide.data(), n);
        EXPECT_EQ(std::memcmp(y.data(), yWide.data(), y.size() * sizeof(double)), 0) << c.name;
    }
}

} // namespace BRIZZER_TEST_FILE
