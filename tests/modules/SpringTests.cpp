#include "../../engine/ModulePass.h"
#include "../../modules/ResponseShaping.h"
#include "../../modules/Spring.h"
#include "../../platform/WorkerPool.h"
#include "../TestHelpers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <vector>

namespace BRIZZER_TEST_FILE
{
using testutil::setParam;
using testutil::Stereo;

namespace
{
constexpr double pi = 3.14159265358979323846;

int firstNonZero(const juce::AudioBuffer<float>& b)
{
    for (int i = 0; i < b.getNumSamples(); ++i)
        if (b.getSample(0, i) != 0.0f) return i;
    return -1;
}

bool allFinite(const juce::AudioBuffer<float>& b)
{
    for (int i = 0; i < b.getNumSamples(); ++i)
        if (!std::isfinite(b.getSample(0, i))) return false;
    return true;
}

void writeWav(const juce::File& file, const std::vector<float>& samples, double rate, int bits)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::AudioBuffer<float> buffer(1, (int)samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        buffer.setSample(0, (int)i, samples[i]);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(new juce::FileOutputStream(file), rate, 1, bits, {}, 0));
    ASSERT_NE(writer, nullptr);
    writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
}

// Removes the spring's files before and after a test.
struct CleanSpringFolder
{
    CleanSpringFolder() { springDataFolder().deleteRecursively(); }
    ~CleanSpringFolder() { springDataFolder().deleteRecursively(); }
};

// A snare-like hit: a short burst of noise with a fast decay, then silence.
std::vector<float> snareHits(int n, double fs, int period, float level)
{
    auto noise = testutil::noise(n, 42, 1.0f);
    std::vector<float> x((size_t)n, 0.0f);
    for (int i = 0; i < n; ++i)
    {
        const double t = (i % period) / fs;
        x[(size_t)i] = level * noise[(size_t)i] * (float)std::exp(-t * 60.0);
    }
    return x;
}

void runSpring(SpringState& s, std::vector<float> x, double fs, float amount, int tank, int block,
               const std::function<void(int)>& afterBlock = {})
{
    auto r = x;
    for (int start = 0; start < (int)x.size(); start += block)
    {
        const int n = std::min(block, (int)x.size() - start);
        processSpring(s, x.data() + start, r.data() + start, n, fs, amount, tank);
        if (afterBlock) afterBlock(start + n);
    }
}

std::unique_ptr<SketchProcessor> springEngine(double fs, int block)
{
    auto e = std::make_unique<SketchProcessor>(1 << modSpring, 0);
    setParam(e->tree(), "spr_on", 1.0f);
    e->prepareToPlay(fs, block);
    return e;
}

// The poll, and the background build it may start, run to their end.
void poll(SketchProcessor& e)
{
    e.pollSpringFile();
    WorkerPool::shared().drain();
}

int handoff(const SpringState& s)
{
    return s.exchange->handoff.load();
}

// The response waiting for the audio thread, or null.
const SpringResponse* pendingResponse(const SpringState& s)
{
    const int pending = handoff(s);
    return pending > 0 ? s.exchange->slots[(size_t)(pending - 1)].get() : nullptr;
}

// The taps of the synthesised tank as the spring plays them.
int shapedLength(const SpringSettings& settings, double fs)
{
    const auto taps = synthesiseSpringResponse(settings, defaultSpringTrims(), fs);
    return shapeResponse(taps.getReadPointer(0), taps.getNumSamples(), fs, fs).getNumSamples();
}

// Plays silence until the audio thread has taken the pending response. Returns the samples that
// took.
int playUntilTaken(SketchProcessor& e)
{
    const Stereo silence{std::vector<float>(256, 0.0f), std::vector<float>(256, 0.0f)};
    int played = 0;
    while (handoff(e.processingState().spring) != 0 && played < (int)e.processingState().sampleRate)
    {
        testutil::runBlocks(e, silence, 256);
        played += 256;
    }
    return played;
}
} // namespace

// --- the response and its files -----------------------------------------------------------------

