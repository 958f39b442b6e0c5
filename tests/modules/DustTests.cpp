/*
 * Drives processDust with known seeds and signals, and compares the audio and the visible
 * DustState with values worked out in the tests. Noise and dropouts draw from one generator, so
 * the tests either replay its draws from dustSeed or run two states that draw the same numbers.
 * prepareDust comes before processDust, and the state then carries countdowns, depths and filters
 * from call to call. The last test runs the module inside the engine, where the intensity and the
 * clearing of running state matter too.
 */
#include "../../engine/ModulePass.h"
#include "../../modules/Biquad.h"
#include "../../modules/Dust.h"
#include "../TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
// The left channel goes in by value and comes back as the result, while r is overwritten in place;
// a caller who still needs the dry right channel must copy it first.
std::vector<float> run(DustState& s, std::vector<float> l, std::vector<float>& r, double rate, float d)
{
    processDust(s, l.data(), r.data(), (int)l.size(), rate, d);
    return l;
}

// Skips the first samples up to from, which must stay below x.size(): at equality the mean divides
// by zero, and beyond it the unsigned difference wraps round.
double rms(const std::vector<float>& x, size_t from = 0)
{
    double sum = 0.0;
    for (size_t i = from; i < x.size(); ++i)
        sum += (double)x[i] * x[i];
    return std::sqrt(sum / (double)(x.size() - from));
}
} // namespace

TEST(Dust, GeneratorSeededForDustGivesItsFirstDraws)
{
    // x = x * 25214903917 + 11 mod 2^48; a draw is bits 16 to 47 over 2^32.
    struct Draw
    {
        // The state after the draw, from which the float is made: 95750134336977 / 2^48 is about
        // 0.34017.
        std::uint64_t state;
        float uniform;
    };
    const Draw expected[] = {{95750134336977ull, 0.34017281f},
                             {255038634600456ull, 0.90607924f},
                             {61626443119475ull, 0.21894111f},
                             {208865983898114ull, 0.74204104f},
                             {118632599832293ull, 0.42146766f}};
    Lcg48 g;
    g.seed(dustSeed);
    for (const auto& e : expected)
    {
        const float u = g.uniform();
        EXPECT_EQ(g.state, e.state);
        EXPECT_FLOAT_EQ(u, e.uniform);
    }

    // A state whose successor has bits 16 to 47 all set rounds to 1 in single precision; the cap
    // keeps the draw below 1.
    g.state = 6120242490025ull;
    EXPECT_EQ(g.uniform(), 0.9999999f);
    EXPECT_EQ(g.state, 0xFFFFFFFF0000ull);
}

TEST(Dust, AtMostATinyAmountNothingHappensAndTheGeneratorRests)
{
    // 0.001 still counts as off, and so does a negative amount.
    for (float d : {0.0f, 0.001f, -0.5f})
    {
        DustState s;
        prepareDust(s, 48000.0);
        const auto in = testutil::noise(512, 3);
        auto r = testutil::noise(512, 4);
        const auto rIn = r;
        const auto out = run(s, in, r, 48000.0, d);
        EXPECT_EQ(out, in) << d;
        EXPECT_EQ(r, rIn) << d;
        // An idle module must not draw at all, or the dust heard later would depend on how long it
        // had been off.
        EXPECT_EQ(s.generator.state, dustSeed) << d;
        EXPECT_EQ(s.dropCountdown[0], 0) << d;
    }
}

TEST(Dust, TheFirstSampleStartsADropout)
{
    DustState s;
    prepareDust(s, 44100.0);
    std::vector<float> l{0.5f}, r{0.5f};
    processDust(s, l.data(), r.data(), 1, 44100.0, 1.0f);

    // Left: the noise draw, then two dropout draws; right: the same again.
    Lcg48 g;
    g.seed(dustSeed);
    g.uniform();
    // With this seed the draws are 0.340, 0.906 and 0.219. So u1 = 0.906 gives a countdown of
    // 1.4873 * 61740 = 91825 samples, about 2.08 s, and u2 = 0.219 gives a depth of 0.18 + 0.0766
    // = 0.2566.
    const float u1 = g.uniform(), u2 = g.uniform();
    const float interval = 44100.0f * 1.4f / 1.0f;
    EXPECT_EQ(s.dropCountdown[0], (int)((0.4f + 1.2f * u1) * interval));
    const float decay = std::exp(-1.0f / (0.055f * 44100.0f));
    // The stored depth has already decayed by one sample, with a time constant of 55 ms, hence the
    // factor. At amount 1 the depth reaches 0.53 at most, so the cap of 0.55 does not act here.
    EXPECT_FLOAT_EQ(s.dropDepth[0], std::min(0.18f + 0.35f * u2, 0.55f) * decay);
    for (int i = 0; i < 3; ++i)
        g.next();
    EXPECT_EQ(s.generator.state, g.state);
    EXPECT_LT(l[0], 0.5f * 1.1f * (1.0f - 0.17f)); // dipped at once
}

