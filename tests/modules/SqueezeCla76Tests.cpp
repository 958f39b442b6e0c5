// The squeeze type "CLA-76 Blue": its linear stage at every rate (the stored head at 44.1 kHz,
// the least-squares redesign elsewhere), the input and output curves, the two ratio models and
// the feedback gain reduction.

#include "../../modules/Cla76Blue.h"
#include "../TestHelpers.h"
#include "SqueezeTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>

namespace BRIZZER_TEST_FILE
{
using namespace squeezekit;

namespace
{
constexpr double pi = 3.14159265358979323846;

std::complex<double> responseOf(const std::vector<double>& taps, double hz, double rate)
{
    std::complex<double> sum = 0.0;
    for (size_t k = 0; k < taps.size(); ++k)
        sum += taps[k] * std::polar(1.0, -2.0 * pi * hz * (double)k / rate);
    return sum;
}

// The linear stage's gain in dB at a frequency: the FIR head plus the two-pole tail.
double linearDb(const Cla76Channel& ch, double hz, double rate)
{
    std::complex<double> linear = responseOf(ch.taps, hz, rate);
    const auto z = std::polar(1.0, -2.0 * pi * hz / rate);
    const auto delay = std::pow(z, (double)ch.tailDelay);
    linear += delay * (ch.tailGain1 / (1.0 - ch.tailPole1 * z) + ch.tailGain2 / (1.0 - ch.tailPole2 * z));
    return 20.0 * std::log10(std::abs(linear));
}

std::vector<double> storedHead()
{
    Cla76Model m;
    fillCla76Model(m, 0);
    return {m.headTaps.begin(), m.headTaps.end()};
}

struct Unit
{
    std::unique_ptr<Cla76State> state = std::make_unique<Cla76State>();
    Cla76State& s = *state;

    Unit(double rate, int ratio = 0, float input = 24.0f, float output = 30.0f, double mix = 1.0)
    {
        prepareCla76Blue(s, rate, 256);
        setCla76Controls(s, ratio, input, output, mix);
    }

