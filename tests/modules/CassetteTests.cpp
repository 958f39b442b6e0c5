/*
 * Tests the cassette module on its own. Its signal path is a linear-phase split into two bands,
 * two level detectors linked across the channels, a gain per band, and a colour FIR chosen by tape
 * type, quality, age and the per-sample weight. Most tests fill a CassetteState through prepared,
 * feed it with runInBlocks and compare in place results with one of three things: the plain-sum
 * Reference, another state fed differently, or levels worked out by hand. Settings must be in the
 * state before prepareCassette, which builds coefficients and colour slots from them.
 */
#include "../../modules/Cassette.h"
#include "../../modules/CassetteTables.h"
#include "../../modules/FirDesign.h"
#include "../TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
// Tests fill this by position as amount, brightness, type, quality, age, so the order of the
// members must stay. The defaults are the middle of both controls, type 3, quality 3 and new tape.
struct Settings
{
    float amount = 0.5f, brightness = 0.5f;
    int type = 3, quality = 3;
    float age = 0.0f;
};

// The fields are written first because prepareCassette derives its coefficients and slots from
// them; written afterwards they would need the setters to take effect.
void prepared(CassetteState& s, double rate, int factor, const Settings& settings = {})
{
    s.amount = settings.amount;
    s.brightness = settings.brightness;
    s.tapeType = settings.type;
    s.quality = settings.quality;
    s.age = settings.age;
    prepareCassette(s, rate, factor);
}

// Runs the block path over a whole signal in calls of at most blockSize samples.
void runInBlocks(CassetteState& s, std::vector<float>& l, std::vector<float>& r, const std::vector<float>& w,
                 int blockSize)
{
    // The length comes from l alone: r must be as long, and w must be as long too or empty. An
    // empty w is passed on as a null pointer.
    const int n = (int)l.size();
    for (int start = 0; start < n; start += blockSize)
    {
        const int count = std::min(blockSize, n - start);
        processCassette(s, l.data() + start, r.data() + start, count, w.empty() ? nullptr : w.data() + start);
    }
}

// For amplitude ratios: 0.5 gives about -6.02 dB. Ratios of powers need 10 * log10 instead, and a
// gain of 0 gives minus infinity.
double dbOf(double gain)
{
    return 20.0 * std::log10(gain);
}

// Magnitude of an FIR at f Hz for a sampling rate.
double firMagnitude(const std::vector<double>& taps, double f, double rate)
{
    // Evaluates the transfer function at one frequency. The rate must be the one the taps run at,
    // which is the module's base rate and not the stream rate when the factor is above 1. At f = 0
    // the result is the absolute sum of the taps.
    double re = 0.0, im = 0.0;
    for (size_t i = 0; i < taps.size(); ++i)
    {
        const double phase = 2.0 * std::numbers::pi * f * (double)i / rate;
        re += taps[i] * std::cos(phase);
        im -= taps[i] * std::sin(phase);
    }
    return std::hypot(re, im);
}

// The module written out directly from its definition: every FIR as a plain sum over the
// polyphase branch (rate factor P) of the whole signal, no histories, no chunks.
struct Reference
{
    // Read for coefficients and taps, not for histories, and left unchanged. The state therefore
    // has to outlive this object, and can be used for the real run afterwards.
    const CassetteState& s;

    // Steps back by phases samples per tap, so that each branch is filtered at the base rate. With
    // phases = 2 and t = 5 the taps meet x[5], x[3] and x[1]; the next index is -1, and the loop
    // ends as the signal before the start is silence.
    double branchFir(const std::vector<double>& taps, const std::vector<double>& x, int t, int phases) const
    {
        double sum = 0.0;
        for (size_t k = 0; k < taps.size(); ++k)
        {
            const long index = (long)t - (long)k * phases;
            if (index < 0) break;
            sum += taps[k] * x[(size_t)index];
        }
        return sum;
    }

    // Works in two passes over the whole signal: the compander into double buffers, then the
    // colour FIR on those buffers. The result replaces l and r, so callers hand in copies.
    void run(std::vector<float>& l, std::vector<float>& r, const std::vector<float>& weights) const
    {
        const int n = (int)l.size();
        const int phases = s.rateFactor;
        std::vector<double> x[2] = {{l.begin(), l.end()}, {r.begin(), r.end()}};
        std::vector<double> compander[2] = {std::vector<double>((size_t)n), std::vector<double>((size_t)n)};
        double lowMs[2] = {}, highMs[2] = {}, lowEnv = 0, highEnv = 0, slowEnv = 0;
        // The single-precision constant widened to double, less than a millionth away from 23.01.
        const double pivot = (double)23.01f;

        for (int t = 0; t < n; ++t)
        {
            const double w = std::clamp(weights[(size_t)t], 0.0f, 1.0f);
            float lo[2], hi[2];
            for (int c = 0; c < 2; ++c)
            {
                const double split = branchFir(s.design->splitFir, x[c], t, phases);
                // The split FIR is symmetric and delays by firHalf taps, each of them phases
                // samples apart. The input has to be delayed by the same amount before the
                // subtraction, or the high band would not be the complement of the low one.
                const long back = (long)t - (long)s.firHalf * phases;
                const double delayed = back >= 0 ? x[c][(size_t)back] : 0.0;
                // Both bands are rounded to float before their gains are applied. At gain 1 they
                // add up to the delayed input but for that rounding.
                lo[c] = (float)split;
                hi[c] = (float)(delayed - split);
                const double dl = branchFir(s.design->lowDetectorFir, x[c], t, phases);
                const double dh = branchFir(s.design->highDetectorFir, x[c], t, phases);
                // One-pole smoothing of the squared detector output, kept per channel and run at
                // the full rate, starting from 0.
                lowMs[c] += (dl * dl - lowMs[c]) * s.lowSmoothing;
                highMs[c] += (dh * dh - highMs[c]) * s.highSmoothing;
            }
            // The mean of both channels' mean squares gives one level per band, so left and right
            // share their gains. The floor 1e-20 becomes 1e-10 after the root, which is -200 dB,
            // and keeps the logarithm finite.
            const double rl = std::sqrt(std::max((lowMs[0] + lowMs[1]) / 2, 1e-20));
            const double rh = std::sqrt(std::max((highMs[0] + highMs[1]) / 2, 1e-20));
            // The envelopes jump up at once and fall by a constant factor per sample. The slow one
            // follows the same high band level as highEnv and differs in its release.
            lowEnv = rl > lowEnv ? rl : lowEnv * s.lowRelease;
            highEnv = rh > highEnv ? rh : highEnv * s.highRelease;
            slowEnv = rh > slowEnv ? rh : slowEnv * s.slowRelease;
            const double ll = 20 * std::log10(std::max(lowEnv, 1e-10));
            // The two high envelopes are mixed in dB and not as amplitudes, so during a release
            // their slopes in dB per second add in the same proportion.
            const double lh = (1 - s.slowBlend) * 20 * std::log10(std::max(highEnv, 1e-10)) +
                              s.slowBlend * 20 * std::log10(std::max(slowEnv, 1e-10));
            // At level -3.01 dB with slope 0.6652 and offset 0.233 the gain is 20 * (0.6652 - 1) +
            // 0.233 = -6.463 dB. The weight scales the dB value, so weight 0 gives gain 1 in both
            // bands.
            const float gl = (float)std::pow(10.0, ((ll + pivot) * (s.slope - 1) + s.offset) * w / 20);
            const float gh =
                (float)std::pow(10.0, ((lh + pivot) * (s.slope - 1) + s.offset + s.highOffset) * w / 20);
            for (int c = 0; c < 2; ++c)
                compander[c][(size_t)t] = lo[c] * gl + hi[c] * gh;
        }

        const int m = s.minPhaseLength;
        for (int c = 0; c < 2; ++c)
        {
            auto& out = c == 0 ? l : r;
            for (int t = 0; t < n; ++t)
            {
                const float v = std::clamp(weights[(size_t)t], 0.0f, 1.0f);
                // A weight of 0.7 gives 5.6, so slot 5 is moved by 0.6 towards slot 6. At weight 1
                // the index is 8, the last slot, and the fraction is forced to 0 since there is no
                // slot 9.
                const int k = (int)std::floor(8.0f * v);
                const float f = k == 8 ? 0.0f : 8.0f * v - (float)k;
                double y = compander[c][(size_t)t];
                if (s.tapeType != 0 && (k > 0 || f != 0.0f))
                {
                    auto slot = [&](int j) {
                        return std::vector<double>(s.colourSlots.begin() + j * m,
                                                   s.colourSlots.begin() + (j + 1) * m);
                    };
                    // At k = 0 the unfiltered compander signal takes the place of slot 0, so small
                    // weights fade from no colour towards slot 1.
                    const double a = k > 0 ? branchFir(slot(k), compander[c], t, phases) : y;
                    y = a;
                    if (f != 0.0f) y = y + f * (branchFir(slot(k + 1), compander[c], t, phases) - y);
                }
                out[(size_t)t] = (float)y;
            }
        }
    }
};

