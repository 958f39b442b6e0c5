/*
 * Checks the second-order filter that fitMatchedOnePole designs for a corner frequency and a
 * sample rate. The target is a one-pole low-pass running at 44100 Hz, and the design at its own
 * rate must give the same level in dB up to 20 kHz at most. onePoleDb and designDb each put a
 * point of the unit circle into a transfer function, and the tests compare the two at the same
 * frequency in Hz.
 */
#include "../modules/MatchedOnePole.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace BRIZZER_TEST_FILE
{
namespace
{
double onePoleDb(double f, double hz)
{
    // The numerator equals one minus the pole, so the gain at 0 Hz is 1, or 0 dB.
    const double e = 1.0 - std::exp(-2.0 * std::numbers::pi * f / 44100.0);
    const auto z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / 44100.0);
    return 20.0 * std::log10(std::abs(e / (1.0 - (1.0 - e) * z1)));
}

double designDb(const MatchedOnePoleCoefficients& c, double hz, double fs)
{
    const auto z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / fs);
    const auto z2 = z1 * z1;
    return 20.0 * std::log10(std::abs((c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2)));
}
} // namespace

TEST(DspMatchedOnePole, StableAndMatchesTheOnePoleAcrossTheBand)
{
    for (double fs : {48000.0, 88200.0, 96000.0, 192000.0})
        for (double f : {200.0, 400.0, 1200.0, 2200.0, 3200.0, 4500.0, 8000.0})
        {
            SCOPED_TRACE(testing::Message() << f << " Hz at " << fs);
            MatchedOnePoleCoefficients c;
            fitMatchedOnePole(f, fs, c);
            // Together these two bounds hold exactly when both poles lie inside the unit circle.
            EXPECT_LT(std::abs(c.a2), 1.0);
            EXPECT_LT(std::abs(c.a1), 1.0 + c.a2);

            const double top = std::min(0.45 * fs, 20000.0);
            double worst = 0.0;
            for (double hz = 1.0; hz <= top; hz *= 1.02)
                worst = std::max(worst, std::abs(designDb(c, hz, fs) - onePoleDb(f, hz)));
            // The sweep grows by 2 % a step and can stop short of the top, so the band edge is
            // measured separately.
            worst = std::max(worst, std::abs(designDb(c, top, fs) - onePoleDb(f, top)));
            EXPECT_LT(worst, 0.08) << "dB"; // the fit itself reaches about 0.07 dB at the worst
        }
}

TEST(DspMatchedOnePole, JustAbove44100TheGridEndsAtItsTopAndTheFitHolds)
{
    const double fs = 44100.000001;
    MatchedOnePoleCoefficients c;
    fitMatchedOnePole(2200.0, fs, c);
    EXPECT_LT(std::abs(c.a2), 1.0);
    EXPECT_LT(std::abs(c.a1), 1.0 + c.a2);
    for (double hz : {1.0, 100.0, 1000.0, 10000.0, 0.45 * fs})
        EXPECT_NEAR(designDb(c, hz, fs), onePoleDb(2200.0, hz), 0.01) << hz;
}

TEST(DspMatchedOnePole, EqualArgumentsGiveEqualCoefficients)
{
    MatchedOnePoleCoefficients a, b;
    fitMatchedOnePole(4500.0, 96000.0, a);
    fitMatchedOnePole(200.0, 48000.0, b); // unrelated call in between: no hidden state
    fitMatchedOnePole(4500.0, 96000.0, b);
    EXPECT_EQ(a.b0, b.b0);
    EXPECT_EQ(a.b1, b.b1);
    EXPECT_EQ(a.b2, b.b2);
    EXPECT_EQ(a.a1, b.a1);
    EXPECT_EQ(a.a2, b.a2);
}

} // namespace BRIZZER_TEST_FILE
