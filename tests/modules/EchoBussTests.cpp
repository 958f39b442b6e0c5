/*
 * Tests a stereo buss stage that applies width, compression, clipping and a convolution tone, each
 * scaled by an intensity. The first tests check the stored impulse response and its conversion to
 * other rates, then the compressor curve as a plain function. The middle ones run whole signals
 * through EchoBussState, which must be prepared and then updated before processing and which
 * carries detectors and convolver history between blocks. Several compare two routes to the same
 * output, such as different block sizes, the sample kernel or the portable path. The last tests
 * check the module inside the engine.
 */
#include "../../engine/SketchProcessor.h"
#include "../../modules/EchoBuss.h"
#include "../../modules/EchoBussTables.h"
#include "../../modules/ImpulseResampler.h"
#include "../../platform/WidePath.h"
#include "EchoBussVulfKit.h"
#include "WidePathGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
using tone_kit::magnitudeDb;
using tone_kit::pi;

std::vector<float> stored()
{
    // A pair of pointers selects the vector's range constructor, so this copies all the taps
    // rather than making a list of two.
    return {echoBussToneImpulse, echoBussToneImpulse + echoBussImpulseLength};
}

// In the order updateEchoBuss takes them: width in dB, then comp, clip and tone as plain factors.
// Zero switches a stage off.
struct Amounts
{
    float width, comp, clip, tone;
};

// Preparation comes first, then the amounts, as processing needs both. Each call gives a state
// with no signal history, so runs built this way can be compared bit for bit.
std::unique_ptr<EchoBussState> makeState(double rate, int factor, Amounts a, float intensity = 1.0f)
{
    auto s = std::make_unique<EchoBussState>();
    prepareEchoBuss(*s, rate, factor);
    updateEchoBuss(*s, a.width, a.comp, a.clip, a.tone, intensity);
    return s;
}

// Takes the input by value and keeps s between blocks, so a second call with the same state goes
// on where the first ended.
testutil::Stereo run(EchoBussState& s, testutil::Stereo in, int block)
{
    return tone_kit::runInBlocks(s, std::move(in), block, processEchoBuss);
}

// The shifted seed makes the right channel differ from the left, so the pair has a side signal as
// well as a mid.
testutil::Stereo noiseStereo(int n, unsigned seed, float amplitude)
{
    return {testutil::noise(n, seed, amplitude), testutil::noise(n, seed + 7, amplitude)};
}

// Both channels are equal, so the side is zero and width has nothing to act on.
testutil::Stereo sine(int n, double hz, double rate, float amplitude)
{
    testutil::Stereo s{std::vector<float>((size_t)n), std::vector<float>((size_t)n)};
    for (int i = 0; i < n; ++i)
        s.l[(size_t)i] = s.r[(size_t)i] = amplitude * (float)std::sin(2.0 * pi * hz * i / rate);
    return s;
}

// Leaves the convolver as the one stage that changes the signal, so its output can be compared
// with the impulse itself.
const Amounts toneOnly{0.0f, 0.0f, 0.0f, 1.0f};
const Amounts nothing{0.0f, 0.0f, 0.0f, 0.0f};
} // namespace

TEST(EchoBussImpulse, StoredResponseKeepsItsTellingTapsSumAndEnergy)
{
    const float first[] = {1.1582284f, 0.07052f, 0.0551f, 0.04291f, 0.03327f, 0.02565f};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(echoBussToneImpulse[i], first[i]) << i;

    double sum = 0.0, energy = 0.0;
    for (float t : stored())
    {
        sum += t;
        energy += (double)t * t;
    }
    // The sum is the gain at DC, about -27 dB: the later taps almost cancel the first one of
    // 1.158.
    EXPECT_NEAR(sum, 0.0457, 5e-4);
    // The first tap holds about 99 percent of the energy, so the response is close to a plain gain
    // with a long, faint tail.
    EXPECT_NEAR(echoBussToneImpulse[0] * echoBussToneImpulse[0] / energy, 0.989, 1e-3);

    // The first taps decay smoothly; the end is a few millionths.
    for (int i = 1; i < 12; ++i)
        EXPECT_LT(echoBussToneImpulse[i], echoBussToneImpulse[i - 1]) << i;
    for (int i = 1016; i < echoBussImpulseLength; ++i)
        EXPECT_LT(std::abs(echoBussToneImpulse[i]), 2e-5f) << i;
}

