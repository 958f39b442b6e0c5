/*
 * Checks the cassette as it sits in the engine. Each test makes an engine whose module mask holds
 * the cassette bit, sets parameters through its tree, prepares it and runs drum signals through it
 * in host blocks. The expected result is a delayed copy of the input, a CassetteState driven by
 * hand, a second engine, or known coefficients in the engine's own state. Audio is compared
 * exactly except at intensity 0, so the order of float operations in an expectation matters. Where
 * a rate factor is chosen, it is set before prepareToPlay, because lengths and latency depend on
 * it.
 */
#include "../../engine/SketchProcessor.h"
#include "../TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace BRIZZER_TEST_FILE
{
using testutil::setParam;
using testutil::Stereo;

namespace
{
// Stores a plain value straight into the parameter's atomic, so that fractions such as 2.5 for a
// stepped choice, or values below the range, reach the engine as they are. The id must name an
// existing parameter, since the returned pointer is used unchecked.
void writeRaw(SketchProcessor& e, const char* id, float value)
{
    e.tree().getRawParameterValue(id)->store(value);
}

Stereo drums(int n, double rate, unsigned seed)
{
    return {testutil::drumSignal(n, rate, seed, 0), testutil::drumSignal(n, rate, seed, 1)};
}

// An engine with the cassette alone, on and coloured.
void configure(SketchProcessor& e, bool on, float intensity)
{
    setParam(e.tree(), "cass_on", on ? 1.0f : 0.0f);
    // OnIsTheModuleWeightedByTheIntensity repeats these five values by hand in its CassetteState;
    // a change here needs the same change there.
    setParam(e.tree(), "cass_amt", 0.8f);
    setParam(e.tree(), "cass_bright", 0.7f);
    setParam(e.tree(), "cass_type", 3.0f);
    setParam(e.tree(), "cass_quality", 1.0f);
    setParam(e.tree(), "cass_age", 0.4f);
    setParam(e.tree(), "intensity", intensity);
}

// The engine's intensity weight of the cassette.
float blendOf(float intensity)
{
    // The exponent puts half the blend at intensity 0.33: 0.67 to the power 1.7308 is 0.5, so the
    // weight is 1 - 0.5 = 0.5. The ends are answered without pow and are exactly 0 and 1.
    return intensity >= 1.0f   ? 1.0f
           : intensity <= 0.0f ? 0.0f
                               : 1.0f - std::pow(1.0f - intensity, 1.7308015189206372f);
}
} // namespace

TEST(CassetteEngine, OffIsPureLatencyAtEveryRateFactor)
{
    struct Case
    {
        double rate;
        int factor, delay;
    };
    // The delay is the half length at the base rate times the factor: 192000 / 4 is 48000 with 139
    // samples, and 4 * 139 = 556.
    const Case cases[] = {
        {44100, 1, 127}, {48000, 1, 139}, {88200, 2, 254}, {176400, 4, 508}, {192000, 4, 556}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " x" << c.factor);
        SketchProcessor e(1 << modCassette, 0);
        configure(e, false, 1.0f);
        e.setSettings({.rateFactor = c.factor});
        e.prepareToPlay(c.rate, 256);
        ASSERT_EQ(e.getLatencySamples(), c.delay);
        const auto in = drums(3000, c.rate, 4);
        // Blocks of 300 are longer than the 256 the engine was prepared for.
        const auto out = testutil::runBlocks(e, in, 300);
        for (int t = 0; t < 3000; ++t)
        {
            // Exact equality demands a plain delay when off. Splitting into bands and summing them
            // again would leave rounding errors, which the check at intensity 0 further down has
            // to allow for.
            ASSERT_EQ(out.l[(size_t)t], t >= c.delay ? in.l[(size_t)(t - c.delay)] : 0.0f) << t;
            ASSERT_EQ(out.r[(size_t)t], t >= c.delay ? in.r[(size_t)(t - c.delay)] : 0.0f) << t;
        }
    }
}

TEST(CassetteEngine, OnIsTheModuleWeightedByTheIntensity)
{
    // The chain loop hands the module its input and the intensity weights; the module's output
    // is then mixed against its delayed input (always in the blend form).
    for (int factor : {1, 2, 4})
        for (float intensity : {0.0f, 0.33f, 0.7f, 1.0f})
        {
            SCOPED_TRACE(testing::Message() << "x" << factor << " intensity " << intensity);
            const double rate = 44100.0 * factor;
            SketchProcessor e(1 << modCassette, 0);
            configure(e, true, intensity);
            e.setSettings({.rateFactor = factor});
            e.prepareToPlay(rate, 512);
            const int n = 3000;
            const auto in = drums(n, rate, 6);
            const auto out = testutil::runBlocks(e, in, 512);

            CassetteState unit;
            unit.amount = 0.8f;
            unit.brightness = 0.7f;
            unit.tapeType = 3;
            unit.quality = 1;
            unit.age = 0.4f;
            prepareCassette(unit, rate, factor);
            // processCassette works in place, so it gets copies; the untouched input is still
            // needed for the dry signal.
            auto l = in.l, r = in.r;
            // The intensity is read back from the tree, so the expected weight comes from the
            // value stored there and not from the loop's literal.
            const std::vector<float> weights((size_t)n, blendOf(testutil::raw(e.tree(), "intensity")));
            for (int start = 0; start < n; start += 512)
                processCassette(unit, l.data() + start, r.data() + start, std::min(512, n - start),
                                weights.data() + start);

            const int d = unit.latency;
            for (int t = 0; t < n; ++t)
            {
                const float dryL = t >= d ? in.l[(size_t)(t - d)] : 0.0f;
                const float dryR = t >= d ? in.r[(size_t)(t - d)] : 0.0f;
                // The factor is 1, yet dry + (wet - dry) can differ from wet in the last bit. The
                // sum must stay in this form for the exact comparison to hold.
                ASSERT_EQ(out.l[(size_t)t], dryL + 1.0f * (l[(size_t)t] - dryL)) << t;
                ASSERT_EQ(out.r[(size_t)t], dryR + 1.0f * (r[(size_t)t] - dryR)) << t;
                if (intensity == 0.0f)
                {
                    ASSERT_NEAR(out.l[(size_t)t], dryL, 3e-7f) << t;
                }
            }
            if (intensity == 0.33f)
            {
                // About half: the fourth colour slot, barely moved towards the fifth.
                EXPECT_NEAR(unit.colourWeight, 0.5f, 0.002f);
                // Stricter than the line above: a weight just under 0.5 would pass there but floor
                // to slot 3 here.
                EXPECT_EQ((int)std::floor(8.0f * unit.colourWeight), 4);
            }
        }
}

