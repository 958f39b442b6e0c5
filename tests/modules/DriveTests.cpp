/*
 * Tests the drive at three levels: its curve functions, its block processing on a bare DriveState,
 * and a whole engine built by makeEngine. The expected values come from a double-precision model
 * run over the same signal, from float loops that must match bit for bit, or from listed curve
 * points. State carries from call to call, so tests that compare two runs start both from equal
 * states or say which part of the state should survive. At engine level the output lags the input
 * by two samples, which is why comparisons there use delayed(in, 2) or start at index 2.
 */
#include "DriveTestKit.h"

#include "../../modules/Drive.h"
#include "../../modules/DriveMath.h"
#include "../../modules/DriveTables.h"
#include "../../modules/Clip.h"
#include "../../modules/Color.h"
#include "../../modules/FastMath.h"
#include "../../platform/WidePath.h"
#include "WidePathGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace BRIZZER_TEST_FILE
{
using drivekit::makeEngine;
using testutil::Stereo;

namespace
{
constexpr double pi = 3.14159265358979323846;

// --- a plain double-precision model of types 0 to 9, written out from their equations --------

double lp(double f, double fs)
{
    // Coefficient of a one-pole low-pass used as s += (in - s) * c. At 50 Hz and 48 kHz the
    // exponent is -0.006545, so c is about 0.00652 and the state moves 0.65 % of the way to its
    // input per sample.
    return 1.0 - std::exp(-2.0 * pi * f / fs);
}

// Like lp, but the corner is held between 2 and 20 kHz, because the callers scale it by the amount
// and a tweak.
double tone(double f, double fs)
{
    return lp(std::clamp(f, 2000.0, 20000.0), fs);
}

double trim(const double* table, double A)
{
    const double f = 10.0 * std::clamp(A, 0.0, 0.9999);
    const int i = (int)f;
    return table[i] + (table[i + 1] - table[i]) * (f - i);
}

// Values in dB that are subtracted from the level: a positive entry turns the output down, while a
// negative one, such as -2.25 in the grumpy table at A = 0.1, turns it up.
const double rattyTrimDb[11] = {0, 4.75, 9.12, 10.94, 11.79, 12.16, 12.27, 12.24, 12.17, 12.11, 12.14};
const double grumpyTrimDb[11] = {0, -2.25, -1.66, -0.72, 0.18, 1.06, 2.0, 3.06, 4.23, 4.75, 4.12};

double soft6(double m)
{
    return m / std::pow(1.0 + std::pow(std::abs(m) / 0.85, 6.0), 1.0 / 6.0);
}

// Processes one channel in place. The filter states are local and start at zero, so the whole
// signal must go through in one call; splitting it would restart the filters at each piece.
void referenceDrive(int type, double A, const double* tw, double fs, std::vector<double>& x)
{
    if (A <= 0.001) return;
    // G is the input gain, 24 dB or 15.85 at A = 1. E is the output compensation, 1.6 * 0.1995 =
    // 0.319 at A = 1. B is the wet share, which is full from A = 0.125 upwards; A = 0.05 gives
    // 0.4.
    const double G = std::pow(10.0, 24.0 * A / 20.0);
    const double E = (1.0 + 0.6 * A) * std::pow(10.0, -14.0 * A / 20.0);
    const double B = std::clamp(8.0 * A, 0.0, 1.0);
    const double tw1 = tw[0], tw2 = tw[1], tw3 = tw[2], tw4 = tw[3], tw5 = tw[4];
    // Six one-pole states that each type assigns in its own way, so a slot number means nothing
    // across cases. After LP or TONE the slot holds the value for the current sample, which makes
    // the order of calls part of the equations.
    double s[6] = {};
    auto LP = [&](int i, double in, double f) { s[i] += (in - s[i]) * lp(f, fs); };
    auto TONE = [&](int i, double in, double f) { s[i] += (in - s[i]) * tone(f, fs); };

    for (double& xi : x)
    {
        const double O = G * xi;
        double N = 0.0;
        switch (type)
        {
        case 0:
        {
            LP(0, O, 50);
            LP(1, O, 120);
            // The difference of two low-passes is a band, here about 50 to 120 Hz, which is lifted
            // before the tanh. The same construction adds or removes bands in the other types.
            const double v = O + (s[1] - s[0]) * (1 + A) * tw1;
            const double t = 1.1 * std::tanh(0.9 * v * tw2);
            LP(3, t, 8500);
            LP(4, t, 5500);
            const double w = t + (s[3] - s[4]) * (0.3 + 0.5 * A) * tw3;
            // The closing low-pass darkens with the amount: 15 kHz at A = 0 falls to 9 kHz at A =
            // 1, before the fourth tweak scales it.
            TONE(2, w, (15000 - 6000 * A) * tw4);
            N = s[2];
            break;
        }
        case 1:
        {
            LP(0, O, 28);
            LP(1, O, 60);
            LP(5, O, 18);
            // At DC the band term vanishes because s[1] and s[0] settle on the same value, while
            // the 18 Hz term takes off 0.6 of the input. With tw5 = 1 a constant therefore enters
            // the tanh at 0.4 of its level.
            const double v = O + (s[1] - s[0]) * (1.3 + 2.2 * A) * tw1 - 0.6 * s[5] * tw5;
            const double t = std::tanh(v * (1 + 0.8 * A) * tw2) / (1 + 0.35 * A);
            LP(2, t, 3000);
            LP(3, t, 6500);
            const double w = t - 0.25 * (s[3] - s[2]) * tw3;
            TONE(4, w, (16000 - 7000 * A) * tw4);
            N = s[4];
            break;
        }
        case 2:
        {
            LP(0, O, 60);
            LP(1, O, 130);
            LP(5, O, 35);
            const double v = O + (s[1] - s[0]) * (0.6 + 0.9 * A) * tw1 - s[5] * (0.35 + 0.25 * A) * tw5;
            const double k = tw2 * (0.55 + 0.55 * A);
            // Dividing by k keeps the slope at zero equal to 1, so k moves just the ceiling, 1 /
            // k. With tw2 = 1 that is 1.82 at A = 0 and 0.91 at A = 1.
            const double t = std::tanh(k * v) / k;
            LP(2, t, 10000);
            // t - s[2] is what lies above the 10 kHz low-pass, so this adds a little treble.
            const double w = t + 0.15 * (t - s[2]) * tw3;
            TONE(3, w, (20000 - 3000 * A) * tw4);
            N = s[3];
            break;
        }
        case 3:
        {
            LP(0, O, 100);
            const double u = O - 0.65 * s[0];
            LP(1, u, 2500);
            LP(2, u, 6000);
            const double w = 1.1 * (u + 1.1 * (s[2] - s[1]));
            // The cubic has slope 1 - c * c, which reaches 0 at c = 1 and c = -1, so the clamp
            // joins it without a corner. Its largest magnitude is 1 - 1/3 = 2/3, the bound that
            // TransistorStaysWithinTwoThirds relies on.
            const double c = std::clamp(w, -1.0, 1.0);
            N = c - c * c * c / 3.0;
            break;
        }
        case 4:
        {
            LP(0, O, 40);
            LP(1, O, 150);
            LP(2, O, 400);
            LP(3, O, 1200);
            const double v = O + 1.2 * (s[1] - s[0]) * tw1 - 0.4 * (s[3] - s[2]) * tw5;
            // Splits the signal at 250 Hz and saturates the two parts separately, so a loud low
            // end does not push the highs into their own curve. With plain tweaks the small-signal
            // slopes are 1.1 below and 1.0 above.
            LP(4, v, 250);
            const double h = v - s[4];
            const double t = 0.55 * std::tanh(2 * s[4] * tw2) + 1.25 * std::tanh(0.8 * h * tw3);
            TONE(5, t, 9000 * tw4);
            N = s[5];
            break;
        }
        case 5:
        {
            LP(0, O, 200);
            LP(1, O, 80);
            const double d = 1 + 2.5 * A * tw2;
            // Just the part below 200 Hz, with extra weight below 80 Hz, is saturated. The rest,
            // h, is added back without a curve, so this type has no fixed output ceiling.
            const double t = std::tanh((s[0] + 0.7 * tw1 * s[1]) * d) / d;
            const double h = O - s[0];
            LP(2, h, 8000);
            N = t + h + 0.12 * (A + 0.5) * tw3 * (h - s[2]);
            break;
        }
        case 6:
        {
            LP(0, O, 48);
            const double h = O - s[0];
            const double k = 0.06 * tw5;
            // The term k * h * |h| keeps the sign of h, so the curve stays odd while its gain
            // grows with level. The second stage repeats it on the amplified output of the first.
            const double q1 = soft6(h + k * h * std::abs(h));
            const double r = (1 + 0.8 * A * tw2) * q1;
            const double q2 = soft6(r + k * r * std::abs(r));
            LP(1, q2, 8000);
            LP(2, q2, 14000);
            const double w = q2 + 0.5 * (s[2] - s[1]) * tw3;
            TONE(3, w, 15500 * tw4);
            TONE(4, s[3], 15500 * tw4);
            N = s[4];
            break;
        }
        case 7:
        {
            LP(0, O, 60);
            const double h = O - s[0];
            LP(1, h, 1500);
            const double target = h * (1 + 14 * A) + 18 * A * (h - s[1]);
            // The largest step per sample, 500000 per second: 10.4 at 48 kHz. Dividing by the rate
            // keeps the slew limit the same in time at other rates.
            const double limit = 500000.0 / fs;
            s[2] += std::clamp(target - s[2], -limit, limit);
            const double z = s[2] / std::pow(1 + std::pow(s[2], 8.0), 1.0 / 8.0);
            // The corner drops from 14 kHz at A = 0 to 700 Hz at A = 1. It uses lp and not TONE,
            // whose 2 kHz floor would stop it short. The lows that h left out return here through
            // s[0].
            s[3] += (0.85 * z + s[0] - s[3]) * lp(14000 * std::pow(0.05, A), fs);
            N = s[3] * std::pow(10.0, -trim(rattyTrimDb, A) / 20);
            break;
        }
        case 8:
        {
            // This low-pass runs on xi, not on O, so G * s[0] below is the low part of O and Q
            // gets what remains above 150 Hz.
            LP(0, xi, 150);
            const double e = std::tanh((1 + 1.5 * A) * s[0]);
            // The extra gain dips before it rises: 0 dB at A = 0, -3.6 dB at 0.3, 0 dB again at
            // 0.6 and +16 dB at 1.
            const double Q = (O - G * s[0]) * std::pow(10.0, (40 * A * A - 24 * A) / 20);
            const double coeff =
                std::abs(Q) > s[1] ? std::exp(-1 / (0.025 * fs)) : std::exp(-1 / (0.22 * fs));
            // An envelope of |Q| that rises with a 25 ms time constant and falls with 220 ms. It
            // feeds the bias b, so louder passages shift further along the asymmetric curve.
            s[1] += (std::abs(Q) - s[1]) * (1 - coeff);
            const double b = 0.15 + s[1] * (0.12 + 0.28 * A * A);
            const double R = Q + b;
            const double S = R >= 0 ? 1 - std::exp(-R) : 0.75 * std::tanh(2.4 * R);
            // Takes off the curve's value at the bias point. Since b is at least 0.15, that point
            // is on the exponential branch, and Q = 0 gives d = 0.
            const double d = S - (1 - std::exp(-b));
            // The second tanh stays out until A * A passes 0.55, at A of about 0.742, and reaches
            // a share of 0.99 at A = 1.
            const double m = 2.2 * std::max(A * A - 0.55, 0.0);
            const double U = (1 - m) * d + m * std::tanh(1.5 * d);
            LP(2, U, 8000);
            LP(3, s[2], 5000);
            LP(4, s[2], 2500);
            const double p = s[2] + 0.17 * (s[3] - s[4]);
            LP(5, p, 20);
            // s[5] follows below 20 Hz and is subtracted to remove the offset that the asymmetric
            // curve produces. e is divided by E because the shared last line multiplies by E
            // again, so the clean low part escapes the compensation.
            N = (0.8 * (p - s[5]) + 0.9 * e / E) * std::pow(10.0, -trim(grumpyTrimDb, A) / 20);
            break;
        }
        case 9:
        {
            // k bends the curve and is held within 50 either way. With tweaks 1.6 and 1.3 and A =
            // 1 the sum is 80 + 20.01, which is clamped to 50.
            const double k = std::clamp(50 * A * tw1 + 66.7 * (tw3 - 1), -50.0, 50.0);
            // This type works from xi with a gain of its own, up to 10 dB with a plain tweak, and
            // not from O. The clamp to 2 matches the end of the outer branch, where 2a - a * a has
            // come back to 0.
            const double c = std::clamp(xi * std::pow(10.0, 10 * A * tw2 / 20), -2.0, 2.0);
            const double a = std::abs(c);
            const double b =
                a < 1 ? (1.5 + k / 100) * a - (k / 50) * a * a + (k / 100 - 0.5) * a * a * a -
                            (1.0 / 16 - k / 400 + k * k / 40000) * (a * a * a * a - 2 * a * a * a + a * a)
                      : 2 * a - a * a;
            // The curve is meant to reach the output uncompensated, so the division by E cancels
            // the multiplication that follows.
            N = (c < 0 ? -b : b) / E;
            break;
        }
        }
        // All types share this blend from dry to compensated wet. At A = 0.05, B is 0.4, so 60 %
        // of the input is still in the output.
        xi = xi + (N * E - xi) * B;
    }
}

std::vector<double> toDouble(const std::vector<float>& x)
{
    return {x.begin(), x.end()};
}
} // namespace

// --- the shared tanh ----------------------------------------------------------------------------

TEST(DriveMath, SaturateIsWithinAnUlpOfTanh)
{
    // Reads a float's bits as an integer. For two finite floats of the same sign, the difference
    // of these integers counts the representable steps between them.
    auto bits = [](float v)
    {
        std::int32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    int worst = 0;
    // Steps by a ratio and not a fixed distance, so small and large magnitudes are covered equally
    // densely: about 28300 points, each with both signs.
    for (float x = 1e-7f; x < 40.0f; x *= 1.0007f)
        for (float v : {x, -x})
        {
            // Computed in long double and rounded to float at the end, so the reference is not
            // itself limited by float arithmetic.
            const float exact = (float)std::tanh((long double)v);
            worst = std::max(worst, std::abs(bits(saturate(v)) - bits(exact)));
        }
    EXPECT_LE(worst, 1);
    // Zero, infinity and huge input must give exact values, and NaN must come out as NaN and not
    // be clamped to a plausible number.
    EXPECT_EQ(saturate(0.0f), 0.0f);
    EXPECT_EQ(saturate(std::numeric_limits<float>::infinity()), 1.0f);
    EXPECT_EQ(saturate(-1e30f), -1.0f);
    EXPECT_TRUE(std::isnan(saturate(std::numeric_limits<float>::quiet_NaN())));
}

// --- types 0 to 9 as a unit ---------------------------------------------------------------------

TEST(DriveModels, EveryTypeFollowsItsEquations)
{
    // The bent set differs from 1 in each entry and has no two entries alike, so a tweak that is
    // swapped or ignored shows up. In the plain set such a mistake would be invisible.
    const float tweaksPlain[6] = {1, 1, 1, 1, 1, 1};
    const float tweaksBent[6] = {1.6f, 0.7f, 1.3f, 0.8f, 1.9f, 0.4f};
    const auto input = drivekit::drums(12000, 48000.0, 3, 0.9f);

    // The three amounts reach different parts of the equations: 0.05 gives a partial blend of 0.4,
    // 0.3 a full one, and 1.0 also brings in the second tanh of type 8.
    for (int type = 0; type <= driveInflate; ++type)
        for (float A : {0.05f, 0.3f, 1.0f})
            for (const float* tw : {tweaksPlain, tweaksBent})
            {
                // A new state for each combination, since the reference starts its filters at zero
                // as well.
                DriveState state;
                prepareDrive(state, 48000.0, false, false);
                auto l = input.l, r = input.r;
                processDriveModels(state, l.data(), r.data(), (int)l.size(), type, tw, 48000.0f, A);

                const double twd[6] = {tw[0], tw[1], tw[2], tw[3], tw[4], tw[5]};
                auto refL = toDouble(input.l), refR = toDouble(input.r);
                referenceDrive(type, A, twd, 48000.0, refL);
                referenceDrive(type, A, twd, 48000.0, refR);

                double scale = 0.0, worst = 0.0;
                for (size_t i = 0; i < l.size(); ++i)
                {
                    scale = std::max(scale, std::abs(refL[i]));
                    worst = std::max({worst, std::abs(l[i] - refL[i]), std::abs(r[i] - refR[i])});
                }
                // The reference must be audible; on near silence the error limit below would pass
                // without proving anything.
                ASSERT_GT(scale, 0.01) << type;
                // The limit is 2e-4 absolute for peaks up to 1 and grows in proportion above that,
                // because float rounding grows with the level.
                EXPECT_LT(worst, 2e-4 * std::max(1.0, scale))
                    << "type " << type << " A " << A << " bent " << (tw == tweaksBent);
            }
}

// "Tape" runs in passes over chunks with both channels in lanes: the same bits as its single
// loop, sample by sample in floats, over blocks that leave partial chunks, on either path.
TEST(DriveModels, TapeGivesTheBitsOfItsSampleBySampleLoopOnEitherPath)
{
    WidePathGuard guard;
    const float tweaks[6] = {1.6f, 0.7f, 1.3f, 0.8f, 1.9f, 0.4f};
    const auto input = drivekit::drums(3000, 48000.0, 5, 0.9f);
    for (const bool portable : {true, false})
        for (const float A : {0.2f, 0.9f})
        {
            widepath::forcePortable(portable);
            // The expected loop below reads the same coefficients, so this test is about the
            // processing alone; designDrive is covered through the equations test above.
            const DriveCoefficients c = designDrive(driveTape, A, tweaks, 48000.0f);
            DriveState state;
            prepareDrive(state, 48000.0, false, false);
            auto l = input.l, r = input.r;
            const int n = (int)l.size();
            // Blocks of 1, 5, 13, 29 and so on up to 1021, then a last one cut to the 983 samples
            // that remain. done must advance before block changes, which the comma operator
            // guarantees.
            for (int done = 0, block = 1; done < n; done += block, block = block * 2 + 3)
                processDriveModels(state, c, driveTape, l.data() + done, r.data() + done,
                                   std::min(block, n - done));
            for (int ch = 0; ch < 2; ++ch)
            {
                const auto& x = ch == 0 ? input.l : input.r;
                const auto& y = ch == 0 ? l : r;
                float s[5] = {};
                auto lowPass = [&](int j, float in, float a) { s[j] += (in - s[j]) * a; };
                for (int i = 0; i < n; ++i)
                {
                    const float O = c.gain * x[(size_t)i];
                    lowPass(0, O, c.lp[0]);
                    lowPass(1, O, c.lp[1]);
                    const float v = O + (s[1] - s[0]) * c.k[0] * c.tw[0];
                    const float t = fastmath::tanh(0.9f * v * c.tw[1]) * 1.1f;
                    // Slots 3 and 4 must be updated before slot 2, whose input is their difference
                    // for the current sample.
                    lowPass(3, t, c.lp[3]);
                    lowPass(4, t, c.lp[4]);
                    lowPass(2, t + (s[3] - s[4]) * c.k[1] * c.tw[2], c.lp[2]);
                    const float in = x[(size_t)i];
                    // The grouping of the operations matters: an algebraically equal form can
                    // round differently and break the bit comparison.
                    const float expected = in + (s[2] * c.compensation - in) * c.blend;
                    // Comparing bits is stricter than comparing floats, which would take 0 and -0
                    // as equal.
                    ASSERT_EQ(std::bit_cast<uint32_t>(y[(size_t)i]), std::bit_cast<uint32_t>(expected))
                        << "portable " << portable << " A " << A << " channel " << ch << " at " << i;
                }
                // The states must match too, since the next block continues from them; a
                // difference here would be heard later even if this block were right.
                const float* kept = state.channels[ch].s;
                for (int j = 0; j < 5; ++j)
                    EXPECT_EQ(kept[j], s[j]) << j;
            }
        }
}

// "Inflate" runs many lanes at a time: the bits of its curve and the common frame sample by
// sample, over blocks that leave partial groups, through both branches of the curve, on either path.
TEST(DriveModels, InflateGivesTheBitsOfItsSampleBySampleStepOnEitherPath)
{
    WidePathGuard guard;
    // In referenceDrive the second tweak scales the input gain in dB. At 1.8 it gives 5.4 dB at A
    // = 0.3 and 18 dB at A = 1, which pushes samples past 1 and into the outer branch.
    const float tweaks[6] = {1.0f, 1.8f, 0.6f, 1.0f, 1.0f, 1.0f};
    const auto input = drivekit::drums(3000, 48000.0, 7, 0.9f);
    for (const bool portable : {true, false})
        for (const float A : {0.3f, 1.0f})
        {
            widepath::forcePortable(portable);
            const DriveCoefficients c = designDrive(driveInflate, A, tweaks, 48000.0f);
            DriveState state;
            auto l = input.l, r = input.r;
            const int n = (int)l.size();
            for (int done = 0, block = 1; done < n; done += block, block = block * 2 + 3)
                processDriveModels(state, c, driveInflate, l.data() + done, r.data() + done,
                                   std::min(block, n - done));
            const float* k = c.k;
            int outer = 0;
            for (int ch = 0; ch < 2; ++ch)
            {
                const auto& x = ch == 0 ? input.l : input.r;
                const auto& y = ch == 0 ? l : r;
                for (int i = 0; i < n; ++i)
                {
                    const float in = x[(size_t)i];
                    const float g = std::clamp(in * k[4], -2.0f, 2.0f);
                    const float a = std::abs(g), a2 = a * a, a3 = a2 * a, a4 = a3 * a;
                    const float b = a < 1.0f ? k[0] * a - k[1] * a2 + k[2] * a3 - k[3] * (a4 - 2.0f * a3 + a2)
                                             : 2.0f * a - a * a;
                    outer += a >= 1.0f;
                    // Dividing by the compensation and multiplying by it again looks redundant,
                    // but both steps round, and the expected bits include that rounding.
                    const float N = (g < 0.0f ? -b : b) / c.compensation;
                    const float expected = in + (N * c.compensation - in) * c.blend;
                    ASSERT_EQ(std::bit_cast<uint32_t>(y[(size_t)i]), std::bit_cast<uint32_t>(expected))
                        << "portable " << portable << " A " << A << " channel " << ch << " at " << i;
                }
            }
            // Proves that the outer branch was really taken, counted over both channels; otherwise
            // the bit comparison would cover half of the curve.
            EXPECT_GT(outer, 20) << A;
        }
}

TEST(DriveModels, SmallAmountsLeaveSamplesAndStatesUntouched)
{
    const float tw[6] = {1, 1, 1, 1, 1, 1};
    const auto input = drivekit::drums(2048);
    // 0.001f is the highest amount that still counts as off, so it is tested along with 0.
    for (int type = 0; type <= driveInflate; ++type)
        for (float A : {0.0f, 0.001f})
        {
            DriveState state;
            state.channels[0].s[2] = 0.25f; // a state from earlier blocks must stay as it is
            auto l = input.l, r = input.r;
            processDriveModels(state, l.data(), r.data(), (int)l.size(), type, tw, 48000.0f, A);
            EXPECT_EQ(l, input.l) << type;
            EXPECT_EQ(r, input.r) << type;
            EXPECT_EQ(state.channels[0].s[2], 0.25f) << type;
        }
}

TEST(DriveModels, InflateCurvePoints)
{
    struct Case
    {
        float c, k, expected;
    };
    // The first row, worked: 1.5 * 0.5 - 0.5 * 0.125 = 0.6875, less (1/16) * (0.0625 - 0.25 +
    // 0.25) = 0.00390625, gives 0.68359375. In the outer branch 1.5 gives 3 - 2.25 = 0.75.
    const Case cases[] = {
        {0.5f, 0.0f, 0.68359375f},
        {-0.5f, 0.0f, -0.68359375f},
        {1.0f, 0.0f, 1.0f},
        {-1.0f, 0.0f, -1.0f},
        {2.0f, 0.0f, 0.0f},
        {-2.0f, 0.0f, 0.0f},
        {0.0f, 0.0f, 0.0f},
        {1.5f, 0.0f, 0.75f},
        // Both branches meet at 1 whatever the setting.
        {1.0f, -50.0f, 1.0f},
        {1.0f, 50.0f, 1.0f},
        {1.0f, 23.0f, 1.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(inflateCurve(c.c, c.k), c.expected, 1e-6f) << c.c << " k " << c.k;
    // Steps across the seam at 1. Both branches have slope 0 there for any k, so the two values
    // must almost agree.
    for (float k : {-50.0f, -10.0f, 0.0f, 35.0f, 50.0f})
        EXPECT_NEAR(inflateCurve(0.9999f, k), inflateCurve(1.0001f, k), 1e-3f) << k;
}

TEST(DriveModels, TransistorStaysWithinTwoThirds)
{
    const float tw[6] = {1, 1, 1, 1, 1, 1};
    for (float A : {0.2f, 0.6f, 1.0f})
    {
        DriveState state;
        // A gain of 40 drives the signal well into the clamp, so the output gets to its ceiling.
        auto in = drivekit::drums(8000, 48000.0, 5, 40.0f);
        auto l = in.l, r = in.r;
        processDriveModels(state, l.data(), r.data(), (int)l.size(), driveTransistor, tw, 48000.0f, A);
        // These amounts are all above 0.125, so the blend is full and the output is the curve
        // times E, with no dry signal to exceed the bound.
        const float E = (1.0f + 0.6f * A) * std::pow(10.0f, -14.0f * A / 20.0f);
        EXPECT_LE(drivekit::peak(l), 2.0f / 3.0f * E * 1.0001f) << A;
        // The lower bound shows that the ceiling is reached; without it, a silent output would
        // pass.
        EXPECT_GT(drivekit::peak(l), 0.6f * E) << A;
    }
}

TEST(DriveModels, V72SaturatesEvenForHugeInput)
{
    // The soft curve's sixth power overflows a float long before such inputs; the curve must
    // still sit at its ceiling there, not collapse to 0.
    const float tw[6] = {1, 1, 1, 1, 1, 1};
    DriveState state;
    auto in = drivekit::constant(300, 1.0e4f);
    // The 48 Hz high-pass lets the constant decay, but after 300 samples about 15 % is left. With
    // 24 dB of gain on 10000 that is still some 24000, far into saturation.
    processDriveModels(state, in.l.data(), in.r.data(), 300, driveV72, tw, 48000.0f, 1.0f);
    const float E = 1.6f * std::pow(10.0f, -14.0f / 20.0f);
    EXPECT_NEAR(in.l.back(), 0.85f * E, 0.01f * E);
}

// --- Zener THD ---------------------------------------------------------------------------------

TEST(DriveZener, CurveFamilyPassesThroughItsFixedPoints)
{
    struct Point
    {
        float calibration, input, output;
    };
    // The inputs are in curve units, after the drive gain has been divided out, so the amount
    // passed below has no bearing on the expected outputs. The rows show the fold-back: with
    // calibration 0 the curve gives 1.0109 at 1 but 0.3379 at 10.
    const Point points[] = {
        {0, -48, -0.643f},   {0, -2, -0.9934f}, {0, -0.5f, -0.85f}, {0, -0.1f, -0.1459f}, {0, 0.1f, 0.1462f},
        {0, 0.5f, 0.8653f},  {0, 1, 1.0109f},   {0, 10, 0.3379f},   {0, 48, 0.448f},      {5, -2, -1.1808f},
        {5, -0.5f, -0.343f}, {5, 0.5f, 0.343f}, {5, 1, 0.7691f},    {5, 2, 1.2497f},      {5, 48, 0.9215f},
        {-2, 0.5f, 0.7948f}, {-2, 2, 0.8764f},
    };
    for (const auto& p : points)
    {
        ZenerDriveState z;
        setZenerBlock(z, 0.3f, p.calibration);
        EXPECT_NEAR(readZenerCurve(z, p.input), p.output, 2e-6f) << p.calibration << " at " << p.input;
    }
}

TEST(DriveZener, CurvesPassZeroAndFoldBackAsymmetrically)
{
    for (int r = 0; r < zenerRows; ++r)
    {
        const float* row = zenerCurveFamily[r];
        // Index 512 is the curve's zero-input point; higher indices are positive inputs and lower
        // ones negative.
        EXPECT_EQ(row[512], 0.0f) << r;
        bool risesThenFalls = false;
        for (int k = 513; k + 1 < zenerPoints && !risesThenFalls; ++k)
            risesThenFalls = row[k + 1] < row[k];
        EXPECT_TRUE(risesThenFalls) << "row " << r << " is monotonic";
        for (int k = 1; k <= 512; ++k)
            ASSERT_TRUE(row[512 + k] > 0.0f && row[512 - k] < 0.0f) << r << " " << k;
        // An odd curve would have row[512 + k] equal to -row[512 - k], so these sums measure how
        // far the two halves differ.
        float asymmetry = 0.0f;
        for (int k = 1; k <= 512; ++k)
            asymmetry = std::max(asymmetry, std::abs(row[512 + k] + row[512 - k]));
        EXPECT_GT(asymmetry, 0.02f) << "row " << r << " is symmetric";
    }
}

TEST(DriveZener, CalibrationInterpolatesRowsAndClampsAtTheEnds)
{
    struct Case
    {
        float calibration;
        int row;
        float fraction;
    };
    // Rows lie 0.25 apart starting at -2, so the position is (calibration + 2) * 4: 3.3 gives
    // 21.2, that is row 21 and fraction 0.2. The top end is written as row 27 with fraction 1,
    // which keeps row + 1 within the table.
    const Case cases[] = {{0.125f, 8, 0.5f}, {0.0f, 8, 0.0f},  {5.0f, 27, 1.0f}, {7.0f, 27, 1.0f},
                          {-2.0f, 0, 0.0f},  {-5.0f, 0, 0.0f}, {3.3f, 21, 0.2f}};
    for (const auto& c : cases)
    {
        ZenerDriveState z;
        setZenerBlock(z, 0.5f, c.calibration);
        for (int k = 0; k < zenerPoints; k += 37)
        {
            const float expected = zenerCurveFamily[c.row][k] * (1.0f - c.fraction) +
                                   zenerCurveFamily[c.row + 1][k] * c.fraction;
            ASSERT_NEAR(z.curve[(size_t)k], expected, 1e-6f) << c.calibration << " " << k;
        }
    }

    // A block with an unchanged calibration keeps the curve it has.
    ZenerDriveState z;
    setZenerBlock(z, 0.5f, 1.0f);
    // A marker that a rebuild of the curve would overwrite. The amount changes in the next call,
    // so a new gain alone must not trigger a rebuild.
    z.curve[3] = 123.0f;
    setZenerBlock(z, 0.2f, 1.0f);
    EXPECT_EQ(z.curve[3], 123.0f);
}

TEST(DriveZener, GainScalesInputAndOutputAndEndsHold)
{
    struct Case
    {
        float amount, gain;
    };
    // g = 10^((33.8 - 60 A)/20): +33.8 dB at 0, unity at 33.8/60, -26.2 dB at 1.
    for (const Case c : {Case{0.0f, 48.977882f}, Case{33.8f / 60.0f, 1.0f}, Case{1.0f, 0.0489779f}})
    {
        ZenerDriveState z;
        setZenerBlock(z, c.amount, 0.0f);
        EXPECT_NEAR(z.gain / c.gain, 1.0f, 1e-5f) << c.amount;
        // Scaling by the gain cancels the division inside, so the curve is read at 0.5, 60, -60
        // and 1e30. The last three lie beyond the end points at 48 and -48 and must give the
        // values held there.
        float x[4] = {0.5f * z.gain, 60.0f * z.gain, -60.0f * z.gain, 1e30f};
        float y[4] = {};
        processZenerDrive(z, x, y, 4, 1.0f);
        EXPECT_NEAR(x[0], z.gain * 0.8653f, 1e-5f * z.gain) << c.amount;
        EXPECT_NEAR(x[1], z.gain * 0.448f, 1e-5f * z.gain) << c.amount;
        EXPECT_NEAR(x[2], z.gain * -0.643f, 1e-5f * z.gain) << c.amount;
        EXPECT_NEAR(x[3], z.gain * 0.448f, 1e-5f * z.gain) << c.amount;
    }
}

TEST(DriveZener, BlendAndZeroBlend)
{
    ZenerDriveState z;
    setZenerBlock(z, 0.5f, 0.0f);
    const auto in = drivekit::drums(512);
    auto wet = in, half = in, none = in;
    // Copies of one prepared state, so that the three runs differ in nothing but their blend.
    ZenerDriveState a = z, b = z, c = z;
    processZenerDrive(a, wet.l.data(), wet.r.data(), 512, 1.0f);
    processZenerDrive(b, half.l.data(), half.r.data(), 512, 0.5f);
    processZenerDrive(c, none.l.data(), none.r.data(), 512, 0.0f);
    EXPECT_EQ(none.l, in.l);
    // With a blend of 0 the state must stay put as well as the audio.
    EXPECT_EQ(c.lastShaped[0], 0.0f);
    for (size_t i = 0; i < 512; ++i)
        ASSERT_NEAR(half.l[i], 0.5f * (in.l[i] + wet.l[i]), 1e-6f) << i;
    EXPECT_NE(wet.l, in.l);
}

namespace
{
// Ten minutes at 48 kHz of never-repeating noise, then a probe: the probe's output.
std::vector<float> zenerAfterTenMinutes(ZenerDriveState& z, const std::vector<float>& probe, int silentBlocks)
{
    const int block = 4800;
    std::vector<float> l(block), r(block);
    // The multiplier is 1 more than a multiple of 4 and the increment is odd, so the 32-bit
    // sequence has its full period, far longer than the 28.8 million draws made here.
    unsigned state = 12345u;
    for (int k = 0; k < 6000; ++k)
    {
        for (int i = 0; i < block; ++i)
        {
            state = state * 1664525u + 1013904223u;
            // The upper 24 bits fit a float exactly; the result lies from -0.7 up to, but not
            // including, 0.7.
            l[(size_t)i] = ((float)(state >> 8) / 16777216.0f - 0.5f) * 1.4f;
            r[(size_t)i] = -l[(size_t)i];
        }
        processZenerDrive(z, l.data(), r.data(), block, 1.0f);
    }
    std::fill(l.begin(), l.end(), 0.0f);
    for (int k = 0; k < silentBlocks; ++k)
    {
        std::fill(r.begin(), r.end(), 0.0f);
        processZenerDrive(z, l.data(), r.data(), block, 1.0f);
        // Processing is in place, so the buffer holds output after the call and must be cleared
        // again before it can serve as silence.
        std::fill(l.begin(), l.end(), 0.0f);
    }
    auto out = probe, other = probe;
    processZenerDrive(z, out.data(), other.data(), (int)out.size(), 1.0f);
    return out;
}
} // namespace

TEST(DriveZener, TenMinutesSoundLikeTheFirstSecond)
{
    const auto probe = drivekit::drums(4800, 48000.0, 11, 0.7f).l;

    // Without a designed high-pass the output is the shaped signal itself, exactly, however long
    // the stream has run (a unity-feedback recursion would carry its rounding errors along).
    {
        ZenerDriveState z;
        setZenerBlock(z, 0.4f, 0.0f);
        const auto out = zenerAfterTenMinutes(z, probe, 0);
        // Exact equality works because the expected value repeats the same float operations:
        // divide the gain out, read the curve, multiply it back.
        for (size_t i = 0; i < probe.size(); ++i)
            ASSERT_EQ(out[i], z.gain * readZenerCurve(z, probe[i] * z.inverseGain)) << i;
    }
    // With it, two seconds of silence bring it back to where a fresh one starts.
    {
        DriveState fresh, used;
        for (auto* d : {&fresh, &used})
        {
            prepareDrive(*d, 48000.0, true, false);
            setZenerBlock(d->zener, 0.4f, 0.0f);
        }
        const auto out = zenerAfterTenMinutes(used.zener, probe, 20);
        auto expected = probe, other = probe;
        processZenerDrive(fresh.zener, expected.data(), other.data(), (int)expected.size(), 1.0f);
        for (size_t i = 0; i < probe.size(); ++i)
            ASSERT_NEAR(out[i], expected[i], 1e-6f) << i;
    }
}

// --- the drive in an engine --------------------------------------------------------------------

TEST(DriveEngine, OffIsATwoSampleDelayAndMovesNoState)
{
    for (int type : {driveTape, driveGrumpy, driveZener, driveDecap})
    {
        auto e = makeEngine(modDrive, allTypesMask, {{"drv_type", (float)type}, {"drv_amt", 0.8f}});
        // makeEngine switches the module on and prepares it, so this turns it off afterwards, with
        // a type and a high amount still set.
        testutil::setParam(e->tree(), "drv_on", 0.0f);
        const auto in = drivekit::drums(3000);
        const auto out = testutil::runBlocks(*e, in, 256);
        EXPECT_EQ(out.l, drivekit::delayed(in.l, 2)) << type;
        EXPECT_EQ(out.r, drivekit::delayed(in.r, 2)) << type;
        // The stages must not run in the background while the module is off, so their states still
        // hold their initial zeros.
        for (const auto& ch : e->processingState().drive.channels)
            for (float s : ch.s)
                EXPECT_EQ(s, 0.0f) << type;
        EXPECT_EQ(e->processingState().drive.zener.lastOutput[0], 0.0f) << type;
        EXPECT_EQ(e->processingState().drive.decap.channels[0].envelope, 0.0) << type;
    }
}

TEST(DriveEngine, NoAmountOrNoIntensityIsATwoSampleDelay)
{
    for (int type = 0; type <= driveInflate; ++type)
        for (auto [amount, intensity] : {std::pair{0.0f, 1.0f}, std::pair{0.9f, 0.0f}})
        {
            auto e = makeEngine(modDrive, 0,
                                {{"drv_type", (float)type}, {"drv_amt", amount}, {"intensity", intensity}});
            const auto in = drivekit::drums(2000);
            const auto out = testutil::runBlocks(*e, in, 500);
            EXPECT_EQ(out.l, drivekit::delayed(in.l, 2)) << type;
            EXPECT_EQ(out.r, drivekit::delayed(in.r, 2)) << type;
        }
}

TEST(DriveEngine, TheAmountFollowsTheIntensity)
{
    // 0.25 * 1 and 0.5 * 0.5 are both exactly 0.25 in float, so the outputs can be compared for
    // equality. The second check rules out that both engines simply passed the input through.
    for (int type : {driveTwoInch, driveRatty, driveInflate, driveZener})
    {
        auto full = makeEngine(modDrive, 0, {{"drv_type", (float)type}, {"drv_amt", 0.25f}});
        auto half =
            makeEngine(modDrive, 0, {{"drv_type", (float)type}, {"drv_amt", 0.5f}, {"intensity", 0.5f}});
        const auto in = drivekit::drums(4096);
        const auto a = testutil::runBlocks(*full, in, 512);
        const auto b = testutil::runBlocks(*half, in, 512);
        EXPECT_EQ(a.l, b.l) << type;
        EXPECT_NE(a.l, drivekit::delayed(in.l, 2)) << type;
    }
}

TEST(DriveEngine, TypeChangeClearsStagesButKeepsTheOutputDelay)
{
    const auto first = drivekit::drums(512, 48000.0, 1);
    const auto second = drivekit::drums(512, 48000.0, 2);
    auto e = makeEngine(modDrive, 0, {{"drv_type", (float)driveTape}, {"drv_amt", 0.6f}});
    const auto a = testutil::runBlocks(*e, first, 512);
    // The ring has three slots, and the two after pos, counted modulo 3, are the samples that
    // leave it first in the next block, in this order.
    const float heldL[2] = {
        e->processingState().drvInnerRing.l[(size_t)((e->processingState().drvInnerRing.pos + 1) % 3)],
        e->processingState().drvInnerRing.l[(size_t)((e->processingState().drvInnerRing.pos + 2) % 3)]};
    // If the held sample were 0, a ring cleared by the type change would look the same as one that
    // was kept.
    ASSERT_NE(heldL[0], 0.0f);

    testutil::setParam(e->tree(), "drv_type", (float)driveIron);
    const auto b = testutil::runBlocks(*e, second, 512);
    EXPECT_EQ(e->processingState().lastDriveType, (int)driveIron);

    // A fresh engine on Iron gives the same samples from 2 on; the first two come from the ring.
    auto fresh = makeEngine(modDrive, 0, {{"drv_type", (float)driveIron}, {"drv_amt", 0.6f}});
    const auto c = testutil::runBlocks(*fresh, second, 512);
    EXPECT_EQ(b.l[0], heldL[0]);
    EXPECT_EQ(b.l[1], heldL[1]);
    for (size_t i = 2; i < 512; ++i)
        ASSERT_EQ(b.l[i], c.l[i]) << i;
}

TEST(DriveEngine, ZenerRemovesDcOnlyWithItsTypeBit)
{
    const auto dc = drivekit::constant(48000, 0.1f);
    auto plain = makeEngine(modDrive, 0, {{"drv_type", (float)driveZener}});
    auto full = makeEngine(modDrive, typeDrvZenerThd, {{"drv_type", (float)driveZener}});
    const auto a = testutil::runBlocks(*plain, dc, 512);
    const auto b = testutil::runBlocks(*full, dc, 512);

    // Without the bit: the shaped signal, DC and all.
    ZenerDriveState z;
    // Neither engine sets drv_amt, so 0.2504 has to match the amount they run at by default; the
    // exact comparison below fails if that default changes.
    setZenerBlock(z, 0.2504f, 0.0f);
    const float shaped = z.gain * readZenerCurve(z, 0.1f * z.inverseGain);
    EXPECT_GT(shaped, 0.05f);
    EXPECT_EQ(a.l.back(), shaped);
    // Index 2 is the first processed sample after the delay, so the shaped value is there at once,
    // with no settling.
    EXPECT_EQ(a.l[2], shaped);
    // With it: a 3 Hz high-pass takes the DC away.
    EXPECT_NEAR(b.l[2], shaped, 1e-3f);
    // After one second a 3 Hz one-pole has decayed by exp(-18.8), to well below this limit.
    EXPECT_LT(std::abs(b.l.back()), 1e-5f);
}

TEST(DriveEngine, EveryTypeStaysFiniteOnExtremeInput)
{
    for (int type = 0; type < numDriveTypes; ++type)
    {
        auto e =
            makeEngine(modDrive, allTypesMask,
                       {{"drv_type", (float)type}, {"drv_amt", 1.0f}, {"drv_in", 24.0f}, {"drv_tone", 0.1f}});
        // Drums at 1000 times their level, with drv_in at 24 on top, to provoke overflow in the
        // power and exponential curves.
        auto in = drivekit::drums(8192, 48000.0, 9, 1000.0f);
        const auto out = testutil::runBlocks(*e, in, 512);
        for (size_t i = 0; i < out.l.size(); ++i)
            ASSERT_TRUE(std::isfinite(out.l[i]) && std::isfinite(out.r[i])) << type << " " << i;
        // Finite output could also be silence, so some signal must come through.
        EXPECT_GT(drivekit::peak(out.l), 0.01f) << type;
    }
}

TEST(DriveEngine, NothingAllocatesOnTheAudioThread)
{
    struct Setup
    {
        int module;
        const char* typeId;
        int types;
    };
    for (const Setup s :
         {Setup{modDrive, "drv_type", numDriveTypes}, Setup{modColor, "col_type", numColorTypes},
          Setup{modClip, "clip_type", numClipTypes}})
        for (int type = 0; type < s.types; ++type)
        {
            auto e = makeEngine(s.module, allTypesMask, {{s.typeId, (float)type}, {"drv_tone", 0.3f}});
            const auto in = drivekit::drums(4096);
            testutil::runBlocks(*e, in, 512); // the first blocks may settle
            // The buffers are made before the counter, so that their own allocations are not
            // counted.
            juce::AudioBuffer<float> buffer(2, 512);
            juce::MidiBuffer midi;
            testutil::AllocationCounter counter;
            for (int k = 0; k < 4; ++k)
            {
                buffer.clear();
                buffer.setSample(0, 3, 0.5f);
                // Storing into the atomic changes the value without going through the parameter's
                // notifications, which keeps their work out of the count. The amounts run from 0
                // to 0.3, so the first block has the drive amount at 0 and the later ones need a
                // new design.
                e->tree().getRawParameterValue("drv_amt")->store(0.1f * (float)k); // new coefficients
                e->processBlock(buffer, midi);
            }
            EXPECT_EQ(counter.count(), 0) << s.typeId << " " << type;
        }
}

} // namespace BRIZZER_TEST_FILE
