#include "../../modules/Leveler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
constexpr double pi = 3.141592653589793;

LevelerState prepared(double fs, const LevelerParams& p = {})
{
    LevelerState s;
    prepareLeveler(s, fs);
    updateLeveler(s, p, fs);
    return s;
}

// A 1 kHz sine on both channels whose mono sum has the given mean square in dBFS.
float sineAt(int i, double fs, double meanSquareDb)
{
    const double amplitude = std::sqrt(2.0 * std::pow(10.0, meanSquareDb / 10.0));
    return (float)(amplitude * std::sin(2.0 * pi * 1000.0 * i / fs));
}

// A steady level: the detector settles on exactly its mean square.
float steady(double meanSquareDb)
{
    return (float)std::sqrt(std::pow(10.0, meanSquareDb / 10.0));
}
} // namespace

TEST(Leveler, LineLengthAndLagFollowTheRate)
{
    struct Case
    {
        double fs;
        float lagMs;
        size_t line;
        int lag;
    };
    for (const auto& c : {Case{48000.0, 5.0f, 296, 240}, Case{44100.0, 2.0f, 273, 88},
                          Case{192000.0, 0.0f, 1160, 0}, Case{22050.0, 5.0f, 141, 110}})
    {
        LevelerParams p;
        p.lagMs = c.lagMs;
        const auto s = prepared(c.fs, p);
        EXPECT_EQ(s.lowGains.size(), c.line) << c.fs;
        EXPECT_EQ(s.lag, c.lag) << c.fs;
    }
}

TEST(Leveler, IntensityZeroPassesTheInput)
{
    const double fs = 48000.0;
    auto s = prepared(fs);
    for (int i = 0; i < 4800; ++i)
    {
        float l = sineAt(i, fs, -40.0), r = 0.5f * l;
        const float inL = l, inR = r;
        processLevelerSample(s, 0.0f, l, r);
        ASSERT_NEAR(l, inL, 1e-6f) << i;
        ASSERT_NEAR(r, inR, 1e-6f) << i;
    }
}

TEST(Leveler, BandGainsFollowTheLevelAroundThePivot)
{
    // Level relative to the pivot -> expected low and high band gains in dB at intensity 1 with
    // the default folds (0.95, 0.78), boost 20 and cut 6.
    struct Case
    {
        double levelDb;
        float lowDb, highDb;
    };
    const double fs = 48000.0;
    for (const auto& c : {Case{-23.0, 0.0f, 0.0f}, Case{-33.0, 9.5f, 7.8f}, Case{-17.0, -5.7f, -4.68f},
                          Case{-5.0, -6.0f, -6.0f}, Case{-80.0, 20.0f, 20.0f}})
    {
        auto s = prepared(fs);
        for (int i = 0; i < (int)fs; ++i)
        {
            float l = steady(c.levelDb), r = l;
            processLevelerSample(s, 1.0f, l, r);
        }
        const int last = (s.writeIndex + (int)s.lowGains.size() - 1) % (int)s.lowGains.size();
        EXPECT_NEAR(20.0f * std::log10(s.lowGains[(size_t)last]), c.lowDb, 0.15f) << c.levelDb;
        EXPECT_NEAR(20.0f * std::log10(s.highGains[(size_t)last]), c.highDb, 0.15f) << c.levelDb;
    }
}

TEST(Leveler, SilenceStaysSilentWithFullBoost)
{
    auto s = prepared(44100.0);
    for (int i = 0; i < 44100; ++i)
    {
        float l = 0.0f, r = 0.0f;
        processLevelerSample(s, 1.0f, l, r);
        ASSERT_EQ(l, 0.0f);
        ASSERT_EQ(r, 0.0f);
    }
    EXPECT_NEAR(s.lowGains[0], 10.0f, 1e-4f); // +20 dB
}

TEST(Leveler, TheGainsActAfterTheLag)
{
    // A level step: the band gains reach the audio lag samples after the detector saw it.
    const double fs = 48000.0;
    LevelerParams p;
    p.lagMs = 5.0f;
    p.tiltDb = 0.0f;
    p.attackMs = 0.5f;
    auto s = prepared(fs, p);
    std::vector<float> written, out;
    for (int i = 0; i < 2000; ++i)
    {
        float l = i < 1000 ? 0.0f : 0.5f, r = l;
        processLevelerSample(s, 1.0f, l, r);
        const int last = (s.writeIndex + (int)s.lowGains.size() - 1) % (int)s.lowGains.size();
        written.push_back(s.highGains[(size_t)last]);
        out.push_back(l);
    }
    // The gain that leaves the +20 dB of silence first appears in the line at sample 1000 and
    // is read 240 samples later.
    EXPECT_NEAR(written[999], 10.0f, 1e-4f);
    EXPECT_LT(written[1000], 10.0f);
    EXPECT_EQ(s.lag, 240);
    // Until then both bands still carry the +20 dB of silence, so the step comes out ten times
    // louder whatever the crossover does; from then on it is turned down.
    for (int i = 1000; i < 1240; ++i)
        ASSERT_NEAR(out[(size_t)i], 5.0f, 1e-3f) << i;
    EXPECT_LT(out[1240], 5.0f - 1e-3f);
    EXPECT_LT(out[1999], 1.0f);
}

TEST(Leveler, AttackRisesFasterThanReleaseFalls)
{
    const double fs = 44100.0;
    auto s = prepared(fs); // attack 15 ms, release 150 ms
    int rise = 0, fall = 0;
    for (int i = 0; i < (int)fs; ++i)
    {
        float l = 0.5f, r = 0.5f;
        processLevelerSample(s, 1.0f, l, r);
        if (rise == 0 && s.envelope > 0.25 * (1.0 - std::exp(-1.0))) rise = i;
    }
    const double top = s.envelope;
    for (int i = 0; i < (int)fs; ++i)
    {
        float l = 0.0f, r = 0.0f;
        processLevelerSample(s, 1.0f, l, r);
        if (fall == 0 && s.envelope < top * std::exp(-1.0)) fall = i;
    }
    EXPECT_NEAR(rise, 0.015 * fs, 2.0);
    EXPECT_NEAR(fall, 0.150 * fs, 2.0);
}

} // namespace BRIZZER_TEST_FILE