TEST(CassetteEngine, HostBlockSizeDoesNotChangeTheOutput)
{
    // Intensity on the move, host blocks below and beyond the prepared size.
    Stereo reference;
    for (int block : {512, 1, 37, 256, 2000})
    {
        SCOPED_TRACE(block);
        SketchProcessor e(1 << modCassette, 0);
        configure(e, true, 1.0f);
        e.setSettings({.rateFactor = 2});
        e.prepareToPlay(88200.0, 512);
        // Written after prepareToPlay, so the stream starts with a change from 1.0 to 0.2 still to
        // be taken up. Set earlier, there would be no movement for the block sizes to disagree on.
        writeRaw(e, "intensity", 0.2f);
        const auto out = testutil::runBlocks(e, drums(6000, 88200.0, 2), block);
        // The first size, 512, supplies the reference for the other four.
        if (reference.l.empty())
        {
            reference = out;
            continue;
        }
        EXPECT_EQ(out.l, reference.l);
        EXPECT_EQ(out.r, reference.r);
    }
}

TEST(CassetteEngine, ClearRunningStateLeavesNoStaleAudio)
{
    for (int factor : {1, 2, 4})
    {
        SCOPED_TRACE(factor);
        const double rate = 48000.0 * factor;
        // Both engines are set up alike, but one of them first plays 7000 samples of another
        // signal. After clearing it must match the unused one exactly, so a single leftover
        // history sample shows up.
        SketchProcessor used(1 << modCassette, 0), fresh(1 << modCassette, 0);
        for (auto* e : {&used, &fresh})
        {
            configure(*e, true, 0.8f);
            e->setSettings({.rateFactor = factor});
            e->prepareToPlay(rate, 256);
        }
        testutil::runBlocks(used, drums(7000, rate, 1), 256);
        used.clearRunningState();

        const auto x = drums(4000, rate, 9);
        const auto a = testutil::runBlocks(used, x, 256);
        const auto b = testutil::runBlocks(fresh, x, 256);
        EXPECT_EQ(a.l, b.l);
        EXPECT_EQ(a.r, b.r);
    }
}

TEST(CassetteEngine, ParametersReachTheModuleOnlyWhileItIsOn)
{
    SketchProcessor e(1 << modCassette, 0);
    e.prepareToPlay(44100.0, 128);
    // A reference to the live state, so the checks after each runBlocks see what that run left
    // there.
    const auto& s = e.processingState().cassette;
    const auto block = drums(128, 44100.0, 3);

    setParam(e.tree(), "cass_on", 1.0f);
    setParam(e.tree(), "cass_amt", 1.0f);
    setParam(e.tree(), "cass_bright", 1.0f);
    writeRaw(e, "cass_type", 2.5f);     // rounds to 3 (IV)
    writeRaw(e, "cass_quality", -0.4f); // rounds to 0 (cheap)
    setParam(e.tree(), "cass_age", 0.95f);
    testutil::runBlocks(e, block, 128);
    // Amount 1 and brightness 1: the high offset is 1.98 - 0.58 for the amount plus 2.45 for the
    // brightness, 3.85.
    EXPECT_NEAR(s.slope, 0.4735, 1e-6);
    EXPECT_NEAR(s.offset, 2.063, 1e-6);
    EXPECT_NEAR(s.highOffset, 3.85, 1e-6);
    EXPECT_EQ(s.slowBlend, 0.0);
    EXPECT_EQ(s.tapeType, 3);
    EXPECT_EQ(s.quality, 0);
    EXPECT_EQ(s.age, 0.95f);

    writeRaw(e, "cass_type", -0.4f);
    testutil::runBlocks(e, block, 128);
    EXPECT_EQ(s.tapeType, 0);

    // Off: the coefficients stay as they are.
    setParam(e.tree(), "cass_on", 0.0f);
    setParam(e.tree(), "cass_amt", 0.0f);
    setParam(e.tree(), "cass_type", 1.0f);
    testutil::runBlocks(e, block, 128);
    EXPECT_NEAR(s.slope, 0.4735, 1e-6);
    EXPECT_EQ(s.tapeType, 0);

    setParam(e.tree(), "cass_on", 1.0f);
    testutil::runBlocks(e, block, 128);
    // The amount and type set while the cassette was off take effect with the first block after it
    // is switched on again.
    EXPECT_NEAR(s.slope, 0.9084, 1e-6);
    EXPECT_EQ(s.tapeType, 1);
}

} // namespace BRIZZER_TEST_FILE