TEST(Spring, KeyHoldsTheTrimmedSettingsToThreeDecimals)
{
    auto trims = defaultSpringTrims();
    trims[2] = {1.5f, -0.25f, 2.0f, 0.5f};
    struct Case
    {
        SpringSettings settings;
        const char* key;
    };
    const Case cases[] = {
        {{0, 1.0f, 0.0f, 1.0f, 1.0f}, "0:1.000:0.000:1.000:1.000"},
        {{3, 1.0f, 0.1f, 1.0f, 1.0f}, "3:1.000:0.100:1.000:1.000"},
        {{3, 1.0f, 0.1004f, 1.0f, 1.0f}, "3:1.000:0.100:1.000:1.000"}, // no rebuild for this change
        {{3, 1.0f, 0.1006f, 1.0f, 1.0f}, "3:1.000:0.101:1.000:1.000"},
        {{2, 1.0f, 0.0f, 1.0f, 1.0f}, "2:1.500:-0.250:2.000:0.500"},
        {{1, 2.2f, -1.0f, 0.0f, 2.0f}, "1:2.200:-1.000:0.000:2.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(springIrKey(trims, c.settings), juce::String(c.key));
}

TEST(Spring, TrimsFileLines)
{
    using Row = std::array<float, 4>;
    struct Case
    {
        const char* text;
        int tank;
        Row expected;
    };
    const Case cases[] = {
        {"2 1.5 0 1 1", 2, {1.5f, 0.0f, 1.0f, 1.0f}},
        {"2 1.5 0 1", 2, {1.0f, 0.0f, 1.0f, 1.0f}},              // four fields: ignored
        {"7 3 3 3 3", 3, {1.0f, 0.0f, 1.0f, 1.0f}},              // no tank 7
        {"-1 3 3 3 3", 0, {1.0f, 0.0f, 1.0f, 1.0f}},             // negative: rejected
        {"+1 2 0.5 3 4 9", 1, {2.0f, 0.5f, 3.0f, 4.0f}},         // sign allowed, extra fields ignored
        {"3x 2 2 2 2", 3, {2.0f, 2.0f, 2.0f, 2.0f}},             // the number stops at the first non-digit
        {"1  2 2 2 2", 1, {0.0f, 2.0f, 2.0f, 2.0f}},             // two spaces: an empty field reads 0
        {"1 abc 2 2 2", 1, {0.0f, 2.0f, 2.0f, 2.0f}},            // non-numeric reads 0
        {"0 2 0 1 1\r\n0 3 0 1 1", 0, {3.0f, 0.0f, 1.0f, 1.0f}}, // later lines win, CR LF
        {"0 2 0 1 1\r1 5 5 5 5", 0, {2.0f, 0.0f, 1.0f, 1.0f}},   // CR alone ends a line
        {"2 1e999 0.5 nan 1", 2, {1.0f, 0.5f, 1.0f, 1.0f}},      // non-finite keeps the last finite value
        {"2 3e38 1e39 2 2", 2, {3e38f, 0.0f, 2.0f, 2.0f}},       // beyond single precision: kept
        {"1 -7771e4007777777770.1 2 2 2", 1, {1.0f, 2.0f, 2.0f, 2.0f}}, // an exponent past any int
        {"1 2 1e-4007777777770 2 2", 1, {2.0f, 0.0f, 2.0f, 2.0f}},
    };
    for (const auto& c : cases)
    {
        auto trims = defaultSpringTrims();
        parseSpringTrims(c.text, trims);
        for (size_t k = 0; k < 4; ++k)
            EXPECT_EQ(trims[(size_t)c.tank][k], c.expected[k]) << c.text << " field " << k;
    }
}

TEST(Spring, SynthesisedLengthsOnsetAndFirstChirp)
{
    const auto trims = defaultSpringTrims();
    struct Case
    {
        int tank;
        float decay;
        double rate;
        int length;
    };
    const Case cases[] = {{0, 1.0f, 44100.0, 132300}, {1, 1.0f, 44100.0, 105840}, {2, 1.0f, 44100.0, 97020},
                          {3, 1.0f, 44100.0, 114659}, // 2.6 in single precision is just below 2.6
                          {0, 2.2f, 44100.0, 264600}, // the length stops at twice row 17
                          {0, 0.3f, 44100.0, 79380},  // and at 0.6 of it
                          {0, 1.0f, 48000.0, 144000}};
    for (const auto& c : cases)
    {
        const auto r = synthesiseSpringResponse({c.tank, c.decay, 0.0f, 1.0f, 1.0f}, trims, c.rate);
        EXPECT_EQ(r.getNumSamples(), c.length) << c.tank << " " << c.decay;
        EXPECT_TRUE(allFinite(r));
    }

    // The body starts 4 ms in (176 samples at 44.1 kHz), the first chirp at 12 ms (529).
    EXPECT_EQ(firstNonZero(synthesiseSpringResponse({0, 1.0f, 0.0f, 1.0f, 0.0f}, trims, 44100.0)), 176);
    EXPECT_EQ(firstNonZero(synthesiseSpringResponse({0, 1.0f, 0.0f, 0.0f, 1.0f}, trims, 44100.0)), 529);
    EXPECT_EQ(firstNonZero(synthesiseSpringResponse({1, 1.0f, 0.0f, 0.0f, 1.0f}, trims, 44100.0)), 1367);

    // The same arguments give the same response.
    const auto a = synthesiseSpringResponse({3, 1.3f, 0.2f, 0.8f, 1.4f}, trims, 96000.0);
    const auto b = synthesiseSpringResponse({3, 1.3f, 0.2f, 0.8f, 1.4f}, trims, 96000.0);
    ASSERT_EQ(a.getNumSamples(), b.getNumSamples());
    for (int i = 0; i < a.getNumSamples(); ++i)
        ASSERT_EQ(a.getSample(0, i), b.getSample(0, i)) << i;
}

TEST(Spring, AllPassPassesRunSideBySideExactlyAsOneAtATime)
{
    const auto input = testutil::noise(3001, 12, 1.0f);
    for (int passes : {0, 1, 7, 8, 9, 16, 23, 60})
    {
        auto expected = input;
        for (int p = 0; p < passes; ++p)
        {
            float xPrev = 0.0f, yPrev = 0.0f;
            for (auto& v : expected)
            {
                const float in = v;
                v = -0.6f * in + xPrev + 0.6f * yPrev;
                xPrev = in;
                yPrev = v;
            }
        }
        auto got = input;
        applySpringAllPass(got.data(), (int)got.size(), passes);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], expected[i]) << passes << " passes, sample " << i;
    }
}

TEST(Spring, ExtremeTrimsStillGiveAFiniteResponse)
{
    // Decay trims of 0 or below make decay constants of 0 (0/0 at the first sample) or negative
    // (growing envelopes); huge tone offsets and drips overflow single precision.
    const std::array<float, 4> extremes[] = {{0.0f, 0.0f, 1.0f, 1.0f},          {-3.0f, 0.0f, 1.0f, 1.0f},
                                             {1.0f, -1.0e30f, 1.0f, 1.0f},      {1.0f, 1.0e30f, 1.0f, 1.0f},
                                             {1.0e30f, 0.0f, 1.0e30f, 1.0e20f}, {1.0f, 0.0f, -5.0f, -1.0e3f}};
    for (int tank = 0; tank < springTanks; ++tank)
        for (const auto& t : extremes)
        {
            auto trims = defaultSpringTrims();
            trims[(size_t)tank] = t;
            const auto r = synthesiseSpringResponse({tank, 1.0f, 0.0f, 1.0f, 1.0f}, trims, 22050.0);
            EXPECT_TRUE(allFinite(r)) << tank << " " << t[0] << " " << t[1] << " " << t[2] << " " << t[3];
            EXPECT_GT(r.getNumSamples(), 0);
        }
}

TEST(Spring, FileTimesInMilliseconds)
{
    CleanSpringFolder clean;
    const auto file = springIrPath(1);
    EXPECT_TRUE(file.getFullPathName().endsWith("Tessarin/IRs/tank1.wav"));
    EXPECT_EQ(springFileTimeMs(file), 0);
    file.createDirectory(); // a folder in the file's place
    EXPECT_EQ(springFileTimeMs(file), 0);
    file.deleteRecursively();
    file.replaceWithText("x");
    const auto now = juce::Time::currentTimeMillis();
    EXPECT_NEAR((double)springFileTimeMs(file), (double)now, 5000.0);
    const juce::Time stamp(2021, 3, 4, 5, 6, 7);
    ASSERT_TRUE(file.setLastModificationTime(stamp));
    EXPECT_EQ(springFileTimeMs(file), stamp.toMilliseconds());
}

// --- the engine's files and hand-off ------------------------------------------------------------