std::vector<float> rampingWeights(int n)
{
    // Still at 0, a ramp up, a stretch at 1, a slow fall through the eighths, a step.
    std::vector<float> w((size_t)n);
    for (int t = 0; t < n; ++t)
    {
        // Halfway up the ramp, at x = 0.2, the weight is 0.5; at x = 0.7 the fall has reached
        // 0.55, and it ends near 0.1, so the last step goes up to 0.33.
        const double x = (double)t / n;
        w[(size_t)t] = x < 0.1   ? 0.0f
                       : x < 0.3 ? (float)((x - 0.1) / 0.2)
                       : x < 0.5 ? 1.0f
                       : x < 0.9 ? (float)(1.0 - (x - 0.5) / 0.4 * 0.9)
                                 : 0.33f;
    }
    return w;
}
} // namespace

TEST(Cassette, CoefficientsFollowAmountAndBrightness)
{
    struct Case
    {
        float amount, brightness;
        double slope, offset, highOffset, slowBlend, highSeconds;
    };
    // The amount runs through a curve with knots every 0.25 and straight lines between them: 0.125
    // lies midway between the knots 0 and 0.25, hence the means. Brightness moves the high offset
    // by 4.9 dB over its range. Above 0.5 the amount lowers that offset, by 0.29 at 0.75 and 0.58
    // at 1, and lengthens the high release from 80 to 90 ms.
    const Case cases[] = {
        {0.5f, 0.5f, 0.6652, 0.233, 1.98, 0.05, 0.080},
        {1.0f, 0.5f, 0.4735, 2.063, 1.98 - 0.58, 0.0, 0.090},
        {1.0f, 1.0f, 0.4735, 2.063, 3.85, 0.0, 0.090},
        {0.0f, 0.5f, 0.9084, -1.809, 1.98, 0.1, 0.080},
        {0.0f, 0.0f, 0.9084, -1.809, 1.98 - 2.45, 0.1, 0.080},
        {0.125f, 0.5f, (0.9084 + 0.7927) / 2, (-1.809 - 0.915) / 2, 1.98, 0.0875, 0.080},
        {0.75f, 0.25f, 0.5586, 1.258, 1.98 - 1.225 - 0.29, 0.025, 0.085},
        {0.875f, 0.5f, (0.5586 + 0.4735) / 2, (1.258 + 2.063) / 2, 1.98 - 0.435, 0.0125, 0.0875},
        {1.7f, 0.5f, 0.4735, 2.063, 1.98 - 0.58, 0.0, 0.090},    // clamped to 1
        {-0.3f, 0.5f, 0.9084, -1.809, 1.98, 0.1, 0.080},         // clamped to 0
        {std::nanf(""), 0.5f, 0.9084, -1.809, 1.98, 0.1, 0.080}, // NaN counts as 0
    };
    for (double rate : {44100.0, 96000.0})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.amount << " " << c.brightness << " at " << rate);
            CassetteState s;
            // Set by hand, as prepareCassette is not called here. The detectors step once per
            // sample of the stream, so their time constants come from the full rate.
            s.sampleRate = rate;
            s.amount = c.amount;
            s.brightness = c.brightness;
            setCassetteAmountBrightness(s);
            EXPECT_NEAR(s.slope, c.slope, 1e-6);
            EXPECT_NEAR(s.offset, c.offset, 1e-6);
            EXPECT_NEAR(s.highOffset, c.highOffset, 1e-6);
            EXPECT_NEAR(s.slowBlend, c.slowBlend, 1e-8);
            // Turns a per-sample factor back into seconds: release = exp(-1 / (T * rate)). For 15
            // ms at 44100 Hz that is exp(-1 / 661.5), about 0.9985. A smoothing coefficient is 1
            // minus such a factor, which is why the other lines take 1 - x first.
            EXPECT_NEAR(-1.0 / (std::log(s.highRelease) * rate), c.highSeconds, 1e-9);
            EXPECT_NEAR(-1.0 / (std::log(1.0 - s.lowSmoothing) * rate), 0.007, 1e-9);
            EXPECT_NEAR(-1.0 / (std::log(1.0 - s.highSmoothing) * rate), 0.005, 1e-9);
            EXPECT_NEAR(-1.0 / (std::log(s.lowRelease) * rate), 0.015, 1e-9);
            EXPECT_NEAR(-1.0 / (std::log(s.slowRelease) * rate), 0.2, 1e-9);
        }
}

