/*
 * Checks the tape stage through its plain functions: a state is reset, updated from parameters,
 * intensity and sample rate, then fed audio in place. Some tests read only the values that the
 * update derives in `block` and compare them with columns of `tapeModelRows`; others run signals
 * and measure the output. The last group compares the block kernel with a reference: itself under
 * other block cuts, or the stages written out sample by sample. Filters and envelopes live in the
 * state, so each comparison starts from a fresh or copied state and feeds its samples in order.
 */
#include "../../modules/Tape.h"
#include "../../platform/WidePath.h"
#include "WidePathGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
constexpr double pi = 3.141592653589793;

// Returns a state by value with no signal history, so callers can keep it to process audio or just
// read its `block`. The reset comes first because the update works on an existing state.
TapeState tape(const TapeParams& p, float intensity, double fs)
{
    TapeState s;
    resetTape(s);
    updateTape(s, p, intensity, fs);
    return s;
}

// Feeds the same sine to both channels and returns only the left. The state is the caller's, so
// its filters and envelopes stay advanced afterwards, while the sine starts again at phase zero on
// each call.
std::vector<float> run(TapeState& s, double fs, float amplitude, double hz, int n)
{
    std::vector<float> out;
    for (int i = 0; i < n; ++i)
    {
        float l = amplitude * (float)std::sin(2.0 * pi * hz * i / fs), r = l;
        processTapeSample(s, l, r);
        out.push_back(l);
    }
    return out;
}
} // namespace

TEST(Tape, StoredRowsKeepTheirTellingValues)
{
    EXPECT_EQ(tapeModelRows[0][0], 26.1f);
    EXPECT_EQ(tapeModelRows[5][18], 3.11f);
    EXPECT_EQ(tapeModelRows[5][19], 257.0f);
    EXPECT_EQ(tapeModelRows[4][29], -17.9f);
    EXPECT_EQ(tapeModelRows[3][60], 0.0f);
    EXPECT_EQ(tapeModelRows[2][56], 1.0f);
}

TEST(Tape, NoAmountAndNoDriveBypassesExactly)
{
    // Two separate routes to bypass: zero intensity cancels both an amount of 1.5 and a drive of
    // 12, and at full intensity zero amount with zero drive does the same.
    for (const auto& [params, intensity] :
         {std::pair{TapeParams{3, 1.5f, 12.0f}, 0.0f}, std::pair{TapeParams{5, 0.0f, 0.0f}, 1.0f}})
    {
        auto s = tape(params, intensity, 48000.0);
        EXPECT_TRUE(s.block.bypass);
        for (int i = 0; i < 2000; ++i)
        {
            const float x = 0.9f * (float)std::sin(0.01 * i);
            float l = x, r = -x;
            processTapeSample(s, l, r);
            // Exact comparison, since a bypass must hand back the very bits; opposite signs on the
            // two channels would also show up a swap or a mix between them.
            ASSERT_EQ(l, x);
            ASSERT_EQ(r, -x);
        }
    }
}

TEST(Tape, DriveAloneStillProcesses)
{
    auto s = tape({2, 0.0f, 12.0f}, 1.0f, 48000.0);
    EXPECT_FALSE(s.block.bypass);
    EXPECT_EQ(s.block.a1, 0.0f);
    EXPECT_EQ(s.block.H, 1.0f); // machine 2 keeps its second high-pass
    EXPECT_NEAR(s.block.inputGainDb, tapeModelRows[2][44] - tapeModelRows[2][23], 1e-5f);
}