TEST(EchoBussImpulse, MagnitudeResponseFollowsItsDescription)
{
    struct Point
    {
        double hz, db, tolerance;
    };
    // The response rises from -9 dB at 5 Hz, stays near 3.5 dB from 30 to 700 Hz as the loop below
    // checks, and then falls to 1 dB at the top.
    const Point points[] = {{5, -9.0, 0.5},     {10, -3.3, 0.3},    {20, 1.6, 0.3},
                            {1500, 2.6, 0.15},  {3000, 1.7, 0.15},  {6000, 1.2, 0.15},
                            {10000, 1.0, 0.15}, {15000, 1.0, 0.15}, {20000, 1.0, 0.15}};
    const auto h = stored();
    for (const auto& p : points)
        EXPECT_NEAR(magnitudeDb(h, p.hz, 44100.0), p.db, p.tolerance) << p.hz << " Hz";
    for (double hz = 30.0; hz <= 700.0; hz += 10.0)
    {
        const double db = magnitudeDb(h, hz, 44100.0);
        EXPECT_GE(db, 3.25) << hz << " Hz";
        EXPECT_LE(db, 3.75) << hz << " Hz";
    }
}

TEST(EchoBussImpulse, ConvertedForTheRateOfTheConvolution)
{
    struct Case
    {
        double subRate;
        size_t length;
    };
    // Below 44.1 kHz the length is 1024 taps times the rate ratio, rounded up: 743.04 becomes 744
    // at 32 kHz. Above it, 16 taps are added: 1114.56 becomes 1115, then 1131, at 48 kHz.
    for (const auto& c : {Case{16000.0, 372}, Case{22050.0, 512}, Case{32000.0, 744}, Case{44100.0, 1024},
                          Case{48000.0, 1131}, Case{96000.0, 2246}, Case{192000.0, 4475}})
    {
        std::vector<float> h;
        designEchoBussImpulse(h, c.subRate);
        ASSERT_EQ(h.size(), c.length) << c.subRate;

        // At the stored rate the taps must come through untouched, bit for bit, with no resampling
        // error.
        if (c.subRate == 44100.0)
            EXPECT_EQ(h, stored());
        else if (c.subRate < 44100.0)
        {
            // Band-limited to the new Nyquist frequency: nothing folds down, and the response
            // holds up to 0.4 times the rate.
            EXPECT_NEAR(tone_kit::worstDeviationDb(h, c.subRate, stored()), 0.0, 0.1) << c.subRate;
            EXPECT_NEAR(h[0] / echoBussToneImpulse[0], 1.0, 0.1) << c.subRate; // the first tap not doubled
        }
        else
        {
            std::vector<float> expected;
            resampleImpulse(expected, echoBussToneImpulse, echoBussImpulseLength, c.subRate);
            EXPECT_EQ(h, expected) << c.subRate;
            // The response carries over to the new rate, DC gain included.
            double sum = 0.0, storedSum = 0.0;
            for (float t : h)
                sum += t;
            for (float t : stored())
                storedSum += t;
            EXPECT_NEAR(sum, storedSum, 2e-3) << c.subRate;
            for (double hz : {20.0, 100.0, 1000.0, 5000.0, 10000.0, 15000.0})
                EXPECT_NEAR(magnitudeDb(h, hz, c.subRate), magnitudeDb(stored(), hz, 44100.0), 0.25)
                    << c.subRate << " at " << hz << " Hz";
        }
    }
}

TEST(EchoBuss, CompressorCurveHasItsThresholdKneeAndSlope)
{
    struct Case
    {
        double level, comp, reductionDb;
    };
    // Levels are in dB relative to the threshold. The knee reaches 10.73975 dB to either side, and
    // inside it the reduction is slope * (level + 10.73975)^2 / 42.959, where 42.959 is four times
    // that half width. At level 0 this gives 0.9122 * 115.34 / 42.959 = 2.45 dB. Above the knee
    // the reduction is slope * level, so 30 dB gives 27.4 dB.
    const Case cases[] = {{-180.0 + 18.619, 1, 0.0},
                          {-10.73975, 1, 0.0},
                          {-5.0, 1, 0.91218441273326012 * 5.73975 * 5.73975 / 42.959},
                          {0.0, 1, 2.45},
                          {10.73975, 1, 0.91218441273326012 * 10.73975},
                          {30.0, 1, 27.4},
                          {30.0, 2, 54.7}};
    // comp multiplies the reduction outside the curve, so a comp of 2 doubles 27.4 dB to 54.7 dB.
    for (const auto& c : cases)
        EXPECT_NEAR(c.comp * echoBussReductionDb(c.level), c.reductionDb, 0.05)
            << c.level << " comp " << c.comp;
    // The knee meets the straight line without a step.
    EXPECT_NEAR(echoBussReductionDb(10.73975 - 1e-9), echoBussReductionDb(10.73975), 1e-6);
}