TEST(Dust, BelowAmount005TheDropoutIntervalStopsGrowingButTheDepthShrinks)
{
    // Both states draw the same numbers, so any difference comes from the amount. Equal countdowns
    // show the interval held at its value for 0.05, and the depth follows the amount: 0.01 / 0.05
    // = 0.2.
    DustState a, b;
    prepareDust(a, 44100.0);
    prepareDust(b, 44100.0);
    std::vector<float> l{0.0f}, r{0.0f};
    processDust(a, l.data(), r.data(), 1, 44100.0, 0.05f);
    // The first call wrote its output into these buffers, so they are silenced again for the
    // second state.
    l = {0.0f};
    r = {0.0f};
    processDust(b, l.data(), r.data(), 1, 44100.0, 0.01f);
    EXPECT_EQ(a.dropCountdown[0], b.dropCountdown[0]);
    EXPECT_NEAR(b.dropDepth[0] / a.dropDepth[0], 0.2f, 1e-5f);
}

TEST(Dust, DropoutsAtFullAmountComeEvery056To224SecondsWithTheirDepths)
{
    const double fs = 44100.0;
    DustState s;
    prepareDust(s, fs);
    const float decay = std::exp(-1.0f / (0.055f * (float)fs));

    std::vector<int> starts;
    float l = 0.0f, r = 0.0f;
    int previous = 0;
    for (int i = 0; i < (int)(fs * 120.0); ++i)
    {
        l = r = 0.0f;
        processDust(s, &l, &r, 1, fs, 1.0f);
        // The countdown falls between dropouts, so a rise marks a reload. With previous starting
        // at 0, the dropout on the first sample is counted too.
        if (s.dropCountdown[0] > previous)
        {
            starts.push_back(i);
            // Dividing by the decay undoes the one step already applied and recovers the depth as
            // drawn.
            const float depth = s.dropDepth[0] / decay;
            EXPECT_GE(depth, 0.18f - 1e-6f);
            EXPECT_LE(depth, 0.53f + 1e-6f);
        }
        previous = s.dropCountdown[0];
    }
    // Gaps of at most 2.24 s give at least 53 starts in 120 s, so this bound has room to spare.
    ASSERT_GT(starts.size(), 40u);
    double sum = 0.0;
    for (size_t k = 1; k < starts.size(); ++k)
    {
        const double gap = (starts[k] - starts[k - 1]) / fs;
        EXPECT_GE(gap, 0.56 - 0.001);
        EXPECT_LE(gap, 2.24 + 0.001);
        sum += gap;
    }
    // The draw averages one half, so the mean factor is 0.4 + 1.2 * 0.5 = 1 and the mean gap is
    // 1.4 s.
    EXPECT_NEAR(sum / (double)(starts.size() - 1), 1.4, 0.15);
}

TEST(Dust, MatchedSectionsRunAbove441kHzAndFallBackWhenAFitIsUnstable)
{
    // Just above 44.1 kHz the fit is ill-conditioned and its 1200 Hz section comes out unstable.
    struct Case
    {
        double rate;
        bool matched;
    };
    for (const auto& c :
         {Case{22050.0, false}, Case{44100.0, false}, Case{44100.000001, false}, Case{44100.01, false},
          Case{44100.3, true}, Case{48000.0, true}, Case{96000.0, true}, Case{192000.0, true}})
    {
        DustState s;
        prepareDust(s, c.rate);
        // matchedRate is above 0 when the matched sections are in use and 0 when the module has
        // fallen back.
        EXPECT_EQ(s.matchedRate > 0.0, c.matched) << c.rate;
        EXPECT_FLOAT_EQ(s.noiseScale, (float)std::sqrt(c.rate / 44100.0));

        // Whatever the path, two seconds at full amount stay bounded.
        const int n = (int)(2.0 * c.rate);
        auto l = testutil::noise(n, 1, 0.5f);
        auto r = testutil::noise(n, 2, 0.5f);
        processDust(s, l.data(), r.data(), n, c.rate, 1.0f);
        float peak = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            ASSERT_TRUE(std::isfinite(l[(size_t)i]) && std::isfinite(r[(size_t)i])) << c.rate << " at " << i;
            peak = std::max({peak, std::abs(l[(size_t)i]), std::abs(r[(size_t)i])});
        }
        EXPECT_LT(peak, 0.6f) << c.rate;
    }
}