TEST(Tape, NegativeDriveRaisesTheLevelAndEasesTheSag)
{
    const auto plain = tape({4, 1.0f, 0.0f}, 1.0f, 48000.0).block;
    const auto low = tape({4, 1.0f, -6.0f}, 1.0f, 48000.0).block;
    const auto lowest = tape({4, 1.0f, -12.0f}, 1.0f, 48000.0).block;
    EXPECT_EQ(low.inputGainDb, plain.inputGainDb);
    // A drive of -6 raises the saturation level by 6 dB, a factor of about 1.995, while the input
    // gain stays put.
    EXPECT_NEAR(20.0f * std::log10(low.saturation / plain.saturation), 6.0f, 1e-3f);
    // The sag depth shrinks in step with negative drive: half is left at -6 and nothing at -12.
    EXPECT_NEAR(low.sagDepth, 0.5f * plain.sagDepth, 1e-6f);
    EXPECT_EQ(lowest.sagDepth, 0.0f);
}

TEST(Tape, AmountAboveOneMovesTowardsItsSecondColumn)
{
    for (int m = 0; m < tapeModelCount; ++m)
    {
        const float* c = tapeModelRows[m];
        const auto below = tape({(float)m, 1.4f, 0.0f}, 1.0f, 48000.0).block;
        const auto above = tape({(float)m, 1.6f, 0.0f}, 1.0f, 48000.0).block;
        const auto full = tape({(float)m, 2.0f, 0.0f}, 1.0f, 48000.0).block;
        EXPECT_NEAR(full.inputGainDb, c[24], 1e-4f) << m;
        EXPECT_NEAR(full.sagThreshold, c[32], 1e-4f) << m;
        // Column 41 gates the emphasis: at 0.05 or less there are no sections at all. Otherwise
        // the count is a whole number that switches from column 40 to column 43 somewhere between
        // amounts 1.4 and 1.6, rather than blending like the gains.
        const int expectedBelow = c[41] > 0.05f ? (int)c[40] : 0;
        const int expectedAbove = c[41] > 0.05f ? (int)c[43] : 0;
        EXPECT_EQ(below.sections, expectedBelow) << m;
        EXPECT_EQ(above.sections, expectedAbove) << m;
    }
}

TEST(Tape, SagAndGritBelongToTheirMachines)
{
    for (int m = 0; m < tapeModelCount; ++m)
    {
        // The last two values ask every machine for full grit and erase, so a zero on machines 0
        // to 3 comes from the machine and not from the setting. Comparing booleans checks both
        // directions at once.
        const auto b = tape({(float)m, 1.0f, 0.0f, 0.5f, 0.0f, 1.0f, 1.0f}, 1.0f, 44100.0).block;
        EXPECT_EQ(b.sagDepth > 0.0f, m >= 4) << m;
        EXPECT_EQ(b.grit > 0.0f, m >= 4) << m;
        EXPECT_EQ(b.erase > 0.0f, m >= 4) << m;
    }
}

TEST(Tape, LargeInputsAreHeldNearTheSaturationLevel)
{
    const double fs = 48000.0;
    for (int m = 0; m < tapeModelCount; ++m)
    {
        auto s = tape({(float)m, 1.0f, 0.0f, 0.0f}, 1.0f, fs);
        const auto out = run(s, fs, 50.0f, 1000.0, (int)fs / 2);
        float peak = 0.0f;
        // Only the second half of the half-second run is measured, which leaves the filters and
        // the detector a quarter of a second to settle.
        for (size_t i = out.size() / 2; i < out.size(); ++i)
            peak = std::max(peak, std::abs(out[i]));
        // The de-emphasis after the saturator can lift a little; nothing gets near the input.
        EXPECT_LT(peak, 4.0f * s.block.saturation) << m;
        // The lower bound catches an output that has collapsed, which the upper bound alone would
        // accept.
        EXPECT_GT(peak, 0.3f * s.block.saturation) << m;
    }
}

TEST(Tape, SmallSignalsKeepTheirLevelAtOneKilohertz)
{
    // The input gain undoes the filters at 1 kHz: a quiet 1 kHz tone comes out at about the
    // input gain's level.
    const double fs = 48000.0;
    // Machines 4 and 5 are left out; they are the ones with a sag depth above zero.
    for (int m = 0; m < 4; ++m)
    {
        auto s = tape({(float)m, 1.0f, 0.0f, 0.0f}, 1.0f, fs);
        const auto out = run(s, fs, 1.0e-3f, 1000.0, (int)fs);
        float peak = 0.0f;
        for (size_t i = out.size() / 2; i < out.size(); ++i)
            peak = std::max(peak, std::abs(out[i]));
        EXPECT_NEAR(20.0f * std::log10(peak / 1.0e-3f), tapeModelRows[m][23], 0.5f) << m;
    }
}