TEST(Spring, ConstructionReadsTheTrimsFileOnlyInEnginesWithTheSpring)
{
    CleanSpringFolder clean;
    springDataFolder().createDirectory();
    springTrimsFile().replaceWithText("2 1.5 0 1 1\n");

    SketchProcessor with(1 << modSpring, 0), without(allModulesMask & ~(1 << modSpring), allTypesMask);
    EXPECT_EQ(with.processingState().spring.trims[2][0], 1.5f);
    EXPECT_EQ(without.processingState().spring.trims[2][0], 1.0f);

    with.prepareToPlay(44100.0, 256);
    EXPECT_EQ(with.processingState().spring.key, juce::String("0:1.000:0.000:1.000:1.000"));
    setParam(with.tree(), "spr_tank", 2.0f);
    poll(with);
    EXPECT_EQ(with.processingState().spring.key, juce::String("2:1.500:0.000:1.000:1.000"));
}

TEST(Spring, ThePollRebuildsOnAChangeOfTankKeyOrFileAndWaitsForTheAudioThread)
{
    CleanSpringFolder clean;
    auto e = springEngine(44100.0, 256);
    auto& s = e->processingState().spring;
    EXPECT_EQ(e->processingState().springTank, 0);
    EXPECT_EQ(s.fileTime, 0);
    const Stereo silence{std::vector<float>(256, 0.0f), std::vector<float>(256, 0.0f)};

    poll(*e); // nothing changed
    EXPECT_EQ(handoff(s), 0);

    setParam(e->tree(), "spr_tone", 0.1f);
    poll(*e);
    EXPECT_NE(handoff(s), 0);
    EXPECT_EQ(playUntilTaken(*e), 256); // the next block takes it
    EXPECT_EQ(handoff(s), 0);

    setParam(e->tree(), "spr_tone", 0.1004f); // same key
    poll(*e);
    EXPECT_EQ(handoff(s), 0);
    setParam(e->tree(), "spr_tone", 0.1006f);
    poll(*e);
    EXPECT_NE(handoff(s), 0);

    // While off the module takes nothing, and the poll builds nothing meanwhile.
    setParam(e->tree(), "spr_on", 0.0f);
    testutil::runBlocks(*e, silence, 256);
    EXPECT_NE(handoff(s), 0);
    setParam(e->tree(), "spr_tank", 3.0f);
    poll(*e);
    EXPECT_EQ(e->processingState().springTank, 0);
    setParam(e->tree(), "spr_on", 1.0f);
    EXPECT_EQ(playUntilTaken(*e), 256);
    poll(*e);
    EXPECT_EQ(e->processingState().springTank, 3);
    EXPECT_NE(handoff(s), 0);
    playUntilTaken(*e);

    // A tank file appears, is touched, then goes away.
    std::vector<float> impulse(300, 0.0f);
    impulse[0] = 1.0f;
    impulse[299] = 0.5f;
    writeWav(springIrPath(3), impulse, 44100.0, 24);
    poll(*e);
    EXPECT_EQ(s.fileTime, springFileTimeMs(springIrPath(3)));
    EXPECT_NE(s.fileTime, 0);
    ASSERT_NE(pendingResponse(s), nullptr);
    EXPECT_EQ(pendingResponse(s)->irLength, 300);
    playUntilTaken(*e);

    ASSERT_TRUE(springIrPath(3).setLastModificationTime(juce::Time(2020, 1, 1, 0, 0, 0)));
    poll(*e);
    EXPECT_NE(handoff(s), 0);
    playUntilTaken(*e);

    springIrPath(3).deleteFile();
    poll(*e);
    EXPECT_EQ(s.fileTime, 0);
    ASSERT_NE(pendingResponse(s), nullptr);
    EXPECT_EQ(pendingResponse(s)->irLength,
              shapedLength({3, 1.0f, 0.1006f, 1.0f, 1.0f}, 44100.0)); // synthesised again
    playUntilTaken(*e);
    poll(*e);
    EXPECT_EQ(handoff(s), 0);
}

TEST(Spring, PreparationLoadsAtOnceAndDropsAPendingResponse)
{
    CleanSpringFolder clean;
    auto e = springEngine(48000.0, 512);
    EXPECT_GT(activeSpringResponse(e->processingState().spring)->irLength,
              100000); // the synthesised tank, trimmed

    setParam(e->tree(), "spr_decay", 2.0f);
    poll(*e);
    ASSERT_NE(handoff(e->processingState().spring), 0);
    e->prepareToPlay(48000.0, 512);
    EXPECT_EQ(handoff(e->processingState().spring), 0);
    EXPECT_EQ(pendingResponse(e->processingState().spring), nullptr);
    EXPECT_GT(activeSpringResponse(e->processingState().spring)->irLength,
              250000); // the longer decay, at once
}

TEST(Spring, TankFilesAreUsedAndBadOnesNeverReachTheConvolution)
{
    CleanSpringFolder clean;

    // A readable file: its first channel, trimmed by the library.
    std::vector<float> twoTaps(2001, 0.0f);
    twoTaps[0] = 1.0f;
    twoTaps[2000] = -0.5f;
    writeWav(springIrPath(0), twoTaps, 48000.0, 16);
    {
        auto e = springEngine(48000.0, 256);
        EXPECT_NE(e->processingState().spring.fileTime, 0);
        EXPECT_EQ(activeSpringResponse(e->processingState().spring)->irLength, 2001);
    }

    // Something that does not decode: the synthesised tank, and no retry until the time changes.
    springIrPath(0).replaceWithText("not audio");
    {
        auto e = springEngine(48000.0, 256);
        EXPECT_NE(e->processingState().spring.fileTime, 0);
        EXPECT_GT(activeSpringResponse(e->processingState().spring)->irLength, 100000);
        poll(*e);
        EXPECT_EQ(handoff(e->processingState().spring), 0);
    }

    // Non-finite samples in a float file become silence instead of poisoning every output.
    std::vector<float> broken(4000, 0.0f);
    broken[0] = 1.0f;
    broken[10] = std::numeric_limits<float>::quiet_NaN();
    broken[20] = std::numeric_limits<float>::infinity();
    broken[3000] = 0.25f;
    writeWav(springIrPath(0), broken, 48000.0, 32);
    {
        auto e = springEngine(48000.0, 256);
        const int n = 48000;
        const Stereo in{snareHits(n, 48000.0, 12000, 0.8f), snareHits(n, 48000.0, 12000, 0.8f)};
        const auto out = testutil::runBlocks(*e, in, 256);
        double wet = 0.0;
        for (int i = 0; i < n; ++i)
        {
            ASSERT_TRUE(std::isfinite(out.l[(size_t)i])) << i;
            wet += std::abs(out.l[(size_t)i] - in.l[(size_t)i]);
        }
        EXPECT_GT(wet, 1.0); // the file's taps still sound
    }
}

