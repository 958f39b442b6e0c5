/*
 * Checks the glue and finisher kernels against closed-form values, and glue's run version against
 * its sample kernel. An update call first fills the state from the parameters; the sample kernels
 * then overwrite left and right in place, taking intensity on each call. At intensity 0 glue
 * returns its input unchanged, while the finisher still clips to +-1.
 */
#include "../../modules/Finisher.h"
#include "../../modules/Glue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace BRIZZER_TEST_FILE
{
TEST(Glue, UnityStaysUnityAndSmallSignalsRiseByKOverTanhK)
{
    for (float amount : {0.0f, 0.2f, 0.5f, 1.0f})
    {
        GlueState s;
        updateGlue(s, amount);
        // k runs from 0.4 at amount 0 to 3.0 at amount 1. The curve tanh(k x) / tanh(k) keeps +-1
        // in place for each k, and its slope at zero is k / tanh(k), from about 1.05 to about
        // 3.01.
        const float k = amount * 2.6f + 0.4f;
        float l = 1.0f, r = -1.0f;
        processGlueSample(s, 1.0f, l, r);
        EXPECT_NEAR(l, 1.0f, 1e-6f) << amount;
        EXPECT_NEAR(r, -1.0f, 1e-6f) << amount;
        l = r = 1.0e-4f;
        processGlueSample(s, 1.0f, l, r);
        EXPECT_NEAR(l / 1.0e-4f, k / std::tanh(k), 1e-3f) << amount;
    }
    GlueState hardest;
    updateGlue(hardest, 1.0f);
    // tanh(150) rounds to 1 and leaves 1 / tanh(3), about 1.005, so loud input may end slightly
    // above unity.
    float big = 50.0f, other = 0.0f;
    processGlueSample(hardest, 1.0f, big, other);
    EXPECT_NEAR(big, 1.0f / std::tanh(3.0f), 1e-6f);
}

TEST(Glue, IntensityZeroReturnsTheInputAndHalfTheMidpoint)
{
    GlueState s;
    updateGlue(s, 0.7f);
    for (float x : {-2.0f, -0.3f, 0.0f, 0.45f, 1.7f})
    {
        float l = x, r = x;
        processGlueSample(s, 0.0f, l, r);
        EXPECT_EQ(l, x);
        float full = x, unused = x;
        processGlueSample(s, 1.0f, full, unused);
        float half = x;
        processGlueSample(s, 0.5f, half, unused);
        EXPECT_NEAR(half, 0.5f * (x + full), 1e-6f);
    }
}

// The run works four samples at a time; each sample must come out as the per-sample kernel gives
// it with its own intensity, whatever the run's length.
TEST(Glue, RunEqualsTheSampleKernelWithEachSamplesIntensity)
{
    GlueState s;
    updateGlue(s, 0.6f);
    // 1 and 3 do not fill a group of four, 4 fills one exactly, 7 leaves three samples over and 64
    // leaves none.
    for (int n : {1, 3, 4, 7, 64})
    {
        std::vector<float> l((size_t)n), r((size_t)n), intensity((size_t)n);
        for (int i = 0; i < n; ++i)
        {
            l[(size_t)i] = 2.5f * (float)std::sin(0.7 * i + 0.3);
            r[(size_t)i] = -0.4f * (float)std::cos(1.3 * i);
            // The pattern 1, 0.37, 0.74 repeats every three samples and so shifts against the
            // groups of four: an intensity taken from the wrong sample shows.
            intensity[(size_t)i] = i % 3 == 0 ? 1.0f : 0.37f * (float)(i % 3);
        }
        auto expectedL = l, expectedR = r;
        for (int i = 0; i < n; ++i)
            processGlueSample(s, intensity[(size_t)i], expectedL[(size_t)i], expectedR[(size_t)i]);
        processGlueRun(s, intensity.data(), l.data(), r.data(), n);
        EXPECT_EQ(l, expectedL) << n;
        EXPECT_EQ(r, expectedR) << n;
    }
}

TEST(Finisher, IntensityZeroIsAUnityHardClipper)
{
    FinisherState s;
    // Strong drive and trim make it plain if either one leaks into the output at intensity 0.
    updateFinisher(s, {24.0f, 0.0f, -20.0f});
    for (float x : {-3.0f, -1.0f, -0.4f, 0.0f, 0.99f, 1.5f})
    {
        float l = x, r = x;
        processFinisherSample(s, 0.0f, l, r);
        EXPECT_EQ(l, std::clamp(x, -1.0f, 1.0f)) << x;
    }
}

TEST(Finisher, CeilingAndSmallSignalGain)
{
    struct Case
    {
        // A ceiling or smallGain of 0 skips that check for the case.
        float driveDb, knee, trimDb, ceiling, smallGain;
    };
    const float r6 = std::pow(10.0f, -6.0f / 20.0f);
    // With equal drive and trim the bound falls from about 0.582 at knee 0 to about 0.501 at knee
    // 1.
    for (const auto& c : {Case{12.0f, 0.0f, -6.0f, r6 / 0.8617231f, 0.0f}, Case{12.0f, 1.0f, -6.0f, r6, 0.0f},
                          Case{12.0f, 0.35f, -9.0f, 0.0f, 1.88f}})
    {
        FinisherState s;
        updateFinisher(s, {c.driveDb, c.knee, c.trimDb});
        if (c.ceiling > 0.0f)
            for (float x : {0.5f, 2.0f, 100.0f, -100.0f})
            {
                float l = x, r = x;
                processFinisherSample(s, 1.0f, l, r);
                EXPECT_LE(std::abs(l), c.ceiling * 1.000001f) << x;
            }
        if (c.smallGain > 0.0f)
        {
            float l = 1.0e-5f, r = 1.0e-5f;
            processFinisherSample(s, 1.0f, l, r);
            EXPECT_NEAR(l / 1.0e-5f, c.smallGain, 0.01f);
        }
    }
}

} // namespace BRIZZER_TEST_FILE
