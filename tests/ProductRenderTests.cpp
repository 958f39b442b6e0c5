/*
 * These tests run the whole plug-in processor, and its half-band oversampler by itself, on
 * synthetic signals and compare the audio or the published render state with exact expectations. A
 * typical test sets parameters through the tree, prepares at a rate and block size, pushes a
 * signal through in blocks, then reads the samples and renderState(). Parameter writes only
 * request a change: processing picks it up, so state is read after at least one more block. Most
 * references are built independently: a second engine, a direct convolution, a separately designed
 * filter, or the framework's own oversampler. The realtime tests instead count allocations and
 * write system calls around the audio callback.
 */
#include "../modules/FirKernel.h"
#include "../product/BrizzerProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace BRIZZER_TEST_FILE
{
using testutil::raw;
using testutil::setParam;
using testutil::Stereo;

namespace
{
Stereo constant(int n, float v)
{
    return {std::vector<float>((size_t)n, v), std::vector<float>((size_t)n, v)};
}

// Both channels share the seed and differ only in the last argument, the channel index.
Stereo drums(int n, double rate, unsigned seed = 1)
{
    return {testutil::drumSignal(n, rate, seed, 0), testutil::drumSignal(n, rate, seed, 1)};
}

// This sets the three parameters that make up a configuration. Called before prepareToPlay it
// gives the starting configuration; called later it requests a switch that the following blocks
// carry out.
void select(BrizzerProcessor& p, int flavour, bool extra, int os)
{
    setParam(p.tree(), "flavor", (float)flavour);
    setParam(p.tree(), "extra", extra ? 1.0f : 0.0f);
    setParam(p.tree(), "os", (float)os);
}

// Write system calls of the thread that makes it, read without allocating (a sanitizer's
// allocator may write to pipes of its own). Every message posted to the message thread writes to
// the queue's wake-up socket from the posting thread.
struct ThreadWriteCount
{
    // The thread-self link resolves when it is opened, so the descriptor stays tied to the
    // constructing thread. The object must therefore be created on the thread whose writes are to
    // be counted.
    int fd = ::open("/proc/thread-self/io", O_RDONLY);
    ~ThreadWriteCount()
    {
        if (fd >= 0) ::close(fd);
    }
    // Returns the running total, so callers subtract two readings. A failed open or read gives -1,
    // and two failed readings would subtract to 0 and look like no writes; the test that uses this
    // also demands a nonzero count from a deliberate post, which exposes that case.
    long now() const
    {
        char text[512];
        // Reading at offset 0 each time fetches fresh text without moving a file position. One
        // byte of the stack buffer is held back for the terminator that strstr needs.
        const auto n = fd >= 0 ? ::pread(fd, text, sizeof(text) - 1, 0) : -1;
        if (n <= 0) return -1;
        text[n] = 0;
        const char* at = std::strstr(text, "syscw:");
        // Six characters skip the label "syscw:" itself, and atol passes over the blank before the
        // number.
        return at != nullptr ? std::atol(at + 6) : -1;
    }
};

// The comparison with zero is exact, so even a tiny residue counts as sound. If the rest is silent
// the result is -1, which matches none of the expected positions.
int firstNonZero(const std::vector<float>& v, int from)
{
    for (int i = from; i < (int)v.size(); ++i)
        if (v[(size_t)i] != 0.0f) return i;
    return -1;
}
} // namespace

TEST(ProductFade, FlavourChangeFadesThroughSilence)
{
    BrizzerProcessor p;
    p.prepareToPlay(48000.0, 512);
    // A second of steady input lets the output settle at a nonzero level, so any zero seen later
    // comes from the fade and not from start-up latency.
    testutil::runBlocks(p, constant(48000, 0.5f), 512);
    ASSERT_NE(testutil::runBlocks(p, constant(512, 0.5f), 512).l[0], 0.0f);

    setParam(p.tree(), "flavor", 1.0f);
    // Three blocks cover the whole sequence: fade-out in samples 0 to 239, silence to 991, fade-in
    // from 992 to about 1232, which is before the end at 1536.
    const auto out = testutil::runBlocks(p, constant(3 * 512, 0.5f), 512);
    // 5 ms out (240 samples), the rest of the block silent, the switch, 10 ms held silent.
    EXPECT_NE(out.l[238], 0.0f);
    EXPECT_EQ(out.l[239], 0.0f);
    for (int i = 239; i < 512 + 480; ++i)
        ASSERT_EQ(out.l[(size_t)i], 0.0f) << i;
    // The switch happens at the block boundary, 512, not when the fade-out ends at 240. The hold
    // is counted from there: 10 ms at 48 kHz is 480 samples, so sound returns at 992.
    EXPECT_EQ(firstNonZero(out.l, 0 + 239), 512 + 480);
    EXPECT_EQ(p.renderState().currentFlavour, 1);
    EXPECT_EQ(p.renderState().fadeState,
              configFadeIdle); // the 240-sample fade-in ended inside the third block
    EXPECT_EQ(p.renderState().fadePos, 1.0f);
}

TEST(ProductFade, OversamplingChangeHoldsSixtyMilliseconds)
{
    BrizzerProcessor p;
    p.prepareToPlay(48000.0, 512);
    testutil::runBlocks(p, constant(24000, 0.5f), 512);
    setParam(p.tree(), "os", 2.0f);
    // Eight blocks are 4096 samples, enough to contain the fade-out block and the long hold that
    // ends at sample 3392.
    const auto out = testutil::runBlocks(p, constant(8 * 512, 0.5f), 512);
    EXPECT_EQ(p.renderState().currentOs, 2);
    // 60 ms at 48 kHz is 2880 samples, again counted from the block boundary after the fade-out.
    // The search starts at 239, the point where the fade-out has reached zero.
    EXPECT_EQ(firstNonZero(out.l, 239), 512 + 2880);
}

TEST(ProductFade, ChangesWhileBypassedApplyAtOnce)
{
    BrizzerProcessor p;
    // Bypass is set before prepare so that the processor starts out bypassed and no bypass
    // crossfade overlaps the check.
    setParam(p.tree(), "bypass", 1.0f);
    p.prepareToPlay(48000.0, 256);
    const auto in = drums(4096, 48000.0);
    testutil::runBlocks(p, in, 256);

    select(p, 3, true, 1);
    // A single block follows the request, so the new configuration has to be in force by the end
    // of that block, with no fade left running.
    const auto out = testutil::runBlocks(p,
                                         Stereo{std::vector<float>(in.l.begin(), in.l.begin() + 256),
                                                std::vector<float>(in.r.begin(), in.r.begin() + 256)},
                                         256);
    EXPECT_EQ(p.renderState().currentFlavour, 3);
    EXPECT_EQ(p.renderState().currentExtra, 1);
    EXPECT_EQ(p.renderState().currentOs, 1);
    EXPECT_EQ(p.renderState().fadeState, configFadeIdle);
    EXPECT_EQ(p.renderState().dryCrossfade, 1.0f);
    EXPECT_EQ(p.renderState().dryFromOs, 1);
    const int latency = p.getLatencySamples();
    // The block just fed is still inside the delay, so what comes out is the end of the earlier
    // 4096 samples. This shows that the switch keeps the dry history. The index stays inside the
    // input only while i is below the latency, so the loop relies on a latency of at least 256
    // samples.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(out.l[(size_t)i], in.l[(size_t)(4096 - latency + i)]) << i;
}

TEST(ProductBypass, CrossfadeThenTheDelayedDryExactly)
{
    BrizzerProcessor p;
    select(p, 2, false, 0);
    setParam(p.tree(), "output", -9.0f);
    p.prepareToPlay(48000.0, 1024);
    const auto in = drums(48000 + 1024, 48000.0, 3);
    // The first second runs unbypassed and fills the dry delay line. The checks below reach back
    // into this part whenever i is smaller than the latency.
    testutil::runBlocks(p,
                        Stereo{std::vector<float>(in.l.begin(), in.l.begin() + 48000),
                               std::vector<float>(in.r.begin(), in.r.begin() + 48000)},
                        1024);

    setParam(p.tree(), "bypass", 1.0f);
    const Stereo tail{std::vector<float>(in.l.begin() + 48000, in.l.end()),
                      std::vector<float>(in.r.begin() + 48000, in.r.end())};
    const auto out = testutil::runBlocks(p, tail, 1024);
    const int latency = p.getLatencySamples();
    EXPECT_LT(p.renderState().bypassMix, 2.0f);
    // At sample 470 the processed signal is still blended in; from 481 on the output must equal
    // the delayed input exactly. The crossfade thus lasts about 10 ms, 480 samples at 48 kHz. The
    // -9 dB output gain helps to tell the two paths apart.
    EXPECT_NE(out.l[470], in.l[(size_t)(48000 + 470 - latency)]);
    for (int i = 481; i < 1024; ++i)
        ASSERT_EQ(out.l[(size_t)i], in.l[(size_t)(48000 + i - latency)]) << i;
    EXPECT_EQ(p.renderState().bypassMix, 1.0f);
    // All gains glide to unity while bypassed.
    EXPECT_EQ(p.renderState().outputGainCurrent, 1.0f);
    EXPECT_EQ(p.renderState().inputGainCurrent, 1.0f);
    EXPECT_EQ(p.renderState().compGainCurrent, 1.0f);
}

TEST(ProductMix, FullMixIsTheMemberEnginePathBitForBit)
{
    BrizzerProcessor p;
    select(p, 1, true, 0);
    setParam(p.tree(), "brizz", 0.7f);
    p.prepareToPlay(44100.0, 256);

    // The same configuration in an engine of its own: the member engine's values and modules.
    const auto& member = p.memberEngine();
    SketchProcessor reference(fullEngineModuleMask(), 2);
    reference.setSettings({.lookaheadMode = member.currentSettings().lookaheadMode});
    // The loop stops one short of the table's end, so the last entry is not copied. Ids that the
    // reference tree lacks return null and are passed over.
    for (int i = 0; i < numEngineParameters - 1; ++i)
    {
        const juce::String id(engineParameterTable()[(size_t)i].id);
        if (auto* v = reference.tree().getRawParameterValue(id))
            v->store(member.tree().getRawParameterValue(id)->load());
    }
    // These two are set after the copy so that they override whatever the member engine held:
    // intensity takes the value given to "brizz", and the match is off.
    reference.tree().getRawParameterValue("intensity")->store(0.7f);
    reference.tree().getRawParameterValue("int_match")->store(0.0f);
    reference.prepareToPlay(44100.0, 256);
    // The reference is built with the full module mask and then told to process just the modules
    // the member engine runs, so both do the same work.
    reference.setProcessMask(member.processedModules());

    const auto in = drums(8192, 44100.0, 4);
    const auto out = testutil::runBlocks(p, in, 256);
    const auto expected = testutil::runBlocks(reference, in, 256);
    // The product reports at least the engine's own latency. The difference d is the extra delay,
    // and the outputs are compared with that shift, starting where the reference's first sample
    // emerges.
    const int d = p.getLatencySamples() - reference.engineLatency();
    for (int i = d; i < 8192; ++i)
        ASSERT_EQ(out.l[(size_t)i], expected.l[(size_t)(i - d)]) << i;

    // Just below 1 the dry path is mixed in.
    BrizzerProcessor q;
    select(q, 1, true, 0);
    setParam(q.tree(), "brizz", 0.7f);
    setParam(q.tree(), "mix", 0.99989f);
    q.prepareToPlay(44100.0, 256);
    const auto mixed = testutil::runBlocks(q, in, 256);
    bool differs = false;
    // One differing sample is enough. The search starts at 2000, well after the start of the
    // signal, and stops at the first difference.
    for (int i = 2000; i < 8192 && !differs; ++i)
        differs = mixed.l[(size_t)i] != out.l[(size_t)i];
    EXPECT_TRUE(differs);
}

TEST(ProductMix, MixZeroAtTwoTimesIsTheFirMatchedDry)
{
    // The FIR and delay arrays hold entries for the oversampled settings alone, so setting 1 uses
    // index 0 and setting 2 uses index 1.
    for (int os : {1, 2})
    {
        BrizzerProcessor p;
        select(p, 0, false, os);
        setParam(p.tree(), "mix", 0.0f);
        p.prepareToPlay(44100.0, 512);
        const auto& fir = p.renderState().dryMixFir[os - 1];
        const int delay = p.renderState().dryFirDelay[os - 1];
        ASSERT_GT(fir.size(), 1u);

        const auto in = drums(6000, 44100.0, 8);
        const auto out = testutil::runBlocks(p, in, 700); // blocks longer than prepared, too
        // The expected output is a plain convolution: out[t] is the sum of fir[j] * in[t - delay -
        // j]. Input before time 0 counts as zero, which matches delay lines that start silent. The
        // sum is kept in double so that the tolerance of 2e-6 mostly measures the processor's
        // rounding.
        for (int t = 0; t < 6000; ++t)
        {
            double sum = 0.0;
            for (size_t j = 0; j < fir.size(); ++j)
            {
                const int k = t - delay - (int)j;
                if (k >= 0) sum += fir[j] * in.l[(size_t)k];
            }
            ASSERT_NEAR(out.l[(size_t)t], (float)sum, 2e-6f) << os << " " << t;
        }

        // The round trip's own latency plus the dry delay is the reported latency.
        int peak = 0;
        for (size_t j = 0; j < fir.size(); ++j)
            if (std::abs(fir[j]) > std::abs(fir[(size_t)peak])) peak = (int)j;
        EXPECT_NEAR(peak + delay, p.getLatencySamples(), 1);
    }
}

TEST(ProductGains, InputCompensation)
{
    struct Case
    {
        int flavour;
        bool extra;
        float brizz;
        float inputDb;
        // The share of the input gain, in dB, that is taken back. With 6 dB in and 0.710, the
        // compensation is -4.26 dB, a factor of about 0.612, against an input gain of about 1.995.
        // A share of 1 cancels the input gain completely.
        float fraction;
    };
    const Case cases[] = {
        {0, false, 0.5f, 6.0f, 0.710f},   {0, false, 0.0f, 9.0f, 1.0f},   {3, true, 1.0f, -6.0f, 0.186f},
        {1, true, 0.625f, 12.0f, 0.606f}, {2, false, 0.8f, 3.0f, 0.624f}, {3, false, 1.7f, 4.0f, 0.251f},
    };
    for (const auto& c : cases)
    {
        BrizzerProcessor p;
        select(p, c.flavour, c.extra, 0);
        setParam(p.tree(), "brizz", c.brizz);
        setParam(p.tree(), "input", c.inputDb);
        p.prepareToPlay(44100.0, 64);
        // One block of 64 samples is all the gains get, so they must already sit on their targets
        // then instead of gliding up from unity.
        testutil::runBlocks(p, constant(64, 0.1f), 64);
        EXPECT_NEAR(p.renderState().compGainCurrent, std::pow(10.0f, -c.fraction * c.inputDb / 20.0f), 1e-5f)
            << c.flavour << " " << c.brizz;
        EXPECT_NEAR(p.renderState().inputGainCurrent, std::pow(10.0f, c.inputDb / 20.0f), 1e-6f);
    }
}

TEST(ProductDetector, CoefficientsAndHitRange)
{
    BrizzerProcessor p;
    p.prepareToPlay(48000.0, 512);
    // Each coefficient is 1 - exp(-1 / N) with N the time constant in samples. At 48 kHz, 24, 2880
    // and 7200 samples are 0.5, 60 and 150 ms. The slower two use a tighter tolerance because the
    // coefficients themselves are much smaller.
    EXPECT_NEAR(p.renderState().attackCoeff, 1.0f - std::exp(-1.0f / 24.0f), 1e-7f);
    EXPECT_NEAR(p.renderState().releaseCoeff, 1.0f - std::exp(-1.0f / 2880.0f), 1e-9f);
    EXPECT_NEAR(p.renderState().slowCoeff, 1.0f - std::exp(-1.0f / 7200.0f), 1e-9f);

    testutil::runBlocks(p, constant(4800, 0.0f), 512);
    EXPECT_EQ(p.takeHitLevel(), 0.0f);

    for (float amplitude : {0.05f, 0.3f, 1.0f})
    {
        // Clearing the meter first keeps a level from the previous pass from satisfying the range
        // check.
        p.showHit(0.0f);
        auto hits = drums(48000, 48000.0, 2);
        for (auto& x : hits.l)
            x *= amplitude;
        testutil::runBlocks(p, hits, 512);
        const float level = p.takeHitLevel();
        EXPECT_GE(level, 0.4f) << amplitude;
        EXPECT_LE(level, 1.0f) << amplitude;
    }

    // A block without a firing leaves the meter as it was.
    p.showHit(0.77f);
    testutil::runBlocks(p, constant(512, 0.0f), 512);
    EXPECT_EQ(p.takeHitLevel(), 0.77f);
}

TEST(ProductBrightness, ShelfReachesItsTargetAndReturnsToBitExactOutput)
{
    // Both instances get the same settings and the same input throughout, so their engines stay in
    // step and the shelf is the sole source of any difference.
    BrizzerProcessor withShelf, without;
    for (auto* p : {&withShelf, &without})
    {
        select(*p, 3, false, 1);
        setParam(p->tree(), "brizz", 1.0f);
        p->prepareToPlay(44100.0, 256);
    }
    setParam(withShelf.tree(), "bright", 1.0f);

    const auto in = drums(44100, 44100.0, 6);
    testutil::runBlocks(withShelf, in, 256);
    testutil::runBlocks(without, in, 256);
    EXPECT_FLOAT_EQ(withShelf.renderState().shelfGainDb, 2.9f);
    EXPECT_EQ(withShelf.renderState().shelfFrequency, 13683.0);
    EXPECT_EQ(withShelf.renderState().shelfSlope, 0.5);

    setParam(withShelf.tree(), "bright", 0.0f);
    const auto a = testutil::runBlocks(withShelf, in, 256);
    const auto b = testutil::runBlocks(without, in, 256);
    // 2.9 dB in 0.25 dB steps per 32 samples: 12 steps, then no filtering at all.
    for (int i = 12 * 32; i < 44100; ++i)
        ASSERT_EQ(a.l[(size_t)i], b.l[(size_t)i]) << i;
    // This guards the loop above from passing trivially: at sample 100 the shelf is still gliding
    // down and must be audible in the output.
    EXPECT_NE(a.l[100], b.l[100]);
}

TEST(ProductBrightness, CornersBelowNyquistAreUsedAsStored)
{
    // The cookbook high shelf, computed here on its own.
    struct Biquad
    {
        double b0, b1, b2, a1, a2;
    };
    // The coefficients are divided by a0, so the feedback side has an implied leading 1, the same
    // form as the processor's five published values.
    auto design = [](double rate, double hz, double gainDb, double slope)
    {
        const double A = std::pow(10.0, gainDb / 40.0);
        const double w0 = 2.0 * juce::MathConstants<double>::pi * hz / rate;
        const double c = std::cos(w0);
        const double alpha = std::sin(w0) / 2.0 * std::sqrt((A + 1.0 / A) * (1.0 / slope - 1.0) + 2.0);
        const double k = 2.0 * std::sqrt(A) * alpha;
        const double a0 = (A + 1.0) - (A - 1.0) * c + k;
        return Biquad{A * ((A + 1.0) + (A - 1.0) * c + k) / a0, -2.0 * A * ((A - 1.0) + (A + 1.0) * c) / a0,
                      A * ((A + 1.0) + (A - 1.0) * c - k) / a0, 2.0 * ((A - 1.0) - (A + 1.0) * c) / a0,
                      ((A + 1.0) - (A - 1.0) * c - k) / a0};
    };

    struct Case
    {
        double rate;
        int flavour, os;
        // A stored corner is used unchanged while it lies below half the rate; at or above that it
        // becomes 0.45 times the rate. At 38500 Hz half the rate is 19250, so 19000 stays. At
        // 38000 Hz it equals 19000, so the corner becomes 17100.
        double expectedHz; // the corner the shelf uses
    };
    const Case cases[] = {
        {44100.0, 2, 1, 19000.0}, {42000.0, 2, 1, 19000.0}, {40000.0, 2, 2, 18129.0},
        {38500.0, 2, 1, 19000.0}, {38000.0, 2, 1, 17100.0}, // the corner at Nyquist exactly
        {36000.0, 2, 2, 16200.0}, {32000.0, 3, 1, 13683.0}, {22050.0, 3, 1, 9922.5},
        {22050.0, 0, 1, 5355.0},  {16000.0, 2, 1, 7200.0}, // above the rate itself
    };
    for (const auto& c : cases)
    {
        BrizzerProcessor p;
        select(p, c.flavour, false, c.os);
        setParam(p.tree(), "brizz", 1.0f);
        setParam(p.tree(), "bright", 1.0f);
        p.prepareToPlay(c.rate, 256);
        // 4096 samples leave ample time for the gain to glide to the table value in its steps of
        // 0.25 dB per 32 samples, so the coefficients read below are the final ones.
        testutil::runBlocks(p, drums(4096, c.rate, 2), 256);

        const auto& entry = brightnessMatchTable[c.flavour][0][c.os - 1];
        ASSERT_EQ(p.renderState().shelfGainDb, entry.gainDb) << c.rate;
        const auto want = design(c.rate, c.expectedHz, entry.gainDb, entry.slope);
        const double got[] = {p.renderState().shelfB0, p.renderState().shelfB1, p.renderState().shelfB2,
                              p.renderState().shelfA1, p.renderState().shelfA2};
        const double expected[] = {want.b0, want.b1, want.b2, want.a1, want.a2};
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(got[i], expected[i], 1e-12) << c.rate << " Hz, coefficient " << i;
        // Poles inside the unit circle.
        EXPECT_LT(std::abs(p.renderState().shelfA2), 1.0) << c.rate;
        EXPECT_LT(std::abs(p.renderState().shelfA1), 1.0 + p.renderState().shelfA2) << c.rate;
    }
}

// The parameter is the host sample rate in Hz.
class ProductRobustnessByRate : public ::testing::TestWithParam<double>
{
};

TEST_P(ProductRobustnessByRate, FiniteNormalOutputEverywhere)
{
    const double rate = GetParam();
    for (int os = 0; os < 3; ++os)
        for (int f = 0; f < numFlavours; ++f)
        {
            BrizzerProcessor p;
            // Extra alternates with the sum of flavour and oversampling index, so both values
            // occur at each setting without doubling the number of runs.
            select(p, f, (f + os) % 2 == 1, os);
            setParam(p.tree(), "bright", 1.0f);
            setParam(p.tree(), "brizz", 1.0f);
            setParam(p.tree(), "input", 12.0f);
            setParam(p.tree(), "mix", 0.6f);
            p.prepareToPlay(rate, 512);
            const int n = (int)(rate * 0.25);
            // The same processor takes the drums and then full-scale noise, so the noise meets
            // filters and delay lines that already hold signal.
            for (const auto& in :
                 {drums(n, rate, 3), Stereo{testutil::noise(n, 5, 1.0f), testutil::noise(n, 6, 1.0f)}})
            {
                const auto out = testutil::runBlocks(p, in, 512);
                for (const auto* channel : {&out.l, &out.r})
                    for (float v : *channel)
                        ASSERT_TRUE(std::isfinite(v) && std::fpclassify(v) != FP_SUBNORMAL)
                            << rate << " os " << os << " flavour " << f << " value " << v;
            }
        }
}

// Three rates in every run; the others under the "full" label.
INSTANTIATE_TEST_SUITE_P(Rates, ProductRobustnessByRate, ::testing::Values(22050.0, 48000.0, 192000.0));
INSTANTIATE_TEST_SUITE_P(FullRates, ProductRobustnessByRate,
                         ::testing::Values(32000.0, 44100.0, 88200.0, 96000.0));

// Blocks of any length up to four times the prepared size, in every channel layout and through
// every configuration switch, and blocks before any prepare: nothing allocates or frees.
TEST(ProductRealtime, NoAllocationOnTheAudioThread)
{
    using Set = juce::AudioChannelSet;
    const std::pair<Set, Set> layouts[] = {
        {Set::stereo(), Set::stereo()}, {Set::mono(), Set::stereo()}, {Set::mono(), Set::mono()}};
    // The prepared size is 512, so the list has a single sample, one sample past the prepared
    // size, and exactly four times that size.
    const int lengths[] = {512, 1, 333, 2048, 513, 1337, 1024, 2047};
    const auto in = drums(2048, 48000.0, 1);
    juce::MidiBuffer midi;
    for (const auto& [input, output] : layouts)
    {
        const int channels = output.size();
        juce::AudioBuffer<float> buffer(channels, 2048);
        auto play = [&](BrizzerProcessor& p, int n)
        {
            // The last argument keeps the existing memory. The buffer was created with 2048
            // samples, the longest length used, so shrinking and growing it just changes its view.
            buffer.setSize(channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom(c, 0, (c == 0 ? in.l : in.r).data(), n);
            // The counter starts after the buffer is filled, so what it counts is processBlock
            // alone.
            testutil::AllocationCounter counter;
            p.processBlock(buffer, midi);
            return counter.count();
        };

        BrizzerProcessor p;
        ASSERT_TRUE(p.setBusesLayout(testutil::makeLayout(input, output)));
        for (int n : lengths)
            EXPECT_EQ(play(p, n), 0) << "before prepare, " << channels << " channels, " << n;

        setParam(p.tree(), "mix", 0.5f);
        setParam(p.tree(), "bright", 1.0f);
        p.prepareToPlay(48000.0, 512);
        for (int f = 0; f < numFlavours; ++f)
            for (int os = 0; os < 3; ++os)
                for (bool extra : {false, true})
                {
                    select(p, f, extra, os);
                    for (int block = 0; block < 12; ++block)
                    {
                        // Twelve blocks go through all eight lengths and wrap round. Adding f and
                        // os shifts the starting point, so the switch to a new configuration meets
                        // different block lengths.
                        const int n = lengths[(size_t)(block + f + os) % std::size(lengths)];
                        EXPECT_EQ(play(p, n), 0) << input.getDescription() << " in, " << f << " " << os << " "
                                                 << extra << " " << n;
                    }
                }
    }
}

// Host automation on the audio thread with the editor open: every parameter changing between
// blocks posts nothing to the message thread and allocates nothing; the editor's timer reads the
// values. A trigger of an async update, on the same thread, shows the count would see a post.
TEST(ProductRealtime, ParameterChangesOnTheAudioThreadPostNothing)
{
    BrizzerProcessor p;
    p.prepareToPlay(48000.0, 256);
    // The caller owns the editor, while the processor keeps a pointer to it. That is why
    // editorBeingDeleted must be called before this pointer goes out of scope.
    std::unique_ptr<juce::AudioProcessorEditor> editor(p.createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    struct Probe : juce::AsyncUpdater
    {
        void handleAsyncUpdate() override {}
    } probe;
    // What earlier tests left in the queue goes first, so that a post would write.
    std::atomic<bool> delivered{false};
    juce::MessageManager::callAsync([&delivered] { delivered = true; });
    // The loop must not be left early, because the queued lambda writes to a local variable of
    // this test.
    while (!delivered)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);

    long writes = -1, probeWrites = -1, allocations = -1;
    std::thread audio(
        [&]
        {
            juce::AudioBuffer<float> buffer(2, 256);
            juce::MidiBuffer midi;
            // Constructed inside the thread function because it counts the writes of the thread
            // that creates it.
            const ThreadWriteCount writeCalls;
            const long before = writeCalls.now();
            {
                testutil::AllocationCounter counter;
                for (int round = 0; round < 40; ++round)
                {
                    for (auto* parameter : p.getParameters())
                        parameter->setValueNotifyingHost(std::fmod(parameter->getValue() + 0.37f, 1.0f));
                    buffer.clear();
                    p.processBlock(buffer, midi);
                }
                // Read inside the inner scope, while the counter still exists and before the write
                // count is taken.
                allocations = counter.count();
            }
            writes = writeCalls.now() - before;
            const long beforeProbe = writeCalls.now();
            probe.triggerAsyncUpdate();
            probeWrites = writeCalls.now() - beforeProbe;
        });
    audio.join();

    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(writes, 0);
    EXPECT_GE(probeWrites, 1);
    // The message thread has not run since the probe was triggered, so its update is still
    // pending. It has to be cancelled before the probe is destroyed.
    probe.cancelPendingUpdate();
    p.editorBeingDeleted(editor.get());
}

TEST(ProductRobustness, NonFiniteInputNeverReachesTheOutput)
{
    for (int os = 0; os < 3; ++os)
    {
        BrizzerProcessor p;
        select(p, 1, false, os);
        // A half mix lets both the dry and the processed path reach the output, so a non-finite
        // value leaking through either one would show.
        setParam(p.tree(), "mix", 0.5f);
        p.prepareToPlay(44100.0, 256);
        auto in = drums(44100, 44100.0, 2);
        for (int i = 1000; i < 1100; ++i)
        {
            in.l[(size_t)i] = std::numeric_limits<float>::quiet_NaN();
            // The sign alternates because adding opposite infinities gives NaN, so a filter
            // summing neighbouring samples meets both kinds of bad value.
            in.r[(size_t)i] = (i % 2 == 0 ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
        }
        const auto out = testutil::runBlocks(p, in, 256);
        for (int i = 0; i < 44100; ++i)
            ASSERT_TRUE(std::isfinite(out.l[(size_t)i]) && std::isfinite(out.r[(size_t)i])) << os << " " << i;
        // A recursive envelope that once takes in a NaN keeps it for good, since each new value is
        // built from the last one.
        EXPECT_TRUE(std::isfinite(p.renderState().fastEnvelope));
        testutil::runBlocks(p, drums(44100, 44100.0, 3), 256);
        EXPECT_GT(p.takeHitLevel(), 0.0f); // the detector still works afterwards
    }
}

TEST(ProductRobustness, BlocksLargerThanPreparedWithExtremeInput)
{
    for (double rate : {22050.0, 96000.0})
        for (int os = 0; os < 3; ++os)
        {
            BrizzerProcessor p;
            select(p, os, false, os);
            setParam(p.tree(), "mix", 0.5f);
            p.prepareToPlay(rate, 512);
            Stereo loud{std::vector<float>(8192), std::vector<float>(8192)};
            // A square wave of 37 samples up and 37 down at 1000 times full scale, which is +60
            // dB.
            for (int i = 0; i < 8192; ++i)
                loud.l[(size_t)i] = loud.r[(size_t)i] = (i / 37) % 2 == 0 ? 1000.0f : -1000.0f;
            // Each size exceeds the prepared 512. 3000 is not a multiple of it, so the last piece
            // is a partial one.
            for (int block : {4096, 1024, 3000})
            {
                const auto out = testutil::runBlocks(p, loud, block);
                for (float v : out.l)
                    ASSERT_TRUE(std::isfinite(v)) << rate << " os " << os << " block " << block;
            }
        }
}

TEST(ProductReset, OnlyAfterAudioAndKeepsTheShelfGain)
{
    BrizzerProcessor p;
    p.reset(); // never prepared: nothing to do
    select(p, 2, false, 1);
    setParam(p.tree(), "bright", 1.0f);
    setParam(p.tree(), "brizz", 1.0f);
    // A host block size of 0 is raised to 1 so that the buffers are never sized for nothing.
    p.prepareToPlay(44100.0, 0);
    EXPECT_EQ(p.renderState().blockSize, 1);
    EXPECT_EQ(p.engineSlot(1)->processingState().intensityCurve.size(), 4u); // the 4x engine runs blocks of 4

    p.prepareToPlay(44100.0, 256);
    // The meter serves as a marker here: a reset that really runs sets it to 0, so an unchanged
    // value shows that the call returned early.
    p.showHit(0.5f);
    p.reset(); // straight after prepare: nothing
    EXPECT_EQ(p.takeHitLevel(), 0.5f);

    testutil::runBlocks(p, drums(44100, 44100.0, 4), 256);
    EXPECT_FLOAT_EQ(p.renderState().shelfGainDb, 2.0f);
    setParam(p.tree(), "flavor", 0.0f);
    setParam(p.tree(), "bypass", 1.0f);
    testutil::runBlocks(p, drums(64, 44100.0, 5), 64);
    const float shelf = p.renderState().shelfGainDb;
    EXPECT_NE(shelf, 0.0f);
    setParam(p.tree(), "bypass", 0.0f);
    setParam(p.tree(), "os", 2.0f);
    // The fade-out takes 5 ms, about 220 samples at 44.1 kHz, so a block of 64 ends in the middle
    // of it and the reset below meets a pending change.
    testutil::runBlocks(p, drums(64, 44100.0, 6), 64); // the change begins its fade
    ASSERT_EQ(p.renderState().fadeState, configFadeOut);
    const float shelfBeforeReset = p.renderState().shelfGainDb;
    p.showHit(0.6f);
    p.reset();
    // This flag is what makes a reset do its work: it is true once audio has run, and clearing it
    // turns the next reset into a no-op.
    EXPECT_FALSE(p.renderState().processedSinceReset);
    EXPECT_EQ(p.renderState().fadeState, configFadeIdle);
    EXPECT_EQ(p.renderState().fadePos, 1.0f);
    EXPECT_EQ(p.renderState().currentOs, 2); // a pending oversampling change takes effect at once
    EXPECT_EQ(p.renderState().dryFromOs, 2);
    EXPECT_EQ(p.renderState().currentFlavour, 0);
    EXPECT_EQ(p.renderState().bypassMix, 0.0f);
    EXPECT_EQ(p.takeHitLevel(), 0.0f);
    EXPECT_TRUE(p.renderState().detectorArmed);
    // The gain survives the reset while the filter's memory is cleared, so the shelf goes on from
    // the same setting without old signal in it.
    EXPECT_EQ(p.renderState().shelfGainDb, shelfBeforeReset);
    EXPECT_EQ(p.renderState().shelfState[0][0], 0.0);
    EXPECT_EQ(p.renderState().inputGainCurrent, 1.0f);

    // Twice in a row: the second one does nothing.
    p.showHit(0.9f);
    p.reset();
    EXPECT_EQ(p.takeHitLevel(), 0.9f);
}

TEST(ProductFlavours, SameMasksLeaveTheDelayLinesAlone)
{
    BrizzerProcessor p;
    p.prepareToPlay(44100.0, 128);
    select(p, 0, false, 1);
    testutil::runBlocks(p, drums(4096, 44100.0, 1), 128);
    // A reference, so later reads see the live state, whereas pad and align below are copies taken
    // as the baseline.
    const auto& state = p.renderState();
    const auto silent = [](const std::vector<float>& ring)
    { return std::all_of(ring.begin(), ring.end(), [](float v) { return v == 0.0f; }); };
    const auto pad = state.padDelay[0], align = state.alignDelay[0];
    // At least one line must hold nonzero samples, otherwise the comparisons after the first
    // switch would pass on silence. Empty rings count as silent and fail here as well.
    ASSERT_FALSE(silent(pad) && silent(align)); // the lines hold audio
    p.applyFlavour(0, true);                    // Extra alone: values only
    EXPECT_EQ(state.padDelay[0], pad);
    EXPECT_EQ(state.alignDelay[0], align);
    p.applyFlavour(3, false); // other masks: rings cleared
    EXPECT_TRUE(silent(state.padDelay[0]));
    EXPECT_TRUE(silent(state.alignDelay[0]));
}

TEST(ProductOversampling, UpAndDownEqualTheFrameworkOversamplerBitForBit)
{
    // The render stage's own half-band stages stand in for juce::dsp::Oversampling: same outputs
    // for any block lengths, with the oversampled signal changed in between, and after a reset.
    const auto bits = [](float x)
    {
        std::uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    const int maxBlock = 300;
    for (int stages : {1, 2})
    {
        SCOPED_TRACE(testing::Message() << "stages " << stages);
        juce::dsp::Oversampling<float> reference(
            2, (size_t)stages, juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple, true, false);
        reference.initProcessing((size_t)maxBlock);
        HalfBandOversampler fast;
        fast.prepare(stages, maxBlock);
        ASSERT_EQ(fast.factor(), 1 << stages);

        const auto input = drums(6000, 48000.0, 7);
        // Each oversampler gets its own copy because the way down writes its result over the input
        // block.
        std::vector<float> a[2] = {input.l, input.r}, b[2] = {input.l, input.r};

        // Declared outside the loop because the loop's increment advances start by the block just
        // processed.
        int block = 0;
        const int lengths[] = {1, 300, 17, 64, 299, 2, 128};
        for (int start = 0, round = 0; start < 6000; start += block, ++round)
        {
            // The seven lengths add up to 811, so round 20 begins at sample 2305, with the filters
            // full of signal. Both sides are reset together and must go on agreeing.
            if (round == 20)
            {
                reference.reset();
                fast.reset();
            }
            block = std::min(lengths[round % 7], 6000 - start);
            float* ra[2] = {a[0].data() + start, a[1].data() + start};
            float* fb[2] = {b[0].data() + start, b[1].data() + start};

            juce::dsp::AudioBlock<float> hostBlock(ra, 2, (size_t)block);
            auto up = reference.processSamplesUp(hostBlock);
            float* fastUp[2] = {};
            fast.processUp(fb, block, fastUp);
            const int u = block << stages;
            ASSERT_EQ((int)up.getNumSamples(), u);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < u; ++i)
                {
                    ASSERT_EQ(bits(fastUp[c][i]), bits(up.getChannelPointer((size_t)c)[i]))
                        << "up, channel " << c << ", sample " << start * (1 << stages) + i;
                    // Something nonlinear happens at the high rate.
                    const float y = std::tanh(3.0f * fastUp[c][i]);
                    fastUp[c][i] = y;
                    up.getChannelPointer((size_t)c)[i] = y;
                }

            reference.processSamplesDown(hostBlock);
            fast.processDown(fb, block);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                    ASSERT_EQ(bits(b[c][(size_t)(start + i)]), bits(a[c][(size_t)(start + i)]))
                        << "down, channel " << c << ", sample " << start + i;
        }
    }
}

} // namespace BRIZZER_TEST_FILE