TEST(Dust, HissLevelPerHertzStaysTheSameAtHigherRates)
{
    // In silence the hiss is 0.2 * 0.0028 * d times the filtered noise; the noise scale and the
    // matched filters keep its audible spectrum where the 44.1 kHz voicing put it. (The fits
    // leave the response above 20 kHz free, so only the audible band is compared.)
    auto audibleHissRms = [](double fs)
    {
        DustState s;
        prepareDust(s, fs);
        const int n = (int)(fs * 4.0);
        std::vector<float> l((size_t)n, 0.0f), r((size_t)n, 0.0f);
        processDust(s, l.data(), r.data(), n, fs, 1.0f);
        Biquad band[4];
        for (auto& b : band)
            b.setCoefficients(designLowPass(fs, 12000.0));
        // The four low-passes run in series on each sample and keep their own state, which cuts
        // steeply above 12 kHz.
        for (auto& x : l)
            for (auto& b : band)
                x = b.process(x);
        // Leaves out the first half second, while the filters settle.
        return rms(l, (size_t)(fs * 0.5));
    };
    const double reference = audibleHissRms(44100.0);
    EXPECT_GT(reference, 1e-5);
    EXPECT_LT(reference, 0.2 * 0.0028);
    for (double fs : {48000.0, 96000.0, 192000.0})
        EXPECT_NEAR(audibleHissRms(fs) / reference, 1.0, 0.05) << fs;
}

TEST(Dust, ARateChangeWithoutPreparationRunsThePlainOnePoles)
{
    DustState prepared, plain;
    prepareDust(prepared, 48000.0);
    prepareDust(plain, 48000.0);
    // Clearing matchedRate by hand makes this state the reference. The other one must reach the
    // same path by itself, because the rate it is given differs from 48000 by a millionth.
    plain.matchedRate = 0.0;
    auto r1 = testutil::noise(4096, 5);
    auto r2 = r1;
    const auto in = testutil::noise(4096, 6);
    EXPECT_EQ(run(prepared, in, r1, 48000.000001, 0.7f), run(plain, in, r2, 48000.000001, 0.7f));
    EXPECT_EQ(r1, r2);
}

TEST(Dust, NonFiniteInputCountsAsSilenceAndHugeInputStaysFinite)
{
    for (double fs : {44100.0, 96000.0})
    {
        DustState a, b;
        prepareDust(a, fs);
        prepareDust(b, fs);
        auto x = testutil::noise(3000, 7), y = x;
        for (int i : {10, 11, 1500})
        {
            x[(size_t)i] = std::numeric_limits<float>::quiet_NaN();
            y[(size_t)i] = 0.0f;
        }
        // Copied after the NaNs are placed, so both channels carry them.
        auto xr = x, yr = y;
        processDust(a, x.data(), xr.data(), 3000, fs, 1.0f);
        processDust(b, y.data(), yr.data(), 3000, fs, 1.0f);
        // A NaN is unequal to itself, so one that leaked into the output fails here as well.
        EXPECT_EQ(x, y);
        EXPECT_EQ(xr, yr);

        std::vector<float> huge{std::numeric_limits<float>::infinity(), -3.0e38f, 1.0e30f};
        // The ordinary samples after the three extreme ones show whether those left the filter
        // state infinite or NaN.
        huge.resize(1000, 0.2f);
        auto hr = huge;
        processDust(a, huge.data(), hr.data(), (int)huge.size(), fs, 1.0f);
        for (size_t i = 0; i < huge.size(); ++i)
            ASSERT_TRUE(std::isfinite(huge[i]) && std::isfinite(hr[i])) << fs << " at " << i;
    }
}

TEST(Dust, EngineAtIntensityZeroPassesAndResetRestartsTheSameDust)
{
    SketchProcessor e(1 << modDust, 0);
    testutil::setParam(e.tree(), "dust_on", 1.0f);
    testutil::setParam(e.tree(), "dust_amt", 1.0f);
    testutil::setParam(e.tree(), "intensity", 0.0f);
    e.prepareToPlay(48000.0, 256);
    const testutil::Stereo in{testutil::noise(2048, 1), testutil::noise(2048, 2)};
    const auto quiet = testutil::runBlocks(e, in, 256);
    EXPECT_EQ(quiet.l, in.l);
    EXPECT_EQ(quiet.r, in.r);
    EXPECT_EQ(e.processingState().dust.generator.state, dustSeed);

    testutil::setParam(e.tree(), "intensity", 1.0f);
    // Puts the generator and filters back to their start, so that this run and the next begin from
    // the same point.
    e.clearRunningState();
    const auto first = testutil::runBlocks(e, in, 256);
    EXPECT_NE(first.l, in.l);
    e.clearRunningState();
    const auto again = testutil::runBlocks(e, in, 256);
    EXPECT_EQ(again.l, first.l);
    EXPECT_EQ(again.r, first.r);
}

} // namespace BRIZZER_TEST_FILE