TEST(Spring, AtHighRatesTheConvolutionAllocatesNothing)
{
    // The library's transforms take their work space from the heap above a size; a long head at a
    // high rate would make the tail's transform that large.
    CleanSpringFolder clean;
    const double fs = 384000.0;
    const int block = 512;
    writeWav(springIrPath(0), snareHits((int)(0.2 * fs), fs, (int)fs, 0.5f), fs, 24);
    auto e = springEngine(fs, block);
    ASSERT_GT(activeSpringResponse(e->processingState().spring)->irLength, 32768);

    const int n = (int)(0.5 * fs);
    const auto drive = snareHits(n, fs, (int)(0.1 * fs), 0.8f);
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    long allocations = 0;
    for (int start = 0; start + block <= n; start += block)
    {
        for (int i = 0; i < block; ++i)
            for (int c = 0; c < 2; ++c)
                buffer.setSample(c, i, drive[(size_t)(start + i)]);
        testutil::AllocationCounter counter;
        e->processBlock(buffer, midi);
        allocations += counter.count();
    }
    EXPECT_EQ(allocations, 0);
}

TEST(Spring, AtIntensityZeroTheInputPassesButResponsesAreStillTaken)
{
    CleanSpringFolder clean;
    auto e = springEngine(44100.0, 128);
    setParam(e->tree(), "intensity", 0.0f);
    e->prepareToPlay(44100.0, 128);
    setParam(e->tree(), "spr_tank", 1.0f);
    poll(*e);
    ASSERT_NE(handoff(e->processingState().spring), 0);
    const Stereo in{snareHits(8192, 44100.0, 2048, 0.9f), snareHits(8192, 44100.0, 2048, 0.7f)};
    const auto out = testutil::runBlocks(*e, in, 128);
    EXPECT_EQ(out.l, in.l);
    EXPECT_EQ(out.r, in.r);
    EXPECT_EQ(handoff(e->processingState().spring), 0);
    EXPECT_EQ(e->processingState().spring.globalGate, 0.0f); // the detectors did not move
}

// --- detectors and gates --------------------------------------------------------------------------

TEST(Spring, ASnareHitOpensTheGlobalGateForAbout130Milliseconds)
{
    // The gate holds for 0.13 s after the last sample that tripped two of the mid bands, then
    // closes with the 70 ms constant.
    CleanSpringFolder clean;
    const double fs = 44100.0;
    const int block = 32;
    const int hold = (int)(0.13f * (float)fs);
    SpringState s;
    prepareSpring(s, {}, fs, 64);
    const int n = (int)(fs * 0.8);

    int lastTrip = -1, holdEnd = -1, closed = -1;
    float maxGate = 0.0f;
    runSpring(s, snareHits(n, fs, n, 0.8f), fs, 1.0f, 0, block,
              [&](int done)
              {
                  maxGate = std::max(maxGate, s.globalGate);
                  if (s.globalHold > hold - block) lastTrip = done;
                  if (lastTrip > 0 && holdEnd < 0 && s.globalHold == 0) holdEnd = done;
                  if (holdEnd > 0 && closed < 0 && s.globalGate < 0.1f) closed = done;
              });
    EXPECT_GT(maxGate, 0.99f);
    ASSERT_GT(lastTrip, 0);
    ASSERT_GT(holdEnd, 0);
    ASSERT_GT(closed, 0);
    EXPECT_NEAR((holdEnd - lastTrip) / fs, 0.13, 2.0 * block / fs);
    EXPECT_NEAR((closed - holdEnd) / fs, 0.07 * std::log(10.0), 2.0 * block / fs);
}

TEST(Spring, ASustainedToneExcitesTheReverbAtMostAtItsOnset)
{
    const double fs = 48000.0;
    SpringState s;
    prepareSpring(s, {}, fs, 256);
    std::vector<float> tone((size_t)(fs * 2.0));
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * (float)std::sin(2.0 * pi * 700.0 * (double)i / fs);

    // Once both envelopes have settled no band trips again and the gate only closes.
    int lateHolds = 0;
    float previousGate = 1.0f, rise = 0.0f;
    runSpring(s, tone, fs, 1.0f, 0, 256,
              [&](int done)
              {
                  if (done < fs / 2) return;
                  for (int h : s.hold)
                      lateHolds += h > 0;
                  lateHolds += s.globalHold > 0;
                  rise = std::max(rise, s.globalGate - previousGate);
                  previousGate = s.globalGate;
              });
    EXPECT_EQ(lateHolds, 0);
    EXPECT_LE(rise, 0.0f);
    EXPECT_LT(s.globalGate, 1.0e-4f);
}

TEST(Spring, HitsOnlyInTheEdgeBandsLeaveTheGlobalGateShut)
{
    // A soft 200 Hz thump, faded in over 10 ms, trips the bands at 200 and 297 Hz but none of 441.6 to 1449.2
    // Hz.
    const double fs = 44100.0;
    SpringState s;
    prepareSpring(s, {}, fs, 256);
    std::vector<float> thump((size_t)(fs * 0.5), 0.0f);
    for (size_t i = 0; i < (size_t)(fs * 0.1); ++i)
    {
        const double t = (double)i / fs;
        const double fade = t < 0.01 ? 0.5 - 0.5 * std::cos(pi * t / 0.01) : 1.0;
        thump[i] = (float)(0.009 * fade * std::sin(2.0 * pi * 200.0 * t));
    }

    float edgeGate = 0.0f, midGate = 0.0f;
    auto x = thump, r = thump;
    for (size_t start = 0; start < x.size(); start += 64)
    {
        const int n = (int)std::min<size_t>(64, x.size() - start);
        processSpring(s, x.data() + start, r.data() + start, n, fs, 1.0f, 0);
        edgeGate = std::max({edgeGate, s.gate[0], s.gate[1]});
        for (int k = 2; k <= 5; ++k)
            midGate = std::max(midGate, s.gate[k]);
    }
    EXPECT_GT(edgeGate, 0.5f);
    EXPECT_EQ(midGate, 0.0f);
    EXPECT_EQ(s.globalGate, 0.0f);
    EXPECT_EQ(x, thump); // nothing added
}