TEST(Cassette, LengthsAndLatencyFollowTheBaseRate)
{
    struct Case
    {
        double rate;
        int factor, firLength, firHalf, minPhaseLength, latency;
    };
    // The FIR keeps about 5.8 ms at each base rate: 255 taps at 44100 Hz, 555 at 96000. The half
    // length is (length - 1) / 2, and the latency is that times the factor, so 96000 x2 gives 2 *
    // 139 = 278. The last case has factor 0, which counts as 1.
    const Case cases[] = {
        {44100, 1, 255, 127, 257, 127},  {48000, 1, 279, 139, 281, 139}, {96000, 1, 555, 277, 559, 277},
        {22050, 1, 129, 64, 129, 64},    {88200, 2, 255, 127, 257, 254}, {176400, 4, 255, 127, 257, 508},
        {192000, 4, 279, 139, 281, 556}, {96000, 2, 279, 139, 281, 278}, {48000, 0, 279, 139, 281, 139},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " x" << c.factor);
        CassetteState s;
        prepared(s, c.rate, c.factor);
        EXPECT_EQ(s.firLength, c.firLength);
        EXPECT_EQ(s.firHalf, c.firHalf);
        EXPECT_EQ(s.minPhaseLength, c.minPhaseLength);
        EXPECT_EQ(s.latency, c.latency);
        EXPECT_EQ(s.latencyL.size(), (size_t)c.latency + 1);
        // The colour stage runs at the base rate, like the band split.
        EXPECT_EQ(s.colourBaseRate, s.baseRate);
        EXPECT_EQ(s.baseRate, c.rate / std::max(c.factor, 1));
        EXPECT_EQ(s.colourSlots.size(), (size_t)(9 * c.minPhaseLength));
        ASSERT_TRUE(s.minPhaseBank.taps != nullptr);
        EXPECT_EQ(s.minPhaseBank.length, c.minPhaseLength);
    }

    // An absurd rate keeps the lengths within the designs' 8192-point grid.
    CassetteState huge;
    // Called directly, which fixes the lengths without designing any filter. 8191 is the largest
    // odd length below the grid size, and an odd length gives the symmetric FIR a whole-sample
    // centre.
    designCassetteLengths(huge, 3.0e6);
    EXPECT_EQ(huge.firLength, 8191);
    EXPECT_EQ(huge.firHalf, 4095);
    EXPECT_EQ(huge.minPhaseLength, 8191);
}

TEST(Cassette, MatchesItsDirectDefinitionAtEveryRateFactor)
{
    // The chunked, history-based, polyphase and convolver paths against plain sums. Long enough
    // for every history to move back at least once.
    for (int factor : {1, 2, 4})
        for (int type : {0, 2})
        {
            SCOPED_TRACE(testing::Message() << "x" << factor << " type " << type);
            CassetteState s;
            prepared(s, 44100.0 * factor, factor, {0.8f, 0.3f, type, 1, 0.35f});
            // Scaled by the factor so that each polyphase branch still gets 2300 samples.
            const int n = 2300 * factor;
            auto l = testutil::drumSignal(n, 44100.0 * factor, 5, 0);
            auto r = testutil::drumSignal(n, 44100.0 * factor, 5, 1);
            const auto weights = rampingWeights(n);

            // Both paths work in place, so the reference gets its own copies before the module
            // overwrites l and r.
            auto expectedL = l, expectedR = r;
            Reference{s}.run(expectedL, expectedR, weights);
            // 333 is divisible by neither 2 nor 4, so calls begin on different polyphase branches
            // from one call to the next.
            runInBlocks(s, l, r, weights, 333);

            double worst = 0.0;
            for (int t = 0; t < n; ++t)
                worst = std::max({worst, (double)std::abs(l[(size_t)t] - expectedL[(size_t)t]),
                                  (double)std::abs(r[(size_t)t] - expectedR[(size_t)t])});
            EXPECT_LT(worst, 1e-6);
        }
}

TEST(Cassette, SettledWeightsMatchTheDirectDefinitionAcrossChanges)
{
    // Weights that settle, jump and settle again: the colour FIR of a settled weight changes in
    // the middle of the stream, also between eighths and back to the weight of an earlier stretch.
    struct Case
    {
        double rate;
        int factor;
    };
    const float levels[] = {0.7f, 0.31f, 1.0f, 0.7f, 0.0f, 0.52f};
    for (const Case c : {Case{44100.0, 1}, Case{192000.0, 1}, Case{88200.0, 2}})
    {
        SCOPED_TRACE(testing::Message() << c.rate << " x" << c.factor);
        CassetteState s;
        prepared(s, c.rate, c.factor, {0.5f, 0.5f, 2, 3, 0.6f});
        // Ties the length to the colour FIR, so that each of the six levels lasts a good part of
        // it. At 44100 Hz this is 3 * 257 + 1000 = 1771 samples, about 295 per level.
        const int n = 3 * s.minPhaseLength * c.factor + 1000;
        auto l = testutil::drumSignal(n, c.rate, 7, 0);
        auto r = testutil::drumSignal(n, c.rate, 7, 1);
        std::vector<float> weights((size_t)n);
        // t * 6 / n selects the level, 0 to 5 as t stays below n. Every 997 samples two samples
        // are raised by 0.01 and 0.02, which briefly unsettles a weight that is otherwise
        // constant.
        for (int t = 0; t < n; ++t)
            weights[(size_t)t] =
                levels[(size_t)(t * 6 / n)] + (t % 997 < 3 ? 0.01f * (float)(t % 997) : 0.0f);

        auto expectedL = l, expectedR = r;
        Reference{s}.run(expectedL, expectedR, weights);
        runInBlocks(s, l, r, weights, 333);
        double worst = 0.0;
        for (int t = 0; t < n; ++t)
            worst = std::max({worst, (double)std::abs(l[(size_t)t] - expectedL[(size_t)t]),
                              (double)std::abs(r[(size_t)t] - expectedR[(size_t)t])});
        EXPECT_LT(worst, 1e-6);
    }
}

TEST(Cassette, ResultDoesNotDependOnTheBlockSize)
{
    for (int factor : {1, 2, 4})
    {
        SCOPED_TRACE(factor);
        const int n = 4000;
        const auto inL = testutil::drumSignal(n, 44100.0 * factor, 9, 0);
        const auto inR = testutil::drumSignal(n, 44100.0 * factor, 9, 1);
        const auto weights = rampingWeights(n);

        std::vector<float> referenceL, referenceR;
        // The first size gives the reference. The others include single samples, 256 and 257 on
        // both sides of the longest compander call, and the whole signal in one call.
        for (int blockSize : {600, 1, 7, 64, 256, 257, 1000, 4000})
        {
            CassetteState s;
            prepared(s, 44100.0 * factor, factor, {0.6f, 0.7f, 1, 0, 0.5f});
            auto l = inL, r = inR;
            runInBlocks(s, l, r, weights, blockSize);
            if (referenceL.empty())
            {
                referenceL = l;
                referenceR = r;
                continue;
            }
            for (int t = 0; t < n; ++t)
            {
                // No tolerance: how the stream is cut into calls must not change even the
                // rounding, so each sample has to be computed in the same way wherever a chunk
                // ends.
                ASSERT_EQ(l[(size_t)t], referenceL[(size_t)t]) << "block " << blockSize << " t " << t;
                ASSERT_EQ(r[(size_t)t], referenceR[(size_t)t]) << "block " << blockSize << " t " << t;
            }
        }
    }
}