    std::vector<float> run(std::vector<float> x, int block = 256)
    {
        for (int i = 0; i < (int)x.size(); i += block)
            processCla76Block(s, 0, x.data() + i, std::min(block, (int)x.size() - i));
        return x;
    }
};

} // namespace

TEST(Cla76Blue, LinearStageAtEveryRate)
{
    struct Case
    {
        double rate;
        int taps, tailDelay, historyLength;
    };
    const Case cases[] = {{44100.0, 16, 16, 17},  {48000.0, 34, 17, 35}, {96000.0, 51, 35, 52},
                          {192000.0, 86, 70, 87}, {22050.0, 24, 8, 25},  {768000.0, 295, 279, 296}};
    Cla76Model m;
    fillCla76Model(m, 0);
    for (const auto& c : cases)
    {
        Cla76Channel ch;
        ch.sampleRate = c.rate;
        prepareCla76(ch, m);
        EXPECT_EQ(ch.tapCount, c.taps) << c.rate;
        EXPECT_EQ((int)ch.taps.size(), c.taps) << c.rate;
        EXPECT_EQ(ch.tailDelay, c.tailDelay) << c.rate;
        EXPECT_EQ(ch.historyLength, c.historyLength) << c.rate;
        // The tail keeps its time constant in seconds and its gain per second.
        auto seconds = [](double pole, double rate) { return -1.0 / (rate * std::log(pole)); };
        EXPECT_NEAR(seconds(ch.tailPole2, c.rate), seconds(m.tailPole2, 44100.0), 1e-9) << c.rate;
        EXPECT_NEAR(ch.tailGain1 * c.rate, m.tailGain1 * 44100.0, 1e-12 * std::abs(m.tailGain1 * 44100.0))
            << c.rate;
    }

    Cla76Channel stored;
    prepareCla76(stored, m);
    EXPECT_EQ(stored.taps, storedHead());
    EXPECT_EQ(stored.tailPole1, m.tailPole1);
    EXPECT_EQ(stored.tailGain2, m.tailGain2);
}

TEST(Cla76Blue, RedesignedHeadMatchesTheStoredOne)
{
    // Up to min(0.45 sr, 20 kHz) the redesign reproduces the 44.1 kHz head's response.
    struct Case
    {
        double rate, tolerance;
    };
    const Case cases[] = {{48000.0, 0.015}, {96000.0, 1e-6}, {192000.0, 1e-6}, {22050.0, 0.1}};
    Cla76Model m;
    fillCla76Model(m, 0);
    const auto head = storedHead();
    for (const auto& c : cases)
    {
        Cla76Channel ch;
        ch.sampleRate = c.rate;
        prepareCla76(ch, m);
        double worst = 0.0;
        for (double hz = 20.0; hz <= std::min(0.45 * c.rate, 20000.0); hz *= 1.01)
            worst =
                std::max(worst, std::abs(responseOf(ch.taps, hz, c.rate) - responseOf(head, hz, 44100.0)));
        EXPECT_LT(worst, c.tolerance) << c.rate;
    }
}

TEST(Cla76Blue, RedesignMinimisesTheRegularisedCost)
{
    // The weighted squared error over the 1024 design bins plus 1.024e-9 |taps|^2: any small
    // change of any tap makes it larger.
    for (double rate : {48000.0, 22050.0})
    {
        Cla76Model m;
        fillCla76Model(m, 0);
        Cla76Channel ch;
        ch.sampleRate = rate;
        prepareCla76(ch, m);
        const auto head = storedHead();
        const double limit = std::min(0.45 * rate, 20000.0);
        auto cost = [&](const std::vector<double>& taps)
        {
            double sum = 0.0;
            for (int k = 0; k < 1024; ++k)
            {
                const double hz = (k + 0.5) * (rate / 2.0) / 1024.0;
                const double w = hz <= limit ? 1.0 : (rate / 2.0 < 30000.0 ? 1.0e-4 : 0.0);
                const auto target = hz <= limit ? responseOf(head, hz, 44100.0) : 0.0;
                sum += w * std::norm(responseOf(taps, hz, rate) - target);
            }
            for (double t : taps)
                sum += 1.024e-9 * t * t;
            return sum;
        };
        const double best = cost(ch.taps);
        for (int i = 0; i < ch.tapCount; i += 3)
            for (double delta : {1e-4, -1e-4})
            {
                auto other = ch.taps;
                other[(size_t)i] += delta;
                EXPECT_GT(cost(other), best) << rate << " tap " << i;
            }
    }
}

TEST(Cla76Blue, InputAndOutputCurves)
{
    struct Case
    {
        double control, in, out;
    };
    const Case cases[] = {
        {-3.0, 15.784786370623408, 29.499103719413256},
        {0.0, 15.784786370623408, 29.499103719413256},
        {1.0, (15.784786370623408 + 15.586101194733573) / 2, 29.499103719413256},
        {24.0, -1.7171522164622104, 9.696616111915255},
        {30.0, -7.922403502143695, 0.0},
        {59.0, (-39.277946544246134 - 200.0) / 2, (-41.981521915656955 - 44.480296419095296) / 2},
        {60.0, -200.0, -44.480296419095296},
        {75.0, -200.0, -44.480296419095296}};
    for (const auto& c : cases)
    {
        EXPECT_NEAR(cla76InputDb(c.control), c.in, 1e-12) << c.control;
        EXPECT_NEAR(cla76OutputDb(c.control), c.out, 1e-12) << c.control;
    }
}

TEST(Cla76Blue, RatioChoicesDifferOnlyInTheGainComputer)
{
    Cla76Model four, all;
    fillCla76Model(four, 0);
    fillCla76Model(all, 1);
    const double Cla76Model::*computer[] = {
        &Cla76Model::threshold,  &Cla76Model::grScale,    &Cla76Model::kneeExp,       &Cla76Model::attackMs,
        &Cla76Model::releaseMs,  &Cla76Model::kneeWidth,  &Cla76Model::kneeExpOffset, &Cla76Model::holdScale,
        &Cla76Model::holdRiseMs, &Cla76Model::holdFallMs, &Cla76Model::grThreshold,   &Cla76Model::grExp,
        &Cla76Model::satGain};
    for (auto field : computer)
        EXPECT_NE(four.*field, all.*field);
    EXPECT_EQ(four.satGain, 1.0);
    EXPECT_EQ(all.satGain, 1.077705253694322);
    EXPECT_EQ(four.threshold, 0.015498655904243961);
    EXPECT_EQ(all.holdFallMs, 20.000000000157108);

    const double Cla76Model::*shared[] = {
        &Cla76Model::sat2,      &Cla76Model::sat3,      &Cla76Model::negScale,  &Cla76Model::negExp,
        &Cla76Model::posScale,  &Cla76Model::posExp,    &Cla76Model::satAbs,    &Cla76Model::tailGain1,
        &Cla76Model::tailPole1, &Cla76Model::tailGain2, &Cla76Model::tailPole2, &Cla76Model::dcHz};
    for (auto field : shared)
        EXPECT_EQ(four.*field, all.*field);
    EXPECT_EQ(four.headTaps, all.headTaps);

    // Any index but 1 reads the "4:1" column.
    Cla76Model other;
    fillCla76Model(other, 7);
    EXPECT_EQ(other.grScale, four.grScale);
}

TEST(Cla76Blue, TimeConstantsFollowTheRateAndRatio)
{
    struct Case
    {
        double rate;
        int ratio;
        double attackMs, releaseMs, riseMs, fallMs;
    };
    const Case cases[] = {
        {44100.0, 0, 18.481842247268165, 85.69544034155359, 1243.000795848775, 142.19699647669108},
        {96000.0, 1, 6.837775265615784, 98.58356609362114, 2998.188562917453, 20.000000000157108}};
    for (const auto& c : cases)
    {
        Unit u(c.rate, c.ratio);
        const auto& ch = u.s.channels[1];
        // Each smoother covers 1 - 1/e of a step in its time, to the sample.
        auto ms = [&](double coefficient)
        {
            double y = 0.0;
            int n = 0;
            for (; y < 1.0 - std::exp(-1.0); ++n)
                y += (1.0 - y) * coefficient;
            return 1000.0 * n / c.rate;
        };
        const double sample = 1000.0 / c.rate;
        EXPECT_NEAR(ms(ch.attackCoeff), c.attackMs, sample) << c.rate;
        EXPECT_NEAR(ms(ch.releaseCoeff), c.releaseMs, sample) << c.rate;
        EXPECT_NEAR(ms(ch.riseCoeff), c.riseMs, sample) << c.rate;
        EXPECT_NEAR(ms(ch.fallCoeff), c.fallMs, sample) << c.rate;
        // The DC blocker's corner: 3 dB down at 5 Hz.
        const auto z = std::polar(1.0, -2.0 * pi * 5.0 / c.rate);
        EXPECT_NEAR(20.0 * std::log10(std::abs((1.0 - z) / (1.0 - ch.dcPole * z))), -3.01, 0.01) << c.rate;
    }
}

// Below the detector threshold the type is its linear stage, the saturator and the DC blocker: a
// quiet tone comes out at the linear stage's gain at its frequency, and a quiet signal comes out
// the same from the very first samples as after any stretch of silence (where the ring positions
// behind the write position wrap around).
TEST(Cla76Blue, QuietSignalsMeetTheLinearStage)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        Unit probe(rate, 0, 20.0f, 26.0f);
        const double trimsDb =
            20.0 * std::log10(probe.s.model.inGain * probe.s.model.outGain * probe.s.model.satGain);
        for (double hz : {200.0, 1000.0, 5000.0})
        {
            Unit u(rate, 0, 20.0f, 26.0f);
            const auto in = sine((int)rate, rate, hz, 3.0e-3f);
            EXPECT_NEAR(gainDb(u.run(in), in, (int)rate / 2, (int)rate),
                        trimsDb + linearDb(probe.s.channels[0], hz, rate), 0.02)
                << rate << " at " << hz;
            EXPECT_EQ(u.s.channels[0].grEnv, 0.0);
        }