TEST(Spring, OnlyTank636CompressesTheExcitation)
{
    const double fs = 44100.0;
    const auto hit = snareHits((int)(fs * 0.3), fs, 1 << 20, 1.0f);
    for (int tank = 0; tank < springTanks; ++tank)
    {
        SpringState s;
        prepareSpring(s, {tank}, fs, 256);
        runSpring(s, hit, fs, 1.0f, tank, 256);
        EXPECT_EQ(s.env636 > 0.0f, tank == 3) << tank;
    }
}

TEST(Spring, NonFiniteInputLeavesTheDetectorsAsSilenceWould)
{
    // The reverb is added to the input as it is, but what the detectors keep is what silence
    // would have left; huge input excites a finite reverb.
    CleanSpringFolder clean;
    const double fs = 44100.0;
    SpringState a, b;
    prepareSpring(a, {}, fs, 256);
    prepareSpring(b, {}, fs, 256);
    auto x = snareHits(4096, fs, 1024, 0.8f), y = x;
    for (int i : {30, 31, 2000})
    {
        x[(size_t)i] = std::numeric_limits<float>::quiet_NaN();
        y[(size_t)i] = 0.0f;
    }
    auto xr = x, yr = y;
    for (int start = 0; start < 4096; start += 256)
    {
        processSpring(a, x.data() + start, xr.data() + start, 256, fs, 1.0f, 3);
        processSpring(b, y.data() + start, yr.data() + start, 256, fs, 1.0f, 3);
    }
    for (size_t i = 0; i < x.size(); ++i)
        if (!std::isnan(x[i]))
        {
            ASSERT_EQ(x[i], y[i]) << i;
        }
    EXPECT_EQ(a.globalGate, b.globalGate);
    EXPECT_EQ(a.env636, b.env636);

    std::vector<float> huge(4096, 0.0f);
    huge[0] = std::numeric_limits<float>::infinity();
    huge[1] = 3.0e38f;
    huge[2] = -3.0e38f;
    auto hugeR = huge;
    hugeR[0] = 0.0f;
    for (int start = 0; start < 4096; start += 256)
        processSpring(a, huge.data() + start, hugeR.data() + start, 256, fs, 1.0f, 3);
    for (size_t i = 3; i < huge.size(); ++i)
        ASSERT_TRUE(std::isfinite(huge[i]) && std::isfinite(hugeR[i])) << i;
}

TEST(Spring, SwitchingResponsesNeitherClicksNorDropsOutAndAllocatesNothing)
{
    CleanSpringFolder clean;
    const double fs = 48000.0;
    const int block = 256;
    auto e = springEngine(fs, block);
    setParam(e->tree(), "spr_tank", 2.0f);
    e->prepareToPlay(fs, block);

    const int n = (int)(fs * 6.0);
    const auto drive = snareHits(n, fs, (int)(fs * 0.25), 0.8f);
    std::vector<float> wet((size_t)n);
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    int switchedAt = -1;
    long allocations = 0;
    const int before = e->processingState().spring.active;
    for (int start = 0; start + block <= n; start += block)
    {
        if (start == (int)(fs * 2.0))
        {
            setParam(e->tree(), "spr_tank", 0.0f);
            poll(*e);
            ASSERT_NE(handoff(e->processingState().spring), 0);
        }
        for (int i = 0; i < block; ++i)
        {
            buffer.setSample(0, i, drive[(size_t)(start + i)]);
            buffer.setSample(1, i, drive[(size_t)(start + i)]);
        }
        {
            testutil::AllocationCounter counter;
            e->processBlock(buffer, midi);
            allocations += counter.count();
        }
        for (int i = 0; i < block; ++i)
            wet[(size_t)(start + i)] = buffer.getSample(0, i) - drive[(size_t)(start + i)];
        if (switchedAt < 0 && e->processingState().spring.active != before) switchedAt = start;
    }
    EXPECT_EQ(allocations, 0);
    ASSERT_GT(switchedAt, 0) << "the new response never arrived";

    // No click: around the switch the wet signal moves no faster than it did before. No dropout:
    // no 10 ms stretch of it falls silent.
    auto maxStep = [&](int from, int to)
    {
        float step = 0.0f;
        for (int i = from + 1; i < to; ++i)
            step = std::max(step, std::abs(wet[(size_t)i] - wet[(size_t)i - 1]));
        return step;
    };
    auto rmsOf = [&](int from, int to)
    {
        double sum = 0.0;
        for (int i = from; i < to; ++i)
            sum += (double)wet[(size_t)i] * wet[(size_t)i];
        return std::sqrt(sum / (to - from));
    };
    const int window = (int)(fs * 0.01);
    const float steady = maxStep((int)(fs * 1.0), (int)(fs * 2.0));
    EXPECT_LE(maxStep(switchedAt - window, switchedAt + 10 * window), 1.5f * steady);
    double quietest = 1.0e9, typical = 0.0;
    for (int w = (int)(fs * 1.0); w + window <= (int)(fs * 2.0); w += window)
        typical += rmsOf(w, w + window) / 100.0;
    for (int w = switchedAt - 2 * window; w < switchedAt + 10 * window; w += window)
        quietest = std::min(quietest, rmsOf(w, w + window));
    EXPECT_GT(quietest, 0.2 * typical);
}

TEST(Spring, SwitchingOnAgainPlaysNothingLeftFromBefore)
{
    // Hits leave a long tail ringing; the module goes off for a while and comes back on silence:
    // nothing of that tail, nor of the gates it left open, comes out.
    CleanSpringFolder clean;
    const double fs = 48000.0;
    const int block = 256;
    auto e = springEngine(fs, block);
    const int n = (int)(fs * 0.5);
    const auto drive = snareHits(n, fs, (int)(fs * 0.25), 0.8f);
    const auto ringing = testutil::runBlocks(*e, Stereo{drive, drive}, block);
    float wet = 0.0f;
    for (int i = n - block; i < n; ++i)
        wet = std::max(wet, std::abs(ringing.l[(size_t)i] - drive[(size_t)i]));
    ASSERT_GT(wet, 1e-3f); // the tail still rings when the module goes off

    const Stereo silence{std::vector<float>((size_t)(4 * block), 0.0f),
                         std::vector<float>((size_t)(4 * block), 0.0f)};
    setParam(e->tree(), "spr_on", 0.0f);
    testutil::runBlocks(*e, silence, block);
    setParam(e->tree(), "spr_on", 1.0f);
    const auto out = testutil::runBlocks(*e, silence, block);
    for (size_t i = 0; i < out.l.size(); ++i)
    {
        ASSERT_EQ(out.l[i], 0.0f) << i;
        ASSERT_EQ(out.r[i], 0.0f) << i;
    }
}

