/*
 * Checks the vectorised exponential and logarithm and the run form of the saturation curve against
 * their scalar counterparts. The first test is built only where BRIZZER_X86 is set; it sends four
 * doubles at a time through small wrappers and compares each lane with the fused scalar call and
 * with the long double library function. The other two hand float buffers to saturateRun, which
 * overwrites them in place, and measure the distance from saturate in ulps. The last one also
 * switches the shared wide path setting, so it has to put back what it found.
 */
#include "../../modules/FastMath.h"
#include "../../modules/TanhRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace BRIZZER_TEST_FILE
{
#if BRIZZER_X86
namespace
{
BRIZZER_WIDE void exp4Of(const double* x, double* y)
{
    // Unaligned load and store, because callers pass slices of a vector and a plain stack array.
    _mm256_storeu_pd(y, fastmath::wide::exp(_mm256_loadu_pd(x)));
}
BRIZZER_WIDE void log4Of(const double* x, double* y)
{
    _mm256_storeu_pd(y, fastmath::wide::log(_mm256_loadu_pd(x)));
}
BRIZZER_WIDE double expFma(double x)
{
    return fastmath::exp<true>(x);
}
BRIZZER_WIDE double logFma(double x)
{
    return fastmath::log<true>(x);
}
} // namespace

// Each lane is the scalar fused result bit for bit, so the scalar bounds carry over; the worst
// errors over each range are measured again here.
TEST(FastMathWide, LanesEqualTheScalarFusedResultsWithinTheirBounds)
{
    // Has to come before the first wrapper call, whose instructions a processor without AVX2 and
    // FMA can't execute.
    if (!widepath::supported()) GTEST_SKIP() << "no AVX2 and FMA";
    struct Case
    {
        const char* name;
        void (*wide)(const double*, double*);
        double (*scalar)(double);
        long double (*reference)(long double);
        double lo, hi;
        bool geometric, absolute;
        double bound;
    };
    const Case cases[] = {
        {"exp", exp4Of, expFma, [](long double x) { return expl(x); }, -700.0, 700.0, false, false, 1e-13},
        {"log", log4Of, logFma, [](long double x) { return logl(x); }, 1e-300, 1e300, true, true, 1e-12},
    };
    for (const auto& c : cases)
    {
        constexpr int steps = 200000;
        std::vector<double> x;
        for (int s = 0; s < steps; ++s)
        {
            const double u = (double)s / (steps - 1);
            x.push_back(c.geometric ? c.lo * std::pow(c.hi / c.lo, u) : c.lo + (c.hi - c.lo) * u);
        }
        // Only points inside the range are added: -0.0 goes to exp but not to log, whose range
        // starts at 1e-300.
        for (double v : {1.0, 0.5, 2.0, -0.0, 1e-9})
            if (v >= c.lo && v <= c.hi) x.push_back(v);
        // Each wide call reads four values. For exp, 200000 + 5 points gain three copies of lo and
        // become 200008.
        while (x.size() % 4 != 0)
            x.push_back(c.lo);
        double worst = 0.0;
        for (size_t i = 0; i < x.size(); i += 4)
        {
            double y[4];
            c.wide(&x[i], y);
            for (int l = 0; l < 4; ++l)
            {
                ASSERT_EQ(y[l], c.scalar(x[i + (size_t)l])) << c.name << " at " << x[i + (size_t)l];
                const long double want = c.reference(x[i + (size_t)l]);
                // exp spans hundreds of decades, so its error is relative. log crosses zero at 1,
                // where a relative error would divide by zero, hence the scale of max(1, |want|).
                const double error =
                    (double)(c.absolute ? std::fabs(y[l] - want) / std::max(1.0L, std::fabs(want))
                                        : std::fabs(y[l] / want - 1.0L));
                worst = std::max(worst, error);
            }
        }
        std::printf("%-4s [%g, %g]: worst %s error %.2e\n", c.name, c.lo, c.hi,
                    c.absolute ? "absolute" : "relative", worst);
        EXPECT_LT(worst, c.bound) << c.name;
    }
}
#endif

// The saturators' run form: `saturate` within an ulp over its whole range, on any run length.
TEST(FastMathWide, SaturateRunIsSaturateWithinAnUlp)
{
    std::vector<float> x;
    for (float v = 1e-7f; v < 40.0f; v *= 1.0007f)
    {
        x.push_back(v);
        x.push_back(-v);
    }
    for (float v : {0.0f, -0.0f, 4.0e-4f, 3.9999e-4f, 20.0f, 1e30f, -std::numeric_limits<float>::infinity()})
        x.push_back(v);
    x.push_back(1.0f); // an odd length: the last samples take the lanes too
    auto y = x;
    saturateRun(y.data(), (int)y.size());
    // Neighbouring floats of the same sign have consecutive bit patterns, so the integer
    // difference counts ulps: 1.0f is 0x3F800000 and the next float up is 0x3F800001.
    auto bits = [](float v)
    {
        std::int32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    int worst = 0;
    for (size_t i = 0; i < x.size(); ++i)
        worst = std::max(worst, std::abs(bits(y[i]) - bits(saturate(x[i]))));
    EXPECT_LE(worst, 1);
    // NaN is tested apart because its bit pattern can't be measured in ulps; this is also a run of
    // length one.
    float nan = std::numeric_limits<float>::quiet_NaN();
    saturateRun(&nan, 1);
    EXPECT_TRUE(std::isnan(nan));
}

// The lanes of the run take their exponential from the fast family, not the library: on a few
// floats they round to the neighbour of `saturate`'s result, never further. Every float where the
// curve is not the identity or flat, both signs.
TEST(FastMathWide, SaturateRunMeetsSaturateWithinAnUlpOnEveryFloat)
{
    const bool wasPortable = !widepath::active();
    // Positive floats sort like their bit patterns, so counting up the integers visits each float
    // from 3.9e-4 to 20.5, about 131.6 million of them.
    const auto first = std::bit_cast<std::uint32_t>(3.9e-4f);
    const auto last = std::bit_cast<std::uint32_t>(20.5f);
    constexpr std::uint32_t chunk = 4096;
    std::vector<float> x(chunk), wide(chunk);
    for (bool forced : {false, true})
    {
        if (!forced && !widepath::supported()) continue;
        widepath::forcePortable(forced);
        std::uint64_t differing = 0, beyond = 0, count = 0;
        for (std::uint32_t start = first; start <= last; start += chunk)
        {
            const int n = (int)std::min<std::uint32_t>(chunk, last - start + 1);
            // Signs alternate along the chunk, so every second magnitude is tested negative.
            for (int i = 0; i < n; ++i)
                x[(size_t)i] = std::bit_cast<float>(start + (std::uint32_t)i) * (i % 2 == 0 ? 1.0f : -1.0f);
            std::copy(x.begin(), x.begin() + n, wide.begin());
            saturateRun(wide.data(), n);
            for (int i = 0; i < n; ++i)
            {
                const float want = saturate(x[(size_t)i]);
                const float got = wide[(size_t)i];
                if (got == want) continue;
                ++differing;
                // Stepping once from want towards got must land on got, or the gap is wider than
                // one ulp. Each such float is counted, but only the first five per path are
                // printed.
                if (std::nextafter(want, got) != got && beyond++ < 5)
                    ADD_FAILURE() << "at " << x[(size_t)i] << ": " << got << " against " << want;
            }
            count += (std::uint64_t)n;
        }
        std::printf("%s: %llu of %llu floats differ from saturate by one ulp\n", forced ? "portable" : "wide",
                    (unsigned long long)differing, (unsigned long long)count);
        EXPECT_EQ(beyond, 0u);
        // The wide limit of 1e-5 allows roughly 1300 differing floats in the sweep.
        if (forced)
            EXPECT_EQ(differing, 0u) << "the portable run is the sample curve itself";
        else
            EXPECT_LT((double)differing, 1e-5 * (double)count);
    }
    widepath::forcePortable(wasPortable);
}

} // namespace BRIZZER_TEST_FILE