TEST(Tape, RideFlatForQuietInput)
{
    const double fs = 48000.0;
    auto s = tape({0, 1.0f, 0.0f, 0.5f, 1.0f}, 1.0f, fs);
    run(s, fs, 1.0e-4f, 100.0, 4800);
    // The shelf is read after a second update, made once the state has heard 0.1 s of very quiet
    // signal, so it is checked against a state with history and not a fresh one.
    updateTape(s, {0, 1.0f, 0.0f, 0.5f, 1.0f}, 1.0f, fs);
    const auto& shelf = s.filters.shelf400;
    // With b0 at 1 and b1 equal to a1 the numerator and denominator cancel, so the shelf passes
    // the signal unchanged.
    EXPECT_DOUBLE_EQ(shelf.b0, 1.0);
    EXPECT_DOUBLE_EQ(shelf.b1, shelf.a1);
}

// The kernel works on runs of samples in chunks; how a block is cut must not change a sample.
TEST(Tape, OutputDoesNotDependOnHowTheBlockIsCut)
{
    const TapeParams params[] = {{0, 0.68f, 0.0f}, {3, 1.4f, 14.0f}, {5, 1.8f, 6.0f, 0.8f, 0.5f, 0.7f, 0.9f}};
    for (const auto& p : params)
    {
        std::vector<float> reference;
        // The cut of 1 must come first, because the first result becomes the reference for the
        // others. Most other cuts leave a shorter last run: 64 goes into 3000 46 times with 56
        // samples over.
        for (int cut : {1, 3, 64, 100, 1000})
        {
            auto s = tape(p, 1.0f, 48000.0);
            std::vector<float> l(3000), r(3000);
            for (int i = 0; i < 3000; ++i)
            {
                l[i] = 0.9f * (float)std::sin(0.031 * i) * (float)std::exp(-(i % 700) / 200.0);
                r[i] = 0.5f * l[i] + 0.2f * (float)std::sin(0.17 * i);
            }
            for (int i = 0; i < 3000; i += cut)
                processTapeBlock(s, l.data() + i, r.data() + i, std::min(cut, 3000 - i));
            // Joining the channels lets one exact comparison cover both.
            l.insert(l.end(), r.begin(), r.end());
            if (reference.empty())
                reference = l;
            else
                ASSERT_EQ(l, reference) << "model " << p.model << ", runs of " << cut;
        }
    }
}

// Every machine, with its drive, grit, erase and both emphasis counts.
const TapeParams everyMachine[] = {{0, 0.68f, 0.0f},
                                   {1, 1.7f, -4.0f, 0.8f},
                                   {2, 0.9f, 16.0f},
                                   {3, 0.8f, 14.6f},
                                   {4, 1.3f, 6.0f, 0.9f, 0.0f, 0.8f, 0.9f},
                                   {5, 1.8f, 9.0f, 0.7f, 0.0f, 0.7f, 0.6f}};

