// The squeeze module as a unit: latency, look-ahead delays, the generic types, DMG and the
// punch stage, driven with plain block values.

#include "../../modules/Squeeze.h"
#include "../TestHelpers.h"
#include "SqueezeTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace BRIZZER_TEST_FILE
{
using namespace squeezekit;

namespace
{
constexpr double pi = 3.14159265358979323846;

// A prepared squeeze with the block values the parameter pass would hand over.
struct Unit
{
    std::unique_ptr<SqueezeState> state = std::make_unique<SqueezeState>();
    SqueezeState& s = *state;

    explicit Unit(double rate = 44100.0, int block = 512, int look = 2, SqueezeSubTypes sub = {true, true})
    {
        prepareSqueeze(s, 2, rate, block, sub);
        s.block.latency = s.latency;
        const int shortLook = std::min((int)std::lround(0.001 * rate), s.latency);
        squeezeDelays(s.latency, shortLook, look, s.block.detectorDelay, s.block.punchDelay);
        s.block.active = true;
    }

    void type(int t, float amount)
    {
        if (t != s.block.type) squeezeTypeChanged(s);
        s.block.type = t;
        s.block.depth = amount;
        s.block.amount = t <= sqGulp ? amount : 0.0f;
        s.block.modelMix = std::clamp(amount, 0.0f, 1.0f);
    }

    void run(std::vector<float>& l, std::vector<float>& r, int block = 512)
    {
        for (int i = 0; i < (int)l.size(); i += block)
            processSqueeze(s, l.data() + i, r.data() + i, std::min(block, (int)l.size() - i));
    }

    // Runs a mono signal on both channels and returns the left output.
    std::vector<float> run(const std::vector<float>& x, int block = 512)
    {
        auto l = x, r = x;
        run(l, r, block);
        return l;
    }
};

std::vector<float> constant(int n, float value)
{
    return std::vector<float>((size_t)n, value);
}

} // namespace

TEST(SqueezeUnit, BaseLatencyByModeAndRate)
{
    struct Case
    {
        int mode;
        bool omnipressor;
        double rate;
        int latency;
    };
    const Case cases[] = {
        {2, false, 44100.0, 176},   {2, true, 44100.0, 176},    {2, false, 48000.0, 192},
        {2, false, 500000.0, 2000}, {2, false, 768000.0, 2000}, {1, false, 44100.0, 44},
        {1, true, 44100.0, 44},     {0, false, 44100.0, 1},     {0, true, 44100.0, 22},
        {0, true, 48000.0, 24},     {0, true, 384000.0, 192},   {0, true, 768000.0, 383},
        {1, false, 4.0e6, 2000},    {-5, false, 96000.0, 1},    {9, false, 96000.0, 384},
        {2, false, 100.0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(squeezeBaseLatency(c.mode, c.rate, c.omnipressor), c.latency)
            << "mode " << c.mode << " omni " << c.omnipressor << " at " << c.rate;
}

TEST(SqueezeUnit, LookaheadChoicesSplitTheFixedLatency)
{
    struct Case
    {
        int latency, shortLook, look, detector, punch;
    };
    // 44.1 kHz: L = 176, L1 = 44; modes 0 and 1 give L = L1.
    const Case cases[] = {{176, 44, 0, 176, 176}, {176, 44, 1, 132, 132}, {176, 44, 2, 132, 0},
                          {44, 44, 1, 0, 0},      {44, 44, 2, 0, 0},      {1, 1, 0, 1, 1},
                          {2000, 768, 2, 1232, 0}};
    for (const auto& c : cases)
    {
        int ds = -1, dp = -1;
        squeezeDelays(c.latency, c.shortLook, c.look, ds, dp);
        EXPECT_EQ(ds, c.detector) << c.latency << " look " << c.look;
        EXPECT_EQ(dp, c.punch) << c.latency << " look " << c.look;
    }
}

TEST(SqueezeUnit, GenericTypesBelowTheAmountFloorAreAPureDelay)
{
    const auto in = testutil::noise(3000, 4, 0.8f);
    for (int type = sqSmooth; type <= sqGulp; ++type)
    {
        Unit u;
        u.type(type, 0.001f);
        const auto out = u.run(in, 333);
        for (int t = 0; t < 3000; ++t)
            ASSERT_EQ(out[(size_t)t], t >= 176 ? in[(size_t)(t - 176)] : 0.0f)
                << "type " << type << " t " << t;
    }
}

TEST(SqueezeUnit, GenericAmountFadesInOverTheFirstEighth)
{
    // Below a = 1/8 the output is dry + (wet - dry) 8a, the wet being the type itself.
    const auto in = testutil::drumSignal(4000, 44100.0, 3, 0);
    for (int type : {sqFet76, sqDevil, sqSpectra, sqOmni, sqGulp})
    {
        Unit blended;
        blended.type(type, 0.0625f);
        const auto out = blended.run(in);

        // The wet signal: the same type on the delayed signal with the same side-chain.
        Unit reference;
        reference.type(type, 0.0625f);
        auto& s = reference.s;
        std::vector<float> wet((size_t)4000);
        for (int start = 0; start < 4000; start += 512)
        {
            const int n = std::min(512, 4000 - start);
            std::vector<float> x(in.begin() + start, in.begin() + start + n);
            std::copy(x.begin(), x.end(), s.sideChain[0].begin());
            for (int i = 0; i < n; ++i)
            {
                const int at = (s.ringPos + i) & 2047;
                s.delayRing[0][(size_t)at] = x[(size_t)i];
                x[(size_t)i] = s.delayRing[0][(size_t)((at - 176) & 2047)];
            }
            const GenericTypeInput gin{0.0625f,   s.block.tweak,         s.sampleRate,
                                       0,         s.sideChain[0].data(), s.sideRing[0].data(),
                                       s.ringPos, s.block.detectorDelay};
            const std::vector<float> dry = x;
            switch (type)
            {
            case sqFet76:
                runFet76(s.types, gin, x.data(), n);
                break;
            case sqDevil:
                runDevil(s.types, gin, x.data(), n);
                break;
            case sqSpectra:
                runSpectra(s.types, gin, x.data(), n);
                break;
            case sqOmni:
                runOmni(s.types, gin, x.data(), n);
                break;
            default:
                runGulp(s.types, gin, x.data(), n);
                break;
            }
            s.ringPos += n;
            for (int i = 0; i < n; ++i)
                wet[(size_t)(start + i)] = dry[(size_t)i] + (x[(size_t)i] - dry[(size_t)i]) * 0.5f;
        }
        for (int t = 0; t < 4000; ++t)
            ASSERT_EQ(out[(size_t)t], wet[(size_t)t]) << "type " << type << " t " << t;
    }
}

TEST(SqueezeUnit, FrameworkCompressorTypesStaticGain)
{
    // DC far above the threshold, in dB: Smooth is 4:1 above -24 dB with 8 dB of make-up, Pump
    // 12:1 above -32 dB with 12 dB.
    struct Case
    {
        int type;
        float level;
        double outDb;
    };
    const Case cases[] = {{sqSmooth, 0.5f, -11.5051},
                          {sqSmooth, 0.2f, -13.4949},
                          {sqPump, 0.5f, -17.8350},
                          {sqPump, 0.2f, -18.4983}};
    for (const auto& c : cases)
    {
        Unit u;
        u.type(c.type, 1.0f);
        const auto out = u.run(constant(44100, c.level));
        EXPECT_NEAR(20.0 * std::log10(out.back()), c.outDb, 1e-3)
            << "type " << c.type << " level " << c.level;
    }
}

TEST(SqueezeUnit, Fet76FallsFastAndRecoversSlowly)
{
    Unit u;
    u.type(sqFet76, 1.0f);
    u.run(constant(2000, 0.0f));
    EXPECT_EQ(u.s.types.gain[0], 1.0f); // silence keeps unity gain

    u.run(constant(176 + 88, 0.9f)); // 2 ms of loud signal behind the look-ahead
    EXPECT_LT(u.s.types.gain[0], 0.3f);

    u.run(constant(176 + 882, 0.0f)); // 20 ms after the signal stopped: still held down
    EXPECT_LT(u.s.types.gain[0], 0.6f);
    u.run(constant(3 * 44100, 0.0f)); // seconds later it is back
    EXPECT_GT(u.s.types.gain[0], 0.95f);
}

TEST(SqueezeUnit, DevilMakeupCurveAndGentleStart)
{
    struct Case
    {
        float amount, db;
    };
    const Case cases[] = {{0.0f, 17.9f},  {0.05f, 16.55f}, {0.1f, 15.2f},  {0.55f, 4.6f},
                          {0.95f, -3.2f}, {1.0f, -4.0f},   {-1.0f, 17.9f}, {3.0f, -4.0f}};
    for (const auto& c : cases)
        EXPECT_NEAR(devilMakeupDb(c.amount), c.db, 2e-3f) << c.amount;

    // Just above the floor the wet path weighs 12a times 8a: the output stays near the dry.
    const auto in = testutil::drumSignal(20000, 44100.0, 9, 0);
    Unit u;
    u.type(sqDevil, 0.002f);
    const auto out = u.run(in);
    std::vector<float> diff((size_t)20000);
    std::vector<float> dry((size_t)20000, 0.0f);
    for (int t = 176; t < 20000; ++t)
    {
        dry[(size_t)t] = in[(size_t)(t - 176)];
        diff[(size_t)t] = out[(size_t)t] - dry[(size_t)t];
    }
    EXPECT_LT(rms(diff, 176, 20000), 0.005 * rms(dry, 176, 20000));
}

TEST(SqueezeUnit, SpectraSettlesSustainedPeaksAtHalfScale)
{
    // On DC the detector (above 140 Hz) falls silent, so only the make-up 8a x tw4 dB acts,
    // then the peak limiter holds anything above 0.5 at 0.5.
    struct Case
    {
        float level, expected;
    };
    const Case cases[] = {{1.0f, 0.5f}, {0.1f, 0.1f * 1.5848932f}, {-2.0f, -0.5f}};
    for (const auto& c : cases)
    {
        Unit u;
        u.type(sqSpectra, 0.5f);
        const auto out = u.run(constant(44100, c.level));
        EXPECT_NEAR(out.back(), c.expected, 1e-4f) << c.level;
    }
}

TEST(SqueezeUnit, OmniLiftsQuietMaterialToItsCeiling)
{
    // a = 0.5: the ceiling of 7.5 dB and the offset of 4.25 dB, less the 1.26 dB the colour stage
    // takes from small signals.
    const auto in = sine(44100, 44100.0, 1000.0, 1.0e-3f);
    Unit u;
    u.type(sqOmni, 0.5f);
    const auto out = u.run(in);
    const double gain = rms(out, 22050, 44100) / rms(in, 22050 - 176, 44100 - 176);
    EXPECT_NEAR(20.0 * std::log10(gain), 10.49, 0.03);
}

TEST(SqueezeUnit, GulpRidesOnlyAboveItsGate)
{
    // Quiet material is pulled up toward the long-term level (floored at -50 dB), but only when
    // its short-term level lies above -66 dBFS.
    struct Case
    {
        float levelDb;
        float minGain, maxGain;
    };
    const Case cases[] = {{-60.0f, 2.0f, 40.0f}, {-80.0f, 0.99f, 1.01f}};
    for (const auto& c : cases)
    {
        Unit u;
        u.type(sqGulp, 1.0f);
        u.run(sine(44100, 44100.0, 200.0, std::pow(10.0f, c.levelDb / 20.0f)));
        EXPECT_GT(u.s.types.gain[0], c.minGain) << c.levelDb;
        EXPECT_LT(u.s.types.gain[0], c.maxGain) << c.levelDb;
    }
}

TEST(SqueezeUnit, SpectraAndOmniDetectorsLookAhead)
{
    // A burst after silence: with look-ahead the detectors react before the burst reaches the
    // main path, so its start comes out quieter than without ("Spectra" looks ahead with its
    // peak limiter only, "Omni" with its whole detector).
    std::vector<float> in((size_t)4000, 0.0f);
    for (int t = 2000; t < 4000; ++t)
        in[(size_t)t] = 0.9f * (float)std::sin(2.0 * pi * 3000.0 * t / 44100.0);
    struct Case
    {
        int type, window;
    };
    for (const auto& c : {Case{sqSpectra, 16}, Case{sqOmni, 88}})
    {
        double start[3] = {};
        for (int look = 0; look < 3; ++look)
        {
            Unit u(44100.0, 512, look);
            u.type(c.type, 1.0f);
            const auto out = u.run(in);
            start[look] = rms(out, 2000 + 176, 2000 + 176 + c.window);
        }
        EXPECT_LT(start[1], 0.8 * start[0]) << "type " << c.type;
        EXPECT_EQ(start[1], start[2]) << "type " << c.type; // both give the detectors 1 ms
    }
}

TEST(SqueezeUnit, DmgStaticGainReduction)
{
    // The reduction in dB of a steady level: a touch more than 1 - 1/ratio of the excess (the
    // law's slope), none below the threshold, and inside a soft knee a smooth bend between.
    struct Case
    {
        float threshold, ratio, knee, levelDb;
        double reduction;
    };
    const Case cases[] = {
        {-30.0f, 4.0f, 0.0f, -6.0f, 17.7615}, {-20.0f, 2.0f, 0.0f, -26.0f, 0.0},
        {-20.0f, 20.0f, 0.0f, 0.0f, 18.4177}, {-20.0f, 4.0f, 6.0f, -17.0f, 2.4977},
        {-20.0f, 4.0f, 6.0f, -25.0f, 0.0308}, {-20.0f, 4.0f, 6.0f, -27.0f, 0.0},
        {-20.0f, 4.0f, 6.0f, -10.0f, 7.4006}, {-31.4f, 5.44f, 0.0f, -12.0f, 15.5329},
        {-10.0f, 1.0f, 0.0f, 0.0f, 0.0},      {-10.0f, 0.5f, 0.0f, 0.0f, 0.0},
    };
    for (const auto& c : cases)
    {
        Unit u;
        u.type(sqDmg, 1.0f);
        updateDmg(u.s.dmg, {c.threshold, c.ratio, 0.0f, 100.0f, c.knee, 10.0f, 0.0f});
        const float level = std::pow(10.0f, c.levelDb / 20.0f);
        const auto out = u.run(constant(4410, level));
        EXPECT_NEAR(20.0 * std::log10(level / out.back()), c.reduction, 2e-3)
            << c.threshold << " " << c.ratio << " " << c.knee << " " << c.levelDb;
    }
}

TEST(SqueezeUnit, DmgTimingDetectorModesAndDepth)
{
    const float level = 0.5f; // 24 dB over -30 dB at 4:1
    const double gr = 17.746;

    // Attack 10 ms is a 5 ms time constant; release 100 ms is 50 ms (DMG halves the times): the
    // reduction covers 1 - 1/e of its way in that time after the signal reaches the detector.
    auto samplesToCover = [&](float attackMs, float from, float to)
    {
        Unit u;
        u.type(sqDmg, 1.0f);
        updateDmg(u.s.dmg, {-30.0f, 4.0f, attackMs, 100.0f, 0.0f, 10.0f, 0.0f});
        u.run(constant(4410, from));
        const double start = u.s.dmg.smoothedGr[0], target = to > 0.0f ? gr : 0.0;
        const double mark = start + (1.0 - std::exp(-1.0)) * (target - start);
        auto x = constant(1, to);
        int n = 0;
        for (; n < 44100 && std::abs(u.s.dmg.smoothedGr[0] - start) < std::abs(mark - start); ++n)
            u.run(x, 1);
        return n - 176; // the detector reads the delayed signal
    };
    EXPECT_NEAR(samplesToCover(10.0f, 0.0f, level), 220.5, 2.0);
    EXPECT_NEAR(samplesToCover(0.0f, level, 0.0f), 2205.0, 5.0);
    // RMS detection reaches the same static reduction on DC; the side-chain high-pass at 70 Hz
    // removes DC from the detector entirely.
    {
        Unit u;
        u.type(sqDmg, 1.0f);
        updateDmg(u.s.dmg, {-30.0f, 4.0f, 0.0f, 100.0f, 0.0f, 10.0f, 20.0f});
        const auto out = u.run(constant(44100, level));
        EXPECT_NEAR(20.0 * std::log10(level / out.back()), gr, 0.01);
    }
    {
        Unit u;
        u.type(sqDmg, 1.0f);
        updateDmg(u.s.dmg, {-30.0f, 4.0f, 0.0f, 5.0f, 0.0f, 70.0f, 0.0f});
        const auto out = u.run(constant(44100, level));
        EXPECT_NEAR(out.back(), level, 1e-5f);
    }
    // Depth 0: the delayed input passes while the detector keeps running.
    {
        Unit u;
        u.type(sqDmg, 0.0f);
        updateDmg(u.s.dmg, {-30.0f, 4.0f, 0.0f, 100.0f, 0.0f, 10.0f, 0.0f});
        const auto in = testutil::noise(2000, 5, 0.7f);
        const auto out = u.run(in);
        for (int t = 176; t < 2000; ++t)
            ASSERT_EQ(out[(size_t)t], in[(size_t)(t - 176)]) << t;
        EXPECT_GT(u.s.dmg.smoothedGr[0], 1.0f);
    }
}

TEST(SqueezeUnit, DmgCoefficientsFollowOnlyChanges)
{
    DmgState d;
    d.sampleRate = 48000.0f;
    const DmgControls controls{-20.0f, 3.0f, 2.0f, 50.0f, 0.0f, 100.0f, 0.0f};
    updateDmg(d, controls);
    EXPECT_FALSE(d.dirty);
    EXPECT_TRUE(d.hpfOn);
    d.slope = 123.0f; // unchanged controls leave every coefficient alone
    updateDmg(d, controls);
    EXPECT_EQ(d.slope, 123.0f);

    // A change sets every coefficient as a fresh state with the same controls has them.
    const DmgControls changed{-20.0f, 3.0f, 2.0f, 50.0f, 0.0f, 10.0f, 0.0f};
    updateDmg(d, changed);
    DmgState fresh;
    fresh.sampleRate = 48000.0f;
    updateDmg(fresh, changed);
    EXPECT_FALSE(d.hpfOn);
    EXPECT_EQ(d.slope, fresh.slope);
    EXPECT_EQ(d.attackCoeff, fresh.attackCoeff);
    EXPECT_EQ(d.releaseCoeff, fresh.releaseCoeff);
}

TEST(SqueezeUnit, CleanPunchSettlesAndLiftsTransients)
{
    const float p = 0.7619f;
    Unit u;
    u.type(sqDmg, 0.0f); // the punch follows whatever type runs
    u.s.block.punch = p;
    u.run(constant(8820, 0.0f));
    EXPECT_NEAR(u.s.punch.fastGainB[0], -6.0f * p, 1e-3f);
    EXPECT_NEAR(u.s.punch.slowGain[1], -6.0f * p, 1e-3f);

    // A burst after silence lifts the high band for a few milliseconds, never above 9p dB.
    auto burst = testutil::noise(4416, 7, 0.8f);
    float highest = -100.0f;
    for (int start = 0; start < 4416; start += 16)
    {
        std::vector<float> l(burst.begin() + start, burst.begin() + start + 16), r = l;
        u.run(l, r, 16);
        highest = std::max(highest, u.s.punch.fastGainB[0]);
    }
    EXPECT_GT(highest, 2.0f);
    EXPECT_LE(highest, 9.0f * p);
}

// The clean punch converts its levels and gains in chunks; how the blocks are cut must not change
// a sample.
TEST(SqueezeUnit, CleanPunchOutputDoesNotDependOnHowTheBlockIsCut)
{
    const auto in = testutil::noise(6000, 5, 0.6f);
    std::vector<float> reference;
    for (int block : {1, 7, 64, 100, 512})
    {
        Unit u(44100.0, 512);
        u.type(sqDmg, 0.0f);
        u.s.block.punch = 0.7619f;
        auto l = in, r = in;
        for (size_t i = 0; i < r.size(); ++i)
            r[i] *= (float)(i % 900) / 900.0f;
        u.run(l, r, block);
        l.insert(l.end(), r.begin(), r.end());
        if (reference.empty())
            reference = l;
        else
            ASSERT_EQ(l, reference) << "blocks of " << block;
    }
}

TEST(SqueezeUnit, CleanPunchLooksAheadByItsDelay)
{
    // The first sample at which the fast gain rises above 0 dB, relative to the burst reaching
    // the main path: before it with "4 ms" (the detector reads the undelayed side-chain).
    auto riseAt = [](int look)
    {
        Unit u(44100.0, 1, look);
        u.type(sqDmg, 0.0f);
        u.s.block.punch = 1.0f;
        const auto burst = testutil::noise(600, 8, 0.8f);
        for (int t = 0; t < 3000; ++t)
        {
            float l = t < 2000 ? 0.0f : burst[(size_t)std::min(t - 2000, 599)], r = l;
            processSqueeze(u.s, &l, &r, 1);
            if (t >= 2000 && u.s.punch.fastGainB[0] > 0.0f) return t - (2000 + 176);
        }
        return 10000;
    };
    const int off = riseAt(0);
    EXPECT_GE(off, 0);
    EXPECT_EQ(off - riseAt(1), 44);
    EXPECT_EQ(off - riseAt(2), 176);
    EXPECT_LT(riseAt(2), 0);
}

TEST(SqueezeUnit, ChokeLeavesLoudMaterialAndPullsTailsDown)
{
    Unit u;
    u.type(sqDmg, 0.0f);
    u.s.block.punchType = 1;
    u.s.block.punch = 0.5f;
    u.s.block.tweak[4] = 1.5f; // tw5 scales the depth

    const auto loud = u.run(constant(88200, 0.5f)); // -6 dBFS stays above -13 dBFS
    EXPECT_NEAR(loud.back(), 0.5f, 1e-5f);
    u.run(constant(88200, 0.0f));
    // The slow release stalls within a few thousandths of a dB in single precision.
    EXPECT_NEAR(u.s.punch.chokeGainDb, -36.0f * 0.5f * 1.5f, 0.01f);
}

TEST(SqueezeUnit, LongBlocksRunInSlicesOfThePreparedSize)
{
    // Prepared for 64 samples, fed 256 at once: the same as four blocks of 64, and nothing
    // allocates or overruns.
    const auto l = testutil::drumSignal(256 * 8, 48000.0, 2, 0);
    const auto r = testutil::drumSignal(256 * 8, 48000.0, 2, 1);
    for (int type : {sqSmooth, sqDevil, sqSpectra, sqDmg, sqOmnipressor})
    {
        Unit whole(48000.0, 64), sliced(48000.0, 64);
        for (auto* u : {&whole, &sliced})
        {
            u->type(type, 0.8f);
            u->s.block.punch = 0.6f;
            setOmnipressorControls(u->s.omni, {});
            updateDmg(u->s.dmg, {-30.0f, 4.0f, 1.0f, 50.0f, 3.0f, 70.0f, 0.0f});
        }
        auto wl = l, wr = r, sl = l, sr = r;
        {
            testutil::AllocationCounter allocations;
            whole.run(wl, wr, 256);
            EXPECT_EQ(allocations.count(), 0) << "type " << type;
        }
        sliced.run(sl, sr, 64);
        EXPECT_EQ(wl, sl) << "type " << type;
        EXPECT_EQ(wr, sr) << "type " << type;
    }
}

TEST(SqueezeUnit, ResetAndRingClearingLeaveNoStaleAudio)
{
    for (int type = sqSmooth; type <= sqOmnipressor; ++type)
        for (int punchType : {0, 1})
        {
            Unit u;
            u.type(type, 1.0f);
            u.s.block.punchType = punchType;
            u.s.block.punch = 0.8f;
            setOmnipressorControls(u.s.omni, {});
            updateDmg(u.s.dmg, {-30.0f, 4.0f, 1.0f, 50.0f, 3.0f, 70.0f, 5.0f});
            u.run(testutil::noise(5000, 3, 0.9f));
            resetSqueeze(u.s);
            squeezeTypeChanged(u.s);
            const auto out = u.run(constant(1000, 0.0f));
            EXPECT_EQ(peak(out, 0, 1000), 0.0) << "type " << type << " punch " << punchType;
        }

    // Clearing only the rings drops the delayed audio (the detectors may keep their levels).
    for (int type : {sqSpectra, sqOmnipressor, sqSmooth})
    {
        Unit u;
        u.type(type, 1.0f);
        setOmnipressorControls(u.s.omni, {});
        u.run(testutil::noise(5000, 3, 0.9f));
        clearSqueezeRings(u.s);
        const auto out = u.run(constant(1000, 0.0f));
        EXPECT_EQ(peak(out, 0, 1000), 0.0) << "type " << type;
    }
}

TEST(SqueezeUnit, ExtremeInputStaysFinite)
{
    std::vector<float> in((size_t)8000);
    for (int t = 0; t < 8000; ++t)
        in[(size_t)t] = (t / 50) % 2 == 0 ? 1000.0f : -1000.0f;
    for (int type = sqSmooth; type <= sqOmnipressor; ++type)
        for (float tweak : {0.25f, 2.0f})
        {
            Unit u(192000.0);
            u.type(type, 1.0f);
            std::fill(std::begin(u.s.block.tweak), std::end(u.s.block.tweak), tweak);
            u.s.block.punch = 1.0f;
            setOmnipressorControls(u.s.omni, {});
            updateDmg(u.s.dmg, {-60.0f, 20.0f, 0.0f, 5.0f, 12.0f, 1000.0f, 1000.0f});
            auto out = u.run(in);
            auto tail = u.run(constant(96000, 0.0f));
            for (float v : out)
                ASSERT_TRUE(std::isfinite(v)) << "type " << type << " tweak " << tweak;
            EXPECT_LT(peak(tail, 90000, 96000), 1e-3) << "type " << type << " tweak " << tweak;
        }
}

} // namespace BRIZZER_TEST_FILE