        const auto in = testutil::noise(3000, 11, 3.0e-3f);
        Unit first(rate, 0, 20.0f, 26.0f);
        const auto reference = first.run(in, 100);
        for (int silence : {1, probe.s.channels[0].historyLength - 1, probe.s.channels[0].historyLength + 3})
        {
            std::vector<float> late((size_t)silence, 0.0f);
            late.insert(late.end(), in.begin(), in.end());
            Unit u(rate, 0, 20.0f, 26.0f);
            const auto out = u.run(late, 100);
            ASSERT_EQ(std::vector<float>(out.begin() + silence, out.end()), reference)
                << rate << " after " << silence;
        }
    }
}

TEST(Cla76Blue, StaticGainReductionByLevelAndRatio)
{
    // A 1 kHz tone: unity apart from the trims (and the "All" saturator gain) while quiet, then
    // more reduction the louder it gets.
    const double rate = 44100.0;
    for (int ratio : {0, 1})
    {
        Unit probe(rate, ratio);
        const double quietDb = -1.7171522164622104 + linearDb(probe.s.channels[0], 1000.0, rate) +
                               20.0 * std::log10(probe.s.model.satGain);

        double previous = 1.0e9;
        for (double level : {-40.0, -25.0, -15.0, -5.0, 0.0})
        {
            Unit u(rate, ratio);
            const auto in = sine(44100, rate, 1000.0, fromDb(level));
            const double gain = gainDb(u.run(in), in, 22050, 44100);
            if (level == -40.0)
                EXPECT_NEAR(gain, quietDb, 0.02) << ratio;
            else
                EXPECT_LT(gain, previous - 0.5) << ratio << " at " << level;
            previous = gain;
        }
        EXPECT_LT(previous, quietDb - 18.0) << ratio; // full scale is squeezed hard
    }
}