TEST(EchoBuss, ParametersScaleWithTheIntensity)
{
    for (float intensity : {0.0f, 0.5f, 1.0f})
    {
        EchoBussState s;
        // Works on a state that was never prepared, since the amounts do not depend on the rate.
        updateEchoBuss(s, 12.0f, 2.0f, 1.0f, 1.0f, intensity);
        EXPECT_EQ(s.widthDb, 12.0f * intensity);
        // Intensity scales the width in dB, not the factor: at 0.5, 12 dB becomes 6 dB and the
        // factor 1.995. At 0 the factor is 1, which leaves the side as it is.
        EXPECT_FLOAT_EQ(s.widthFactor, std::pow(10.0f, 12.0f * intensity / 20.0f));
        EXPECT_EQ(s.comp, 2.0f * intensity);
        EXPECT_EQ(s.clip, intensity);
        EXPECT_EQ(s.tone, intensity);
    }
}

TEST(EchoBuss, IntensityZeroPassesTheInputUnchanged)
{
    struct Case
    {
        double rate;
        int factor;
    };
    for (const auto& c : {Case{44100.0, 1}, Case{96000.0, 2}, Case{192000.0, 4}})
    {
        // The amounts are all set high, so the exact pass-through comes from the intensity of 0
        // alone.
        auto s = makeState(c.rate, c.factor, {12.0f, 2.0f, 1.0f, 1.0f}, 0.0f);
        const auto in = noiseStereo(3000, 3, 0.9f);
        const auto out = run(*s, in, 512);
        EXPECT_EQ(out.l, in.l) << c.rate;
        EXPECT_EQ(out.r, in.r) << c.rate;
        // The detectors keep running.
        EXPECT_GT(s->slowEnvelope[0], 0.0);
    }
}

// An impulse through the tone stage alone returns the impulse response at the module's rate; at a
// raised rate each polyphase branch is convolved on its own, so the response appears on every
// rate-factor-th sample. At 192 kHz and rate factor 1 this is the longest response (4475 taps).
TEST(EchoBuss, FullToneIsThePureConvolutionAtEveryRate)
{
    struct Case
    {
        double rate;
        int factor;
        float tolerance; // the partitioned tail runs in single precision
    };
    for (const auto& c : {Case{44100.0, 1, 2e-6f}, Case{48000.0, 1, 2e-6f}, Case{192000.0, 1, 2e-6f},
                          Case{88200.0, 2, 2e-6f}, Case{192000.0, 4, 2e-6f}})
    {
        auto s = makeState(c.rate, c.factor, toneOnly);
        const auto& h = s->impulse;
        // Each audio channel has one convolver per polyphase branch, so rate factor 4 needs 8.
        EXPECT_EQ((int)s->convolver.channels.size(), 2 * c.factor) << c.rate;
        if (c.rate / c.factor == 44100.0)
        {
            EXPECT_EQ(h, stored());
        }
        // Long enough for the whole response on its spread-out samples, plus 300 more that must
        // stay silent.
        const int n = (int)h.size() * c.factor + 300;
        testutil::Stereo in{std::vector<float>((size_t)n, 0.0f), std::vector<float>((size_t)n, 0.0f)};
        in.l[0] = 1.0f;
        const auto out = run(*s, in, 100);
        for (int t = 0; t < n; ++t)
        {
            const size_t k = (size_t)(t / c.factor);
            // At factor 2, sample 6 reads h[3] and sample 7 must be 0, because the impulse went
            // into the other branch. Past the last tap the expected value is 0 too.
            const float expected = t % c.factor == 0 && k < h.size() ? h[k] : 0.0f;
            ASSERT_NEAR(out.l[(size_t)t], expected, c.tolerance) << c.rate << " x" << c.factor << " t " << t;
            // Compared exactly: a silent channel must pick up nothing from its neighbour, not even
            // rounding noise.
            ASSERT_EQ(out.r[(size_t)t], 0.0f) << c.rate << " t " << t;
        }
    }
}