// The first count samples of a and b are the same, bit for bit.
testing::AssertionResult sameBits(const std::vector<float>& a, const std::vector<float>& b, int count)
{
    // Comparing bits tells -0 from 0, which == treats as equal, and accepts equal NaNs, which ==
    // rejects. count must not exceed either length.
    for (int t = 0; t < count; ++t)
        if (std::bit_cast<uint32_t>(a[(size_t)t]) != std::bit_cast<uint32_t>(b[(size_t)t]))
            return testing::AssertionFailure()
                   << "sample " << t << ": " << a[(size_t)t] << " against " << b[(size_t)t];
    return testing::AssertionSuccess();
}

TEST(Cassette, OutOfRangeWeightsActAsTheirClampBitForBit)
{
    // Weights outside 0 .. 1, NaN and -0 among them, in calls whose lengths are no multiple of
    // four, against the same weights clamped: the same bits out, and the same weights kept.
    const float odd[] = {std::nanf(""), -INFINITY, -1.0f, -0.0f, 1.5f, INFINITY, 1e-30f, 0.999f, 0.3f};
    for (int factor : {1, 2})
    {
        SCOPED_TRACE(factor);
        const int n = 1500;
        std::vector<float> raw((size_t)n), clamped((size_t)n);
        for (int t = 0; t < n; ++t)
        {
            // 7 and 9 share no factor, so t * 7 % 9 steps through all nine odd values; every fifth
            // sample is an ordinary 0.61, which keeps ordinary and odd weights next to each other.
            raw[(size_t)t] = t % 5 == 4 ? 0.61f : odd[(size_t)(t * 7 % 9)];
            // NaN is handled apart because std::clamp would hand it back unchanged. -0.0f also
            // comes through std::clamp as it is, since it does not compare below 0.
            clamped[(size_t)t] = std::isnan(raw[(size_t)t]) ? 0.0f : std::clamp(raw[(size_t)t], 0.0f, 1.0f);
        }
        const auto inL = testutil::drumSignal(n, 44100.0 * factor, 4, 0);
        const auto inR = testutil::drumSignal(n, 44100.0 * factor, 4, 1);
        std::vector<float> outL[2], outR[2];
        float weight[2] = {}, colourWeight[2] = {};
        // Run 0 takes the raw weights and run 1 the clamped ones, each from a freshly prepared
        // state.
        for (int k = 0; k < 2; ++k)
        {
            CassetteState s;
            prepared(s, 44100.0 * factor, factor, {0.4f, 0.6f, 2, 1, 0.2f});
            outL[k] = inL;
            outR[k] = inR;
            runInBlocks(s, outL[k], outR[k], k == 0 ? raw : clamped, 123);
            weight[k] = s.weight;
            colourWeight[k] = s.colourWeight;
        }
        ASSERT_TRUE(sameBits(outL[0], outL[1], n));
        ASSERT_TRUE(sameBits(outR[0], outR[1], n));
        EXPECT_EQ(weight[0], weight[1]);
        EXPECT_EQ(colourWeight[0], colourWeight[1]);
    }
}

TEST(Cassette, ChunksOfOneWeightMatchTheGeneralPathBitForBit)
{
    // A chunk whose samples share one weight takes shortcuts through the colour stage. Against
    // the same stream whose last sample alone has another weight (so its last chunk runs the
    // general path), every earlier sample is the same, bit for bit: also where that chunk begins
    // inside a convolver block that started at the weight before a jump.
    struct Case
    {
        float before, after;
        int jump, length;
    };
    // With calls of 100 samples each jump falls before the last call begins: 290 of 420 lies in
    // the third call, while the last one starts at 400. So the last call has a single weight in
    // one stream and two in the other.
    const Case cases[] = {{0.7f, 0.31f, 290, 420}, {0.0f, 0.52f, 310, 777}, {0.5f, 1.0f, 120, 513},
                          {0.3f, 0.0f, 250, 333},  {0.45f, 0.45f, 0, 640},  {0.2f, 0.7f, 590, 700}};
    for (int factor : {1, 2})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "x" << factor << " jump " << c.jump << " length " << c.length);
            const int n = c.length;
            std::vector<float> weights((size_t)n);
            for (int t = 0; t < n; ++t)
                weights[(size_t)t] = t < c.jump ? c.before : c.after;
            auto general = weights;
            // The replacement must differ from the weight after the jump, or the last call would
            // still have one weight. 0.9 serves unless that weight is itself 0.9.
            general.back() = c.after == 0.9f ? 0.1f : 0.9f;
            const auto inL = testutil::drumSignal(n, 44100.0 * factor, 6, 0);
            const auto inR = testutil::drumSignal(n, 44100.0 * factor, 6, 1);
            std::vector<float> outL[2] = {inL, inL}, outR[2] = {inR, inR};
            for (int k = 0; k < 2; ++k)
            {
                CassetteState s;
                prepared(s, 44100.0 * factor, factor, {0.5f, 0.5f, 3, 2, 0.3f});
                runInBlocks(s, outL[k], outR[k], k == 0 ? weights : general, 100);
            }
            // The last sample is left out, as its weight differs between the two streams.
            ASSERT_TRUE(sameBits(outL[0], outL[1], n - 1));
            ASSERT_TRUE(sameBits(outR[0], outR[1], n - 1));
        }
}

TEST(Cassette, CompanderCallTakesAtMost256Samples)
{
    CassetteState chunked, whole;
    prepared(chunked, 44100.0, 1);
    prepared(whole, 44100.0, 1);
    auto l = testutil::noise(600, 3), r = testutil::noise(600, 4);
    auto l2 = l, r2 = r;
    const auto weights = rampingWeights(600);

    // The return value is the number of samples done, so a caller has to advance by it and call
    // again: 600 goes as 256, 256 and 88.
    EXPECT_EQ(processCassetteBlock(chunked, l.data(), r.data(), 600, weights.data()), 256);
    for (int t = 256; t < 600; ++t)
        ASSERT_EQ(l[(size_t)t], l2[(size_t)t]) << t; // untouched
    EXPECT_EQ(processCassetteBlock(chunked, l.data() + 256, r.data() + 256, 344, weights.data() + 256), 256);
    EXPECT_EQ(processCassetteBlock(chunked, l.data() + 512, r.data() + 512, 88, weights.data() + 512), 88);
    EXPECT_EQ(processCassetteBlock(chunked, l.data(), r.data(), 0, weights.data()), 0);

    // The block path without a tape type is exactly those three calls, and remembers the last
    // weight for the colour stage.
    whole.tapeType = 0;
    processCassette(whole, l2.data(), r2.data(), 600, weights.data());
    EXPECT_EQ(l, l2);
    EXPECT_EQ(r, r2);
    // The last weight is 0.33, from the closing step of the ramp.
    EXPECT_EQ(whole.colourWeight, weights[599]);
    EXPECT_NE(whole.colourWeight, 1.0f);
}

