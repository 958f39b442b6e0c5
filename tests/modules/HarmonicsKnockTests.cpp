/*
 * Measures the harmonics and knock modules by playing tones, constants and silence through them
 * and comparing the result with formulas worked out here. Both modules carry memory from sample to
 * sample, so samples must go in time order and each signal under comparison needs a state of its
 * own. The helpers return freshly initialised states, and the peak helpers run one second and
 * measure its second half. The harmonics output is judged as a whole, the knock mostly by the
 * difference between output and input.
 */
#include "../../modules/Harmonics.h"
#include "../../modules/Knock.h"
#include "../../modules/TanhRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace BRIZZER_TEST_FILE
{
namespace
{
constexpr double pi = 3.141592653589793;

HarmonicsState harmonics(double fs, const HarmonicsParams& p)
{
    HarmonicsState s;
    // The reset comes before the update, so the filter memory starts from a known point and the
    // settings are then laid over it.
    resetHarmonics(s);
    updateHarmonics(s, p, fs);
    return s;
}

// Peak output of a sine after settling.
float harmonicsPeak(HarmonicsState& s, double fs, float amplitude, double hz, float intensity)
{
    float peak = 0.0f;
    for (int i = 0; i < (int)fs; ++i)
    {
        float l = amplitude * (float)std::sin(2.0 * pi * hz * i / fs), r = l;
        processHarmonicsSample(s, intensity, l, r);
        // At 48 kHz this counts samples from 24001 on, which keeps the start-up transient of the
        // recursive filters out of the peak. The state keeps its memory, so a second call on it
        // continues from where this one ended.
        if (i > fs / 2) peak = std::max(peak, std::abs(l));
    }
    return peak;
}

KnockState knock(double fs, const KnockParams& p)
{
    KnockState s;
    prepareKnock(s, fs);
    updateKnock(s, p, fs);
    return s;
}

// Peak of what the knock adds to a sine.
float knockAdded(KnockState& s, double fs, float amplitude, double hz)
{
    float peak = 0.0f;
    for (int i = 0; i < (int)fs; ++i)
    {
        const float x = amplitude * (float)std::sin(2.0 * pi * hz * i / fs);
        float l = x, r = x;
        processKnockSample(s, l, r);
        // Subtracting the input leaves only the added part, and exactly 0 if the module adds
        // nothing.
        if (i > fs / 2) peak = std::max(peak, std::abs(l - x));
    }
    return peak;
}
} // namespace

TEST(Harmonics, SmallSignalGainAndCeilingOfTheClipper)
{
    // With no odd or even terms the module is tanh(k h) / (tanh(k) D), h the DC-blocked D x.
    const double fs = 48000.0;
    for (float knee : {0.5f, 1.15f, 3.0f})
        for (float driveDb : {-12.0f, 0.0f, 12.0f})
        {
            HarmonicsParams p{driveDb, 0.0f, 0.0f, 300.0f, knee};
            auto s = harmonics(fs, p);
            // For small h the tanh is linear, so D cancels and the gain is k / tanh(k) at each
            // drive: about 1.41 for a knee of 1.15.
            const float small = harmonicsPeak(s, fs, 1.0e-4f, 1000.0, 1.0f) / 1.0e-4f;
            EXPECT_NEAR(small, knee / std::tanh(knee), 2e-3f) << knee << " " << driveDb;
            // tanh cannot exceed 1, so the output stays within 1 / (tanh(k) D). Knee 3 at +12 dB
            // gives about 0.25, knee 0.5 at -12 dB about 8.6.
            const float ceiling = 1.0f / (std::tanh(knee) * std::pow(10.0f, driveDb / 20.0f));
            EXPECT_LE(harmonicsPeak(s, fs, 100.0f, 1000.0, 1.0f), ceiling * 1.0001f)
                << knee << " " << driveDb;
        }
}

TEST(Harmonics, IntensityBlendsWithTheInput)
{
    const double fs = 44100.0;
    HarmonicsParams p;
    // Three states fed the same input hold the same filter history, which is what lets the half
    // blend be predicted from the full one at each sample. One shared state would advance three
    // times per sample.
    auto zero = harmonics(fs, p), half = harmonics(fs, p), full = harmonics(fs, p);
    for (int i = 0; i < 4410; ++i)
    {
        const float x = 0.8f * (float)std::sin(2.0 * pi * 220.0 * i / fs);
        float a = x, b = x, c = x, d = x, e = x, f = x;
        processHarmonicsSample(zero, 0.0f, a, b);
        processHarmonicsSample(half, 0.5f, c, d);
        processHarmonicsSample(full, 1.0f, e, f);
        ASSERT_EQ(a, x);
        ASSERT_NEAR(c, x + (e - x) * 0.5f, 1e-6f);
    }
}

TEST(Harmonics, ConstantInputLeavesNoOffset)
{
    const double fs = 48000.0;
    auto s = harmonics(fs, HarmonicsParams{6.0f, 0.6f, 1.2f, 300.0f, 1.15f});
    float l = 0.0f;
    for (int i = 0; i < 2 * (int)fs; ++i)
    {
        // The kernel overwrites its arguments, so the constant must be set again on each pass or
        // the output would feed back as input.
        l = 0.5f;
        float r = 0.5f;
        processHarmonicsSample(s, 1.0f, l, r);
    }
    EXPECT_LT(std::abs(l), 1e-3f);
}

// The block path takes the recursive front of each sample first and the clipper's tanh over the
// chunk afterwards: the same signal as one sample at a time, within float rounding.
TEST(Harmonics, ClipperAfterTheFrontFollowsTheSampleKernel)
{
    const double fs = 48000.0;
    const HarmonicsParams p{6.0f, 0.6f, 1.2f, 300.0f, 1.15f};
    for (float intensity : {1.0f, 0.6f})
    {
        auto one = harmonics(fs, p), split = harmonics(fs, p);
        constexpr int n = 4000;
        float inL[n], inR[n], argL[n], argR[n];
        for (int i = 0; i < n; ++i)
        {
            inL[i] = 0.9f * (float)std::sin(2.0 * pi * 110.0 * i / fs);
            inR[i] = 0.5f * (float)std::sin(2.0 * pi * 1700.0 * i / fs);
            // The front is recursive and has to see the samples in order. It leaves the input
            // alone and writes the tanh arguments to separate buffers, because the blend below
            // still needs the dry samples.
            harmonicsFront(split, inL[i], inR[i], argL[i], argR[i]);
        }
        tanhRun(argL, n);
        tanhRun(argR, n);
        for (int i = 0; i < n; ++i)
        {
            float l = inL[i], r = inR[i];
            processHarmonicsSample(one, intensity, l, r);
            // By now the front has advanced split through all 4000 samples, so the blend may
            // depend only on the settings in the state and not on its running filter memory.
            ASSERT_NEAR(harmonicsBlendShaped(split, inL[i], argL[i], intensity), l, 2e-7f) << i;
            ASSERT_NEAR(harmonicsBlendShaped(split, inR[i], argR[i], intensity), r, 2e-7f) << i;
        }
    }
}

TEST(Knock, SilenceAddsNothing)
{
    // The band is divided by the envelope, so silence is the case where a vanishing envelope would
    // matter; a NaN would fail the comparisons with 0 below.
    auto s = knock(48000.0, {});
    for (int i = 0; i < 48000; ++i)
    {
        float l = 0.0f, r = 0.0f;
        processKnockSample(s, l, r);
        ASSERT_EQ(l, 0.0f);
        ASSERT_EQ(r, 0.0f);
    }
    EXPECT_GE(s.envelope, 0.0);
}

TEST(Knock, AddedLevelFollowsTheBandAndTheHarmonicAmounts)
{
    const double fs = 48000.0;
    auto a = knock(fs, {80.0f, 1.4f, 0.6f}), b = knock(fs, {80.0f, 1.4f, 0.6f});
    const float single = knockAdded(a, fs, 0.25f, 80.0);
    const float twice = knockAdded(b, fs, 0.5f, 80.0);
    EXPECT_GT(single, 1e-3f);
    // The added part grows in step with the input, not with its square or cube, because the band
    // is normalised by its envelope before the harmonic terms are formed.
    EXPECT_NEAR(twice / single, 2.0f, 0.02f);

    auto none = knock(fs, {80.0f, 0.0f, 0.0f});
    EXPECT_EQ(knockAdded(none, fs, 0.5f, 80.0), 0.0f);

    auto more = knock(fs, {80.0f, 2.8f, 1.2f});
    EXPECT_NEAR(knockAdded(more, fs, 0.25f, 80.0) / single, 2.0f, 0.02f);
}

TEST(Knock, ReleaseKeepsItsTimeAboveTheBaseRate)
{
    for (double fs : {22050.0, 44100.0, 48000.0, 192000.0})
    {
        KnockState s;
        prepareKnock(s, fs);
        // The per-sample factor 0.99995 belongs to 44.1 kHz. Above that the exponent shrinks with
        // the rate, giving about 0.999954 at 48 kHz, so the release takes the same time in
        // seconds. At 22.05 kHz the factor stays as it is and the release lasts twice as long.
        const double expected = fs > 44100.000001 ? std::pow(0.99995, 44100.0 / fs) : 0.99995;
        EXPECT_DOUBLE_EQ(s.decay, expected) << fs;
        EXPECT_DOUBLE_EQ(s.envelope, 1e-6);
    }
}

TEST(Knock, OneEnvelopeForBothChannelsOverTheBandBetweenItsEdges)
{
    // A tone on the left alone: the right channel gets nothing added, and the shared envelope
    // holds half the peak of the left band, the difference of the low-passes at 1.25 and 0.55
    // times the fundamental (Q 0.7071).
    const double fs = 48000.0, f0 = 80.0;
    auto lowPass = [&](double corner, double hz)
    {
        // alpha is sin(w0) / (2 Q), and 1.4142 is twice the Q of 0.7071.
        const double w0 = 2.0 * pi * corner / fs, c = std::cos(w0), alpha = std::sin(w0) / 1.4142;
        const double a0 = 1.0 + alpha;
        const std::complex<double> z = std::polar(1.0, -2.0 * pi * hz / fs);
        const double b0 = (1.0 - c) / 2.0 / a0, b1 = (1.0 - c) / a0;
        return (b0 + b1 * z + b0 * z * z) / (1.0 + (-2.0 * c / a0) * z + ((1.0 - alpha) / a0) * z * z);
    };
    const float amplitude = 0.4f;
    for (double hz : {20.0, 44.0, 60.0, 80.0, 100.0, 200.0, 400.0})
    {
        auto s = knock(fs, {(float)f0, 1.4f, 0.6f});
        double held = 0.0;
        for (int i = 0; i < (int)fs; ++i)
        {
            float l = amplitude * (float)std::sin(2.0 * pi * hz * i / fs), r = 0.0f;
            processKnockSample(s, l, r);
            ASSERT_EQ(r, 0.0f) << hz << " Hz at " << i;
            if (i > fs / 2) held = std::max(held, s.envelope);
        }
        // The complex responses are subtracted before the magnitude is taken, since the two
        // low-passes shift phase differently; the difference of their magnitudes would be another
        // number. For f0 = 80 the corners are 100 and 44 Hz.
        const double band = std::abs(lowPass(1.25 * f0, hz) - lowPass(0.55 * f0, hz));
        EXPECT_NEAR(held, 0.5 * amplitude * band, 0.02 * amplitude * band) << hz << " Hz";
    }

    // The band normalised by that shared envelope is twice as large as with the tone on both
    // sides, so the second-order term adds twice and the third-order term four times as much.
    struct Case
    {
        float h2, h3, ratio;
    };
    // Zeroing one amount isolates the other's order. For a band b and envelope E, E (b/E)^2
    // doubles when E is halved and E (b/E)^3 grows fourfold.
    for (const auto& c : {Case{1.4f, 0.0f, 2.0f}, Case{0.0f, 0.6f, 4.0f}})
    {
        auto both = knock(fs, {(float)f0, c.h2, c.h3}), alone = knock(fs, {(float)f0, c.h2, c.h3});
        float peakBoth = 0.0f, peakAlone = 0.0f;
        for (int i = 0; i < (int)fs; ++i)
        {
            const float x = amplitude * (float)std::sin(2.0 * pi * f0 * i / fs);
            float l = x, r = x, la = x, ra = 0.0f;
            processKnockSample(both, l, r);
            processKnockSample(alone, la, ra);
            if (i > fs / 2)
            {
                peakBoth = std::max(peakBoth, std::abs(l - x));
                peakAlone = std::max(peakAlone, std::abs(la - x));
            }
        }
        EXPECT_NEAR(peakAlone / peakBoth, c.ratio, 0.03f * c.ratio) << c.h2 << " " << c.h3;
    }
}

} // namespace BRIZZER_TEST_FILE