// The left output of hits through the spring in blocks of `block`, both channels fed the hits.
static std::vector<float> renderHitsLeft(SpringState& s, const std::vector<float>& hits, double fs, int tank,
                                         int block)
{
    auto left = hits, right = hits;
    for (int start = 0; start < (int)hits.size(); start += block)
    {
        const int n = std::min(block, (int)hits.size() - start);
        processSpring(s, left.data() + start, right.data() + start, n, fs, 0.8f, tank);
    }
    return left;
}

TEST(Spring, TheOldResponsePlaysUntilTheNewOneIsInPlaceThenTheNewOneAtItsLevel)
{
    CleanSpringFolder clean;
    const double fs = 48000.0;
    const int block = 256;
    const int n = (int)(fs * 0.25) * 4; // a second of hits, four a second
    const auto drive = snareHits(n, fs, (int)(fs * 0.25), 0.8f);
    const Stereo hits{drive, drive};
    auto wetRms = [&](SketchProcessor& engine)
    {
        const auto out = testutil::runBlocks(engine, hits, block);
        double sum = 0.0;
        for (int i = 0; i < n; ++i)
            sum += std::pow((double)out.l[(size_t)i] - drive[(size_t)i], 2.0);
        return std::sqrt(sum / n);
    };
    auto tankEngine = [&](int tank)
    {
        auto e = springEngine(fs, block);
        setParam(e->tree(), "spr_tank", (float)tank);
        e->prepareToPlay(fs, block);
        return e;
    };
    auto dB = [](double ratio) { return 20.0 * std::log10(ratio); };

    // What the new tank sounds like on its own, once its tail is full.
    auto reference = tankEngine(0);
    for (int i = 0; i < 3; ++i)
        wetRms(*reference);
    const double newLevel = wetRms(*reference);
    const auto* newResponse = activeSpringResponse(reference->processingState().spring);

    auto e = tankEngine(2);
    auto& s = e->processingState().spring;
    const auto* playing = activeSpringResponse(s);
    ASSERT_NE(playing, newResponse);
    for (int i = 0; i < 3; ++i)
        wetRms(*e);
    const double oldLevel = wetRms(*e);
    ASSERT_GT(oldLevel, 1e-3);
    // Once the tails are full every second of hits sounds the same, so the levels below hold to a
    // small fraction of the way the two tanks differ.
    ASSERT_GT(std::abs(dB(oldLevel / newLevel)), 0.2);

    // While the new response is being built the old one plays on at its level, with no pause.
    {
        testutil::HeldPool held(WorkerPool::shared()); // builds posted meanwhile wait
        setParam(e->tree(), "spr_tank", 0.0f);
        e->pollSpringFile();
        EXPECT_TRUE(springResponsePending(s));
        for (int second = 0; second < 3; ++second)
        {
            EXPECT_NEAR(dB(wetRms(*e) / oldLevel), 0.0, 0.05) << "second " << second;
            EXPECT_EQ(activeSpringResponse(s), playing) << "second " << second;
        }
    }
    WorkerPool::shared().drain();
    ASSERT_EQ(handoff(s), 1 + 1); // built into a slot of its own, beside the playing one

    // The next block takes it: the engines share the one response, and once the old tail has
    // rung out the new one plays at its own level.
    wetRms(*e);
    EXPECT_EQ(activeSpringResponse(s), newResponse);
    EXPECT_EQ(handoff(s), 0);
    for (int second = 0; second < 8 && s.spare != SpringState::spareIdle; ++second)
        wetRms(*e);
    EXPECT_EQ(s.spare, SpringState::spareIdle);
    wetRms(*e);
    EXPECT_NEAR(dB(wetRms(*e) / newLevel), 0.0, 0.05);

    // The old response is let go off the audio thread: the next poll hands it to the pool.
    EXPECT_EQ(s.exchange->busy.load(), 1 << s.slotOf[(size_t)s.active]);
    poll(*e);
    int held = 0;
    for (const auto& slot : s.exchange->slots)
        held += slot != nullptr;
    EXPECT_EQ(held, 1);
}

TEST(Spring, ANewerResponseCutsARingOutShortWithAFade)
{
    // Two changes in a row: the second comes while the first switch still rings out the oldest
    // response. That ring-out fades over 50 ms, then the newest takes over; nothing clicks.
    CleanSpringFolder clean;
    const double fs = 48000.0;
    const int block = 256;
    auto e = springEngine(fs, block);
    auto& s = e->processingState().spring;
    const int n = (int)(fs * 3.0);
    const auto drive = snareHits(n, fs, (int)(fs * 0.25), 0.8f);
    std::vector<float> wet((size_t)n);
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    int fadedAt = -1, secondSwitch = -1;
    long allocations = 0;
    for (int start = 0; start + block <= n; start += block)
    {
        const int first = (int)fs / block * block, second = (int)(1.5 * fs) / block * block;
        if (start == first || start == second)
        {
            setParam(e->tree(), "spr_tank", start == first ? 1.0f : 3.0f);
            poll(*e);
            ASSERT_NE(handoff(s), 0);
        }
        for (int i = 0; i < block; ++i)
            for (int c = 0; c < 2; ++c)
                buffer.setSample(c, i, drive[(size_t)(start + i)]);
        const auto* before = activeSpringResponse(s);
        {
            testutil::AllocationCounter counter;
            e->processBlock(buffer, midi);
            allocations += counter.count();
        }
        if (fadedAt < 0 && s.spare == SpringState::spareFading) fadedAt = start;
        if (fadedAt >= 0 && secondSwitch < 0 && activeSpringResponse(s) != before) secondSwitch = start;
        for (int i = 0; i < block; ++i)
            wet[(size_t)(start + i)] = buffer.getSample(0, i) - drive[(size_t)(start + i)];
    }
    EXPECT_EQ(allocations, 0);
    ASSERT_GE(fadedAt, (int)(fs * 1.5) - block);
    ASSERT_GT(secondSwitch, fadedAt);
    EXPECT_NEAR((secondSwitch - fadedAt) / fs, 0.05, 2.0 * block / fs);

    float steady = 0.0f, around = 0.0f;
    for (int i = (int)(fs * 0.5) + 1; i < (int)fs; ++i)
        steady = std::max(steady, std::abs(wet[(size_t)i] - wet[(size_t)i - 1]));
    for (int i = fadedAt - block; i < secondSwitch + 4 * block; ++i)
        around = std::max(around, std::abs(wet[(size_t)i] - wet[(size_t)i - 1]));
    EXPECT_LE(around, 1.5f * steady);
}

