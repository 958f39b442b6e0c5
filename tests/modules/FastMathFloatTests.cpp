// The single-precision approximations of the per-sample kernels against the exact functions (in
// double precision) over the ranges the kernels use.

#include "../../modules/FastMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
struct Approximation
{
    const char* name;
    float (*fast)(float);
    double (*exact)(double);
    float lo, hi;
    bool geometric;   // points spread in ratio rather than in steps
    double worstSeen; // as measured when written, for the reader
};

float fastLog2(float x)
{
    return fastmath::log2(x);
}
float fastExp2(float x)
{
    return fastmath::exp2(x);
}
float fastExp(float x)
{
    return fastmath::exp(x);
}
float fastTanh(float x)
{
    return fastmath::tanh(x);
}
float fastExpm1(float x)
{
    return _mm_cvtss_f32(fastmath::expm1(_mm_set_ss(x)));
}

#if BRIZZER_X86
// The eight-lane builds, one value through all lanes.
template <fastmath::wide::W (*F)(fastmath::wide::W)> BRIZZER_WIDE float wide(float x)
{
    return _mm256_cvtss_f32(F(_mm256_set1_ps(x)));
}
BRIZZER_WIDE fastmath::wide::W wideLog2(fastmath::wide::W x)
{
    return fastmath::wide::log2(x);
}
BRIZZER_WIDE fastmath::wide::W wideExp2(fastmath::wide::W x)
{
    return fastmath::wide::exp2(x);
}
BRIZZER_WIDE fastmath::wide::W wideExp(fastmath::wide::W x)
{
    return fastmath::wide::exp(x);
}
BRIZZER_WIDE fastmath::wide::W wideExpm1(fastmath::wide::W x)
{
    return fastmath::wide::expm1(x);
}
BRIZZER_WIDE fastmath::wide::W wideTanh(fastmath::wide::W x)
{
    return fastmath::wide::tanh(x);
}
#endif

double exactLog2(double x)
{
    return std::log2(x);
}
double exactExp2(double x)
{
    return std::exp2(x);
}
double exactExp(double x)
{
    return std::exp(x);
}
double exactTanh(double x)
{
    return std::tanh(x);
}
double exactExpm1(double x)
{
    return std::expm1(x);
}

// Relative error of every float in a dense sweep, plus the floats next to 0 and 1.
double worstRelativeError(const Approximation& a)
{
    std::vector<float> points;
    constexpr int steps = 400000;
    for (int i = 0; i <= steps; ++i)
    {
        const double u = (double)i / steps;
        points.push_back(a.geometric ? (float)(a.lo * std::pow((double)a.hi / a.lo, u))
                                     : (float)(a.lo + (a.hi - a.lo) * u));
    }
    for (float x : {0.0f, 1.0f, -1.0f})
        for (int k = -64; k <= 64; ++k)
        {
            float y = x;
            for (int s = 0; s < std::abs(k); ++s)
                y = std::nextafter(y, k < 0 ? -2.0f : 2.0f);
            if (y >= a.lo && y <= a.hi) points.push_back(y);
        }
    double worst = 0.0;
    for (float x : points)
    {
        const double exact = a.exact((double)x);
        if (exact == 0.0) continue;
        worst = std::max(worst, std::abs(((double)a.fast(x) - exact) / exact));
    }
    return worst;
}
// The worst relative error over every float of [lo, hi] (every stride-th one), in three threads.
double worstOverFloats(const Approximation& a, std::uint32_t stride)
{
    // Floats in order of their bits: the non-negative ones upwards, the negative ones downwards.
    struct Span
    {
        std::uint32_t first, last;
    };
    std::vector<Span> spans;
    const float posLo = std::max(a.lo, 0.0f);
    if (a.hi >= posLo)
        spans.push_back({std::bit_cast<std::uint32_t>(posLo), std::bit_cast<std::uint32_t>(a.hi)});
    if (a.lo < 0.0f)
    {
        const float negHi = std::min(a.hi, -0.0f);
        spans.push_back({std::bit_cast<std::uint32_t>(negHi), std::bit_cast<std::uint32_t>(a.lo)});
    }
    constexpr int threads = 3;
    double worst[threads] = {};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(
            [&, t]
            {
                for (const Span& span : spans)
                    for (std::uint64_t b = span.first + (std::uint64_t)t * stride; b <= span.last;
                         b += (std::uint64_t)threads * stride)
                    {
                        const float x = std::bit_cast<float>((std::uint32_t)b);
                        const double exact = a.exact((double)x);
                        if (exact == 0.0) continue;
                        worst[t] = std::max(worst[t], std::abs(((double)a.fast(x) - exact) / exact));
                    }
            });
    for (auto& th : pool)
        th.join();
    return *std::max_element(worst, worst + threads);
}