// The run kernel works stage by stage with approximated logarithms and powers; here every stage
// runs one sample at a time as written, with the library's functions, for each machine with its
// drive, grit, erase and both emphasis counts.
TEST(Tape, RunKernelMatchesTheStagesOneSampleAtATime)
{
    const double fs = 48000.0;
    constexpr int n = 4000;
    for (const auto& p : everyMachine)
    {
        auto fast = tape(p, 1.0f, fs);
        // Copied before any audio, so both sides share coefficients and starting state. `b` and
        // `f` refer into `slow`, and only `fast` goes through the block kernel.
        auto slow = fast;
        const TapeBlock& b = slow.block;
        auto& f = slow.filters;
        float worst = 0.0f, peak = 0.0f;
        // Eight consecutive blocks on the same two states, so an error in what is carried from
        // block to block shows up too.
        for (int start = 0; start < n; start += 500)
        {
            std::vector<float> l(500), r(500);
            for (int i = 0; i < 500; ++i)
            {
                const int t = start + i;
                l[(size_t)i] = 1.2f * (float)std::sin(0.023 * t) * (float)std::exp(-(t % 900) / 150.0);
                r[(size_t)i] = 0.6f * l[(size_t)i] -
                               0.3f * (float)std::sin(0.21 * t) * (float)std::exp(-(t % 450) / 90.0);
            }
            auto expected = l, expectedR = r;
            for (int i = 0; i < 500; ++i)
            {
                float& x0 = expected[(size_t)i];
                float& x1 = expectedR[(size_t)i];
                processTapeFilterStage(slow, b.a1, b.H, x0, x1);
                f.highShelf1.process(x0, x1);
                f.highShelf2.process(x0, x1);
                for (int k = 0; k < 2; ++k)
                    if (b.lowPass1) f.lowPass1[k].process(x0, x1);
                for (int k = 0; k < 2; ++k)
                    if (b.lowPass2) f.lowPass2[k].process(x0, x1);
                x0 *= b.inputGain;
                x1 *= b.inputGain;
                if (b.grit > 0.0f)
                {
                    float s0 = x0, s1 = x1;
                    f.grit[0].process(s0, s1);
                    f.grit[1].process(s0, s1);
                    // Peak follower shared by both channels: it jumps at once to the louder one
                    // and otherwise decays by a fixed factor per sample.
                    slow.gritEnvelope = std::max(slow.gritEnvelope * b.gritDecay,
                                                 (double)std::max(std::abs(s0), std::abs(s1)));
                    // The floor keeps the divisions below finite when the envelope has decayed to
                    // zero.
                    const float g = (float)std::max(slow.gritEnvelope, 1.0e-5);
                    // Cubing the sample relative to the envelope makes the added grit scale with
                    // level: a sample at the envelope adds grit times g, one at half of it an
                    // eighth of that. The odd power keeps the sign.
                    x0 += b.grit * std::pow(s0 / g, 3.0f) * g;
                    x1 += b.grit * std::pow(s1 / g, 3.0f) * g;
                }
                if (b.erase > 0.0f && b.eraseSlopeAbove > 0.0f)
                {
                    const double S = std::max(std::abs(x0), std::abs(x1));
                    slow.eraseEnvelope =
                        b.eraseCoefficient * slow.eraseEnvelope + (1.0 - b.eraseCoefficient) * S * S;
                    // The mean square of a sine lies 3 dB below its peak, so adding 3 gives a peak
                    // level, and subtracting the input gain refers it to the signal before that
                    // gain. The 1e-12 keeps the logarithm finite in silence.
                    const float D =
                        10.0f * std::log10((float)(slow.eraseEnvelope + 1e-12)) + 3.0f - b.inputGainDb;
                    const float slope = D < -40.0f ? b.eraseSlopeBelow : b.eraseSlopeAbove;
                    // Both slopes meet at 0 dB gain at a level of -40, so changing slope there
                    // causes no jump. With erase at 1 and a slope of 0.5, a level of -50 gives -5
                    // dB.
                    const float gainDb =
                        b.erase * std::clamp((std::max(D, -90.0f) + 40.0f) * slope, -12.0f, 12.0f);
                    x0 *= std::pow(10.0f, gainDb / 20.0f);
                    x1 *= std::pow(10.0f, gainDb / 20.0f);
                }
                for (int k = 0; k < b.sections; ++k)
                    f.emphasis[k].process(x0, x1);
                // The detector filters a copy, so its shelf shapes only the measured level and
                // never the audio.
                float d0 = x0, d1 = x1;
                if (b.detectorPreFilter) f.detectorShelf.process(d0, d1);
                const double q2 = std::pow((double)std::max(std::abs(d0), std::abs(d1)), 2.0);
                const double c = q2 > slow.detector ? b.attack : b.release;
                slow.detector = c * slow.detector + (1.0 - c) * q2;
                float sag = 1.0f;
                if (b.sagDepth > 0.0f)
                {
                    float z =
                        (10.0f * std::log10((float)(slow.detector + 1e-12)) - b.sagThreshold) / b.sagKnee;
                    // A soft knee: far below the threshold the result tends to 0, far above it to
                    // z itself. Beyond 20 the two differ by about 2e-9, less than a float can
                    // resolve there, and skipping the exponential avoids overflow.
                    if (!(z > 20.0f)) z = std::log1p(std::exp(z));
                    sag = std::pow(10.0f, -b.sagDepth * b.sagKnee * z / 20.0f);
                }
                for (float* x : {&x0, &x1})
                {
                    // The curve is close to linear for small values and flattens for large ones.
                    // With an exponent of 2 and its inverse of 0.5, an input at the saturation
                    // level comes out at about 0.707 of it.
                    const float v = *x * sag;
                    *x = v /
                         std::pow(1.0f + std::pow(std::abs(v) / b.saturation, b.exponent), b.inverseExponent);
                }
                for (int k = 0; k < b.sections; ++k)
                    f.deemphasis[k].process(x0, x1);
            }
            processTapeBlock(fast, l.data(), r.data(), 500);
            for (int i = 0; i < 500; ++i)
            {
                worst = std::max({worst, std::abs(l[(size_t)i] - expected[(size_t)i]),
                                  std::abs(r[(size_t)i] - expectedR[(size_t)i])});
                peak = std::max({peak, std::abs(expected[(size_t)i]), std::abs(expectedR[(size_t)i])});
            }
        }
        // A silent output would make the relative bound below meaningless, so some level is
        // required first.
        EXPECT_GT(peak, 0.05f) << p.model;
        // The allowed error is relative to the peak, about 94 dB below it.
        EXPECT_LT(worst, 2.0e-5f * peak) << "model " << p.model;
    }
}