TEST(Cla76Blue, AttackAndReleaseTiming)
{
    // A loud burst: the reduction builds within tens of milliseconds and relaxes afterwards.
    const double rate = 48000.0;
    Unit u(rate);
    std::vector<float> in = sine(48000 * 2, rate, 1000.0, fromDb(-5.0));
    for (int t = 0; t < 4800; ++t)
        in[(size_t)t] *= 0.01f; // -45 dB lead-in
    for (int t = 48000; t < 96000; ++t)
        in[(size_t)t] *= 0.01f;
    const auto out = u.run(in);
    const double early = gainDb(out, in, 4800, 4800 + 96);             // first 2 ms of the burst
    const double settled = gainDb(out, in, 40000, 48000);              // the end of the burst
    const double afterOne = gainDb(out, in, 48000 + 480, 48000 + 960); // 10 to 20 ms after it
    const double late = gainDb(out, in, 96000 - 4800, 96000);          // a second after it
    EXPECT_GT(early, settled + 6.0);
    EXPECT_LT(afterOne, late - 3.0); // still held down right after the burst
    EXPECT_NEAR(late, gainDb(out, in, 100, 4800), 1.0);
}

TEST(Cla76Blue, TrimsAndMix)
{
    const auto in = testutil::drumSignal(8000, 44100.0, 3, 0);
    // Input at 60 mutes the wet path.
    {
        Unit u(44100.0, 0, 60.0f);
        const auto out = u.run(in);
        for (float v : out)
            ASSERT_LT(std::abs(v), 1e-9f);
    }
    // Mix 0: the input unchanged, while the detector keeps running.
    {
        Unit u(44100.0, 1, 10.0f, 30.0f, 0.0);
        const auto out = u.run(in);
        EXPECT_EQ(out, in);
        EXPECT_GT(u.s.channels[0].grEnv, 0.0);
    }
    // The gains follow the curves at once, the model only when a control moves.
    Unit u(44100.0);
    EXPECT_NEAR(20.0 * std::log10(u.s.model.inGain), -1.7171522164622104, 1e-12);
    EXPECT_NEAR(u.s.model.outGain, 1.0, 1e-15);
    setCla76Controls(u.s, 0, 0.0f, 12.0f, 0.5);
    EXPECT_NEAR(20.0 * std::log10(u.s.model.inGain), 15.784786370623408, 1e-12);
    EXPECT_NEAR(20.0 * std::log10(u.s.model.outGain), 24.199897555488747, 1e-12);
    EXPECT_EQ(u.s.model.wetMix, 0.5);
    setCla76Controls(u.s, 0, 0.0f, 12.0f, 7.0);
    EXPECT_EQ(u.s.model.wetMix, 1.0);
}

TEST(Cla76Blue, ResetClearsTheHistoryAndStates)
{
    Unit u(96000.0);
    u.run(testutil::noise(5000, 3, 0.9f));
    resetCla76Blue(u.s);
    const auto out = u.run(std::vector<float>(2000, 0.0f));
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
    for (const auto& ch : u.s.channels)
    {
        EXPECT_EQ(ch.grEnv, 0.0);
        EXPECT_EQ(ch.grHold, 0.0);
        EXPECT_EQ(ch.tail2, 0.0);
    }
}

} // namespace BRIZZER_TEST_FILE
