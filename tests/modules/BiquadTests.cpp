/*
 * Checks the second-order filter designs and the mono and stereo sections that run them. Some
 * tests look at the coefficients alone: the corner limit, unity at zero gain and the magnitude at
 * chosen frequencies. Others set coefficients on a section and feed it samples one at a time,
 * comparing with hand-worked values or a second section. Memory carries over from sample to
 * sample, so each comparison starts from new sections.
 */
#include "../../modules/Biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
// Largest pole radius of 1 + a1 z^-1 + a2 z^-2.
double poleRadius(const BiquadCoefficients& c)
{
    // The poles solve z^2 + a1 z + a2 = 0. The root is taken in complex numbers because resonant
    // designs make its argument negative: a1 = -0.5, a2 = 0.25 gives -0.75, a conjugate pair of
    // radius 0.5.
    const std::complex<double> disc = std::sqrt(std::complex<double>(c.a1 * c.a1 - 4.0 * c.a2, 0.0));
    return std::max(std::abs((-c.a1 + disc) / 2.0), std::abs((-c.a1 - disc) / 2.0));
}

using Design = std::function<BiquadCoefficients(double fs, double f)>;

const std::vector<std::pair<const char*, Design>>& designs()
{
    static const std::vector<std::pair<const char*, Design>> all = {
        {"low-pass", [](double fs, double f) { return designLowPass(fs, f); }},
        {"high-pass", [](double fs, double f) { return designHighPass(fs, f); }},
        {"low-pass q 1.3", [](double fs, double f) { return designLowPass(fs, f, 1.3066); }},
        {"peak +8", [](double fs, double f) { return designPeaking(fs, f, 8.0, 0.6); }},
        {"low shelf -8", [](double fs, double f) { return designLowShelf(fs, f, -8.0); }},
        {"high shelf +8", [](double fs, double f) { return designHighShelf(fs, f, 8.0); }},
    };
    return all;
}
} // namespace

TEST(Biquad, EveryDesignIsStableAtAndAboveNyquist)
{
    // Fixed corners and multiples of user frequencies reach these at 22.05 and 32 kHz.
    for (const auto& [name, design] : designs())
        for (double fs : {22050.0, 32000.0, 44100.0})
            for (double f : {0.499 * fs, 0.5 * fs, 0.51 * fs, 16000.0, 20000.0, 40000.0})
            {
                const auto c = design(fs, f);
                EXPECT_LT(poleRadius(c), 1.0) << name << " at " << f << " Hz, " << fs << " Hz";
                Biquad b;
                b.setCoefficients(c);
                float peak = 0.0f;
                // Alternating +1 and -1 is a tone exactly at Nyquist, where a pole close to z = -1
                // would build up the most.
                for (int i = 0; i < 20000; ++i)
                    peak = std::max(peak, std::abs(b.process(i % 2 == 0 ? 1.0f : -1.0f)));
                EXPECT_TRUE(std::isfinite(peak) && peak < 100.0f)
                    << name << " at " << f << " Hz, " << fs << " Hz";
            }
}

TEST(Biquad, CornersBelowNyquistAreDesignedAsAsked)
{
    EXPECT_EQ(biquadDesignFrequency(16000.0, 44100.0), 16000.0);
    EXPECT_EQ(biquadDesignFrequency(22049.0, 44100.0), 22049.0);
    // A corner strictly below Nyquist is kept, even 1 Hz below it; from Nyquist on it becomes 0.49
    // of the rate, here 21609 Hz. NaN ends there too.
    EXPECT_EQ(biquadDesignFrequency(22050.0, 44100.0), 0.49 * 44100.0);
    EXPECT_EQ(biquadDesignFrequency(std::nan(""), 44100.0), 0.49 * 44100.0);
}

TEST(Biquad, ZeroGainSectionsPassTheSignal)
{
    for (const auto& c : {designPeaking(48000.0, 1800.0, 0.0, 0.7), designLowShelf(48000.0, 45.0, 0.0),
                          designHighShelf(48000.0, 8000.0, 0.0)})
    {
        // With b0 = 1 and the other b equal to the a, numerator and denominator cancel and the
        // response is exactly 1.
        EXPECT_DOUBLE_EQ(c.b0, 1.0);
        EXPECT_DOUBLE_EQ(c.b1, c.a1);
        EXPECT_DOUBLE_EQ(c.b2, c.a2);
    }
}

TEST(Biquad, MagnitudeOfTheCookbookDesigns)
{
    const double fs = 48000.0;
    EXPECT_NEAR(20.0 * std::log10(biquadMagnitude(designPeaking(fs, 1800.0, 6.0, 0.7), fs, 1800.0)), 6.0,
                1e-9);
    EXPECT_NEAR(biquadMagnitude(designLowPass(fs, 1000.0), fs, 1000.0), 0.70711, 1e-4);
    EXPECT_NEAR(biquadMagnitude(designHighPass(fs, 1000.0), fs, 1.0), 0.0, 1e-5);
    // Shelves are measured far from their corner, where the gain has settled: 5 Hz for a 100 Hz
    // corner.
    EXPECT_NEAR(20.0 * std::log10(biquadMagnitude(designLowShelf(fs, 100.0, -8.0), fs, 5.0)), -8.0, 0.01);
    EXPECT_NEAR(20.0 * std::log10(biquadMagnitude(designHighShelf(fs, 3000.0, 5.0), fs, 20000.0)), 5.0, 0.05);
}

TEST(Biquad, RunsInDoubleOnFloatSamples)
{
    Biquad b;
    // In the order b0, b1, b2, a1, a2. The impulse gives 0.5, then 0.25 + 0.25 = 0.5, then 0.125 +
    // 0.25 - 0.125 = 0.25; these are exact in binary, so no tolerance is needed.
    b.setCoefficients({0.5, 0.25, 0.125, -0.5, 0.25});
    const float y0 = b.process(1.0f);
    const float y1 = b.process(0.0f);
    const float y2 = b.process(0.0f);
    EXPECT_EQ(y0, 0.5f);
    EXPECT_EQ(y1, (float)(0.25 + 0.5 * 0.5));
    EXPECT_EQ(y2, (float)(0.125 + 0.5 * 0.5 - 0.25 * 0.5));
    b.clear();
    EXPECT_EQ(b.process(0.0f), 0.0f);
}

TEST(Biquad, StereoSectionEqualsTwoSectionsExactly)
{
    const auto c = designPeaking(44100.0, 2500.0, 7.5, 0.9);
    Biquad left, right;
    StereoBiquad both;
    left.setCoefficients(c);
    right.setCoefficients(c);
    both.setCoefficients(c);
    unsigned seed = 7;
    for (int i = 0; i < 5000; ++i)
    {
        // Unsigned overflow wraps by definition, so the sequence is the same on each platform. The
        // top 24 bits fit a float exactly.
        seed = seed * 1664525u + 1013904223u;
        const float xl = (float)(seed >> 8) / 16777216.0f - 0.5f;
        // The extra step on every seventh sample keeps the right channel from being a mere
        // multiple of the left, so mixed-up channel memories would show.
        const float xr = -0.3f * xl + (i % 7 == 0 ? 0.8f : 0.0f);
        float l = xl, r = xr;
        both.process(l, r);
        ASSERT_EQ(l, left.process(xl)) << i;
        ASSERT_EQ(r, right.process(xr)) << i;
    }
}

} // namespace BRIZZER_TEST_FILE
