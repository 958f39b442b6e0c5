#include "../../modules/FastMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
using Approximation = double (*)(double);

template <bool Fma> double expOf(double x)
{
    return fastmath::exp<Fma>(x);
}
template <bool Fma> double expm1Of(double x)
{
    return fastmath::expm1<Fma>(x);
}
template <bool Fma> double expm1Near0Of(double x)
{
    return fastmath::expm1Near0<Fma>(x);
}
template <bool Fma> double logOf(double x)
{
    return fastmath::log<Fma>(x);
}
template <bool Fma> double tanhOf(double x)
{
    return fastmath::tanh<Fma>(x);
}
// The power as the modules form it, with the exponents they use.
template <bool Fma> double powerOf(double x)
{
    return fastmath::exp<Fma>(-0.90200841426849365 * fastmath::log<Fma>(x));
}
template <bool Fma> double clipPowerOf(double x)
{
    return fastmath::exp<Fma>(14.430000305175781 * fastmath::log<Fma>(x));
}

#if BRIZZER_X86
BRIZZER_WIDE double expFma(double x)
{
    return expOf<true>(x);
}
BRIZZER_WIDE double expm1Fma(double x)
{
    return expm1Of<true>(x);
}
BRIZZER_WIDE double expm1Near0Fma(double x)
{
    return expm1Near0Of<true>(x);
}
BRIZZER_WIDE double logFma(double x)
{
    return logOf<true>(x);
}
BRIZZER_WIDE double tanhFma(double x)
{
    return tanhOf<true>(x);
}
BRIZZER_WIDE double powerFma(double x)
{
    return powerOf<true>(x);
}
BRIZZER_WIDE double clipPowerFma(double x)
{
    return clipPowerOf<true>(x);
}
#endif

#if BRIZZER_X86
#define FUSED_CALL(f, v) f(v)
#else
#define FUSED_CALL(f, v) (v)
#endif

// Arguments over [lo, hi]: evenly spaced, and where the range spans decades also spaced by
// ratio on either side of zero, so that tiny arguments are tried as densely as large ones.
std::vector<double> arguments(double lo, double hi)
{
    std::vector<double> x;
    constexpr int n = 100000;
    for (int i = 0; i <= n; ++i)
        x.push_back(lo + (hi - lo) * i / n);
    for (double sign : {-1.0, 1.0})
        for (double a = 1e-300; a < 1e300; a *= 1.001)
            if (sign * a >= lo && sign * a <= hi) x.push_back(sign * a);
    // Around 1, where ln x is made of the last terms of its series, and around the ends.
    std::vector<double> edges;
    for (int k = 1; k <= 2000; ++k)
        for (double around : {1.0, lo, hi})
        {
            edges.push_back(around + k * std::ldexp(std::abs(around), -52));
            edges.push_back(around - k * std::ldexp(std::abs(around), -53));
        }
    for (int j = 1; j <= 60; ++j)
        for (double f : {1.0, 1.37, 1.93})
        {
            edges.push_back(1.0 + f * std::ldexp(1.0, -j));
            edges.push_back(1.0 - f * std::ldexp(1.0, -j - 1));
        }
    for (double v : edges)
        if (v >= lo && v <= hi) x.push_back(v);
    return x;
}
} // namespace

// Each approximation over the range in which the modules use it (wider where that costs
// nothing): the worst error against the extended-precision library, in both builds.
TEST(FastMath, EachApproximationStaysWithinItsBound)
{
    struct Case
    {
        const char* name;
        Approximation portable, fused;
        std::function<long double(long double)> reference;
        double lo, hi;
        // The error of ln counts absolutely (it only ever serves as an exponent), relative to
        // 1 + |ln x| / 4: the bound is then that of the header, bound + bound/4 |ln x|.
        bool absolute;
        double bound;
    };
#if BRIZZER_X86
#define FUSED(f) f
#else
#define FUSED(f) nullptr
#endif
    const Case cases[] = {
        {"exp", expOf<false>, FUSED(expFma), [](long double x) { return expl(x); }, -708.0, 709.0, false,
         1e-13},
        {"expm1", expm1Of<false>, FUSED(expm1Fma), [](long double x) { return expm1l(x); }, -708.0, 709.0,
         false, 1e-11},
        {"expm1~0", expm1Near0Of<false>, FUSED(expm1Near0Fma), [](long double x) { return expm1l(x); }, -0.5,
         0.5, false, 1e-13},
        {"log", logOf<false>, FUSED(logFma), [](long double x) { return logl(x); }, 2.3e-308, 1e300, true,
         1e-15},
        {"tanh", tanhOf<false>, FUSED(tanhFma), [](long double x) { return tanhl(x); }, -40.0, 40.0, false,
         1e-11},
        {"x^-0.902", powerOf<false>, FUSED(powerFma),
         [](long double x) { return powl(x, -0.90200841426849365L); }, 1e-7, 1e7, false, 1e-12},
        {"x^14.43", clipPowerOf<false>, FUSED(clipPowerFma),
         [](long double x) { return powl(x, 14.430000305175781L); }, 0.06, 3.4e20, false, 1e-11},
    };
#undef FUSED
    for (const auto& c : cases)
    {
        const auto x = arguments(c.lo, c.hi);
        for (bool fused : {false, true})
        {
            if (fused && (c.fused == nullptr || !widepath::supported())) continue;
            const Approximation f = fused ? c.fused : c.portable;
            double worst = 0.0, worstAt = 0.0;
            for (double v : x)
            {
                const long double want = c.reference(v);
                const long double got = f(v);
                const double error =
                    (double)(c.absolute ? std::fabs(got - want) / (1.0L + std::fabs(want) / 4.0L)
                                        : (want == 0.0L ? std::fabs(got) : std::fabs(got / want - 1.0L)));
                if (!(error <= worst)) worst = error, worstAt = v;
            }
            std::printf("%-9s [%g, %g] %s: worst %s error %.3g at %.17g (bound %g)\n", c.name, c.lo, c.hi,
                        fused ? "fused" : "portable", c.absolute ? "absolute" : "relative", worst, worstAt,
                        c.bound);
            EXPECT_LE(worst, c.bound) << c.name << (fused ? " fused" : " portable") << " at " << worstAt;
        }
    }
}