TEST(EchoBuss, BlockSplitDoesNotChangeTheOutput)
{
    struct Case
    {
        double rate;
        int factor;
    };
    for (const auto& c : {Case{44100.0, 1}, Case{192000.0, 1}, Case{88200.0, 2}, Case{192000.0, 4}})
    {
        const auto in = noiseStereo(5000, 5, 0.8f);
        // All four stages are active, with tone at 0.7 so that the dry and convolved signals are
        // mixed.
        auto whole = makeState(c.rate, c.factor, {4.79f, 1.0f, 1.0f, 0.7f});
        const auto expected = run(*whole, in, 5000);
        // The sizes range from single samples to blocks that do not divide the 5000 samples
        // evenly, so internal steps get cut at shifting places. Each size starts from a new state.
        for (int block : {1, 7, 256, 300, 1001})
        {
            auto s = makeState(c.rate, c.factor, {4.79f, 1.0f, 1.0f, 0.7f});
            const auto out = run(*s, in, block);
            ASSERT_EQ(out.l, expected.l) << c.rate << " blocks of " << block;
            ASSERT_EQ(out.r, expected.r) << c.rate << " blocks of " << block;
        }
    }
}

// The block path runs the sample kernel in passes with its own logarithm and exponential: the
// same signal within float rounding, with the compressor and the clipper working hard.
TEST(EchoBuss, BlockPathFollowsTheSampleKernel)
{
    // Tone stays at 0, so the comparison covers width, compressor and clipper without the
    // convolver.
    const Amounts cases[] = {{4.79f, 1.0f, 1.0f, 0.0f}, {0.0f, 2.0f, 0.0f, 0.0f}, {2.2f, 1.4f, 0.5f, 0.0f}};
    for (const auto& a : cases)
        for (float amplitude : {0.8f, 4.0f})
        {
            const auto in = noiseStereo(6000, 21, amplitude);
            auto block = makeState(48000.0, 1, a);
            auto single = makeState(48000.0, 1, a);
            const auto out = run(*block, in, 250); // whole lanes and a remainder
            for (size_t t = 0; t < in.l.size(); ++t)
            {
                float l = in.l[t], r = in.r[t];
                processEchoBussSample(*single, l, r);
                // The relative part is about two and a half steps of float precision; the small
                // constant covers samples near zero.
                ASSERT_NEAR(out.l[t], l, 3e-7f * std::abs(l) + 1e-9f)
                    << a.comp << " " << amplitude << " " << t;
                ASSERT_NEAR(out.r[t], r, 3e-7f * std::abs(r) + 1e-9f)
                    << a.comp << " " << amplitude << " " << t;
            }
        }
}

// The wide sample kernel keeps the envelopes of both channels in one register and runs the gains
// and the clipper a step behind the detectors: the portable twin's bits, at settings that take
// every branch and over blocks that end inside a step and inside a lane.
TEST(EchoBuss, BlockPathGivesTheSameBitsOnEitherPath)
{
    WidePathGuard guard;
    const Amounts cases[] = {{4.79f, 1.0f, 1.0f, 0.0f},
                             {0.0f, 2.0f, 0.0f, 0.0f},
                             {2.2f, 1.4f, 0.5f, 0.0f},
                             {0.0f, 0.0f, 1.0f, 0.0f}};
    for (const auto& a : cases)
        for (float amplitude : {0.8f, 4.0f})
            for (int block : {7, 250, 256})
            {
                const auto in = noiseStereo(3000, 31, amplitude);
                testutil::Stereo out[2];
                for (const bool portable : {true, false})
                {
                    // Chosen before the state is built, so that preparation and processing both
                    // run on the same path.
                    widepath::forcePortable(portable);
                    auto s = makeState(48000.0, 1, a);
                    // The bool is the index: out[1] holds the portable result and out[0] the
                    // other.
                    out[portable] = run(*s, in, block);
                }
                ASSERT_EQ(out[0].l, out[1].l) << a.comp << " " << amplitude << " " << block;
                ASSERT_EQ(out[0].r, out[1].r) << a.comp << " " << amplitude << " " << block;
            }
}