TEST(Cassette, WeightZeroPassesTheInputDelayedByTheLatency)
{
    for (int factor : {1, 2, 4})
    {
        SCOPED_TRACE(factor);
        CassetteState s;
        // Full amount and brightness and a worn tape would change the sound clearly at any larger
        // weight, so the result shows that weight 0 switches off both the compander and the
        // colour.
        prepared(s, 48000.0 * factor, factor, {1.0f, 1.0f, 3, 0, 0.7f});
        const int n = 3000 * factor;
        const auto inL = testutil::drumSignal(n, 48000.0 * factor, 2, 0);
        const auto inR = testutil::drumSignal(n, 48000.0 * factor, 2, 1);
        auto l = inL, r = inR;
        runInBlocks(s, l, r, std::vector<float>((size_t)n, 0.0f), 512);

        const int d = s.latency;
        ASSERT_EQ(d, factor * 139);
        for (int t = 0; t < n; ++t)
        {
            const float xl = t >= d ? inL[(size_t)(t - d)] : 0.0f;
            const float xr = t >= d ? inR[(size_t)(t - d)] : 0.0f;
            // The two bands, each rounded to single precision, sum back to the delayed input.
            ASSERT_NEAR(l[(size_t)t], xl, 3e-7f) << t;
            ASSERT_NEAR(r[(size_t)t], xr, 3e-7f) << t;
        }
        EXPECT_EQ(s.colourWeight, 0.0f);
    }
}

TEST(Cassette, StaticCurveOfBothBands)
{
    // Steady detector levels to band gains at amount and brightness 0.5: the low band from a
    // constant input (its detector is flat there), the high band from an 18 kHz tone (where the
    // split leaves almost nothing in the low band). The high band gets 1.98 dB more at the same
    // level.
    struct Case
    {
        bool high;
        double levelDb, gainDb;
    };
    // Gain is (level + 23.01) * (0.6652 - 1) + 0.233. At -43.01 dB that is -20 * -0.3348 + 0.233 =
    // 6.929 dB in the low band, and 8.909 dB in the high band.
    const Case cases[] = {
        {false, -23.01, 0.233}, {false, -3.01, -6.463}, {false, -43.01, 6.929},
        {true, -23.01, 2.213},  {true, -3.01, -4.483},  {true, -43.01, 8.909},
    };
    for (int factor : {1, 2, 4})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "x" << factor << (c.high ? " high " : " low ") << c.levelDb);
            const double rate = 44100.0 * factor;
            CassetteState s;
            // Tape type 0 keeps the colour FIR out of the measured gain.
            prepared(s, rate, factor, {0.5f, 0.5f, 0, 2, 0.0f});
            // 0.6 s lets the smoothers of 5 and 7 ms settle well before the last 0.1 s, which is
            // what gets measured.
            const int n = (int)(0.6 * rate);
            const double f = c.high ? 18000.0 : 0.0;
            // Detector level: the RMS of the tone, or the constant itself, through the weighting.
            const double rms = c.high ? std::sqrt(0.5) : 1.0;
            const auto& ownDetector = c.high ? s.design->highDetectorFir : s.design->lowDetectorFir;
            // Solves level = amplitude * rms * detector gain for the amplitude, so the detector of
            // the band under test reads exactly levelDb.
            const double amplitude =
                std::pow(10.0, c.levelDb / 20.0) / (firMagnitude(ownDetector, f, s.baseRate) * rms);

            std::vector<float> l((size_t)n), r((size_t)n);
            for (int t = 0; t < n; ++t)
                l[(size_t)t] = r[(size_t)t] =
                    (float)(amplitude * std::cos(2.0 * std::numbers::pi * f * t / rate));
            const auto input = l;
            runInBlocks(s, l, r, std::vector<float>((size_t)n, 1.0f), 512);

            // The other band carries what the split leaves of the signal, at the gain of its own
            // detector's level; both bands are in phase (linear phase, same delay).
            double lowShare = 0.0;
            // The response of the symmetric split FIR with its delay of firHalf taken out. It is a
            // real, signed number, so the share of the high band is 1 - lowShare and the bands can
            // be added as plain amplitudes.
            for (size_t i = 0; i < s.design->splitFir.size(); ++i)
                lowShare += s.design->splitFir[i] *
                            std::cos(2.0 * std::numbers::pi * f / s.baseRate * ((double)i - s.firHalf));
            const auto& otherDetector = c.high ? s.design->lowDetectorFir : s.design->highDetectorFir;
            const double otherLevel = dbOf(amplitude * rms * firMagnitude(otherDetector, f, s.baseRate));
            // The same curve for the band not under test. The 1.98 dB belong to the high band, so
            // they are added here when the low band is the one under test.
            const double otherDb = (otherLevel + 23.01) * (0.6652 - 1) + 0.233 + (c.high ? 0.0 : 1.98);
            const double own = std::pow(10.0, c.gainDb / 20), other = std::pow(10.0, otherDb / 20);
            const double expected =
                c.high ? lowShare * other + (1 - lowShare) * own : lowShare * own + (1 - lowShare) * other;
            ASSERT_LT(std::abs(c.high ? lowShare : 1 - lowShare), 0.01); // the band under test dominates

            // Output against the delayed input over the last 0.1 s.
            double outPower = 0.0, inPower = 0.0;
            for (int t = n - (int)(0.1 * rate); t < n; ++t)
            {
                outPower += (double)l[(size_t)t] * l[(size_t)t];
                const double x = input[(size_t)(t - s.latency)];
                inPower += x * x;
            }
            // The ratio is one of powers, hence 10 * log10, while the expected value is an
            // amplitude and goes through dbOf.
            EXPECT_NEAR(10.0 * std::log10(outPower / inPower), dbOf(expected), 0.02);
        }
}

