#include "../../engine/SketchProcessor.h"
#include "../../modules/Texture.h"
#include "../TestHelpers.h"
#include "TextureFamilyHostile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace BRIZZER_TEST_FILE
{
using testutil::Stereo;

namespace
{
void writeRaw(SketchProcessor& e, const char* id, float value)
{
    e.tree().getRawParameterValue(id)->store(value);
}

// A fresh texture unit with the block amounts set directly.
Stereo runUnit(TextureState& s, double fs, Stereo x, int block)
{
    for (size_t start = 0; start < x.l.size(); start += (size_t)block)
    {
        const int n = (int)std::min((size_t)block, x.l.size() - start);
        processTexture(s, fs, x.l.data() + start, x.r.data() + start, n);
    }
    return x;
}

TextureState unitWith(float crush, float vintage)
{
    TextureState s;
    prepareTexture(s);
    s.crush = crush;
    s.vintage = vintage;
    return s;
}
} // namespace

TEST(Texture, StagesSwitchOnStrictlyAboveTheirThresholds)
{
    struct Case
    {
        float crushParam, vintageParam, intensity;
        bool changes;
    };
    const Case cases[] = {
        {0.001f, 1.0f, 1.0f, false}, // p = 0.001 exactly: crush stays off
        {0.0011f, 1.0f, 1.0f, true}, //
        {0.0f, 1.005f, 1.0f, false}, // v = 1.005 exactly: vintage stays off
        {0.0f, 1.0051f, 1.0f, true}, //
        {1.0f, 2.0f, 0.0f, false},   // intensity 0: p = 0, v = 1
        {0.002f, 1.0f, 0.5f, false}, // p = 0.001
        {0.0f, 1.01f, 0.5f, false},  // v = 1.005
        {0.0f, 1.01f, 0.6f, true},
    };
    const Stereo in{testutil::noise(1000, 3), testutil::noise(1000, 4)};
    for (const auto& c : cases)
    {
        TextureState s;
        prepareTexture(s);
        setTextureAmounts(s, c.crushParam, c.vintageParam, c.intensity);
        const auto out = runUnit(s, 96000.0, in, 256);
        EXPECT_EQ(out.l != in.l || out.r != in.r, c.changes)
            << c.crushParam << " " << c.vintageParam << " " << c.intensity;
        if (!c.changes)
        {
            EXPECT_EQ(s.crushPhase[0], 0.0) << "no state moves while both stages rest";
        }
    }
}

TEST(Texture, CrushHoldsAtTheCrushRate)
{
    struct Case
    {
        double fs;
        float p;
        int firstTake; // the output is 0 until the phase first reaches 1
    };
    const Case cases[] = {
        {44100.0, 1.0f, 5},    // 8 kHz: a new value about every 5.5 samples
        {44100.0, 0.0011f, 1}, // just below one: one sample in several hundred repeats
        {96000.0, 0.0011f, 2}, // about 0.46: holds every other sample or so
        {22050.0, 0.2f, 0},    // the crush rate is above fs: every sample is taken
        {48000.0, 0.5f, 2},
    };
    const int n = 44100;
    std::vector<float> ramp((size_t)n);
    for (int t = 0; t < n; ++t)
        ramp[(size_t)t] = 0.01f * (float)(t + 1); // every take differs from the one before
    for (const auto& c : cases)
    {
        auto s = unitWith(c.p, 1.0f);
        const auto out = runUnit(s, c.fs, {ramp, ramp}, 333);
        const double ratio = std::min(textureCrushRate(c.p) / c.fs, 1.0);
        int takes = 0, first = -1;
        float last = 0.0f;
        for (int t = 0; t < n; ++t)
            if (out.l[(size_t)t] != last)
            {
                last = out.l[(size_t)t];
                ++takes;
                first = first < 0 ? t : first;
            }
        EXPECT_EQ(first, c.firstTake) << c.fs << " " << c.p;
        EXPECT_NEAR(takes, std::floor(n * ratio), 1.0) << c.fs << " " << c.p;
        EXPECT_EQ(out.l, out.r);
    }
    EXPECT_NEAR(textureCrushRate(1.0f), 8000.0, 1e-9);
    EXPECT_EQ(textureCrushRate(0.0f), 44100.0);
}

TEST(Texture, QuantiserRoundsHalvesUp)
{
    // At 4 kHz the crush rate is above fs: every sample is taken and only the quantiser acts.
    struct Case
    {
        float p;
        float steps;    // input in quantiser steps
        float expected; // output in steps
    };
    const Case cases[] = {{1.0f, 0.5f, 1.0f},
                          {1.0f, -0.5f, 0.0f},
                          {1.0f, 1.5f, 2.0f},
                          {1.0f, -1.5f, -1.0f},
                          {1.0f, 0.49f, 0.0f},
                          {1.0f, 7.0f, 7.0f},
                          {0.5f, 2.5f, 3.0f},
                          {0.5f, -2.51f, -3.0f},
                          {0.5f, 1000.4f, 1000.0f},
                          // Around 2^23 steps, where floats become whole, and far beyond an int.
                          {1.0f, 8388607.0f, 8388607.0f},
                          {1.0f, -8388606.5f, -8388606.0f},
                          {1.0f, 16777216.0f, 16777216.0f},
                          {1.0f, -3.0e9f, -3.0e9f}};
    for (const auto& c : cases)
    {
        const float q = std::exp2(6.0f * c.p - 15.0f);
        auto s = unitWith(c.p, 1.0f);
        float l = c.steps * q, r = c.steps * q;
        processTexture(s, 4000.0, &l, &r, 1);
        EXPECT_EQ(l, c.expected * q) << c.p << " " << c.steps;
    }
}

TEST(Texture, BlocksAtOneAmountMatchTheSampleBySampleRun)
{
    // An intensity that moves within a block runs each channel sample by sample; at one amount the
    // channels share their passes. Each sample's arithmetic is the same, so a stream cut into blocks
    // of every length comes out bit for bit as one such block (whose last sample moves).
    struct Case
    {
        float crush, vintage;
    };
    const Case cases[] = {{0.7f, 1.0f}, {0.0f, 1.8f}, {1.0f, 2.0f}, {0.25f, 1.3f}};
    const int sizes[] = {1, 203, 512, 5, 3};
    const int total = 724;
    const auto hostile = hostileSamples(total);
    for (const auto& c : cases)
    {
        const float step = std::exp2(6.0f * c.crush - 15.0f);
        Stereo in{testutil::noise(total + 1, 7), testutil::noise(total + 1, 8)};
        for (int t = 0; t < total; t += 3)
        {
            in.l[(size_t)t] = hostile[(size_t)t];
            // Halves of the grid, and beyond 2^23 steps where the floor leaves a float alone.
            in.r[(size_t)t] = t % 2 == 0 ? ((float)(t % 17) - 8.5f) * step : 2.0e5f * (float)(t % 5 - 2);
        }
        TextureState blocks, whole;
        prepareTexture(blocks);
        prepareTexture(whole);
        setTextureAmounts(blocks, c.crush, c.vintage, 1.0f);
        setTextureAmounts(whole, c.crush, c.vintage, 1.0f);

        Stereo a = in;
        const std::vector<float> ones(512, 1.0f);
        for (int start = 0, b = 0; start < total; ++b)
        {
            const int n = std::min(sizes[b % 5], total - start);
            processTexture(blocks, 44100.0, a.l.data() + start, a.r.data() + start, n, ones.data());
            start += n;
        }
        Stereo w = in;
        std::vector<float> intensity((size_t)total + 1, 1.0f);
        intensity.back() = 0.5f;
        processTexture(whole, 44100.0, w.l.data(), w.r.data(), total + 1, intensity.data());

        EXPECT_EQ(std::memcmp(a.l.data(), w.l.data(), sizeof(float) * total), 0)
            << c.crush << " " << c.vintage;
        EXPECT_EQ(std::memcmp(a.r.data(), w.r.data(), sizeof(float) * total), 0)
            << c.crush << " " << c.vintage;
    }
}

TEST(Texture, VintageCoefficientsAtFullAmount)
{
    const auto k = textureVintageCoefficients(2.0f, 44100.0);
    EXPECT_FLOAT_EQ(k.emphasis, 7.0f);
    EXPECT_FLOAT_EQ(k.drive, 3.2f);
    EXPECT_FLOAT_EQ(k.deEmphasis, -0.77f);
    EXPECT_FLOAT_EQ(k.lowCut, -0.35f);
    EXPECT_FLOAT_EQ(k.lowLift, 0.3f);
    EXPECT_NEAR(k.c1, 1.0 - std::exp(-2.0 * M_PI * 2122.0 / 44100.0), 1e-6);
    EXPECT_NEAR(k.c2, 1.0 - std::exp(-2.0 * M_PI * 160.0 / 44100.0), 1e-6);
    EXPECT_NEAR(k.c3, 1.0 - std::exp(-2.0 * M_PI * 1502.0 / 44100.0), 1e-6);
    EXPECT_NEAR(k.c4, 1.0 - std::exp(-2.0 * M_PI * 300.0 / 44100.0), 1e-6);
    const auto none = textureVintageCoefficients(1.0f, 44100.0);
    EXPECT_NEAR(none.c3, 1.0 - std::exp(-2.0 * M_PI * 2122.0 / 44100.0), 1e-6);
    EXPECT_EQ(none.deEmphasis, 0.0f);
}

TEST(Texture, KeptVintageCoefficientsEqualThePerBlockComputation)
{
    // v and the rate change between some blocks and stand still between others.
    struct Block
    {
        float v;
        double fs;
    };
    const Block blocks[] = {{1.867f, 44100.0}, {1.867f, 44100.0}, {1.5f, 44100.0}, {1.5f, 48000.0},
                            {1.5f, 48000.0},   {2.0f, 48000.0},   {1.0f, 48000.0}, {2.0f, 48000.0},
                            {1.867f, 96000.0}, {1.867f, 44100.0}};
    TextureState kept, fresh;
    prepareTexture(kept);
    prepareTexture(fresh);
    const auto in = testutil::noise(256, 8);
    for (const auto& b : blocks)
    {
        kept.vintage = fresh.vintage = b.v;
        fresh.coefficientsVintage = -1.0f; // forces the computation of this block
        auto l1 = in, r1 = in, l2 = in, r2 = in;
        processTexture(kept, b.fs, l1.data(), r1.data(), 256);
        processTexture(fresh, b.fs, l2.data(), r2.data(), 256);
        ASSERT_EQ(l1, l2) << b.v << " " << b.fs;
        if (b.v > 1.005f)
        {
            const auto k = textureVintageCoefficients(b.v, b.fs);
            EXPECT_EQ(std::memcmp(&k, &kept.coefficients, sizeof k), 0) << b.v << " " << b.fs;
        }
    }
}

TEST(Texture, VintageSmallSignalDcGainAndSoftSaturation)
{
    // Small-signal DC gain: the low cut ahead of the saturator and the low lift after it.
    for (float a : {0.25f, 0.5f, 1.0f})
    {
        auto s = unitWith(0.0f, 1.0f + a);
        const std::vector<float> dc(44100, 1.0e-3f);
        const auto out = runUnit(s, 44100.0, {dc, dc}, 512);
        EXPECT_NEAR(out.l.back() / 1.0e-3f, (1.0f - 0.35f * a) * (1.0f + 0.3f * a), 1e-3) << a;
    }

    // Loud input saturates: four times the level gives well under twice the peak.
    auto peak = [](float amplitude)
    {
        auto s = unitWith(0.0f, 2.0f);
        std::vector<float> x(4410);
        for (size_t t = 0; t < x.size(); ++t)
            x[t] = amplitude * (float)std::sin(2.0 * M_PI * 1000.0 * (double)t / 44100.0);
        const auto out = runUnit(s, 44100.0, {x, x}, 512);
        float p = 0.0f;
        for (size_t t = 2205; t < x.size(); ++t)
            p = std::max(p, std::abs(out.l[t]));
        return p;
    };
    EXPECT_LT(peak(4.0f), 2.0f * peak(1.0f));
    EXPECT_NEAR(peak(0.001f) * 4.0f, peak(0.004f), 0.01f * peak(0.004f)); // small signals are linear
}

TEST(TextureEngine, IntensityZeroAndOffPassTheSignalUnchanged)
{
    const Stereo in{testutil::drumSignal(8192, 44100.0, 1, 0), testutil::drumSignal(8192, 44100.0, 1, 1)};
    for (float on : {1.0f, 0.0f})
    {
        SketchProcessor e(1 << modTexture, 0);
        writeRaw(e, "tex_on", on);
        writeRaw(e, "tex_crush", 1);
        writeRaw(e, "tex_vintage", 2);
        writeRaw(e, "intensity", on > 0.5f ? 0.0f : 1.0f);
        e.prepareToPlay(44100.0, 512);
        const auto out = testutil::runBlocks(e, in, 512);
        EXPECT_EQ(out.l, in.l) << on;
        EXPECT_EQ(out.r, in.r) << on;
        EXPECT_EQ(e.processingState().texture.crushPhase[0], 0.0);
    }
}

TEST(TextureEngine, CrushCarriesOverPrepareAndResetClearsEverything)
{
    auto make = []
    {
        auto e = std::make_unique<SketchProcessor>(1 << modTexture, 0);
        writeRaw(*e, "tex_on", 1);
        writeRaw(*e, "tex_crush", 0.8f);
        writeRaw(*e, "tex_vintage", 1.9f);
        e->prepareToPlay(48000.0, 256);
        return e;
    };
    const Stereo in{testutil::drumSignal(4000, 48000.0, 2, 0), testutil::drumSignal(4000, 48000.0, 2, 1)};
    auto used = make();
    testutil::runBlocks(*used, in, 256);

    // A prepare keeps the crush cycle and clears only the vintage filters.
    const double phase = used->processingState().texture.crushPhase[1];
    const float held = used->processingState().texture.crushHeld[1];
    used->prepareToPlay(48000.0, 256);
    EXPECT_EQ(used->processingState().texture.crushPhase[1], phase);
    EXPECT_EQ(used->processingState().texture.crushHeld[1], held);
    EXPECT_EQ(used->processingState().texture.vintageState[1][2], 0.0f);

    // A reset leaves nothing of the past: the output equals that of a fresh engine.
    testutil::runBlocks(*used, in, 256);
    used->clearRunningState();
    auto fresh = make();
    const auto a = testutil::runBlocks(*used, in, 256);
    const auto b = testutil::runBlocks(*fresh, in, 256);
    EXPECT_EQ(a.l, b.l);
    EXPECT_EQ(a.r, b.r);
}

TEST(Texture, GivesFiniteOutputWhateverItIsFed)
{
    for (float crush : {0.0f, 0.5f})
    {
        auto s = unitWith(crush, 2.0f);
        const auto hostile = hostileSamples(210);
        const auto bad = runUnit(s, 48000.0, {hostile, hostile}, 64);
        const auto out = runUnit(s, 48000.0, {testutil::noise(256, 1), testutil::noise(256, 2)}, 64);
        for (const auto* x : {&bad.l, &bad.r, &out.l, &out.r})
            for (float v : *x)
                ASSERT_TRUE(std::isfinite(v)) << crush;
    }
}

} // namespace BRIZZER_TEST_FILE