// The detector listens to the compressor's input, so the gain in dB is exactly proportional to
// comp; a quiet channel beside a loud one keeps its gain of 1 (the channels are not linked).
TEST(EchoBuss, GainReductionScalesWithCompPerChannel)
{
    auto loud = noiseStereo(20000, 11, 0.8f);
    // At 0.001 the right channel peaks near -60 dB, far below the knee, so even comp 2 must return
    // it bit for bit.
    loud.r = testutil::noise(20000, 12, 0.001f);
    auto none = makeState(44100.0, 1, nothing);
    auto one = makeState(44100.0, 1, {0.0f, 1.0f, 0.0f, 0.0f});
    auto two = makeState(44100.0, 1, {0.0f, 2.0f, 0.0f, 0.0f});
    const auto y0 = run(*none, loud, 256);
    const auto y1 = run(*one, loud, 256);
    const auto y2 = run(*two, loud, 256);

    EXPECT_EQ(y0.l, loud.l);
    EXPECT_EQ(y2.r, loud.r);
    double deepest = 0.0;
    for (size_t t = 0; t < loud.l.size(); ++t)
    {
        // Near zero the ratio is dominated by rounding, and at exactly zero it is undefined.
        if (std::abs(loud.l[t]) < 1e-2f) continue;
        const double g1 = 20.0 * std::log10(y1.l[t] / loud.l[t]);
        const double g2 = 20.0 * std::log10(y2.l[t] / loud.l[t]);
        // Holds only if both detectors see the same signal. If they listened to the compressed
        // output, doubling comp would change the envelope and the ratio would drift from 2.
        ASSERT_NEAR(g2, 2.0 * g1, 1e-4) << t;
        deepest = std::min(deepest, g1);
    }
    EXPECT_LT(deepest, -3.0); // the loud noise is well above the threshold
}

TEST(EchoBuss, ClipperPassesModerateLevelsAndHoldsPeaks)
{
    const double rate = 44100.0;
    auto full = makeState(rate, 1, {0.0f, 0.0f, 1.0f, 0.0f});
    // A peak of 0.5 lies well below the ceiling of 1 / 0.6213 = 1.61, so the clipper should leave
    // it alone.
    const auto moderate = sine(4410, 100.0, rate, 0.5f);
    const auto passed = run(*full, moderate, 256);
    for (size_t t = 0; t < moderate.l.size(); ++t)
        ASSERT_NEAR(passed.l[t], moderate.l[t], 1e-6f) << t;

    const auto hot = sine(4410, 100.0, rate, 10.0f);
    // New states, because the detectors of the first one have already followed the moderate sine.
    auto clipped = makeState(rate, 1, {0.0f, 0.0f, 1.0f, 0.0f});
    auto half = makeState(rate, 1, {0.0f, 0.0f, 0.5f, 0.0f});
    const auto y = run(*clipped, hot, 256);
    const auto yHalf = run(*half, hot, 256);
    float peak = 0.0f;
    for (size_t t = 0; t < hot.l.size(); ++t)
    {
        peak = std::max(peak, std::abs(y.l[t]));
        // Half the clip amount blends halfway between the input and the clipped signal.
        ASSERT_NEAR(yHalf.l[t], hot.l[t] + (y.l[t] - hot.l[t]) * 0.5f, 2e-5f * std::abs(hot.l[t]) + 1e-6f)
            << t;
    }
    EXPECT_GT(peak, 1.5f);
    // Allows a 5 percent overshoot, up to 1.69, while the detector catches up with the rising
    // sine.
    EXPECT_LT(peak, 1.0f / 0.6213f * 1.05f);

    // However far beyond the ceiling (here where its 16th power overflows), a steady input
    // settles on the ceiling rather than collapsing.
    auto far = makeState(rate, 1, {0.0f, 0.0f, 1.0f, 0.0f});
    // Opposite signs on the two channels check that the ceiling keeps the polarity.
    auto huge = run(*far, {std::vector<float>(400, 1e30f), std::vector<float>(400, -1e30f)}, 256);
    EXPECT_NEAR(huge.l.back(), 1.0f / 0.6213f, 1e-4f);
    EXPECT_NEAR(huge.r.back(), -1.0f / 0.6213f, 1e-4f);
}