TEST(Cassette, EnvelopesReleaseAtTheirTimeConstants)
{
    // A step down by 40 dB: while the detectors release, each band's gain rises by
    // (1 - slope) dB per dB of level fall. Over 20 ms from 10 ms after the step:
    struct Case
    {
        float amount;
        bool high;
        double riseDb;
    };
    const double nepers = 20.0 / std::log(10.0); // dB per neper of level
    // First case: 0.3348 * 8.686 dB * 20 / 15 = 3.88 dB. In the last one the two releases share
    // the fall: 0.02 * (0.95 / 0.080 + 0.05 / 0.2) = 0.2425 nepers, which gives 0.71 dB.
    const Case cases[] = {
        {0.5f, false, (1 - 0.6652) * nepers * 0.02 / 0.015},
        {1.0f, false, (1 - 0.4735) * nepers * 0.02 / 0.015},
        {1.0f, true, (1 - 0.4735) * nepers * 0.02 / 0.090},                       // no slow share
        {0.5f, true, (1 - 0.6652) * nepers * 0.02 * (0.95 / 0.080 + 0.05 / 0.2)}, // 5 % of 200 ms
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.amount << (c.high ? " high" : " low"));
        const double rate = 48000.0;
        CassetteState s;
        prepared(s, rate, 1, {c.amount, 0.5f, 0, 2, 0.0f});
        // Half a second lets the levels settle before the step. The 50 ms after it hold the last
        // window, which ends 30 ms plus the latency and 24 samples after the step.
        const int step = (int)(0.5 * rate), n = step + (int)(0.05 * rate);
        const double f = c.high ? 18000.0 : 0.0;
        std::vector<float> l((size_t)n), r;
        // The mean square falls with 7 ms in the low band, so its root falls with 14 ms, a little
        // faster than the 15 ms release. The envelope therefore follows its release and not the
        // detector. By 30 ms it is down 2 nepers, about 17 dB of the 40, so it has not yet reached
        // the new level.
        for (int t = 0; t < n; ++t)
            l[(size_t)t] =
                (float)((t < step ? 0.5 : 0.005) * std::cos(2.0 * std::numbers::pi * f * t / rate));
        r = l;
        const auto input = l;
        runInBlocks(s, l, r, std::vector<float>((size_t)n, 1.0f), 256);

        // Gain over a short window: output against the delayed input, on samples away from zero.
        auto gainDbAt = [&](double seconds)
        {
            // Shifted by the latency, so that the window lies on output made from input around the
            // given time after the step.
            const int centre = step + s.latency + (int)(seconds * rate);
            double out = 0.0, in = 0.0;
            // 48 samples hold 18 whole periods of the 18 kHz tone at 48 kHz, so both sums cover
            // full periods. Absolute values keep the tone from cancelling itself.
            for (int t = centre - 24; t < centre + 24; ++t)
            {
                out += std::abs((double)l[(size_t)t]);
                in += std::abs((double)input[(size_t)(t - s.latency)]);
            }
            return dbOf(out / in);
        };
        // The difference of two gains drops the offset and the fixed share of each band, leaving
        // the release slope. The tolerance is 3 % of the expected rise.
        EXPECT_NEAR(gainDbAt(0.030) - gainDbAt(0.010), c.riseDb, 0.03 * c.riseDb);
    }
}

TEST(Cassette, MonoUsesOneChannelAndStereoIsLinked)
{
    for (int factor : {1, 2})
    {
        SCOPED_TRACE(factor);
        const int n = 3000;
        const auto x = testutil::drumSignal(n, 44100.0 * factor, 7, 0);
        const auto weights = rampingWeights(n);

        CassetteState mono, stereo, linked;
        for (auto* s : {&mono, &stereo, &linked})
            prepared(*s, 44100.0 * factor, factor, {0.7f, 0.5f, 2, 2, 0.2f});

        auto monoL = x;
        // A null right channel selects mono. n is a multiple of 300, so the calls cover the signal
        // exactly.
        for (int start = 0; start < n; start += 300)
            processCassette(mono, monoL.data() + start, nullptr, 300, weights.data() + start);

        // Two identical channels: the mean of the detectors is the one channel's.
        auto l = x, r = x;
        runInBlocks(stereo, l, r, weights, 300);
        // Exact, because the mean of two equal numbers is that number and no rounding comes in.
        EXPECT_EQ(monoL, l);
        EXPECT_EQ(monoL, r);

        // A louder right channel pulls the shared gains down on the left too.
        auto l2 = x, r2 = x;
        // Four times the amplitude makes the mean square of the pair (1 + 16) / 2 = 8.5 times that
        // of the left alone, so the shared level reads about 9.3 dB higher.
        for (auto& v : r2)
            v *= 4.0f;
        runInBlocks(linked, l2, r2, weights, 300);
        double differs = 0.0;
        for (int t = 0; t < n; ++t)
            differs = std::max(differs, (double)std::abs(l2[(size_t)t] - monoL[(size_t)t]));
        EXPECT_GT(differs, 1e-3);
    }
}

TEST(Cassette, SilenceAfterSignalStaysSilentWithFiniteGains)
{
    for (float amount : {0.5f, 1.0f})
    {
        CassetteState s;
        prepared(s, 48000.0, 1, {amount, 1.0f, 3, 0, 0.0f});
        // Three seconds, of which the first 4800 samples hold sound. In the remaining 2.9 s the
        // releases of up to 90 ms run down to the floor.
        const int n = 48000 * 3;
        std::vector<float> l((size_t)n, 0.0f);
        const auto burst = testutil::drumSignal(4800, 48000.0, 1, 0);
        std::copy(burst.begin(), burst.end(), l.begin());
        auto r = l;
        runInBlocks(s, l, r, std::vector<float>((size_t)n, 1.0f), 512);

        // Levels floor at -200 dB: the envelopes sit at 1e-10, never below.
        EXPECT_NEAR(s.lowEnvelope, 1e-10, 1e-12);
        EXPECT_NEAR(s.highEnvelope, 1e-10, 1e-12);
        // The slow envelope is not expected at the floor: with 200 ms it falls 14.5 nepers in 2.9
        // s, about 126 dB. So it gets a lower bound instead of a value.
        EXPECT_GE(s.highSlowEnvelope, 1e-10);
        // At the floor and amount 1 the high band gain is near 99 dB, large but finite, so zero
        // input still gives exactly 0. An infinite gain would turn it into NaN.
        for (int t = n - 48000; t < n; ++t)
        {
            ASSERT_EQ(l[(size_t)t], 0.0f) << t;
            ASSERT_EQ(r[(size_t)t], 0.0f) << t;
        }

        // A hit after the silence comes out finite and bounded.
        auto hitL = testutil::drumSignal(4800, 48000.0, 2, 0), hitR = hitL;
        // The state goes on from the silence, so the hit meets the raised gains before the
        // detectors have caught up; the limit of 20 leaves room for that.
        runInBlocks(s, hitL, hitR, std::vector<float>(4800, 1.0f), 512);
        for (float v : hitL)
        {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_LT(std::abs(v), 20.0f);
        }
    }
}