#if BRIZZER_X86
namespace
{
using WideApproximation = void (*)(const double*, double*);

BRIZZER_WIDE void wideExp(const double* x, double* y)
{
    _mm256_storeu_pd(y, fastmath::wide::exp(_mm256_loadu_pd(x)));
}
BRIZZER_WIDE void wideLog(const double* x, double* y)
{
    _mm256_storeu_pd(y, fastmath::wide::log(_mm256_loadu_pd(x)));
}
// The two-lane builds, twice per four arguments.
BRIZZER_WIDE void pairExp(const double* x, double* y)
{
    for (int h = 0; h < 4; h += 2)
        _mm_storeu_pd(y + h, fastmath::wide::exp(_mm_loadu_pd(x + h)));
}
BRIZZER_WIDE void pairExpm1(const double* x, double* y)
{
    for (int h = 0; h < 4; h += 2)
        _mm_storeu_pd(y + h, fastmath::wide::expm1(_mm_loadu_pd(x + h)));
}
BRIZZER_WIDE void pairExpm1Near0(const double* x, double* y)
{
    for (int h = 0; h < 4; h += 2)
        _mm_storeu_pd(y + h, fastmath::wide::expm1Near0(_mm_loadu_pd(x + h)));
}
BRIZZER_WIDE void pairLog(const double* x, double* y)
{
    for (int h = 0; h < 4; h += 2)
        _mm_storeu_pd(y + h, fastmath::wide::log(_mm_loadu_pd(x + h)));
}
} // namespace

// The four- and two-lane builds give, lane by lane, the very bits of the fused scalar build, so they keep
// its bounds above; neighbouring lanes of one call hold unrelated arguments.
TEST(FastMath, WideLanesEqualTheFusedBuildBitForBit)
{
    if (!widepath::supported()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    struct Case
    {
        const char* name;
        WideApproximation wide;
        Approximation fused;
        double lo, hi;
    };
    const Case cases[] = {
        {"exp", wideExp, expFma, -1e308, 1e308},     {"log", wideLog, logFma, 2.3e-308, 1e300},
        {"exp:2", pairExp, expFma, -1e308, 1e308},   {"expm1:2", pairExpm1, expm1Fma, -1e308, 1e308},
        {"log:2", pairLog, logFma, 2.3e-308, 1e300}, {"expm1~0:2", pairExpm1Near0, expm1Near0Fma, -0.5, 0.5},
    };
    for (const auto& c : cases)
    {
        auto x = arguments(c.lo, c.hi);
        // Shuffle by a stride so that each call mixes far-apart arguments.
        std::vector<double> mixed(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            mixed[i] = x[(i * 7919) % x.size()];
        while (mixed.size() % 4 != 0)
            mixed.push_back(c.lo);
        size_t differing = 0;
        for (size_t i = 0; i < mixed.size(); i += 4)
        {
            double lanes[4];
            c.wide(mixed.data() + i, lanes);
            for (int j = 0; j < 4; ++j)
            {
                const double want = c.fused(mixed[i + (size_t)j]);
                if (std::memcmp(&lanes[j], &want, sizeof want) != 0 && differing++ < 5)
                    ADD_FAILURE() << c.name << " at " << mixed[i + (size_t)j] << ": " << lanes[j]
                                  << " against " << want;
            }
        }
        std::printf("%-7s [%g, %g]: %zu arguments, %zu differ from the fused scalar build\n", c.name, c.lo,
                    c.hi, mixed.size(), differing);
        EXPECT_EQ(differing, 0u) << c.name;
    }
}
#endif

// Beyond the range the modules use, the exponentials hold their argument instead of wrapping
// the scale's exponent field (which gave negative or huge values, and NaN for infinities).
TEST(FastMath, ExponentialsHoldTheirArgumentsAtTheEndsOfTheRange)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        double x, sameAs;
    };
    const Case cases[] = {{-inf, -708.0}, {-1e300, -708.0}, {-745.2, -708.0}, {-709.0, -708.0},
                          {inf, 709.0},   {1e300, 709.0},   {710.0, 709.0}};
    for (bool fused : {false, true})
    {
        if (fused && !widepath::supported()) continue;
        auto e = [&](double v) { return fused ? FUSED_CALL(expFma, v) : expOf<false>(v); };
        auto em1 = [&](double v) { return fused ? FUSED_CALL(expm1Fma, v) : expm1Of<false>(v); };
        for (const auto& c : cases)
        {
            EXPECT_EQ(e(c.x), e(c.sameAs)) << c.x << (fused ? " fused" : "");
            EXPECT_EQ(em1(c.x), em1(c.sameAs)) << c.x << (fused ? " fused" : "");
        }
        EXPECT_GT(e(-708.0), 0.0);
        EXPECT_LT(e(-708.0), 3.4e-308);
        EXPECT_NEAR(e(709.0) / 8.218407461554972e307, 1.0, 1e-13);
        EXPECT_EQ(em1(-inf), -1.0);
        EXPECT_TRUE(std::isnan(e(nan)));
        EXPECT_TRUE(std::isnan(em1(nan)));
    }
}

} // namespace BRIZZER_TEST_FILE