// The kernels' ranges as above; a float that reaches an approximation is one of these.
const Approximation kernelRanges[] = {
    {"log2", fastLog2, exactLog2, 1.0e-30f, 1.0e30f, true, 2.3e-7},
    {"exp2", fastExp2, exactExp2, -120.0f, 120.0f, false, 2.3e-7},
    {"exp", fastExp, exactExp, -80.0f, 80.0f, false, 8.4e-8},
    {"expm1", fastExpm1, exactExpm1, -20.0f, 20.0f, false, 1.2e-7},
    {"tanh", fastTanh, exactTanh, -12.0f, 12.0f, false, 1.5e-7},
};
} // namespace

namespace
{
void expectEveryNthFloatWithinAMillionth(int stride)
{
    for (const auto& a : kernelRanges)
    {
        const double worst = worstOverFloats(a, stride);
        std::printf("%-6s [%g, %g], every %d. float: worst relative error %.2e\n", a.name, (double)a.lo,
                    (double)a.hi, stride, worst);
        EXPECT_LT(worst, 1.0e-6) << a.name;
    }
}
} // namespace

// Every 61st float of each range (every float: FastMathFloatEveryFloat, under `ctest -L full`).
TEST(FastMathFloat, EveryFewFloatsStayWithinAMillionth)
{
    expectEveryNthFloatWithinAMillionth(61);
}

TEST(FastMathFloatEveryFloat, StaysWithinAMillionth)
{
    expectEveryNthFloatWithinAMillionth(1);
}

TEST(FastMathFloat, EachApproximationStaysWithinAMillionthOverItsRange)
{
    // Ranges: log2 of levels and level ratios, exp2 of gains and powers, exp of the sag's and
    // logistic's arguments, tanh and e^x - 1 of the clip, drive and squeeze shapers.
    const Approximation table[] = {
        {"log2", fastLog2, exactLog2, 1.0e-30f, 1.0e30f, true, 2.3e-7},
        {"exp2", fastExp2, exactExp2, -120.0f, 120.0f, false, 2.3e-7},
        {"exp", fastExp, exactExp, -80.0f, 80.0f, false, 8.4e-8},
        {"expm1", fastExpm1, exactExpm1, -20.0f, 20.0f, false, 1.2e-7},
        {"tanh", fastTanh, exactTanh, -12.0f, 12.0f, false, 1.5e-7},
    };
    for (const auto& a : table)
    {
        const double worst = worstRelativeError(a);
        std::printf("%-6s [%g, %g]: worst relative error %.2e\n", a.name, (double)a.lo, (double)a.hi, worst);
        EXPECT_LT(worst, 1.0e-6) << a.name;
    }
}

#if BRIZZER_X86
TEST(FastMathFloat, EightLaneBuildsStayWithinAMillionthOverTheSameRanges)
{
    if (!widepath::supported()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    const Approximation table[] = {
        {"log2", wide<wideLog2>, exactLog2, 1.0e-30f, 1.0e30f, true, 2.3e-7},
        {"exp2", wide<wideExp2>, exactExp2, -120.0f, 120.0f, false, 2.1e-7},
        {"exp", wide<wideExp>, exactExp, -80.0f, 80.0f, false, 8.6e-8},
        {"expm1", wide<wideExpm1>, exactExpm1, -20.0f, 20.0f, false, 1.1e-7},
        {"tanh", wide<wideTanh>, exactTanh, -12.0f, 12.0f, false, 1.5e-7},
    };
    for (const auto& a : table)
    {
        const double worst = worstRelativeError(a);
        std::printf("%-6s [%g, %g]: worst relative error %.2e\n", a.name, (double)a.lo, (double)a.hi, worst);
        EXPECT_LT(worst, 1.0e-6) << a.name;
    }
    EXPECT_EQ(wide<wideExp2>(-200.0f), 0.0f);
    EXPECT_TRUE(std::isnan(wide<wideTanh>(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(wide<wideTanh>(-50.0f), -1.0f);
    EXPECT_EQ(wide<wideLog2>(1.0f), 0.0f);
}
#endif

TEST(FastMathFloat, EdgesOfTheRanges)
{
    EXPECT_EQ(fastmath::exp2(-200.0f), 0.0f);
    EXPECT_TRUE(std::isnan(fastmath::exp2(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(fastmath::tanh(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(fastmath::tanh(50.0f), 1.0f);
    EXPECT_EQ(fastmath::tanh(-50.0f), -1.0f);
    EXPECT_EQ(fastmath::tanh(0.0f), 0.0f);
    EXPECT_EQ(fastmath::log2(1.0f), 0.0f);
    EXPECT_LE(fastmath::log2(0.0f), -126.0f);
}

} // namespace BRIZZER_TEST_FILE
