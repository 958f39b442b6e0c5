/*
 * Pins down the audio path sample by sample: latency per module, the dry reference aligned to it,
 * chain order and partial ranges, the gain and intensity laws, and behaviour on overflow, bad
 * input, odd block sizes and unprepared use. Tests set parameters, call prepareToPlay, which snaps
 * the smoothed intensity to its target, then push noise or constants through and compare with a
 * delayed input, a twin engine or a formula. Many comparisons are exact, so the references must
 * repeat the engine's float arithmetic. A raw write made after prepareToPlay is what sets the
 * smoothing in motion.
 */
#include "../engine/SketchProcessor.h"
#include "../modules/Tone.h"
#include "../platform/WidePath.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace BRIZZER_TEST_FILE
{
using testutil::raw;
using testutil::setParam;
using testutil::Stereo;

namespace
{
Stereo noiseStereo(int n, unsigned seed = 1, float amplitude = 0.5f)
{
    return {testutil::noise(n, seed, amplitude), testutil::noise(n, seed + 100, amplitude)};
}

// Owner-style raw write, as the product does it.
void writeRaw(SketchProcessor& e, const char* id, float value)
{
    // Storing through the atomic skips the parameter's range and its listeners, so tests can use
    // values such as 2000 dB. The id must exist, since an unknown one yields a null pointer.
    e.tree().getRawParameterValue(id)->store(value);
}

// Field order matters: latenciesOf and the case tables fill this by position, so a new module has
// to go in at the same place in each of them and into total().
struct Latencies
{
    int cass, sq, pun, vulf, drv, keq;
    int total() const { return cass + sq + pun + vulf + drv + keq; }
};

Latencies latenciesOf(const SketchProcessor& e)
{
    return {e.moduleLatency(modCassette), e.moduleLatency(modSqueeze), e.moduleLatency(modPunch),
            e.moduleLatency(modVulf),     e.moduleLatency(modDrive),   e.moduleLatency(modKessomEq)};
}

// True when the output is the input delayed by `delay` samples, with the global mix at half: the
// dry reference then lines up with the chain's output sample for sample.
bool outputIsInputDelayed(SketchProcessor& e, int delay, int blockSize)
{
    // The setting stays on the engine after the call. At half mix, x blended with x is x, while a
    // dry path one sample off would mix two different noise values.
    setParam(e.tree(), "mix", 0.5f);
    const auto in = noiseStereo(delay + 2048, 11);
    const auto out = testutil::runBlocks(e, in, blockSize);
    for (size_t t = (size_t)delay; t < out.l.size(); ++t)
        if (out.l[t] != in.l[t - (size_t)delay] || out.r[t] != in.r[t - (size_t)delay]) return false;
    return true;
}
} // namespace

// Latency follows the sample rate for four modules and stays at 2 and 5 samples for the other two.
// The squeeze takes 4 ms, so 0.004 * 48000 gives 192, but at 768 kHz it stands at 2000 rather than
// 3072, which shows a ceiling.
TEST(EngineLatency, ModuleLatenciesPerRate)
{
    struct Case
    {
        double rate;
        Latencies expected;
    };
    const Case cases[] = {
        {44100.0, {127, 176, 120, 16, 2, 5}},
        {48000.0, {139, 192, 131, 17, 2, 5}},
        {96000.0, {277, 384, 262, 35, 2, 5}},
        {768000.0, {2220, 2000, 2047, 279, 2, 5}},
    };
    for (const auto& c : cases)
    {
        SketchProcessor e(-1, -1);
        e.prepareToPlay(c.rate, 512);
        const auto got = latenciesOf(e);
        EXPECT_EQ(got.cass, c.expected.cass) << c.rate;
        EXPECT_EQ(got.sq, c.expected.sq) << c.rate;
        EXPECT_EQ(got.pun, c.expected.pun) << c.rate;
        EXPECT_EQ(got.vulf, c.expected.vulf) << c.rate;
        EXPECT_EQ(got.drv, 2);
        EXPECT_EQ(got.keq, 5);
        EXPECT_EQ(e.getLatencySamples(), c.expected.total()) << c.rate;
        EXPECT_EQ(e.engineLatency(), c.expected.total());
        EXPECT_TRUE(outputIsInputDelayed(e, c.expected.total(), 512)) << c.rate;
    }

    SketchProcessor e(-1, -1);
    e.prepareToPlay(44100.0, 512);
    EXPECT_EQ(e.getLatencySamples(), 446);
    EXPECT_EQ(e.processingState().sqShortLookahead, 44);
}

// Modes 2 and 1 look ahead 4 ms and 1 ms. Mode 0 costs one sample, or 0.5 ms when type bit 1 is
// built: 22 samples at 44.1 kHz. Modes outside 0 to 2 go to the nearer end, so 7 acts as 2 and -3
// as 0. At 100 Hz, 4 ms rounds to 0 samples and the result is held at 1.
TEST(EngineLatency, SqueezeLookaheadModes)
{
    struct Case
    {
        int mode;
        int typeMask;
        double rate;
        int squeeze;
    };
    const Case cases[] = {
        {2, 0, 44100.0, 176}, {1, 0, 44100.0, 44},  {0, 0, 44100.0, 1},   {0, 2, 44100.0, 22},
        {1, 2, 44100.0, 44},  {2, 2, 44100.0, 176}, {7, 0, 44100.0, 176}, {-3, 0, 44100.0, 1},
        {-3, 2, 48000.0, 24}, {0, 2, 88200.0, 44},  {1, 2, 8000.0, 8},    {2, 0, 100.0, 1},
    };
    for (const auto& c : cases)
    {
        SketchProcessor e(1 << modSqueeze, c.typeMask);
        e.setSettings({.lookaheadMode = c.mode});
        e.prepareToPlay(c.rate, 256);
        EXPECT_EQ(e.moduleLatency(modSqueeze), c.squeeze)
            << "mode " << c.mode << " types " << c.typeMask << " at " << c.rate;
        EXPECT_EQ(e.getLatencySamples(), c.squeeze);
        // The short lookahead cannot exceed the whole one: mode 0 without the type bit gives
        // min(44, 1) = 1. It has no floor of one sample, so at 100 Hz it is 0.
        EXPECT_EQ(e.processingState().sqShortLookahead,
                  std::min((int)std::lround(0.001 * c.rate), c.squeeze));
    }

    SketchProcessor noSqueeze(allModulesMask & ~(1 << modSqueeze), allTypesMask);
    noSqueeze.prepareToPlay(44100.0, 256);
    EXPECT_EQ(noSqueeze.moduleLatency(modSqueeze), 0);
    EXPECT_EQ(noSqueeze.processingState().sqShortLookahead, 0);
}

// Reported and effective latency part ways here: getLatencySamples stays at the figure from
// prepareToPlay, while engineLatency and the real delay shrink to those of the modules still
// processed.
TEST(EngineLatency, NarrowingTheProcessMaskKeepsTheReportedLatency)
{
    SketchProcessor e(-1, -1);
    e.prepareToPlay(44100.0, 128);
    ASSERT_EQ(e.getLatencySamples(), 446);

    e.setProcessMask((1 << modDrive) | (1 << modKessomEq) | (1 << modColor));
    EXPECT_EQ(e.getLatencySamples(), 446);
    EXPECT_EQ(e.engineLatency(), 7);
    EXPECT_EQ(e.moduleLatency(modSqueeze), 0);
    EXPECT_EQ(e.processingState().sqShortLookahead, 0);

    // Output and aligned dry now follow the effective 7 samples, not the reported 446.
    const auto in = noiseStereo(1024);
    const auto out = testutil::runBlocks(e, in, 128);
    for (int t = 7; t < 1024; ++t)
        ASSERT_EQ(out.l[(size_t)t], in.l[(size_t)(t - 7)]) << t;

    // The owner may only narrow: bits outside the built set are dropped.
    SketchProcessor phase(0x14B9E8, 0);
    // Asking for everything gives back the built mask, so a module that was not built cannot be
    // switched in later.
    phase.prepareToPlay(44100.0, 128);
    phase.setProcessMask(-1);
    EXPECT_EQ(phase.processedModules(), 0x14B9E8);
}

TEST(EngineProcessing, EveryModuleOffIsAPureDelay)
{
    // 333 divides neither the 3000 samples nor the 446-sample delay, so the delay has to carry
    // over block borders at changing offsets.
    for (int block : {1, 64, 333, 512})
    {
        SketchProcessor e(-1, -1);
        e.prepareToPlay(44100.0, 512);
        const auto in = noiseStereo(3000, 7);
        const auto out = testutil::runBlocks(e, in, block);
        for (int t = 0; t < 3000; ++t)
        {
            const float expectL = t >= 446 ? in.l[(size_t)(t - 446)] : 0.0f;
            const float expectR = t >= 446 ? in.r[(size_t)(t - 446)] : 0.0f;
            ASSERT_EQ(out.l[(size_t)t], expectL) << "block " << block << " t " << t;
            ASSERT_EQ(out.r[(size_t)t], expectR) << "block " << block << " t " << t;
        }
    }
}

TEST(EngineProcessing, OffModulesDelayByTheirOwnLatencyOnly)
{
    struct Case
    {
        int module;
        int delay;
    };
    const Case cases[] = {{modCassette, 127}, {modSqueeze, 176}, {modPunch, 120}, {modVulf, 16},
                          {modDrive, 2},      {modKessomEq, 5},  {modColor, 0},   {modTexture, 0},
                          {modWidth, 0},      {modClip, 0},      {modFilter, 0},  {modBoom, 0},
                          {modTape, 0},       {modEchoBuss, 0}};
    const auto in = noiseStereo(1500, 3);
    for (const auto& c : cases)
    {
        SketchProcessor e(1 << c.module, allTypesMask);
        e.prepareToPlay(44100.0, 256);
        ASSERT_EQ(e.getLatencySamples(), c.delay);
        const auto out = testutil::runBlocks(e, in, 100);
        for (int t = 0; t < 1500; ++t)
            ASSERT_EQ(out.l[(size_t)t], t >= c.delay ? in.l[(size_t)(t - c.delay)] : 0.0f)
                << modulePrefixes[c.module] << " t " << t;
    }
}

TEST(EngineProcessing, ZeroLatencyKeepsDryAndWetAligned)
{
    // Mix 0 outputs the aligned dry signal; with no latency that is the input itself.
    SketchProcessor e(0, 0);
    // The output gain of -12 dB shows that it touches the wet signal only: were it applied after
    // the mix, the exact match below would fail.
    setParam(e.tree(), "mix", 0.0f);
    setParam(e.tree(), "out_gain", -12.0f);
    e.prepareToPlay(44100.0, 64);
    const auto in = noiseStereo(500);
    const auto out = testutil::runBlocks(e, in, 64);
    for (int t = 0; t < 500; ++t)
        ASSERT_EQ(out.l[(size_t)t], in.l[(size_t)t]) << t;
}

TEST(EngineProcessing, MixZeroIsTheAlignedDryExactly)
{
    // Blocks shorter and longer than the latency, and of one sample.
    struct Case
    {
        int moduleMask, block;
    };
    // The full set delays by 486 samples at 48 kHz, so 256 and 1 stay below that, while 700
    // exceeds both it and the prepared 256. Drive alone delays by 2.
    for (const auto& c : {Case{-1, 256}, Case{-1, 1}, Case{-1, 700}, Case{1 << modDrive, 1},
                          Case{1 << modDrive, 3}, Case{1 << modDrive, 100}})
    {
        SketchProcessor e(c.moduleMask, -1);
        setParam(e.tree(), "mix", 0.0f);
        // These gains push the wet signal well away from the dry one, so a trace of it in the
        // output would break the equality below.
        setParam(e.tree(), "in_gain", 6.0f);
        setParam(e.tree(), "pres_on", 1.0f);
        setParam(e.tree(), "pres_out", 5.0f);
        setParam(e.tree(), "drv_on", 1.0f);
        e.prepareToPlay(48000.0, 256);
        const int latency = e.getLatencySamples();
        ASSERT_GT(latency, 0);
        const auto in = noiseStereo(4000, 11);
        const auto out = testutil::runBlocks(e, in, c.block);
        for (int t = 0; t < 4000; ++t)
        {
            const float expectL = t >= latency ? in.l[(size_t)(t - latency)] : 0.0f;
            const float expectR = t >= latency ? in.r[(size_t)(t - latency)] : 0.0f;
            ASSERT_EQ(out.l[(size_t)t], expectL)
                << "latency " << latency << " block " << c.block << " t " << t;
            ASSERT_EQ(out.r[(size_t)t], expectR)
                << "latency " << latency << " block " << c.block << " t " << t;
        }
    }
}

TEST(EngineProcessing, VulfWetTakesItsOutputGainAndMixTimesIntensity)
{
    // At intensity 1 the vulf's mix is the mix itself: at 1 the output is the wet times the gain,
    // below it the blend with the aligned dry, each sample with its own arithmetic.
    const auto in = noiseStereo(3000, 31);
    const float gainDb = 6.0f;
    // Each run builds its own engine, so the runs differ only in mix and gain. The latency goes
    // out through the pointer because the engine is gone when the lambda returns.
    auto run = [&in](float mix, float outDb, int* latency)
    {
        SketchProcessor e(1 << modVulf, -1);
        setParam(e.tree(), "vulf_on", 1.0f);
        setParam(e.tree(), "vulf_mix", mix);
        setParam(e.tree(), "vulf_out", outDb);
        setParam(e.tree(), "intensity", 1.0f);
        e.prepareToPlay(48000.0, 256);
        *latency = e.getLatencySamples();
        return testutil::runBlocks(e, in, 256);
    };
    int latency = 0;
    const auto wet = run(1.0f, 0.0f, &latency);
    const auto gained = run(1.0f, gainDb, &latency);
    const auto blended = run(0.5f, gainDb, &latency);
    ASSERT_GT(latency, 0);
    // 10^(0.05 * 6) is about 1.995. The exponent is written as 0.05f times the decibels, since
    // dividing by 20 may round differently and the checks below are exact.
    const float g = std::pow(10.0f, 0.05f * gainDb);
    for (size_t t = 0; t < in.l.size(); ++t)
    {
        const float wl = wet.l[t] * g, wr = wet.r[t] * g;
        ASSERT_EQ(gained.l[t], wl) << t;
        ASSERT_EQ(gained.r[t], wr) << t;
        const float xl = t >= (size_t)latency ? in.l[t - (size_t)latency] : 0.0f;
        const float xr = t >= (size_t)latency ? in.r[t - (size_t)latency] : 0.0f;
        // The form x + m * (w - x) is needed: (1 - m) * x + m * w is equal on paper but can differ
        // in the last bit.
        ASSERT_EQ(blended.l[t], xl + 0.5f * (wl - xl)) << t;
        ASSERT_EQ(blended.r[t], xr + 0.5f * (wr - xr)) << t;
    }
}

// Each section must hand a value rounded to float to the next; carrying extra precision from
// section to section would change the last bits and fail this test.
TEST(EngineProcessing, ToneSectionsPassEachOtherTheRoundedFloatOutput)
{
    // The reference runs each channel through four one-channel sections of its own, in a loop of
    // its own, so that no vectoriser pairs them.
    SketchProcessor e(1 << modTone, -1);
    setParam(e.tree(), "tone_on", 1.0f);
    setParam(e.tree(), "tone_ls_g", 6.0f);
    setParam(e.tree(), "tone_pk1_g", -5.0f);
    setParam(e.tree(), "tone_pk2_g", 4.0f);
    setParam(e.tree(), "tone_hs_g", -6.0f);
    setParam(e.tree(), "intensity", 1.0f);
    e.prepareToPlay(48000.0, 256);
    const auto in = noiseStereo(2000, 41);
    const auto out = testutil::runBlocks(e, in, 256);

    auto value = [&e](const char* id) { return raw(e.tree(), id); };
    ToneState tone;
    updateTone(tone,
               {value("tone_ls_f"), value("tone_ls_g"), value("tone_pk1_f"), value("tone_pk1_g"),
                value("tone_pk2_f"), value("tone_pk2_g"), value("tone_hs_f"), value("tone_hs_g")},
               1.0f, 48000.0);
    for (int c = 0; c < 2; ++c)
    {
        // Declared inside the channel loop, so the right channel does not start with the filter
        // memory of the left.
        Biquad sections[4];
        for (int k = 0; k < 4; ++k)
        {
            const auto& s = tone.sections[k];
            sections[k].setCoefficients({s.b0, s.b1, s.b2, s.a1, s.a2});
        }
        const auto& x = c == 0 ? in.l : in.r;
        const auto& y = c == 0 ? out.l : out.r;
        for (size_t t = 0; t < x.size(); ++t)
        {
            float v = x[t];
            for (auto& section : sections)
                v = section.process(v);
            ASSERT_EQ(y[t], v) << "channel " << c << " sample " << t;
        }
    }
}

// Modules run from the lowest position to the highest, and equal positions fall back to the module
// index. The order is read after a block, so that the block has taken in the current positions.
TEST(EngineProcessing, ChainOrderFollowsPositionsWithTiesByIndex)
{
    SketchProcessor e(-1, -1);
    e.prepareToPlay(44100.0, 64);
    juce::AudioBuffer<float> buffer(2, 64);
    buffer.clear();
    juce::MidiBuffer midi;
    e.processBlock(buffer, midi);

    const char* expected[] = {"cass", "lev",  "boom", "harm", "knock", "pres", "tone", "tape",
                              "glue", "buss", "fin",  "col",  "drv",   "tex",  "sq",   "pun",
                              "vulf", "wid",  "spr",  "dust", "keq",   "clip", "flt"};
    for (int p = 0; p < numModules; ++p)
        EXPECT_STREQ(modulePrefixes[e.processingState().chainOrder[p]], expected[p]) << p;

    setParam(e.tree(), "flt_pos", 0.0f);  // ties with cass: index order puts cass first
    setParam(e.tree(), "pres_pos", 6.0f); // ties with tone, pres has the lower index
    // The three moves reach the engine together with the next block. By then cass has gone to 31,
    // so flt is alone at position 0 and leads, and cass comes last.
    setParam(e.tree(), "cass_pos", 31.0f);
    e.processBlock(buffer, midi);
    EXPECT_EQ(e.processingState().chainOrder[0], modFilter);
    EXPECT_EQ(e.processingState().chainOrder[numModules - 1], modCassette);
    int presAt = -1, toneAt = -1;
    for (int p = 0; p < numModules; ++p)
    {
        presAt = e.processingState().chainOrder[p] == modPresence ? p : presAt;
        toneAt = e.processingState().chainOrder[p] == modTone ? p : toneAt;
    }
    EXPECT_EQ(toneAt, presAt + 1);

    // Reordering never moves latency: the total is the same whatever the order.
    EXPECT_EQ(e.getLatencySamples(), 446);
    EXPECT_TRUE(outputIsInputDelayed(e, 446, 64));
}

namespace
{
// A chain with gains and mixes on several modules, some of them latency modules.
void configureBusyChain(SketchProcessor& e)
{
    for (const char* id : {"pres_on", "sq_on", "drv_on", "keq_on", "cass_on", "col_on", "vulf_on"})
        setParam(e.tree(), id, 1.0f);
    setParam(e.tree(), "pres_in", 3.0f);
    setParam(e.tree(), "pres_out", -2.0f);
    setParam(e.tree(), "pres_mix", 0.5f);
    setParam(e.tree(), "sq_in", -4.0f);
    setParam(e.tree(), "sq_mix", 0.3f);
    setParam(e.tree(), "drv_out", 2.5f);
    setParam(e.tree(), "keq_mix", 0.7f);
    setParam(e.tree(), "cass_mix", 0.6f);
    setParam(e.tree(), "col_in", 1.5f);
    setParam(e.tree(), "vulf_mix", 0.8f);
    setParam(e.tree(), "in_gain", 2.0f);
    setParam(e.tree(), "out_gain", -1.0f);
    setParam(e.tree(), "mix", 0.9f);
    setParam(e.tree(), "intensity", 0.6f);
}
} // namespace

// Two calls per block, one up to the split and one from it on, must match one full call bit for
// bit. Split 0 gives the first call the input stage and no module; split 22 leaves the second call
// the last position and the output stage.
TEST(EngineProcessing, SplittingTheChainEqualsOneWholeCall)
{
    const auto in = noiseStereo(2048, 21);
    for (int split : {0, 1, 5, 12, 14, 22})
    {
        SketchProcessor whole(-1, -1), parts(-1, -1);
        for (auto* e : {&whole, &parts})
        {
            configureBusyChain(*e);
            // This call snaps the smoothed intensity to its target, so the raw write has to follow
            // it; made earlier, it would leave nothing to move.
            e->prepareToPlay(44100.0, 256);
            // Start the intensity off its target so the smoothing moves during the test.
            writeRaw(*e, "intensity", 0.2f);
        }

        const auto expected = testutil::runBlocks(whole, in, 256);

        Stereo got{std::vector<float>(2048), std::vector<float>(2048)};
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        for (int start = 0; start < 2048; start += 256)
        {
            for (int i = 0; i < 256; ++i)
            {
                buffer.setSample(0, i, in.l[(size_t)(start + i)]);
                buffer.setSample(1, i, in.r[(size_t)(start + i)]);
            }
            // The input stage may run only once per block: twice would apply the input gain again
            // and advance the smoothing too far. The output stage belongs to the second call,
            // whose range reaches 23.
            parts.setSettings({.chainStart = 0, .chainEnd = split, .runPreChain = true});
            parts.processBlock(buffer, midi);
            parts.setSettings({.chainStart = split, .chainEnd = 23, .runPreChain = false});
            parts.processBlock(buffer, midi);
            parts.setSettings({});
            for (int i = 0; i < 256; ++i)
            {
                got.l[(size_t)(start + i)] = buffer.getSample(0, i);
                got.r[(size_t)(start + i)] = buffer.getSample(1, i);
            }
        }
        for (int t = 0; t < 2048; ++t)
        {
            ASSERT_EQ(got.l[(size_t)t], expected.l[(size_t)t]) << "split " << split << " t " << t;
            ASSERT_EQ(got.r[(size_t)t], expected.r[(size_t)t]) << "split " << split << " t " << t;
        }
    }
}

// A call inside the chain must leave alone what belongs to the whole block, or a block split over
// several calls would advance the dry ring, input position and intensity more than once.
TEST(EngineProcessing, PartialCallsLeaveTheInputAndOutputStagesAlone)
{
    SketchProcessor e(-1, -1);
    double now = 1000.0;
    e.setMillisecondClock([&now] { return now; });
    configureBusyChain(e);
    e.prepareToPlay(44100.0, 128);
    auto in = noiseStereo(128, 5);
    testutil::runBlocks(e, in, 128);

    const auto dryPos = e.processingState().alignedDryRing.pos;
    const auto chainPos = e.processingState().chainInputPos;
    const auto intensity = e.processingState().currentIntensity;
    const auto dryL = e.processingState().alignedDryL;

    // A new target of 0 gives the smoothing somewhere to go, so an unchanged intensity proves that
    // the input stage was skipped.
    writeRaw(e, "intensity", 0.0f);
    e.setSettings({.chainStart = 5, .chainEnd = 12, .runPreChain = false});
    now = 2000.0;
    testutil::runBlocks(e, in, 128);
    EXPECT_EQ(e.processingState().alignedDryRing.pos, dryPos);
    EXPECT_EQ(e.processingState().chainInputPos, chainPos);
    EXPECT_EQ(e.processingState().currentIntensity, intensity);
    EXPECT_EQ(e.processingState().alignedDryL, dryL);
    // The output stage did not stamp the block: a switch 1 s after the full block is immediate.
    EXPECT_FALSE(testutil::switchWaits(e, 1));

    // 23..23 with the input stage: no module runs, the intensity moves, the output stage runs.
    now = 12345.0;
    // An empty range at the very end still counts as reaching it. The aligned dry ring stays put
    // although the input stage runs.
    e.setSettings({.chainStart = 23, .chainEnd = 23, .runPreChain = true});
    testutil::runBlocks(e, in, 128);
    EXPECT_LT(e.processingState().currentIntensity, intensity);
    EXPECT_EQ(e.processingState().alignedDryRing.pos, dryPos);
    EXPECT_TRUE(testutil::switchWaits(e, 2));
}

TEST(EngineProcessing, ChainRangeOutsideTheChainIsClamped)
{
    SketchProcessor e(-1, -1);
    configureBusyChain(e);
    e.prepareToPlay(44100.0, 64);
    const auto in = noiseStereo(512, 9);
    // These come down to the full chain, an empty range at its end, an inverted range and an empty
    // range at its start. One engine takes them in turn, so state carries over.
    for (auto range : {std::pair{-40, 99}, std::pair{30, 40}, std::pair{12, 5}, std::pair{-1, -1}})
    {
        e.setSettings({.chainStart = range.first, .chainEnd = range.second});
        const auto out = testutil::runBlocks(e, in, 64);
        for (float v : out.l)
            ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(EngineProcessing, OutputStageRunsOnlyWhenTheRangeReachesTheEnd)
{
    // The end is clamped on its own; an inverted range runs neither modules nor the output stage.
    struct Case
    {
        int start, end;
        bool outputStage;
    };
    // In 23..5 the start is at the end of the chain but the end is not, so nothing runs. 30..99
    // becomes 23..23, which holds no module and still runs the output stage.
    for (const auto& c : {Case{23, 5, false}, Case{12, 5, false}, Case{0, 22, false}, Case{23, 23, true},
                          Case{30, 99, true}, Case{-5, 40, true}, Case{22, 23, true}})
    {
        SketchProcessor e(-1, -1);
        e.prepareToPlay(44100.0, 64);
        // A fixed clock puts the block and the switch request in the same millisecond, so the wait
        // depends only on whether the block was stamped.
        e.setMillisecondClock([] { return 777.0; });
        e.setSettings({.chainStart = c.start, .chainEnd = c.end});
        testutil::runBlocks(e, noiseStereo(64, 3), 64);
        // Only a block the output stage ran makes a switch wait for its fade.
        EXPECT_EQ(testutil::switchWaits(e, 1), c.outputStage) << c.start << ".." << c.end;
    }
}

TEST(EngineProcessing, IntensityLawAndSmoothing)
{
    const double rate = 44100.0;
    SketchProcessor e(0, 0);
    setParam(e.tree(), "out_gain", 12.0f);
    setParam(e.tree(), "intensity", 0.5f);
    e.prepareToPlay(rate, 1024);

    // The output gain shows the intensity: 12 dB times the intensity.
    const auto intensityOf = [](float out) { return 20.0f * std::log10(out) / 12.0f; };
    // A constant input of 1 makes each output sample the gain itself. At intensity 0.5, 12 dB
    // becomes 6 dB, a gain of about 1.995, and the helper turns that back into 0.5.
    Stereo ones{std::vector<float>(1024, 1.0f), std::vector<float>(1024, 1.0f)};
    auto out = testutil::runBlocks(e, ones, 1024);
    EXPECT_NEAR(out.l[0], std::pow(10.0f, 6.0f / 20.0f), 1e-5f);    // snapped by prepare, no ramp
    EXPECT_NEAR(out.l[1000], std::pow(10.0f, 6.0f / 20.0f), 1e-5f); // half the decibels

    // 1 -> 0: a 15 ms time constant at the engine rate, exactly 0 once within 1e-4.
    setParam(e.tree(), "intensity", 1.0f);
    e.prepareToPlay(rate, 1024);
    setParam(e.tree(), "intensity", 0.0f);
    const int tau = (int)std::lround(0.015 * rate);
    Stereo block{std::vector<float>((size_t)tau, 1.0f), std::vector<float>((size_t)tau, 1.0f)};
    // After one time constant e^-1 = 0.368 of the intensity is left, about 4.4 of the 12 dB. The
    // tolerance takes up the rounding of 661.5 samples to a whole number.
    EXPECT_NEAR(intensityOf(testutil::runBlocks(e, block, tau).l.back()), std::exp(-1.0f), 2e-3f);

    // One second is ample: the decay reaches 1e-4 after about 9.2 time constants, or 138 ms, and
    // from there the value becomes exactly 0.
    Stereo longBlock{std::vector<float>(44100, 1.0f), std::vector<float>(44100, 1.0f)};
    out = testutil::runBlocks(e, longBlock, 1024);
    EXPECT_EQ(out.l.back(), 1.0f); // unity output gain at intensity exactly 0

    // In gain has no effect at intensity 0 either.
    setParam(e.tree(), "in_gain", 18.0f);
    out = testutil::runBlocks(e, longBlock, 1024);
    EXPECT_EQ(out.r[5000], 1.0f);
}

TEST(EngineProcessing, IntensityReachesItsTargetAtOversampledRates)
{
    // Slow one-poles stall short of their target in single precision; the smoothing must not.
    // The output gain shows the intensity: the ramped engine ends on the output of one that
    // started at the target.
    for (double rate : {176400.0, 192000.0, 384000.0, 768000.0})
    {
        SketchProcessor e(0, 0), atTarget(0, 0);
        for (auto* engine : {&e, &atTarget})
            setParam(engine->tree(), "out_gain", 12.0f);
        setParam(e.tree(), "intensity", 0.5f);
        e.prepareToPlay(rate, 4096);
        atTarget.prepareToPlay(rate, 4096);
        setParam(e.tree(), "intensity", 1.0f);
        // Half a second is about 33 time constants. At 768 kHz a step covers roughly 1/11520 of
        // the distance left, and floats just below 1 are 6e-8 apart, so a plain float one-pole
        // would stop some 3e-4 short, before it comes within the 1e-4 at which the value snaps.
        const int n = (int)rate / 2;
        Stereo ones{std::vector<float>((size_t)n, 1.0f), std::vector<float>((size_t)n, 1.0f)};
        EXPECT_EQ(testutil::runBlocks(e, ones, 4096).l.back(),
                  testutil::runBlocks(atTarget, ones, 4096).l.back())
            << rate;
    }
}

// Intensity scales the decibels, not the linear gain: a quarter of 12 - 6 dB is 1.5 dB, a gain of
// about 1.19.
TEST(EngineProcessing, ModuleGainsFollowTheIntensityLaw)
{
    SketchProcessor e(1 << modPresence, 0);
    setParam(e.tree(), "pres_on", 1.0f);
    setParam(e.tree(), "pres_gain", 0.0f); // a flat section: only the module gains act
    setParam(e.tree(), "pres_in", 12.0f);
    setParam(e.tree(), "pres_out", -6.0f);
    setParam(e.tree(), "intensity", 0.25f);
    e.prepareToPlay(44100.0, 64);
    Stereo ones{std::vector<float>(64, 1.0f), std::vector<float>(64, 1.0f)};
    const auto out = testutil::runBlocks(e, ones, 64);
    EXPECT_NEAR(out.l[10], std::pow(10.0f, 0.25f * 6.0f / 20.0f), 1e-5f);

    setParam(e.tree(), "intensity", 1.0f);
    e.prepareToPlay(44100.0, 64);
    const auto full = testutil::runBlocks(e, ones, 64);
    // The expected value multiplies two separate float gains; a single power of the summed 6 dB
    // may differ in the last bit.
    EXPECT_EQ(full.l[10], std::pow(10.0f, 0.05f * 12.0f) * std::pow(10.0f, 0.05f * -6.0f));
}

TEST(EngineProcessing, ZeroOutputGainNeverGivesNaN)
{
    SketchProcessor e(0, 0);
    e.prepareToPlay(44100.0, 64);
    // This counts as a gain of exactly 0: scaled as plain decibels, intensity 0.3 would give -60
    // dB, or 0.001, yet 0 is expected below.
    writeRaw(e, "out_gain", -200.0f);
    writeRaw(e, "pres_in", -2000.0f);
    for (float intensity : {0.0f, 0.3f, 1.0f})
    {
        writeRaw(e, "intensity", intensity);
        e.clearRunningState(); // the intensity starts at its target
        Stereo ones{std::vector<float>(64, 1.0f), std::vector<float>(64, 1.0f)};
        const auto out = testutil::runBlocks(e, ones, 64);
        for (float v : out.l)
            ASSERT_TRUE(std::isfinite(v)) << intensity;
        // Intensity 0 means no gain change, and that wins over a gain of 0: the output is 1, where
        // 0 times minus infinity decibels would be NaN.
        EXPECT_EQ(out.l[63], intensity == 0.0f ? 1.0f : 0.0f) << intensity;
    }
}

TEST(EngineProcessing, AnOverflowingChainLeavesAsSilenceAndRecovers)
{
    // Raw gains far beyond the parameter range overflow the float chain, also behind a latency
    // module that holds the overflow in its ring for a while: nothing non-finite comes out, and
    // once the gain is sane again the chain sounds again.
    for (const bool behindSqueeze : {false, true})
    {
        SketchProcessor e(-1, -1);
        setParam(e.tree(), "tone_on", 1.0f);
        setParam(e.tree(), "harm_on", 1.0f);
        setParam(e.tree(), "sq_on", behindSqueeze ? 1.0f : 0.0f);
        setParam(e.tree(), "sq_type", 0.0f);
        e.prepareToPlay(48000.0, 256);
        // 2000 dB is a factor of 10^100, far beyond the float limit of about 3.4e38, so the tone
        // module's input gain becomes infinite.
        writeRaw(e, "tone_in", 2000.0f);
        const auto blown = testutil::runBlocks(e, noiseStereo(1024, 4), 256);
        for (int t = 0; t < 1024; ++t)
            ASSERT_TRUE(std::isfinite(blown.l[(size_t)t]) && std::isfinite(blown.r[(size_t)t])) << t;

        writeRaw(e, "tone_in", 0.0f);
        // There is no reset between the runs: the engine has to shed what the overflow left in its
        // filters and rings by itself. It gets 4800 samples, 100 ms, before sound is required.
        const auto again = testutil::runBlocks(e, noiseStereo(9600, 5), 256);
        float peak = 0.0f;
        for (size_t t = 0; t < again.l.size(); ++t)
        {
            ASSERT_TRUE(std::isfinite(again.l[t]) && std::isfinite(again.r[t])) << t;
            if (t > 4800) peak = std::max(peak, std::abs(again.l[t]));
        }
        EXPECT_GT(peak, 0.1f) << behindSqueeze;
    }
}

TEST(EngineProcessing, NonFiniteInputBecomesZero)
{
    SketchProcessor e(1 << modDrive, 0);
    setParam(e.tree(), "mix", 0.5f);
    e.prepareToPlay(44100.0, 64);
    auto in = noiseStereo(64, 4);
    in.l[10] = std::numeric_limits<float>::quiet_NaN();
    in.r[11] = std::numeric_limits<float>::infinity();
    in.l[12] = -std::numeric_limits<float>::infinity();
    const auto out = testutil::runBlocks(e, in, 64);
    for (int t = 0; t < 64; ++t)
        ASSERT_TRUE(std::isfinite(out.l[(size_t)t]) && std::isfinite(out.r[(size_t)t])) << t;
    // Delayed by 2: wet and aligned dry are both 0 there.
    EXPECT_EQ(out.l[12], 0.0f);
    EXPECT_EQ(out.r[13], 0.0f);
    EXPECT_EQ(out.l[14], 0.0f);
}

// Host blocks of any length, larger than prepared included, sound exactly like the same blocks
// cut into pieces of at most the prepared size.
TEST(EngineProcessing, BlocksOfAnyLengthEqualPreparedSizePieces)
{
    constexpr int prepared = 64;
    // 63, 64 and 65 sit around the prepared size, and 4096 is 64 full pieces. There is no reset
    // between blocks, so an error in one can carry into later ones.
    const std::vector<int> hostBlocks{64, 256, 1, 100, 4096, 17, 128, 200, 63, 65, 192, 255, 3000};
    int total = 0;
    for (int n : hostBlocks)
        total += n;

    SketchProcessor whole(-1, -1), pieces(-1, -1);
    for (auto* e : {&whole, &pieces})
    {
        configureBusyChain(*e);
        e->prepareToPlay(44100.0, prepared);
        writeRaw(*e, "intensity", 0.9f); // the smoothing moves across the slices
    }
    const auto in = noiseStereo(total, 33);

    auto run = [&](SketchProcessor& e, bool cut)
    {
        Stereo out{in.l, in.r};
        juce::MidiBuffer midi;
        int start = 0;
        for (int n : hostBlocks)
        {
            // With cut set, a host block of 200 goes in as 64, 64, 64 and 8, and the next host
            // block starts a fresh piece. Without it the loop passes once.
            for (int done = 0; done < n;)
            {
                const int m = cut ? std::min(prepared, n - done) : n;
                // The view points into the output vectors, which start as a copy of the input, so
                // processBlock writes its result in place.
                float* channels[] = {out.l.data() + start + done, out.r.data() + start + done};
                juce::AudioBuffer<float> view(channels, 2, m);
                e.processBlock(view, midi);
                done += m;
            }
            start += n;
        }
        return out;
    };
    const auto a = run(whole, false);
    const auto b = run(pieces, true);
    for (int t = 0; t < total; ++t)
    {
        ASSERT_EQ(a.l[(size_t)t], b.l[(size_t)t]) << t;
        ASSERT_EQ(a.r[(size_t)t], b.r[(size_t)t]) << t;
    }
}

TEST(EngineProcessing, UnpreparedEnginePassesAudioThrough)
{
    SketchProcessor e(-1, -1);
    const auto in = noiseStereo(256, 8);
    const auto out = testutil::runBlocks(e, in, 256);
    EXPECT_EQ(out.l, in.l);
    EXPECT_EQ(out.r, in.r);

    // Fewer than two channels, or no samples, change nothing: not the audio, and not the state
    // (the intensity's smoothing would have moved), as a twin that never saw them shows.
    SketchProcessor twin(-1, -1);
    for (auto* engine : {&e, &twin})
    {
        setParam(engine->tree(), "out_gain", 12.0f);
        engine->prepareToPlay(44100.0, 64);
        writeRaw(*engine, "intensity", 0.3f);
    }
    juce::AudioBuffer<float> mono(1, 64);
    mono.clear();
    mono.setSample(0, 3, 0.5f);
    juce::AudioBuffer<float> empty(2, 0);
    juce::MidiBuffer midi;
    // A single smoothing step taken in either of these two calls would put this engine ahead of
    // its twin in the comparison below.
    e.processBlock(mono, midi);
    e.processBlock(empty, midi);
    EXPECT_EQ(mono.getSample(0, 3), 0.5f);
    const auto later = noiseStereo(256, 9);
    const auto a = testutil::runBlocks(e, later, 64);
    const auto b = testutil::runBlocks(twin, later, 64);
    EXPECT_EQ(a.l, b.l);
    EXPECT_EQ(a.r, b.r);
}

#if BRIZZER_X86
TEST(EngineProcessing, DenormalModeIsRestored)
{
    const unsigned before = _mm_getcsr();
    _mm_setcsr(before & ~(0x8040u));       // FTZ and DAZ off
    constexpr unsigned statusFlags = 0x3f; // exception flags, not modes
    // Read back without the status bits, which float arithmetic sets and leaves set; comparing
    // them would fail for reasons unrelated to the mode.
    const unsigned cleared = _mm_getcsr() & ~statusFlags;

    SketchProcessor e(-1, -1);
    e.prepareToPlay(44100.0, 64);
    testutil::runBlocks(e, noiseStereo(256), 64);
    // EXPECT goes on after a failure, so the mode saved at the start is restored either way.
    EXPECT_EQ(_mm_getcsr() & ~statusFlags, cleared);
    _mm_setcsr(before);
}
#endif

TEST(EngineProcessing, NoAllocationAtAnyBlockSize)
{
    constexpr int prepared = 512;
    SketchProcessor e(-1, -1);
    configureBusyChain(e);
    for (int m = 0; m < numModules; ++m)
        setParam(e.tree(), juce::String(modulePrefixes[m]) + "_on", 1.0f);
    setParam(e.tree(), "int_match", 1.0f);
    e.prepareToPlay(48000.0, prepared);
    e.setLoudMatch(true);
    juce::AudioBuffer<float> buffer(2, 4 * prepared);
    juce::MidiBuffer midi;
    const auto in = noiseStereo(4 * prepared, 2);
    // Counting starts with the first call, so no warm-up block may allocate. 511 to 513 straddle
    // the prepared size, 1537 is three times that plus one, and the last 512 returns to it after
    // larger blocks.
    for (int n : {512, 1, 17, 511, 512, 513, 1000, 1024, 1537, 2047, 2048, 512})
    {
        buffer.setSize(2, n, false, false, true);
        for (int i = 0; i < n; ++i)
        {
            buffer.setSample(0, i, in.l[(size_t)i]);
            buffer.setSample(1, i, in.r[(size_t)i]);
        }
        // Created after the buffer is resized and filled, so only processBlock falls inside the
        // count.
        testutil::AllocationCounter counter;
        e.processBlock(buffer, midi);
        EXPECT_EQ(counter.count(), 0) << n;
    }
}

} // namespace BRIZZER_TEST_FILE