TEST(EchoBuss, WidthScalesTheSideAndKeepsTheMid)
{
    auto wide = makeState(44100.0, 1, {6.0f, 0.0f, 0.0f, 0.0f});
    const float f = std::pow(10.0f, 6.0f / 20.0f);
    struct Pair
    {
        float l, r;
    };
    for (const auto& p : {Pair{1.0f, 0.0f}, Pair{0.5f, 0.5f}, Pair{-0.25f, 0.75f}})
    {
        float l = p.l, r = p.r;
        processEchoBussSample(*wide, l, r);
        // For the pair 1 and 0 the mid is 0.5 and the side 0.5 * 1.995 = 0.998, giving 1.498 and
        // -0.498. The equal pair has no side and comes back unchanged.
        const float m = (p.l + p.r) * 0.5f, side = (p.l - p.r) * 0.5f * f;
        EXPECT_FLOAT_EQ(l, m + side);
        EXPECT_FLOAT_EQ(r, m - side);
    }
    // A width of 0 dB leaves even a tiny side intact.
    auto plain = makeState(44100.0, 1, nothing);
    float l = 1.0f, r = 1e-10f;
    processEchoBussSample(*plain, l, r);
    EXPECT_EQ(l, 1.0f);
    // Going through mid and side in single precision would lose this value: 1 + 1e-10 rounds to 1,
    // so mid and side would both be 0.5 and the right channel 0.
    EXPECT_EQ(r, 1e-10f);
}

// The module has no feedback path: whatever the settings and rate, a huge input stays bounded and
// the output dies away once the input stops.
TEST(EchoBuss, StaysBoundedAndFallsSilentAtEverySetting)
{
    struct Case
    {
        double rate;
        int factor;
    };
    for (const auto& c : {Case{22050.0, 1}, Case{44100.0, 1}, Case{96000.0, 2}, Case{192000.0, 4}})
        for (int setting = 0; setting < 16; ++setting)
        {
            // The four bits of setting switch the stages, so 16 values cover every on and off
            // combination; 5, for example, is width and clip.
            const Amounts a{setting & 1 ? 12.0f : 0.0f, setting & 2 ? 2.0f : 0.0f, setting & 4 ? 1.0f : 0.0f,
                            setting & 8 ? 1.0f : 0.0f};
            auto s = makeState(c.rate, c.factor, a);
            // A tenth of a second of loud input, then three tenths of silence, far longer than the
            // impulse response of about 23 ms.
            const int loudLength = (int)(0.1 * c.rate), n = (int)(0.4 * c.rate);
            testutil::Stereo in{std::vector<float>((size_t)n, 0.0f), std::vector<float>((size_t)n, 0.0f)};
            for (int i = 0; i < loudLength; ++i)
            {
                // Square waves with half periods of 37 and 53 samples that start with opposite
                // signs, so the channels drift between in phase and out of phase and both mid and
                // side get large.
                in.l[(size_t)i] = (i / 37) % 2 == 0 ? 1000.0f : -1000.0f;
                in.r[(size_t)i] = (i / 53) % 2 == 0 ? -1000.0f : 1000.0f;
            }
            const auto out = run(*s, in, 512);
            for (int i = 0; i < n; ++i)
            {
                ASSERT_LT(std::abs(out.l[(size_t)i]), 1e5f)
                    << c.rate << " setting " << setting << " at " << i;
                ASSERT_LT(std::abs(out.r[(size_t)i]), 1e5f)
                    << c.rate << " setting " << setting << " at " << i;
            }
            for (int i = n - 512; i < n; ++i)
                ASSERT_LT(std::abs(out.l[(size_t)i]) + std::abs(out.r[(size_t)i]), 1e-6f)
                    << c.rate << " setting " << setting << " at " << i;
        }
}

TEST(EchoBuss, ResetForgetsTheSignalButKeepsTheDesign)
{
    for (int factor : {1, 2, 4})
    {
        // Scaling the rate with the factor keeps each branch at 44.1 kHz, so the impulse is the
        // same in all three rounds.
        const double rate = 44100.0 * factor;
        auto used = makeState(rate, factor, {4.79f, 1.0f, 1.0f, 1.0f});
        run(*used, noiseStereo(7000, 2, 0.9f), 512);
        resetEchoBuss(*used);
        auto fresh = makeState(rate, factor, {4.79f, 1.0f, 1.0f, 1.0f});
        // The reset must leave the impulse in place, since the state is used again without another
        // prepareEchoBuss.
        EXPECT_EQ(used->impulse, fresh->impulse);

        const auto probe = noiseStereo(4000, 9, 0.5f);
        const auto a = run(*used, probe, 333);
        const auto b = run(*fresh, probe, 333);
        EXPECT_EQ(a.l, b.l) << factor;
        EXPECT_EQ(a.r, b.r) << factor;
    }
}