TEST(Spring, EnginesAtOneRateShareOneResponseBuiltOnThePool)
{
    // No thread per engine: preparing and polling several engines starts at most the process's
    // pool. Engines at the same rate and settings play the very same response.
    CleanSpringFolder clean;
    auto threads = []
    { return (int)juce::File("/proc/self/task").getNumberOfChildFiles(juce::File::findDirectories); };
    WorkerPool::shared().post([] {});
    WorkerPool::shared().drain();
    std::vector<std::unique_ptr<SketchProcessor>> engines;
    engines.push_back(springEngine(48000.0, 512)); // the framework's own threads, once per process
    const int before = threads();
    for (int i = 0; i < 3; ++i)
        engines.push_back(springEngine(48000.0, 512));
    for (auto& e : engines)
    {
        setParam(e->tree(), "spr_tank", 1.0f);
        poll(*e);
        playUntilTaken(*e);
    }
    EXPECT_LE(threads(), before);
    for (auto& e : engines)
        EXPECT_EQ(activeSpringResponse(e->processingState().spring),
                  activeSpringResponse(engines[0]->processingState().spring));
}

TEST(Spring, APrepareWithNothingChangedClearsTheSignalAndSoundsAsAFreshOne)
{
    CleanSpringFolder clean;
    const double fs = 48000.0;
    const SpringSettings settings{1, 1.2f, 0.1f, 1.0f, 1.0f};
    const auto hits = snareHits(24000, fs, 6000, 0.5f);
    auto render = [&](SpringState& s) { return renderHitsLeft(s, hits, fs, settings.tank, 512); };

    SpringState used;
    prepareSpring(used, settings, fs, 512);
    render(used);
    const auto* responseBefore = activeSpringResponse(used);
    prepareSpring(used, settings, fs, 512);
    EXPECT_EQ(activeSpringResponse(used), responseBefore); // kept, not built again
    const auto again = render(used);

    SpringState fresh;
    prepareSpring(fresh, settings, fs, 512);
    EXPECT_EQ(activeSpringResponse(fresh), responseBefore); // shared
    EXPECT_EQ(again, render(fresh));

    // Another rate or other settings build afresh; going back finds the response before.
    prepareSpring(used, settings, 44100.0, 512);
    EXPECT_NE(activeSpringResponse(used), responseBefore);
    prepareSpring(used, SpringSettings{1, 1.5f, 0.1f, 1.0f, 1.0f}, 44100.0, 512);
    prepareSpring(used, settings, fs, 512);
    EXPECT_EQ(activeSpringResponse(used), responseBefore);
    EXPECT_EQ(render(used), again);
}

TEST(Spring, AnyHostBlockSoundsTheSame)
{
    CleanSpringFolder clean;
    const double fs = 48000.0;
    const SpringSettings settings{2, 1.2f, 0.1f, 1.0f, 1.0f};
    const auto hits = snareHits(24000, fs, 6000, 0.5f);

    SpringState reference;
    prepareSpring(reference, settings, fs, 512);
    const auto expected = renderHitsLeft(reference, hits, fs, settings.tank, 512);
    for (int block : {1, 64, 256, 300, 4096})
    {
        SCOPED_TRACE(block);
        SpringState s;
        prepareSpring(s, settings, fs, block);
        const auto got = renderHitsLeft(s, hits, fs, settings.tank, block);
        ASSERT_EQ(got.size(), expected.size());
        double err = 0.0, ref = 0.0;
        for (size_t i = 0; i < got.size(); ++i)
        {
            err += (double)(got[i] - expected[i]) * (got[i] - expected[i]);
            ref += (double)expected[i] * expected[i];
        }
        ASSERT_GT(ref, 0.0);
        EXPECT_LT(10.0 * std::log10(err / ref + 1e-30), -120.0);
    }
}

TEST(Spring, SoundsAsTheLibraryConvolutionOfTheSameResponseAtEveryRate)
{
    // The library's own convolution of the same response, loaded trimmed and normalised and
    // scaled by the rate's level, against ours: within -120 dB, synthesised and from a file at
    // another rate, which both resample. A wrong trim, resampling or normalisation by 1e-4 fails.
    CleanSpringFolder clean;
    struct Case
    {
        double fs;
        bool file;
    };
    for (const Case c :
         {Case{22050.0, false}, Case{44100.0, false}, Case{48000.0, false}, Case{96000.0, false},
          Case{192000.0, false}, Case{44100.0, true}, Case{192000.0, true}})
    {
        SCOPED_TRACE(testing::Message() << c.fs << (c.file ? " file" : " synthesised"));
        const SpringSettings settings{0, 0.6f, 0.0f, 1.0f, 1.0f};
        juce::AudioBuffer<float> response;
        double responseRate = c.fs;
        if (c.file)
        {
            const double fileRate = 48000.0;
            std::vector<float> taps((size_t)(1.5 * fileRate));
            juce::Random random(11);
            for (size_t i = 0; i < taps.size(); ++i)
                taps[i] = (random.nextFloat() - 0.5f) * (float)std::exp(-3.0 * (double)i / fileRate);
            writeWav(springIrPath(0), taps, fileRate, 24);
            ASSERT_TRUE(readSpringResponseFile(springIrPath(0), response, responseRate));
        }
        else
        {
            springIrPath(0).deleteFile();
            response = synthesiseSpringResponse(settings, defaultSpringTrims(), c.fs);
        }

        SpringState state;
        const int block = 512;
        prepareSpring(state, settings, c.fs, block);

        juce::dsp::Convolution reference(juce::dsp::Convolution::NonUniform{4096});
        const juce::dsp::ProcessSpec setup{c.fs, (juce::uint32)block, 1};
        reference.prepare(setup);
        reference.loadImpulseResponse(std::move(response), responseRate, juce::dsp::Convolution::Stereo::no,
                                      juce::dsp::Convolution::Trim::yes,
                                      juce::dsp::Convolution::Normalise::yes);
        reference.prepare(setup);
        ASSERT_EQ(activeSpringResponse(state)->irLength, reference.getCurrentIRSize());
        const float level = (float)springRateLevel(c.fs);

        // Two bursts, then silence until the whole response has sounded.
        const int blocks = reference.getCurrentIRSize() / block + 8;
        juce::AudioBuffer<float> a(1, block), b(1, block);
        juce::Random random(7);
        double err = 0.0, ref = 0.0;
        for (int k = 0; k < blocks; ++k)
        {
            for (int i = 0; i < block; ++i)
                a.setSample(0, i, (k == 0 || k == 3) && i < 64 ? random.nextFloat() - 0.5f : 0.0f);
            b.makeCopyOf(a);
            runSpringConvolution(state, a.getWritePointer(0), block);
            juce::dsp::AudioBlock<float> blockB(b);
            reference.process(juce::dsp::ProcessContextReplacing<float>(blockB));
            for (int i = 0; i < block; ++i)
            {
                const double want = (double)b.getSample(0, i) * level;
                err += std::pow((double)a.getSample(0, i) - want, 2.0);
                ref += want * want;
            }
        }
        ASSERT_GT(ref, 0.0);
        EXPECT_LT(10.0 * std::log10(err / ref + 1e-30), -120.0);
    }
}