TEST(Cassette, ColourFollowsTheWeightInEighths)
{
    // An impulse through the colour stage alone at a constant weight: slot k, moved towards
    // slot k + 1 by the fraction; weight 0 leaves the signal alone. At rate factor 2 the same
    // FIR runs on each polyphase branch: the impulse's branch carries it on every other sample.
    struct Case
    {
        float weight;
        int k;
        float fraction;
    };
    // 5/16 gives 2.5, slot 2 moved halfway to slot 3. 0.05 gives 0.4, the plain impulse moved
    // towards slot 1. 1.5 and -1 must behave as 1 and 0.
    const Case cases[] = {{1.0f, 8, 0}, {0.5f, 4, 0}, {5.0f / 16.0f, 2, 0.5f}, {0.05f, 0, 0.4f}, {0.0f, 0, 0},
                          {1.5f, 8, 0}, {-1.0f, 0, 0}};
    for (int factor : {1, 2})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "x" << factor << " weight " << c.weight);
            CassetteState s;
            prepared(s, 44100.0 * factor, factor, {0.5f, 0.5f, 1, 1, 0.4f});
            const int m = s.minPhaseLength, n = 256;
            std::vector<float> l((size_t)n, 0.0f), r((size_t)n, 0.0f);
            l[0] = 1.0f;
            r[0] = -0.5f;
            const std::vector<float> weights((size_t)n, c.weight);
            // Runs to twice the FIR length on the stream's time scale, so that the output is also
            // seen to be zero after the last tap.
            for (int start = 0; start < 2 * m * factor; start += n)
            {
                // The colour stage works in place, so it gets copies. l and r hold the impulse for
                // the first block and are cleared at the end of the loop body.
                auto blockL = l, blockR = r;
                processCassetteColour(s, blockL.data(), blockR.data(), n, weights.data());
                for (int t = 0; t < n; ++t)
                {
                    const int at = start + t;
                    double expected = 0.0;
                    // With factor 2 the impulse at sample 0 lies on the even branch, so odd
                    // samples have to stay 0.
                    if (at % factor == 0)
                    {
                        const int tap = at / factor;
                        const double impulse = tap == 0 ? 1.0 : 0.0;
                        // For k = 0 the unfiltered impulse stands in for slot 0. Past the last tap
                        // both terms are 0.
                        const double a =
                            c.k > 0 ? (tap < m ? s.colourSlots[(size_t)(c.k * m + tap)] : 0.0) : impulse;
                        const double b =
                            c.fraction != 0 && tap < m ? s.colourSlots[(size_t)((c.k + 1) * m + tap)] : 0.0;
                        expected = c.fraction != 0 ? a + c.fraction * (b - a) : a;
                    }
                    ASSERT_NEAR(blockL[(size_t)t], expected, 1e-6) << at;
                    // The right impulse was -0.5, so its output is the left one scaled: one weight
                    // serves both channels, but their histories must not mix.
                    ASSERT_NEAR(blockR[(size_t)t], -0.5 * expected, 1e-6) << at;
                }
                std::fill(l.begin(), l.end(), 0.0f);
                std::fill(r.begin(), r.end(), 0.0f);
            }
            EXPECT_EQ(s.colourWeight, std::clamp(c.weight, 0.0f, 1.0f));
        }
}

TEST(Cassette, SteadyWeightFollowsRebuiltSlots)
{
    // A weight between eighths runs as one blended FIR; a new tape choice must reach it.
    CassetteState s;
    prepared(s, 48000.0, 1, {0.5f, 0.5f, 1, 0, 0.0f});
    const int m = s.minPhaseLength, n = 256;
    const std::vector<float> weights((size_t)n, 0.7f); // eighth 5, fraction 0.6
    std::vector<float> l((size_t)n, 0.0f);
    // The first round runs with the prepared tape. The second runs after the slots were rebuilt
    // for another type, quality and age, at the same weight, so a blended FIR kept from the first
    // round would show.
    for (int round = 0; round < 2; ++round)
    {
        std::fill(l.begin(), l.end(), 0.0f);
        l[0] = 1.0f;
        processCassetteColour(s, l.data(), nullptr, n, weights.data());
        const float f = 8.0f * 0.7f - 5.0f;
        for (int t = 0; t < n; ++t)
        {
            // n = 256 stays below the 281 taps at 48 kHz, so t is a valid tap index in both slots.
            const double a = s.colourSlots[(size_t)(5 * m + t)], b = s.colourSlots[(size_t)(6 * m + t)];
            ASSERT_NEAR(l[(size_t)t], a + f * (b - a), 1e-6) << "round " << round << " t " << t;
        }
        setCassetteTypeQualityAge(s, 3, 3, 0.8f);
        // Clears the tail of the first impulse, which would otherwise add to the second response.
        resetCassette(s);
    }
}

TEST(Cassette, ColourResponseMatchesTheTapeAtEveryRate)
{
    // The full colour FIR (weight 1) against the stored response, at frequencies in the band;
    // the colour designs must follow the base rate, whatever it is.
    struct Case
    {
        double rate;
        int factor;
    };
    const Case rates[] = {{44100, 1}, {48000, 1}, {96000, 1}, {88200, 2}};
    const int points[] = {48, 64, 80, 96};
    for (const auto& rc : rates)
        for (int type : {1, 3})
        {
            const int quality = type == 1 ? 0 : 3;
            SCOPED_TRACE(testing::Message() << rc.rate << " type " << type);
            CassetteState s;
            prepared(s, rc.rate, rc.factor, {0.5f, 0.5f, type, quality, 0.0f});
            const int m = s.minPhaseLength;
            // Slot 8 is the full colour that weight 1 selects.
            std::vector<double> fir(s.colourSlots.begin() + 8 * m, s.colourSlots.begin() + 9 * m);
            for (int point : points)
            {
                const double hz = cassetteFrequencyAxis[point];
                // Age 0 falls on a stored step, so the expected value is a table entry and no mix
                // of two. The FIR runs at the base rate, and its magnitude has to be taken at that
                // rate.
                const double expected = cassetteTapeResponses[cassetteResponseIndex(type, quality, 0)][point];
                EXPECT_NEAR(dbOf(firMagnitude(fir, hz, s.baseRate)), expected, 0.3) << hz;
            }
        }
}

