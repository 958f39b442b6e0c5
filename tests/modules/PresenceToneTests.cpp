/*
 * Checks two filter modules: gains follow the intensity, opposite settings cancel, and a high
 * shelf at or past Nyquist stays bounded. An update call turns settings and sample rate into
 * coefficients. The tests then read those directly or run samples through the state in place.
 */
#include "../../modules/Presence.h"
#include "../../modules/Tone.h"

#include <gtest/gtest.h>

#include <cmath>

namespace BRIZZER_TEST_FILE
{
namespace
{
double db(double gain)
{
    return 20.0 * std::log10(gain);
}
} // namespace

TEST(PresenceTone, GainsScaleWithTheIntensity)
{
    const double fs = 48000.0;
    struct Case
    {
        float intensity, expectedDb;
    };
    // The peak's 6 dB scales in decibels: at intensity 0.5 the centre frequency measures 3 dB.
    for (const auto& c : {Case{0.0f, 0.0f}, Case{0.5f, 3.0f}, Case{1.0f, 6.0f}})
    {
        PresenceState p;
        updatePresence(p, {1800.0f, 6.0f, 0.7f}, c.intensity, fs);
        const BiquadCoefficients k{p.peak.b0, p.peak.b1, p.peak.b2, p.peak.a1, p.peak.a2};
        EXPECT_NEAR(db(biquadMagnitude(k, fs, 1800.0)), c.expectedDb, 1e-6) << c.intensity;
    }

    ToneState t;
    updateTone(t, {45.0f, 8.0f, 120.0f, -8.0f, 800.0f, 8.0f, 8000.0f, -8.0f}, 0.0f, fs);
    for (auto& section : t.sections)
    {
        // Numerator equals denominator, so each section passes its input unchanged despite the 8
        // dB settings.
        EXPECT_DOUBLE_EQ(section.b0, 1.0);
        EXPECT_DOUBLE_EQ(section.b1, section.a1);
        EXPECT_DOUBLE_EQ(section.b2, section.a2);
    }
}

TEST(PresenceTone, NegativeGainsUndoPositiveOnes)
{
    const double fs = 44100.0;
    ToneState up, down;
    updateTone(up, {60.0f, 6.0f, 200.0f, 5.0f, 1200.0f, -7.0f, 6000.0f, 8.0f}, 1.0f, fs);
    updateTone(down, {60.0f, -6.0f, 200.0f, -5.0f, 1200.0f, 7.0f, 6000.0f, -8.0f}, 1.0f, fs);
    float maxError = 0.0f;
    for (int i = 0; i < 20000; ++i)
    {
        // A unit impulse exposes the whole cascade: if down inverts up, the impulse returns alone
        // and any ringing counts as error.
        const float x = i == 0 ? 1.0f : 0.0f;
        float l = x, r = x;
        processToneSample(up, l, r);
        processToneSample(down, l, r);
        maxError = std::max(maxError, std::abs(l - x));
    }
    EXPECT_LT(maxError, 1e-5f);
}

TEST(PresenceTone, HighShelfAtOrAboveNyquistStaysStable)
{
    // A 32 kHz or 22.05 kHz engine puts the high shelf's corner at or beyond Nyquist.
    for (double fs : {22050.0, 32000.0})
    {
        ToneState t;
        updateTone(t, {150.0f, 8.0f, 350.0f, 8.0f, 2500.0f, 8.0f, 16000.0f, 8.0f}, 1.0f, fs);
        float peak = 0.0f;
        for (int i = 0; i < (int)fs * 2; ++i)
        {
            // Steps through 200 levels from -1 to 0.99: i = 1 gives 119 / 100 - 1 = 0.19.
            float l = (i * 7919 % 200) / 100.0f - 1.0f, r = -l;
            processToneSample(t, l, r);
            peak = std::max(peak, std::abs(l));
        }
        EXPECT_TRUE(std::isfinite(peak) && peak < 50.0f) << fs;
    }
}

} // namespace BRIZZER_TEST_FILE