// --- in the engine ---------------------------------------------------------------------------

namespace
{
// The rate factor and the switch are set before prepareToPlay, so the engine is prepared with them
// already in place.
std::unique_ptr<SketchProcessor> echoEngine(double rate, int factor, int block)
{
    auto e = std::make_unique<SketchProcessor>(1 << modEchoBuss, 0);
    e->setSettings({.rateFactor = factor});
    testutil::setParam(e->tree(), "buss_on", 1.0f);
    e->prepareToPlay(rate, block);
    return e;
}
} // namespace

// The engine's reset (the product's reset) clears the tone histories, the convolver and the
// detectors, so the engine afterwards sounds exactly like a freshly prepared one.
TEST(EchoBussEngine, ClearingRunningStateLeavesNoTrace)
{
    for (int factor : {1, 2, 4})
    {
        const double rate = 48000.0 * factor;
        auto used = echoEngine(rate, factor, 256);
        testutil::runBlocks(*used, noiseStereo((int)(0.2 * rate), 4, 0.9f), 256);
        used->clearRunningState();
        auto fresh = echoEngine(rate, factor, 256);

        // An amplitude of 0 gives silence, and the single impulse then brings out the response.
        // Anything left in the used engine would show against the silence.
        auto probe = noiseStereo(3000, 5, 0.0f);
        probe.l[0] = 1.0f;
        const auto a = testutil::runBlocks(*used, probe, 256);
        const auto b = testutil::runBlocks(*fresh, probe, 256);
        EXPECT_EQ(a.l, b.l) << factor;
        EXPECT_EQ(a.r, b.r) << factor;
    }
}

TEST(EchoBussEngine, OffPassesSamplesAndHoldsItsState)
{
    auto e = echoEngine(44100.0, 1, 256);
    const auto in = noiseStereo(2048, 6, 0.7f);
    testutil::runBlocks(*e, in, 256);
    // The envelope and the history position both move while the module runs, so they reveal any
    // processing done while it is off.
    const double envelope = e->processingState().echoBuss.slowEnvelope[0];
    const int historyPos = e->processingState().echoBuss.convolver.channels[0].head.historyPos;

    testutil::setParam(e->tree(), "buss_on", 0.0f);
    testutil::setParam(e->tree(), "buss_comp", 0.3f); // read only once the module is on
    const auto out = testutil::runBlocks(*e, in, 256);
    EXPECT_EQ(out.l, in.l);
    EXPECT_EQ(out.r, in.r);
    EXPECT_EQ(e->processingState().echoBuss.slowEnvelope[0], envelope);
    EXPECT_EQ(e->processingState().echoBuss.convolver.channels[0].head.historyPos, historyPos);
    // Still the value from before the switch-off; the new 0.3 arrives with the blocks after
    // buss_on returns to 1.
    EXPECT_EQ(e->processingState().echoBuss.comp, 1.0f);

    testutil::setParam(e->tree(), "buss_on", 1.0f);
    testutil::runBlocks(*e, in, 256);
    EXPECT_FLOAT_EQ(e->processingState().echoBuss.comp, 0.3f);
}

TEST(EchoBussEngine, ReadsTheIntensityOfThePreviousBlock)
{
    auto e = echoEngine(44100.0, 1, 256);
    testutil::setParam(e->tree(), "intensity", 0.5f);
    // Preparing again after the change lets the very first block run at 0.5, so a single block is
    // enough to check all four amounts.
    e->prepareToPlay(44100.0, 256);
    testutil::runBlocks(*e, noiseStereo(256, 1, 0.1f), 256);
    EXPECT_FLOAT_EQ(e->processingState().echoBuss.comp, 0.5f);
    // The unscaled width is 4.79 dB, so half intensity gives 2.395 dB.
    EXPECT_FLOAT_EQ(e->processingState().echoBuss.widthDb, 4.79f * 0.5f);
    EXPECT_FLOAT_EQ(e->processingState().echoBuss.tone, 0.5f);
    EXPECT_FLOAT_EQ(e->processingState().echoBuss.clip, 0.5f);
}

} // namespace BRIZZER_TEST_FILE