TEST(Cassette, TypeQualityAndAgeSelectTheSlots)
{
    CassetteState s;
    prepared(s, 44100.0, 1, {0.5f, 0.5f, 2, 1, 0.0f});
    const int m = s.minPhaseLength;
    // Both lambdas read s when they are called, so slot shows the slots as the latest setter left
    // them, next to the bank entries they are built from.
    auto slot = [&](int k, int n) { return s.colourSlots[(size_t)(k * m + n)]; };
    auto entry = [&](int type, int quality, int step, int k, int n)
    { return s.minPhaseBank.fir(cassetteResponseIndex(type, quality, step), k)[n]; };

    // Age 1: the last step at both ends.
    setCassetteTypeQualityAge(s, 2, 1, 1.0f);
    // Starts at slot 1, because weight 0 does not filter and slot 0 is not compared. A stride of
    // 17 taps keeps the check short.
    for (int k = 1; k <= 8; ++k)
        for (int n = 0; n < m; n += 17)
            ASSERT_EQ(slot(k, n), entry(2, 1, 10, k, n)) << k << " " << n;

    // Age 0.95: steps 9 and 10 half and half.
    setCassetteTypeQualityAge(s, 3, 2, 0.95f);
    for (int k = 1; k <= 8; ++k)
        for (int n = 0; n < m; n += 17)
            ASSERT_NEAR(slot(k, n), 0.5 * (entry(3, 2, 9, k, n) + entry(3, 2, 10, k, n)), 1e-8)
                << k << " " << n;

    // A move below 0.0001 leaves the slots as they are; a larger one rebuilds them.
    setCassetteTypeQualityAge(s, 1, 3, 0.5f);
    const auto atHalf = s.colourSlots;
    setCassetteTypeQualityAge(s, 1, 3, 0.50009f);
    EXPECT_EQ(s.colourSlots, atHalf);
    // The remembered age stays at the last rebuild and does not follow the ignored move. The next
    // change is measured from 0.5, so many tiny moves add up until they cause a rebuild.
    EXPECT_EQ(s.lastAge, 0.5f);
    setCassetteTypeQualityAge(s, 1, 3, 0.5002f);
    EXPECT_NE(s.colourSlots, atHalf);

    // Tape type 0 switches the colour off and leaves the slots untouched.
    const auto before = s.colourSlots;
    setCassetteTypeQualityAge(s, 0, 0, 0.9f);
    EXPECT_EQ(s.tapeType, 0);
    EXPECT_EQ(s.colourSlots, before);

    // Out-of-range choices are clamped.
    setCassetteTypeQualityAge(s, 7, -2, 1.5f);
    EXPECT_EQ(s.tapeType, 3);
    EXPECT_EQ(s.quality, 0);
    EXPECT_EQ(s.age, 1.0f);
    EXPECT_EQ(slot(8, 3), entry(3, 0, 10, 8, 3));
    // NaN counts as age 0.
    setCassetteTypeQualityAge(s, 1, 1, std::nanf(""));
    EXPECT_EQ(s.age, 0.0f);
}

TEST(Cassette, SteppedParametersRoundHalfAwayFromZero)
{
    struct Case
    {
        float value;
        int step;
    };
    // 2.5 and 0.5 tell this rounding from half-to-even, which would give 2 and 0. The rest check
    // the clamp to 0 .. 3, for huge and infinite values too, and NaN, which lands on the lower
    // end.
    const Case cases[] = {{2.5f, 3}, {-0.4f, 0}, {1.49f, 1}, {0.5f, 1},          {3.6f, 3},
                          {2.0f, 2}, {-7.0f, 0}, {1e9f, 3},  {std::nanf(""), 0}, {INFINITY, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(cassetteStep(c.value, 0, 3), c.step) << c.value;
}

TEST(Cassette, ResetForgetsEveryHistory)
{
    for (int factor : {1, 2, 4})
    {
        SCOPED_TRACE(factor);
        const double rate = 44100.0 * factor;
        const Settings settings{0.9f, 0.2f, 3, 1, 0.6f};
        CassetteState used, fresh;
        prepared(used, rate, factor, settings);
        prepared(fresh, rate, factor, settings);

        auto l = testutil::drumSignal(5000, rate, 3, 0), r = testutil::drumSignal(5000, rate, 3, 1);
        runInBlocks(used, l, r, rampingWeights(5000), 300);
        float dl = 0.3f, dr = -0.2f;
        // Puts 50 nonzero samples into the latency line, fewer than its length at each factor, so
        // they are still inside when the reset comes.
        for (int i = 0; i < 50; ++i)
            cassetteLatencySample(used, &dl, &dr);
        resetCassette(used);

        const auto x = testutil::drumSignal(3000, rate, 8, 0);
        const auto weights = rampingWeights(3000);
        auto al = x, ar = x, bl = x, br = x;
        // The same input goes through the reset state and the one that has not run yet, and the
        // results must be equal to the last bit.
        runInBlocks(used, al, ar, weights, 300);
        runInBlocks(fresh, bl, br, weights, 300);
        EXPECT_EQ(al, bl);
        EXPECT_EQ(ar, br);

        // The latency line starts from silence too.
        for (int i = 0; i < used.latency; ++i)
        {
            float a = 1.0f, b = 1.0f;
            cassetteLatencySample(used, &a, &b);
            ASSERT_EQ(a, 0.0f);
            ASSERT_EQ(b, 0.0f);
        }
    }
}

TEST(Cassette, ProcessingAllocatesNothing)
{
    for (int factor : {1, 2, 4})
    {
        CassetteState s;
        prepared(s, 48000.0 * factor, factor);
        auto l = testutil::noise(2048, 1), r = testutil::noise(2048, 2);
        const auto weights = rampingWeights(2048);
        // Created after the state, signals and weights exist, so their allocations are not
        // counted.
        testutil::AllocationCounter counter;
        for (int block = 0; block < 4; ++block)
        {
            s.amount = 0.2f * block;
            setCassetteAmountBrightness(s);
            // Type, quality and age change in each round, which makes the slots rebuild while the
            // counter is running; that must fit into memory reserved by prepareCassette.
            setCassetteTypeQualityAge(s, 1 + block % 3, block, 0.3f * block);
            processCassette(s, l.data(), r.data(), 2048, weights.data());
            // Mono without weights takes the branches for both null pointers.
            processCassette(s, l.data(), nullptr, 700, nullptr);
            float a = 0.1f, b = 0.2f;
            cassetteLatencySample(s, &a, &b);
        }
        resetCassette(s);
        EXPECT_EQ(counter.count(), 0) << factor;
    }
}

TEST(Cassette, UnpreparedStatePassesAudioThrough)
{
    // Left as constructed, without lengths or filters. Both calls have to notice that and leave
    // the samples alone.
    CassetteState s;
    auto l = testutil::noise(700, 1), r = testutil::noise(700, 2);
    const auto inL = l, inR = r;
    processCassette(s, l.data(), r.data(), 700, nullptr);
    float a = 0.5f, b = 0.25f;
    cassetteLatencySample(s, &a, &b);
    EXPECT_EQ(l, inL);
    EXPECT_EQ(r, inR);
    EXPECT_EQ(a, 0.5f);
}

} // namespace BRIZZER_TEST_FILE
