// The squeeze type "Omnipressor": its rate set-up, gain law, clip, the interpolation at high
// rates, and its alignment with the squeeze latency in every look-ahead mode.

#include "../../engine/SketchProcessor.h"
#include "../../modules/Omnipressor.h"
#include "../TestHelpers.h"
#include "SqueezeTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace BRIZZER_TEST_FILE
{
using testutil::setParam;

using namespace squeezekit;

namespace
{
constexpr double sqrt2 = 1.4142135623730951;

struct Omni
{
    std::unique_ptr<OmnipressorState> state = std::make_unique<OmnipressorState>();
    OmnipressorState& s = *state;

    Omni(double rate, const OmnipressorControls& controls, int latency = 0)
    {
        prepareOmnipressor(s, rate);
        prepareOmnipressorPad(s, latency, 512);
        setOmnipressorControls(s, controls);
    }

    // Mono input on both channels; returns the left output.
    std::vector<float> run(const std::vector<float>& x, int block = 512)
    {
        std::vector<float> out(x.size());
        for (size_t start = 0; start < x.size(); start += (size_t)block)
        {
            const int n = (int)std::min((size_t)block, x.size() - start);
            copyOmnipressorInput(s, x.data() + start, x.data() + start, n);
            processOmnipressor(s, n);
            std::copy(s.inputL.begin(), s.inputL.begin() + n, out.begin() + (long)start);
        }
        return out;
    }
};

OmnipressorControls controls(int function, double atten = 28.9, double gain = 28.9)
{
    OmnipressorControls c;
    c.function = function;
    c.attenLimitDb = atten;
    c.gainLimitDb = gain;
    return c;
}

} // namespace

TEST(Omnipressor, RateSetUp)
{
    struct Case
    {
        double rate;
        int decimation, delay;
    };
    const Case cases[] = {{44100.0, 4, 22},    {48000.0, 4, 24},   {88200.0, 8, 44},
                          {96000.0, 9, 48},    {192000.0, 17, 96}, {384000.0, 35, 192},
                          {768000.0, 70, 383}, {8000.0, 1, 4},     {1000.0, 1, 0}};
    for (const auto& c : cases)
    {
        OmnipressorState s;
        prepareOmnipressor(s, c.rate);
        EXPECT_EQ(s.decimation, c.decimation) << c.rate;
        EXPECT_EQ(s.delay, c.delay) << c.rate;
        EXPECT_NEAR(s.interpDelay, 3.875325857819508 * c.rate / 44100.0, 1e-12);
        EXPECT_EQ(s.wetDelayL.size(), (size_t)c.delay + 1);
        EXPECT_EQ(s.dryDelayR.size(), (size_t)c.delay + 1);
    }
}

TEST(Omnipressor, FunctionSlopes)
{
    struct Case
    {
        int function;
        double slope;
    };
    const Case cases[] = {{0, 0.0},   {1, 0.047619}, {5, 0.2},  {9, 0.310345}, {13, 0.473684},
                          {16, 0.75}, {19, 0.9},     {20, 1.0}, {-4, 0.0},     {40, 1.0}};
    for (const auto& c : cases)
        EXPECT_NEAR(omnipressorSlope(c.function), c.slope, 1e-6) << c.function;
}

TEST(Omnipressor, FixedGainCasesScaleSmallSignalsBySqrtTwo)
{
    // "1:1" whatever the limits, and any function with both limits at 0 dB, apply
    // inGain x outGain x sqrt 2 before the cubic clip.
    struct Case
    {
        int function;
        double atten, gain;
    };
    const Case cases[] = {{0, 28.9, 28.9}, {16, 0.0, 0.0}, {20, 0.0, 0.0}, {0, 0.0, 10.0}};
    for (const auto& c : cases)
        for (float level : {1.0e-4f, 3.0e-3f})
        {
            Omni o(44100.0, controls(c.function, c.atten, c.gain));
            const auto in = sine(4000, 44100.0, 700.0, level);
            const auto out = o.run(in);
            for (int t = 22; t < 4000; ++t)
            {
                const double w = sqrt2 * in[(size_t)(t - 22)];
                ASSERT_NEAR(out[(size_t)t], w - w * w * w / 6.0, 1e-6 * level)
                    << c.function << " " << c.atten << " " << c.gain << " t " << t;
            }
        }
}

TEST(Omnipressor, OutputIsBoundByTheClip)
{
    auto in = sine(20000, 48000.0, 300.0, 30.0f);
    for (int t = 0; t < 20000; t += 97)
        in[(size_t)t] = t % 2 == 0 ? 1000.0f : -1000.0f;
    for (int function : {0, 10, 20})
    {
        auto c = controls(function, 0.0, 28.9);
        c.outLevel = 3; // +24 dB
        c.outDb = 12.0;
        Omni o(48000.0, c);
        const auto out = o.run(in);
        float highest = 0.0f;
        for (float v : out)
            highest = std::max(highest, std::abs(v));
        EXPECT_LE(highest, (float)0.9428090415820635) << function;
        EXPECT_GT(highest, 0.94f) << function;
    }
}

TEST(Omnipressor, InfiniteRatioHoldsTheLevelAtTheThreshold)
{
    // At "inf:1" the output level no longer follows the input level.
    auto c = controls(20);
    c.thresholdDb = -35.0;
    double levels[2] = {};
    int k = 0;
    for (float amplitude : {0.3f, 0.03f})
    {
        Omni o(44100.0, c);
        const auto out = o.run(sine(44100, 44100.0, 1000.0, amplitude));
        levels[k++] = 20.0 * std::log10(rms(out, 22050, 44100));
    }
    EXPECT_NEAR(levels[0], levels[1], 0.3);
    // The held level: the threshold, times sqrt 2 over the history scale, as a sine's RMS.
    EXPECT_NEAR(levels[0], -35.0 + 20.0 * std::log10(sqrt2 / 0.9817294305726475 / sqrt2), 0.5);
}

TEST(Omnipressor, ControlHoldsTheOnlyDecimatedValueAtHighRates)
{
    // Above 352.8 kHz the interpolation delay is shorter than one decimation step: the last
    // samples of the first step find a single decimated value and must hold it.
    for (double rate : {44100.0, 384000.0, 768000.0})
    {
        Omni o(rate, controls(16));
        const int steps = o.s.decimation;
        o.run(std::vector<float>((size_t)steps, 0.5f), 1);
        EXPECT_EQ(o.s.historyCount, 1) << rate;
        EXPECT_GT(o.s.history[0], 0.0) << rate;
        EXPECT_EQ(o.s.ctl, o.s.history[0]) << rate;
    }
}

TEST(Omnipressor, WetMixZeroPassesTheRawInputDelayed)
{
    auto c = controls(16);
    c.wetMix = 0.0;
    c.inDb = 12.0;
    c.inLevel = 2;
    Omni o(48000.0, c, 192);
    EXPECT_EQ(o.s.pad, 192 - 24);
    const auto in = testutil::noise(3000, 6, 0.9f);
    const auto out = o.run(in, 100);
    for (int t = 0; t < 3000; ++t)
        ASSERT_EQ(out[(size_t)t], t >= 192 ? in[(size_t)(t - 192)] : 0.0f) << t;
}

TEST(Omnipressor, BassSwitchLightensOnlyTheDetector)
{
    // A 40 Hz tone above the threshold at 4:1: without its lows the detector sees less and the
    // type attenuates less; the audio keeps its lows either way.
    double level[2] = {};
    for (int bass = 0; bass < 2; ++bass)
    {
        auto c = controls(16);
        c.thresholdDb = -40.0;
        c.bass = bass == 1;
        Omni o(44100.0, c);
        const auto out = o.run(sine(44100, 44100.0, 40.0, 0.1f));
        level[bass] = rms(out, 22050, 44100);
    }
    EXPECT_GT(level[1], 2.0 * level[0]);
}

TEST(Omnipressor, BlockSizeDoesNotMatter)
{
    const auto in = testutil::drumSignal(9000, 96000.0, 4, 0);
    Omni whole(96000.0, controls(17), 384), odd(96000.0, controls(17), 384);
    EXPECT_EQ(whole.run(in, 512), odd.run(in, 7));
}

namespace
{
// A squeeze-only engine running the Omnipressor.
void configureOmnipressor(SketchProcessor& e, float amount, const char* function = "1:1")
{
    setParam(e.tree(), "sq_on", 1.0f);
    setParam(e.tree(), "sq_type", 8.0f);
    setParam(e.tree(), "sq_amt", amount);
    setParam(e.tree(), "sq_punch", 0.0f);
    auto* func = e.tree().getParameter("sq_om_func");
    func->setValueNotifyingHost(func->getValueForText(function));
}

// Output of an impulse of the given height at sample 100.
std::vector<float> impulseResponse(SketchProcessor& e, float height, int length, int block)
{
    testutil::Stereo in{std::vector<float>((size_t)length, 0.0f), std::vector<float>((size_t)length, 0.0f)};
    in.l[100] = in.r[100] = height;
    return testutil::runBlocks(e, in, block).l;
}
} // namespace

TEST(Omnipressor, PadMatchesTheSqueezeLatencyInEveryMode)
{
    struct Case
    {
        int mode, latency, pad;
    };
    const Case cases[] = {{2, 176, 154}, {0, 22, 0}, {1, 44, 22}};
    for (const auto& c : cases)
    {
        SketchProcessor e(1 << modSqueeze, typeSqOmnipressor);
        e.setSettings({.lookaheadMode = c.mode});
        e.prepareToPlay(44100.0, 256);
        EXPECT_EQ(e.moduleLatency(modSqueeze), c.latency) << c.mode;
        EXPECT_EQ(e.processingState().squeeze.omni.pad, c.pad) << c.mode;
    }
}

TEST(Omnipressor, AlignedWithTheSqueezeLatencyAtEveryRateAndMode)
{
    // One engine re-prepared through the modes, so a pad left from an earlier mode would show.
    for (double rate : {44100.0, 48000.0, 96000.0, 192000.0, 384000.0, 768000.0})
    {
        SketchProcessor e(1 << modSqueeze, typeSqOmnipressor);
        configureOmnipressor(e, 1.0f);
        for (int mode : {2, 0, 1, 2})
        {
            e.setSettings({.lookaheadMode = mode});
            e.prepareToPlay(rate, 512);
            const int L = e.moduleLatency(modSqueeze);
            const auto out = impulseResponse(e, 1.0e-3f, 100 + L + 600, 128);
            for (int t = 0; t < (int)out.size(); ++t)
            {
                const double expected = t == 100 + L ? 1.0e-3 * sqrt2 : 0.0;
                ASSERT_NEAR(out[(size_t)t], expected, 1e-8) << rate << " mode " << mode << " t " << t;
            }
        }
    }
}

TEST(Omnipressor, StaysAlignedWhenTheProcessMaskChanges)
{
    SketchProcessor e((1 << modSqueeze) | (1 << modPunch), typeSqOmnipressor);
    e.setSettings({.lookaheadMode = 2});
    configureOmnipressor(e, 0.0f); // wet mix 0: the raw input, delayed
    e.prepareToPlay(48000.0, 256);
    const auto in = testutil::noise(2000, 9, 0.5f);
    testutil::runBlocks(e, {in, in}, 256);

    for (int mask : {1 << modSqueeze, (1 << modSqueeze) | (1 << modPunch)})
    {
        e.setProcessMask(mask);
        const int latency = e.engineLatency();
        const auto out = testutil::runBlocks(e, {in, in}, 256).l;
        for (int t = 0; t < 2000; ++t)
            ASSERT_EQ(out[(size_t)t], t >= latency ? in[(size_t)(t - latency)] : 0.0f) << mask << " t " << t;
    }
}

} // namespace BRIZZER_TEST_FILE
