#include "DriveTestKit.h"

#include "../../modules/Clip.h"
#include "../../modules/FastMath.h"
#include "../../platform/WidePath.h"
#include "WidePathGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <complex>
#include <limits>

namespace BRIZZER_TEST_FILE
{
using drivekit::makeEngine;

namespace
{
constexpr double pi = 3.14159265358979323846;

// Runs the clip over a copy of the input and returns it.
testutil::Stereo clip(ClipState& st, int type, float depth, testutil::Stereo x)
{
    std::vector<float> dryL(x.l.size()), dryR(x.r.size());
    processClip(st, type, depth, x.l.data(), x.r.data(), (int)x.l.size(), dryL.data(), dryR.data());
    return x;
}

// The gain in dB at hz of the one-pole low-pass y += a (x - y) at the rate fs.
double onePoleDb(double a, double hz, double fs)
{
    const auto z = std::polar(1.0, -2.0 * pi * hz / fs);
    return 20.0 * std::log10(std::abs(a / (1.0 - (1.0 - a) * z)));
}

// The weighted dB error of a one-pole at F Hz and rate c against one at f Hz and rate b, as the
// fit measures it.
double fitError(double f, double b, double F, double c)
{
    auto db = [](double p, double w)
    { return 20.0 * std::log10((1 - p) / std::hypot(1 - p * std::cos(w), p * std::sin(w))); };
    const double P = std::exp(-2 * pi * f / b), Q = std::exp(-2 * pi * F / c);
    double sum = 0.0;
    for (int k = 0; k < 40; ++k)
    {
        const double fk = 200.0 * std::pow(std::min(0.49 * b, 20000.0) / 200.0, k / 39.0);
        const double T = db(P, 2 * pi * fk / b);
        const double v = std::clamp((T + 40) / 40, 0.0, 1.0);
        const double d = db(Q, 2 * pi * fk / c) - T;
        sum += v * v * d * d;
    }
    return sum;
}
} // namespace

TEST(ClipFit, FindsTheBestCornerAndImprovesOnTheNominalOne)
{
    struct Case
    {
        float corner;
        double base, running;
    };
    for (const Case c : {Case{2800, 44100, 88200}, Case{300, 48000, 192000}, Case{16000, 48000, 96000},
                         Case{7000, 44100, 176400}, Case{16000, 22050, 88200}})
    {
        const double fitted = fitClipOnePole(c.corner, c.base, c.running);
        // A fine scan of the same interval finds nothing better.
        const double lo = std::log(0.5 * c.corner),
                     hi = std::log(std::min(20.0 * c.corner, 0.45 * c.running));
        double best = std::numeric_limits<double>::max();
        for (int i = 0; i <= 4000; ++i)
            best =
                std::min(best, fitError(c.corner, c.base, std::exp(lo + (hi - lo) * i / 4000.0), c.running));
        const double error = fitError(c.corner, c.base, fitted, c.running);
        EXPECT_LE(error, best * (1.0 + 1e-6) + 1e-12) << c.corner;
        EXPECT_LE(error, fitError(c.corner, c.base, c.corner, c.running)) << c.corner;
    }
}

// Without oversampling each filter is the nominal one-pole: its time constant is 1 / (2 pi f).
// Oversampled, each one sounds at the running rate more like the nominal one at the base rate than
// the nominal one at the running rate does.
TEST(ClipFit, OversampledFiltersSoundLikeTheBaseRateOnes)
{
    struct Filter
    {
        float ClipState::*coefficient;
        double corner;
    };
    const Filter filters[] = {{&ClipState::lp2800, 2800.0},
                              {&ClipState::lp300, 300.0},
                              {&ClipState::lp16000, 16000.0},
                              {&ClipState::lp7000, 7000.0}};
    ClipState base, nominal, over;
    prepareClip(base, 48000.0, 1);
    prepareClip(nominal, 192000.0, 1);
    prepareClip(over, 192000.0, 4);
    for (const auto& f : filters)
    {
        // Samples for a step to cover 1 - 1/e of its way.
        const double a = base.*f.coefficient;
        double y = 0.0;
        int n = 0;
        for (; y < 1.0 - std::exp(-1.0); ++n)
            y += a * (1.0 - y);
        EXPECT_NEAR(n, 48000.0 / (2.0 * pi * f.corner), 1.0) << f.corner;

        // The response over 200 Hz to 20 kHz, weighted by how much of the signal the base-rate
        // filter passes.
        auto miss = [&](const ClipState& running)
        {
            double sum = 0.0;
            for (int k = 0; k < 40; ++k)
            {
                const double hz = 200.0 * std::pow(100.0, k / 39.0);
                const double target = onePoleDb(base.*f.coefficient, hz, 48000.0);
                const double weight = std::clamp((target + 40.0) / 40.0, 0.0, 1.0);
                sum +=
                    weight * weight * std::pow(onePoleDb(running.*f.coefficient, hz, 192000.0) - target, 2.0);
            }
            return sum;
        };
        EXPECT_LT(miss(over), miss(nominal)) << f.corner;
    }
}

TEST(ClipShapes, StatedPoints)
{
    struct Case
    {
        int type;
        float input, output;
    };
    // Gold: straight up to 0.7, then bending towards 1. V72: a little gain into a soft ceiling at
    // 0.88.
    const Case cases[] = {
        {clipGold, 1.0f, 0.88963617f},  {clipGold, -1.0f, -0.88963617f}, {clipGold, 0.7f, 0.7f},
        {clipGold, -0.35f, -0.35f},     {clipGold, 1e6f, 1.0f},          {clipV72, 0.5f, 0.50924098f},
        {clipV72, -0.5f, -0.50924098f}, {clipV72, 1e4f, 0.88f},          {clipV72, -1e4f, -0.88f},
    };
    for (const auto& c : cases)
    {
        ClipState st;
        prepareClip(st, 48000.0, 1);
        const auto out = clip(st, c.type, 1.0f, drivekit::constant(1, c.input));
        EXPECT_NEAR(out.l[0], c.output, 1e-6f) << c.type << " at " << c.input;
    }

    // Gold: unchanged up to 0.7, never beyond 1.
    ClipState st;
    prepareClip(st, 48000.0, 1);
    const auto in = drivekit::drums(4000, 48000.0, 8, 3.0f);
    const auto out = clip(st, clipGold, 1.0f, in);
    for (size_t i = 0; i < in.l.size(); ++i)
    {
        ASSERT_LE(std::abs(out.l[i]), 1.0f);
        if (std::abs(in.l[i]) <= 0.7f)
        {
            ASSERT_EQ(out.l[i], in.l[i]);
        }
    }
}

// The filtered types shape by band: quiet material passes within a dB at any frequency, loud
// material is held down more in one band than in the other, and nothing leaves the curve's
// ceiling. The VCME clips emphasised treble, the iron saturates its lows harder than its highs, and
// the tape's low-pass slides down as its overshoot grows.
TEST(ClipShapes, FilteredTypesShapeLoudMaterialByBand)
{
    const double fs = 48000.0;
    auto gainDb = [&](int type, double hz, float level)
    {
        const int n = 9600;
        testutil::Stereo in{std::vector<float>((size_t)n), {}};
        for (int i = 0; i < n; ++i)
            in.l[(size_t)i] = level * (float)std::sin(2.0 * pi * hz * i / fs);
        in.r = in.l;
        ClipState st;
        prepareClip(st, fs, 1);
        const auto out = clip(st, type, 1.0f, in);
        double o = 0.0, x = 0.0;
        for (int i = n / 2; i < n; ++i)
        {
            o += (double)out.l[(size_t)i] * out.l[(size_t)i];
            x += (double)in.l[(size_t)i] * in.l[(size_t)i];
        }
        return 10.0 * std::log10(o / x);
    };
    struct Case
    {
        int type;
        double held, kept; // the band held down more, the band held down less
        double quietTolerance;
    };
    const Case cases[] = {
        {clipVcme, 8000.0, 100.0, 0.6}, {clipIron, 60.0, 3000.0, 0.05}, {clipTape, 10000.0, 1000.0, 1.0}};
    for (const auto& c : cases)
    {
        const double quietHeld = gainDb(c.type, c.held, 0.01f), quietKept = gainDb(c.type, c.kept, 0.01f);
        const double loudHeld = gainDb(c.type, c.held, 1.5f), loudKept = gainDb(c.type, c.kept, 1.5f);
        EXPECT_NEAR(quietKept, 0.0, c.quietTolerance) << c.type;
        EXPECT_NEAR(quietHeld, 0.0, c.quietTolerance) << c.type;
        EXPECT_LT(loudHeld - loudKept, quietHeld - quietKept - 1.0) << c.type;

        ClipState st;
        prepareClip(st, fs, 1);
        const auto out = clip(st, c.type, 1.0f, drivekit::drums(6000, fs, 6, 8.0f));
        const float ceiling = c.type == clipTape ? 1.0f / 1.1f : 1.0f;
        EXPECT_LE(drivekit::peak(out.l), ceiling) << c.type;
    }
}

// Both channels' filters run side by side and the curves over whole runs: each channel must
// still come out as it does alone, whatever the other channel holds and however the block is cut.
TEST(ClipShapes, ChannelsAndBlockCutsStayIndependent)
{
    const auto in = drivekit::drums(3000, 96000.0, 4, 1.8f);
    for (int type = 0; type < numClipTypes; ++type)
    {
        ClipState alone[2];
        testutil::Stereo expected[2];
        for (int c = 0; c < 2; ++c)
        {
            prepareClip(alone[c], 96000.0, 2);
            const auto& x = c == 0 ? in.l : in.r;
            expected[c] = clip(alone[c], type, 0.8f, {x, x});
        }
        for (int cut : {1, 3, 4, 7, 512})
        {
            ClipState st;
            prepareClip(st, 96000.0, 2);
            testutil::Stereo out = in;
            std::vector<float> dryL(out.l.size()), dryR(out.r.size());
            for (int i = 0; i < (int)out.l.size(); i += cut)
                processClip(st, type, 0.8f, out.l.data() + i, out.r.data() + i,
                            std::min(cut, (int)out.l.size() - i), dryL.data(), dryR.data());
            EXPECT_EQ(out.l, expected[0].l) << type << " in runs of " << cut;
            EXPECT_EQ(out.r, expected[1].l) << type << " in runs of " << cut;
        }
    }
}

TEST(ClipShapes, SilenceStaysSilentAndBadSamplesBecomeZero)
{
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (int type = 0; type < numClipTypes; ++type)
        for (float depth : {1.0f, 0.5f, 0.0f})
        {
            ClipState st;
            prepareClip(st, 48000.0, 1);
            auto x = drivekit::constant(600, 0.0f);
            x.l[100] = bad[0];
            x.r[200] = bad[1];
            x.l[300] = bad[2];
            const auto out = clip(st, type, depth, x);
            // Blending against the raw input would bring the NaN back.
            EXPECT_EQ(drivekit::peak(out.l) + drivekit::peak(out.r), 0.0f) << type << " depth " << depth;
        }
}

TEST(ClipShapes, DepthBlendsWithTheInput)
{
    const auto in = drivekit::drums(2000, 48000.0, 2, 2.0f);
    for (int type = 0; type < numClipTypes; ++type)
    {
        ClipState a, b, c;
        for (auto* st : {&a, &b, &c})
            prepareClip(*st, 48000.0, 1);
        const auto full = clip(a, type, 1.0f, in);
        const auto half = clip(b, type, 0.5f, in);
        const auto none = clip(c, type, 0.0f, in);
        EXPECT_EQ(none.l, in.l) << type;
        EXPECT_NE(full.l, in.l) << type;
        for (size_t i = 0; i < in.l.size(); ++i)
            ASSERT_NEAR(half.l[i], 0.5f * (in.l[i] + full.l[i]), 1e-6f) << type << " " << i;
    }
}

TEST(ClipShapes, TapeEnvelopeTiming)
{
    // An overshoot of 0.3 held for 2 ms brings the envelope to 1 - 1/e of it; 80 ms of silence
    // then take it down by 1/e again.
    ClipState st;
    prepareClip(st, 48000.0, 1);
    clip(st, clipTape, 1.0f, drivekit::constant(96, 1.0f));
    EXPECT_NEAR(st.channels[0].tapeEnvelope, 0.3 * (1 - std::exp(-1.0)), 2e-4);
    const float peakEnvelope = st.channels[0].tapeEnvelope;
    clip(st, clipTape, 1.0f, drivekit::constant(3840, 0.0f));
    EXPECT_NEAR(st.channels[0].tapeEnvelope, peakEnvelope * std::exp(-1.0), 2e-4);
}

// The tape type's channels share the lanes of one register: the same bits as its single loop in
// floats, over loud material that keeps the envelope rising and falling, on either path.
TEST(ClipShapes, TapeGivesTheBitsOfItsSampleBySampleLoopOnEitherPath)
{
    WidePathGuard guard;
    const auto in = drivekit::drums(4000, 48000.0, 6, 2.5f);
    for (const bool portable : {true, false})
    {
        widepath::forcePortable(portable);
        ClipState st;
        prepareClip(st, 48000.0, 1);
        const ClipState fresh = st;
        const auto out = clip(st, clipTape, 0.7f, in);
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& x = ch == 0 ? in.l : in.r;
            const auto& y = ch == 0 ? out.l : out.r;
            float envelope = 0.0f, low = 0.0f;
            for (size_t i = 0; i < x.size(); ++i)
            {
                const float o = std::max(0.0f, std::abs(x[i]) - 0.7f);
                envelope += (o - envelope) * (o > envelope ? fresh.tapeAttack : fresh.tapeRelease);
                const float k =
                    fresh.lp16000 + std::min(3.0f * envelope, 1.0f) * (fresh.lp7000 - fresh.lp16000);
                low += (x[i] - low) * k;
                const float shaped = fastmath::tanh(1.1f * low) * 0.9090909f;
                const float expected = x[i] + 0.7f * (shaped - x[i]);
                ASSERT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(expected))
                    << "portable " << portable << " channel " << ch << " at " << i;
            }
            EXPECT_EQ(st.channels[ch].tapeEnvelope, envelope);
            EXPECT_EQ(st.channels[ch].tapeLow, low);
        }
    }
}

