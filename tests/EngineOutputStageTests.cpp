#include "../engine/SketchProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace BRIZZER_TEST_FILE
{
using testutil::setParam;
using testutil::Stereo;

namespace
{
Stereo constant(int n, float l, float r)
{
    return {std::vector<float>((size_t)n, l), std::vector<float>((size_t)n, r)};
}

Stereo sine(int n, double rate, double hz, float amplitude)
{
    Stereo s{std::vector<float>((size_t)n), std::vector<float>((size_t)n)};
    for (int t = 0; t < n; ++t)
        s.l[(size_t)t] = s.r[(size_t)t] =
            amplitude * (float)std::sin(2.0 * juce::MathConstants<double>::pi * hz * t / rate);
    return s;
}

// The gain the level match applied over the last samples: the matched output over the output of
// the same engine and input with the match off.
double appliedGain(const Stereo& matched, const Stereo& plain)
{
    double cross = 0.0, power = 0.0;
    for (size_t t = plain.l.size() - 16; t < plain.l.size(); ++t)
    {
        cross += (double)matched.l[t] * plain.l[t];
        power += (double)plain.l[t] * plain.l[t];
    }
    return cross / power;
}

// An engine of the presence alone, with its output level set.
std::unique_ptr<SketchProcessor> presenceEngine(float outDb, float inDb, bool match)
{
    auto e = std::make_unique<SketchProcessor>(1 << modPresence, 0);
    setParam(e->tree(), "pres_on", 1.0f);
    setParam(e->tree(), "pres_out", outDb);
    setParam(e->tree(), "in_gain", inDb);
    setParam(e->tree(), "int_match", match ? 1.0f : 0.0f);
    e->prepareToPlay(44100.0, 4096);
    return e;
}
} // namespace

TEST(EngineOutputStage, BypassCrossfadesInTenMillisecondsThenPassesTheDryExactly)
{
    SketchProcessor e(0, 0);
    setParam(e.tree(), "out_gain", -20.0f); // the wet path is clearly quieter than the dry one
    e.prepareToPlay(44100.0, 2048);
    const auto in = constant(2048, 0.5f, -0.5f);
    const auto processed = testutil::runBlocks(e, in, 2048);

    setParam(e.tree(), "global_bypass", 1.0f);
    const auto out = testutil::runBlocks(e, in, 2048);
    int firstExact = -1;
    for (int t = 0; t < 2048; ++t)
        if (out.l[(size_t)t] == 0.5f && out.r[(size_t)t] == -0.5f)
        {
            firstExact = t;
            break;
        }
    EXPECT_GE(firstExact, 439);
    EXPECT_LE(firstExact, 441); // 441 samples of ramp at 44.1 kHz, float rounding aside
    for (int t = firstExact; t < 2048; ++t)
        ASSERT_EQ(out.l[(size_t)t], 0.5f) << t;
    // Equal power: halfway through, wet and dry both weigh sin(pi/4).
    const float wet = 0.5f * std::pow(10.0f, -1.0f);
    EXPECT_NEAR(out.l[219],
                wet * std::cos(220.0f / 441.0f * 1.5707964f) + 0.5f * std::sin(220.0f / 441.0f * 1.5707964f),
                1e-4f);

    // And back again, ending on the processed signal.
    setParam(e.tree(), "global_bypass", 0.0f);
    const auto back = testutil::runBlocks(e, in, 2048);
    EXPECT_NEAR(back.l[2000], wet, 1e-6f);
    EXPECT_EQ(back.l[2047], processed.l[2047]); // the ramp is over: nothing of the dry is left

    // Prepared while bypassed: no fade at all.
    setParam(e.tree(), "global_bypass", 1.0f);
    e.prepareToPlay(44100.0, 2048);
    const auto first = testutil::runBlocks(e, in, 64);
    EXPECT_EQ(first.l[0], 0.5f);

    // Below 100 Hz the step is 1: an immediate switch.
    SketchProcessor slow(0, 0);
    setParam(slow.tree(), "out_gain", -20.0f);
    slow.prepareToPlay(50.0, 16);
    setParam(slow.tree(), "global_bypass", 1.0f);
    EXPECT_EQ(testutil::runBlocks(slow, in, 16).l[0], 0.5f);
}

TEST(EngineOutputStage, LevelMatchConvergesAndIsClamped)
{
    struct Case
    {
        float moduleOutDb;
        float inDb;
        float expectedGain;
        float tolerance;
    };
    const Case cases[] = {
        {-12.0f, 0.0f, std::pow(10.0f, 12.0f / 20.0f), 0.05f},
        {-24.0f, -24.0f, 15.85f, 1e-3f}, // -48 dB wet: lifted by no more than 15.85
        {24.0f, 24.0f, 0.0631f, 1e-4f},  // +48 dB wet: cut to no less than 0.0631
    };
    for (const auto& c : cases)
    {
        auto matched = presenceEngine(c.moduleOutDb, c.inDb, true);
        auto plain = presenceEngine(c.moduleOutDb, c.inDb, false);
        const Stereo in{testutil::noise(44100 * 12, 3, 0.1f), testutil::noise(44100 * 12, 4, 0.1f)};
        EXPECT_NEAR(
            appliedGain(testutil::runBlocks(*matched, in, 4096), testutil::runBlocks(*plain, in, 4096)),
            c.expectedGain, c.tolerance * c.expectedGain)
            << c.moduleOutDb;
    }

    // Silence on either side: target 1. Off again: glide back to exactly 1.
    auto e = presenceEngine(-12.0f, 0.0f, true);
    auto plain = presenceEngine(-12.0f, 0.0f, false);
    testutil::runBlocks(*e, constant(44100 * 2, 0.0f, 0.0f), 4096);
    testutil::runBlocks(*plain, constant(44100 * 2, 0.0f, 0.0f), 4096);
    EXPECT_NEAR(e->processingState().levelMatchGain, 1.0f, 1e-6f);
    const Stereo in{testutil::noise(44100 * 8, 5, 0.1f), testutil::noise(44100 * 8, 6, 0.1f)};
    EXPECT_GT(appliedGain(testutil::runBlocks(*e, in, 4096), testutil::runBlocks(*plain, in, 4096)), 3.0);
    setParam(e->tree(), "int_match", 0.0f);
    const auto back = testutil::runBlocks(*e, in, 4096);
    const auto reference = testutil::runBlocks(*plain, in, 4096);
    for (size_t t = back.l.size() - 4096; t < back.l.size(); ++t)
        ASSERT_EQ(back.l[t], reference.l[t]) << t;
}

TEST(EngineOutputStage, KWeightingMatchesTheLoudnessStandard)
{
    // Sines of amplitude 1 on both channels: a 997 Hz one measures 0 LUFS, the others follow the
    // response of the published 48 kHz sections (a high-pass near 38 Hz, a shelf of +4 dB). The
    // blocks hold whole periods of each sine's square; after 12 s the first block's transient weighs
    // next to nothing in the 3 s average.
    struct Case
    {
        double hz;
        float lufs;
    };
    for (const auto c : {Case{25.0, -11.084f}, Case{50.0, -4.625f}, Case{100.0, -1.824f}, Case{997.0, 0.0f},
                         Case{10000.0, 3.351f}})
    {
        SketchProcessor e(0, 0);
        e.prepareToPlay(48000.0, 4800);
        testutil::runBlocks(e, sine(48000 * 12, 48000.0, c.hz, 1.0f), 4800);
        EXPECT_NEAR(e.slotLoudnessLufs(0), c.lufs, 0.01f) << c.hz;
        EXPECT_NEAR(e.slotMeteredSeconds(0), 12.0f, 0.01f);
    }

    // Silence adds nothing.
    SketchProcessor quiet(0, 0);
    quiet.prepareToPlay(48000.0, 512);
    testutil::runBlocks(quiet, constant(48000, 0.0f, 0.0f), 512);
    EXPECT_EQ(quiet.slotMeteredSeconds(0), 0.0f);
}

// An owner that compares no slots and keeps the level match off leaves the slots unmetered and
// the match's powers alone; the audio is the same bit for bit, with the match off or on.
TEST(EngineOutputStage, UnmeteredEnginesLeaveTheAudioAsItIs)
{
    for (const float match : {0.0f, 1.0f})
    {
        auto make = [match](bool metered)
        {
            auto e = std::make_unique<SketchProcessor>(1 << modPresence, 0);
            e->setSettings({.meterSlots = metered, .trackLevelMatch = metered});
            setParam(e->tree(), "pres_on", 1.0f);
            setParam(e->tree(), "pres_out", -6.0f);
            setParam(e->tree(), "in_gain", -3.0f);
            setParam(e->tree(), "int_match", match);
            setParam(e->tree(), "mix", 0.7f);
            e->prepareToPlay(48000.0, 512);
            return e;
        };
        auto metered = make(true), unmetered = make(false);
        const Stereo in{testutil::noise(48000 * 2, 7, 0.3f), testutil::noise(48000 * 2, 8, 0.3f)};
        const Stereo a = testutil::runBlocks(*metered, in, 512);
        const Stereo b = testutil::runBlocks(*unmetered, in, 512);
        ASSERT_EQ(a.l.size(), b.l.size());
        for (size_t t = 0; t < a.l.size(); ++t)
        {
            ASSERT_EQ(a.l[t], b.l[t]) << "match " << match << " sample " << t;
            ASSERT_EQ(a.r[t], b.r[t]) << "match " << match << " sample " << t;
        }
        EXPECT_GT(metered->slotMeteredSeconds(0), 1.9f);
        EXPECT_EQ(unmetered->slotMeteredSeconds(0), 0.0f);
        EXPECT_LT(unmetered->slotLoudnessLufs(0), -100.0f);
        if (match == 0.0f)
        {
            EXPECT_EQ(unmetered->processingState().levelMatchWetPower, 1.0e-9)
                << "no powers kept with the match off";
            EXPECT_GT(metered->processingState().levelMatchWetPower, 1.0e-6);
        }
    }
}

TEST(EngineOutputStage, SlotFadeHoldsThenRampsUpInFiveMilliseconds)
{
    SketchProcessor e(0, 0);
    double now = 1000.0;
    e.setMillisecondClock([&now] { return now; });
    e.prepareToPlay(44100.0, 100);
    testutil::runBlocks(e, constant(100, 1.0f, 1.0f), 100);

    // A switch while audio runs: the output fades out, reaches silence and stays there; no
    // loudness is measured meanwhile.
    const float seconds = e.slotMeteredSeconds(0);
    ASSERT_TRUE(testutil::switchWaits(e, 1));
    const auto down = testutil::runBlocks(e, constant(400, 1.0f, 1.0f), 100);
    EXPECT_LT(down.l[0], 1.0f);
    EXPECT_GT(down.l[219], 0.0f);
    for (int t = 221; t < 400; ++t)
        ASSERT_EQ(down.l[(size_t)t], 0.0f) << t;
    EXPECT_EQ(e.slotMeteredSeconds(0), seconds);

    // The switch: 441 samples of silence, a hold that spans blocks, then the ramp.
    e.pollSlotSwitch();
    ASSERT_EQ(e.sketchView().activeSlot, 1);
    const auto out = testutil::runBlocks(e, constant(1000, 1.0f, 1.0f), 100);
    for (int t = 0; t < 441; ++t)
        ASSERT_EQ(out.l[(size_t)t], 0.0f) << t;
    EXPECT_GT(out.l[441], 0.0f);
    EXPECT_LT(out.l[660], 1.0f);
    EXPECT_EQ(out.l[661], 1.0f); // the 221st ramp sample reaches full level
    EXPECT_EQ(out.l[999], 1.0f);
    EXPECT_GT(e.slotMeteredSeconds(1), seconds); // measuring again
}

TEST(EngineOutputStage, LastAudioTimeStampsEveryFullBlock)
{
    // The stamp shows in the slot switch: within 100 ms of it a switch waits for a fade.
    SketchProcessor e(0, 0);
    double now = 100.0;
    e.setMillisecondClock([&now] { return now; });
    EXPECT_FALSE(testutil::switchWaits(e, 1)); // no audio yet
    e.prepareToPlay(44100.0, 64);
    testutil::runBlocks(e, constant(64, 0.1f, 0.1f), 64);
    now = 199.0;
    EXPECT_TRUE(testutil::switchWaits(e, 2));
    e.requestSlotSwitch(1); // back to the active slot: cancelled
    now = 250.0;
    e.setSettings({.chainEnd = 22});
    testutil::runBlocks(e, constant(64, 0.1f, 0.1f), 64);
    EXPECT_FALSE(testutil::switchWaits(e, 3)); // stamped at 100 still
}

} // namespace BRIZZER_TEST_FILE
