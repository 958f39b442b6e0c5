/*
 * Checks the colour module twice over: called directly on sample buffers, and running inside an
 * engine driven by its parameters. A double-precision reference, built from a voicing table and a
 * one-pole coefficient helper, supplies the expected samples for each type. Direct tests call
 * prepareColor before processColor, which rewrites the buffers in place and carries filter state
 * from call to call, so each comparison begins from newly prepared state. Engine tests set
 * parameters, run blocks, then read the resulting amount and filter values from the processing
 * state.
 */
#include "DriveTestKit.h"

#include "../../modules/Color.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace BRIZZER_TEST_FILE
{
using drivekit::makeEngine;

namespace
{
constexpr double pi = 3.14159265358979323846;

// The table below fills these fields by position, so their order matters. Corners are in Hz, the
// gains are linear factors, and a negative gain takes its band away from the dry signal.
struct Voicing
{
    double lowCorner, lowGain, midLow, midHigh, midGain, highCorner, highGain, bias, drive, distortion;
};

// Per type ("Console", "Grit") and channel.
const Voicing voicings[2][2] = {{{95, 0.9, 300, 700, -0.5, 6000, 0.75, 0.6, 1.3, 1.4},
                                 {115, 0.8, 350, 800, -0.42, 5000, 0.85, 0, 1.55, 1.2}},
                                {{90, -0.3, 1000, 3000, 0.6, 9500, 0.2, 0, 1.6, 1.3},
                                 {105, -0.25, 1200, 3400, 0.55, 9000, 0.24, 0.1, 1.55, 1.2}}};

// Coefficient k for the step y += (x - y) * k, which needs no clamping because it stays between 0
// and 1. For example, 50 Hz at 44100 Hz gives about 0.0071.
double lp(double f, double fs)
{
    return 1.0 - std::exp(-2.0 * pi * f / fs);
}

// The colour of one channel in double precision, written out from its equations.
std::vector<double> referenceColor(int type, int channel, double d, const std::vector<float>& in, double fs)
{
    std::vector<double> out(in.begin(), in.end());
    if (type == colorNeve)
    {
        // r undoes the bass lift of k: a small steady input leaves the lift at (1 + k)x, and
        // subtracting the share r brings it back to x. The wet share w reaches 1 at d = 0.625,
        // where k = 1.375 and r is about 0.579.
        const double k = 2.2 * d, D = 1 + 0.7 * d, r = k / (1 + k), w = std::min(1.6 * d, 1.0);
        double s0 = 0, s1 = 0, s2 = 0;
        for (double& x : out)
        {
            s0 += (x - s0) * lp(50, fs);
            // Dividing by D keeps the slope at 1 for small signals while the ceiling drops to 1 /
            // D, about 0.59 at d = 1.
            const double t = std::tanh(D * (x + k * s0)) / D;
            s1 += (t - s1) * lp(50, fs);
            const double u = t - r * s1;
            const double v = u + d * (0.28 * u * u - 0.18 * u * u * u);
            s2 += (v - s2) * lp(16000, fs);
            x = x + (s2 - x) * w;
        }
        return out;
    }
    const Voicing& v = voicings[type][channel];
    const double T = std::tanh(v.bias);
    double a = 0, b = 0, c = 0, h = 0;
    for (double& x : out)
    {
        a += (x - a) * lp(v.lowCorner, fs);
        b += (x - b) * lp(v.midLow, fs);
        c += (x - c) * lp(v.midHigh, fs);
        h += (x - h) * lp(v.highCorner, fs);
        // Subtracting the resting value T and the linear term leaves only the curvature, so
        // silence gives exactly 0 despite the bias and quiet input gains almost nothing.
        const double residue = std::tanh(v.drive * x + v.bias) - T - v.drive * x * (1 - T * T);
        // x is still the dry sample throughout the right-hand side. The mid band is the difference
        // of two low-passes, the high band what a third one leaves out.
        x = x + d * (v.lowGain * a + v.midGain * (c - b) + v.highGain * (x - h) + v.distortion * residue);
    }
    return out;
}
} // namespace

TEST(ColorModule, EveryTypeFollowsItsEquations)
{
    const auto in = drivekit::drums(9000, 44100.0, 4, 0.9f);
    // The amounts lie below, at and above 0.625, where the wet share of the colorNeve reference
    // stops growing.
    for (int type = 0; type < numColorTypes; ++type)
        for (float d : {0.2f, 0.625f, 1.0f})
        {
            ColorState st;
            prepareColor(st, 44100.0);
            auto l = in.l, r = in.r;
            processColor(st, type, d, l.data(), r.data(), (int)l.size());
            const auto refL = referenceColor(type, 0, d, in.l, 44100.0);
            const auto refR = referenceColor(type, 1, d, in.r, 44100.0);
            for (size_t i = 0; i < l.size(); ++i)
            {
                ASSERT_NEAR(l[i], refL[i], 2e-5) << type << " d " << d << " at " << i;
                ASSERT_NEAR(r[i], refR[i], 2e-5) << type << " d " << d << " at " << i;
            }
        }
}

TEST(ColorModule, BlocksOfAnyLengthMatchOneBlockBitForBit)
{
    // The filters run in chunks, each carried into the next and into the next block: a stream cut
    // at any point comes out bit for bit as one block.
    const auto in = drivekit::drums(1500, 48000.0, 4, 0.9f);
    const int sizes[] = {203, 1, 64, 65, 5, 128, 130, 63};
    for (int type = 0; type < numColorTypes; ++type)
    {
        ColorState whole, cut;
        prepareColor(whole, 48000.0);
        prepareColor(cut, 48000.0);
        auto wl = in.l, wr = in.r, cl = in.l, cr = in.r;
        const int total = (int)wl.size();
        processColor(whole, type, 0.8f, wl.data(), wr.data(), total);
        for (int start = 0, b = 0; start < total; ++b)
        {
            // The eight lengths add up to 659, so 1500 samples take two full rounds and a final
            // cut of 182.
            const int n = std::min(sizes[b % 8], total - start);
            processColor(cut, type, 0.8f, cl.data() + start, cr.data() + start, n);
            start += n;
        }
        EXPECT_EQ(std::memcmp(wl.data(), cl.data(), sizeof(float) * (size_t)total), 0) << type;
        EXPECT_EQ(std::memcmp(wr.data(), cr.data(), sizeof(float) * (size_t)total), 0) << type;
    }
}

TEST(ColorModule, ConsoleAtDcPointOne)
{
    // Once the low-passes have settled on DC, only the low band and the residue remain.
    for (int channel : {0, 1})
    {
        ColorState st;
        prepareColor(st, 48000.0);
        auto in = drivekit::constant(48000, 0.1f);
        processColor(st, colorConsole, 1.0f, in.l.data(), in.r.data(), 48000);
        const Voicing& v = voicings[colorConsole][channel];
        const double T = std::tanh(v.bias);
        const double residue = std::tanh(v.drive * 0.1 + v.bias) - T - v.drive * 0.1 * (1 - T * T);
        // For channel 0 the residue is about -0.0065, giving 0.1 + 0.09 - 0.0091, or roughly
        // 0.181.
        const double expected = 0.1 + v.lowGain * 0.1 + v.distortion * residue;
        EXPECT_NEAR((channel ? in.r : in.l).back(), expected, 2e-6) << channel;
    }
}

TEST(ColorModule, SilenceStaysSilentAndSmallAmountsChangeNothing)
{
    for (int type = 0; type < numColorTypes; ++type)
    {
        ColorState st;
        prepareColor(st, 48000.0);
        auto zero = drivekit::constant(1000, 0.0f);
        processColor(st, type, 1.0f, zero.l.data(), zero.r.data(), 1000);
        EXPECT_EQ(drivekit::peak(zero.l) + drivekit::peak(zero.r), 0.0f) << type;

        const auto in = drivekit::drums(1000);
        for (float d : {0.0f, 0.001f})
        {
            auto x = in;
            // A planted filter value shows whether the state is touched: running or clearing the
            // filters at these amounts would disturb it.
            st.s[0][1] = 0.3f;
            processColor(st, type, d, x.l.data(), x.r.data(), 1000);
            EXPECT_EQ(x.l, in.l) << type;
            EXPECT_EQ(st.s[0][1], 0.3f) << type;
        }
    }
}

TEST(ColorModule, ChannelsDifferOnlyForTheVoicedTypes)
{
    const auto mono = drivekit::drums(4000);
    for (int type = 0; type < numColorTypes; ++type)
    {
        ColorState st;
        prepareColor(st, 48000.0);
        // Both sides get the same samples, so a difference can only come from per-channel
        // treatment.
        auto l = mono.l, r = mono.l;
        processColor(st, type, 0.8f, l.data(), r.data(), 4000);
        if (type == colorNeve)
            EXPECT_EQ(l, r);
        else
            EXPECT_NE(l, r) << type;
    }
}

TEST(ColorEngine, NoAmountOrNoIntensityPassesTheInputExactly)
{
    const auto in = drivekit::drums(3000);
    for (int type = 0; type < numColorTypes; ++type)
        for (auto [amount, intensity] : {std::pair{0.0f, 1.0f}, std::pair{1.0f, 0.0f}})
        {
            auto e = makeEngine(modColor, 0,
                                {{"col_type", (float)type}, {"col_amt", amount}, {"intensity", intensity}});
            const auto out = testutil::runBlocks(*e, in, 256);
            EXPECT_EQ(out.l, in.l) << type;
            EXPECT_EQ(out.r, in.r) << type;
        }
}

TEST(ColorEngine, AmountFollowsTheIntensityAndTypeChangesClearTheFilters)
{
    const auto first = drivekit::drums(512, 48000.0, 1);
    const auto second = drivekit::drums(512, 48000.0, 2);
    auto e =
        makeEngine(modColor, 0, {{"col_type", (float)colorConsole}, {"col_amt", 0.5f}, {"intensity", 0.5f}});
    testutil::runBlocks(*e, first, 512);
    // Without a filled filter here, the later comparison could not show that the type change
    // clears anything.
    ASSERT_NE(e->processingState().color.s[0][0], 0.0f);
    EXPECT_EQ(e->processingState().color.amount, 0.25f);

    testutil::setParam(e->tree(), "col_type", (float)colorNeve);
    const auto b = testutil::runBlocks(*e, second, 512);
    // This engine gets 0.25 directly, the product of 0.5 and 0.5 above, and has never run. Exact
    // equality therefore needs both the same effective amount and no filter memory left from the
    // first type.
    auto fresh = makeEngine(modColor, 0, {{"col_type", (float)colorNeve}, {"col_amt", 0.25f}});
    const auto c = testutil::runBlocks(*fresh, second, 512);
    EXPECT_EQ(b.l, c.l);
    EXPECT_EQ(b.r, c.r);
}

} // namespace BRIZZER_TEST_FILE