TEST(ClipEngine, DepthFollowsTheIntensityAndTypeChangesKeepTheFilters)
{
    const auto in = drivekit::drums(3000, 48000.0, 3, 2.0f);
    for (auto [depth, intensity] : {std::pair{0.0f, 1.0f}, std::pair{1.0f, 0.0f}})
    {
        auto e = makeEngine(
            modClip, 0, {{"clip_type", (float)clipVcme}, {"clip_depth", depth}, {"intensity", intensity}});
        const auto out = testutil::runBlocks(*e, in, 256);
        EXPECT_EQ(out.l, in.l);
    }

    auto e = makeEngine(modClip, 0, {{"clip_type", (float)clipVcme}, {"intensity", 0.5f}});
    testutil::runBlocks(*e, in, 512);
    EXPECT_EQ(e->processingState().clip.depth, 0.5f);
    const float pre = e->processingState().clip.channels[0].vcmePre;
    ASSERT_NE(pre, 0.0f);
    testutil::setParam(e->tree(), "clip_type", (float)clipGold);
    testutil::runBlocks(*e, in, 512);
    EXPECT_EQ(e->processingState().clip.channels[0].vcmePre, pre);
}

TEST(ClipEngine, OversampledEngineUsesFittedCorners)
{
    // The fitted tape low-pass at 96 kHz sounds like the nominal one at 48 kHz: a 12 kHz tone
    // comes out at nearly the same level, where the nominal corner at 96 kHz lets more through.
    auto level = [](double fs, int factor)
    {
        SketchProcessor p(1 << modClip, 0);
        p.setSettings({.rateFactor = factor});
        testutil::setParam(p.tree(), "clip_on", 1.0f);
        testutil::setParam(p.tree(), "clip_type", (float)clipTape);
        p.prepareToPlay(fs, 512);
        testutil::Stereo sine{std::vector<float>((size_t)fs), {}};
        for (size_t i = 0; i < sine.l.size(); ++i)
            sine.l[i] = 0.05f * (float)std::sin(2 * pi * 12000.0 * (double)i / fs);
        sine.r = sine.l;
        const auto out = testutil::runBlocks(p, sine, 512);
        return drivekit::peak(out.l, out.l.size() / 2);
    };
    const float base = level(48000.0, 1);
    EXPECT_NEAR(level(96000.0, 2) / base, 1.0f, 0.03f);
    EXPECT_GT(std::abs(level(96000.0, 1) / base - 1.0f), 0.03f);
}

} // namespace BRIZZER_TEST_FILE