// The kernel skews its sections over runs, pairs them on the wide path and starts the next run
// before it finishes the last: every machine, however the block is cut, gives on each path the
// bits of the same path fed one sample at a time.
TEST(Tape, EveryMachineGivesTheBitsOfItsSampleBySampleRunOnEachPath)
{
    WidePathGuard guard;
    constexpr int n = 1500;
    std::vector<float> inL(n), inR(n);
    for (int i = 0; i < n; ++i)
    {
        inL[(size_t)i] = 1.1f * (float)std::sin(0.029 * i) * (float)std::exp(-(i % 600) / 140.0);
        inR[(size_t)i] = 0.7f * inL[(size_t)i] + 0.25f * (float)std::sin(0.19 * i);
    }
    const auto render = [&](const TapeParams& p, bool portable, int cut)
    {
        // The path is chosen before the state is built and stays the same for the whole render.
        widepath::forcePortable(portable);
        auto s = tape(p, 1.0f, 48000.0);
        auto l = inL, r = inR;
        for (int i = 0; i < n; i += cut)
            processTapeBlock(s, l.data() + i, r.data() + i, std::min(cut, n - i));
        l.insert(l.end(), r.begin(), r.end());
        return l;
    };
    for (const auto& p : everyMachine)
        for (const bool portable : {true, false})
        {
            // The reference is made anew for each path, so the portable and wide results are never
            // compared with each other and may differ in their last bits.
            const auto reference = render(p, portable, 1);
            for (int cut : {3, 5, 8, 9, 127, 200, 700, n})
                ASSERT_EQ(render(p, portable, cut), reference)
                    << "model " << p.model << (portable ? ", portable" : ", wide") << ", runs of " << cut;
        }
}

} // namespace BRIZZER_TEST_FILE