TEST(Spring, TheWetLevelAtAFrequencyIsThe48kHzOneAtEveryRate)
{
    // The response's gain in a band around 300 Hz, 1 kHz and 3 kHz as the spring plays it (shaped
    // and scaled for the rate), against 48 kHz's. A tank file is the same sound at every rate, so
    // its gains must hold to 0.2 dB in thirds of an octave within each family of rates. A synthesised
    // tank draws new noise at every rate, so one draw's band gains scatter around what the recipe
    // gives on average (up to 1.2 dB at 300 Hz; the averages hold to 0.35 dB, spring_level_bench);
    // only its level across octaves at the three frequencies is held, to 0.5 dB (without the
    // scaling it rises by 3 dB per doubling of the rate).
    auto bandGain = [](const SpringResponse& r, double fs, double centre, double octaves)
    {
        // The response back from the holder: an impulse through a player.
        PartitionedConvolver player;
        player.prepareLevels(springHeadBlock, springLevelBlocks(fs), 1, r.irLength, 1, false);
        player.useResponses(&r);
        const int n = juce::nextPowerOfTwo(r.irLength);
        std::vector<float> impulse((size_t)n, 0.0f);
        impulse[0] = 1.0f;
        std::vector<double> h((size_t)n);
        double* out = h.data();
        player.process(0, impulse.data(), n, &out);
        juce::dsp::FFT fft((int)std::log2(n));
        std::vector<float> spectrum(2 * (size_t)n, 0.0f);
        for (int i = 0; i < n; ++i)
            spectrum[(size_t)i] = (float)h[(size_t)i];
        fft.performFrequencyOnlyForwardTransform(spectrum.data(), true);
        double sum = 0.0;
        int count = 0;
        for (int k = 1; k < n / 2; ++k)
        {
            const double f = k * fs / n;
            if (std::abs(std::log2(f / centre)) <= 0.5 * octaves)
            {
                sum += (double)spectrum[(size_t)k] * spectrum[(size_t)k];
                ++count;
            }
        }
        return 10.0 * std::log10(sum / std::max(count, 1));
    };
    const double centres[] = {300.0, 1000.0, 3000.0};
    const double rates[] = {44100.0, 88200.0, 96000.0, 176400.0, 192000.0};
    CleanSpringFolder clean;
    juce::int64 time = 0;

    // A smooth noise response at 22.05 kHz in the tank file: every rate resamples it.
    {
        std::vector<float> taps((size_t)(1.2 * 22050.0));
        juce::Random random(5);
        float low = 0.0f;
        for (size_t i = 0; i < taps.size(); ++i)
        {
            low += ((random.nextFloat() - 0.5f) - low) * 0.4f;
            taps[i] = low * (float)std::exp(-4.0 * (double)i / 22050.0);
        }
        writeWav(springIrPath(0), taps, 22050.0, 24);
        // Against the base rate of the family: between families the framework's resampler of a
        // fraction of a rate, which the spring copies, shifts the gains by up to about 0.6 dB.
        const auto at44 = springResponse({0}, defaultSpringTrims(), 44100.0, 1 << 24, time);
        const auto at48 = springResponse({0}, defaultSpringTrims(), 48000.0, 1 << 24, time);
        ASSERT_NE(time, 0);
        for (double fs : rates)
        {
            const bool family44 = std::fmod(fs, 44100.0) == 0.0;
            const auto& base = family44 ? *at44 : *at48;
            const double baseRate = family44 ? 44100.0 : 48000.0;
            const auto r = springResponse({0}, defaultSpringTrims(), fs, 1 << 24, time);
            for (double centre : centres)
                EXPECT_NEAR(bandGain(*r, fs, centre, 1.0 / 3.0), bandGain(base, baseRate, centre, 1.0 / 3.0),
                            0.2)
                    << "file, " << fs << " Hz, " << centre << " Hz";
        }
        springIrPath(0).deleteFile();
    }

    for (int tank = 0; tank < springTanks; ++tank)
    {
        const SpringSettings settings{tank};
        const auto at48 = springResponse(settings, defaultSpringTrims(), 48000.0, 1 << 24, time);
        ASSERT_EQ(time, 0);
        for (double fs : rates)
        {
            const auto r = springResponse(settings, defaultSpringTrims(), fs, 1 << 24, time);
            double difference = 0.0;
            for (double centre : centres)
                difference += (bandGain(*r, fs, centre, 1.0) - bandGain(*at48, 48000.0, centre, 1.0)) / 3.0;
            EXPECT_NEAR(difference, 0.0, 0.5) << "tank " << tank << ", " << fs << " Hz";
        }
    }
}

TEST(Spring, AtHighRatesANewResponseTakesOverWhole)
{
    CleanSpringFolder clean;
    const double fs = 192000.0;
    auto e = springEngine(fs, 512);
    auto fresh = springEngine(fs, 512);
    setParam(fresh->tree(), "spr_decay", 2.0f);
    fresh->prepareToPlay(fs, 512);
    const auto* longer = activeSpringResponse(fresh->processingState().spring);
    ASSERT_GT(longer->irLength, activeSpringResponse(e->processingState().spring)->irLength);

    setParam(e->tree(), "spr_decay", 2.0f);
    poll(*e);
    EXPECT_EQ(playUntilTaken(*e), 256);
    EXPECT_EQ(activeSpringResponse(e->processingState().spring), longer);
}

} // namespace BRIZZER_TEST_FILE
