#include "DriveTestKit.h"

#include "../../modules/Drive.h"
#include "../../modules/DriveTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

namespace BRIZZER_TEST_FILE
{
using drivekit::makeEngine;

namespace
{
constexpr int centre = (decapCurvePoints - 1) / 2;

// Parameters under which the model is the convolution times the drive and nothing else: a
// straight curve, no bias or envelope scaling, identity pre- and DC stages (pole 1 turns both
// into exact telescoping sums), no low-pass.
DecapParams linearParams(double drive)
{
    DecapParams p;
    p.curve.assign(decapGrid, decapGrid + decapCurvePoints);
    p.toneFir.assign(decapToneTaps, 0.0);
    p.toneFir.back() = 1.0;
    p.toneNeutral = true;
    p.c[0] = p.c[2] = 1e300; // bias thresholds never reached
    p.drive = drive;
    p.prePole = p.dcPole = 1.0;
    p.c[14] = 1e9;
    p.lowPassOn = false;
    return p;
}

std::vector<double> convolve(const std::vector<double>& x, const double* h, int taps)
{
    std::vector<double> y(x.size(), 0.0);
    for (size_t n = 0; n < x.size(); ++n)
        for (int k = 0; k < taps && (size_t)k <= n; ++k)
            y[n] += h[k] * x[n - (size_t)k];
    return y;
}
} // namespace

// --- the stored tables -------------------------------------------------------------------------

TEST(DecapTables, ImpulseResponse)
{
    const double head[8] = {-0.0315037681, 0.1598706635,  1.240743432,  -0.5596092186,
                            0.2739574935,  -0.1632284729, 0.1049141783, -0.06027082378};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(decapImpulse[i], head[i]) << i;

    double sum = 0.0, energy = 0.0;
    for (int i = 0; i < decapImpulseLength; ++i)
    {
        sum += decapImpulse[i];
        energy += decapImpulse[i] * decapImpulse[i];
        if (i != 2)
        {
            ASSERT_LT(std::abs(decapImpulse[i]), decapImpulse[2]) << i;
        }
    }
    EXPECT_NEAR(sum, -0.0083, 1e-6);
    EXPECT_NEAR(energy, 2.0, 0.01);

    // It decays: each second of the tail holds less than the one before, and it ends at 0.
    EXPECT_EQ(decapImpulse[decapImpulseLength - 1], 0.0);
    double previous = std::numeric_limits<double>::max();
    for (int start = 1000; start + 1000 <= decapImpulseLength; start += 1000)
    {
        double block = 0.0;
        for (int i = start; i < start + 1000; ++i)
            block += std::abs(decapImpulse[i]);
        EXPECT_LT(block, previous) << start;
        previous = block;
    }
}

TEST(DecapTables, Grid)
{
    EXPECT_EQ(decapGrid[centre], 0.0);
    EXPECT_EQ(decapGrid[0], -112.21775047080042);
    EXPECT_EQ(decapGrid[6400], 112.21775047080042);
    EXPECT_EQ(decapGrid[4800], 0.804117485581163);
    EXPECT_EQ(decapGrid[6000], 10.878910245861054);
    EXPECT_NEAR(decapGrid[centre + 1], 1.085e-4, 0.005e-4);
    for (int i = 1; i <= centre; ++i)
    {
        ASSERT_EQ(decapGrid[centre - i], -decapGrid[centre + i]) << i;
        // Densest at the centre: every step outwards is larger than the one before.
        ASSERT_GT(decapGrid[centre + i] - decapGrid[centre + i - 1],
                  i > 1 ? decapGrid[centre + i - 1] - decapGrid[centre + i - 2] : 0.0)
            << i;
    }
}

TEST(DecapTables, CurvesPassThroughTheirFixedPoints)
{
    struct Point
    {
        int row;
        double input, output;
    };
    const Point points[] = {{0, -112.21775047080042, -0.3893},
                            {0, -1, -0.5976},
                            {0, -0.1, -0.1417},
                            {0, 0.1, 0.1342},
                            {0, 1, 0.468},
                            {0, 20, 0.6119},
                            {1, -1, -0.4228},
                            {1, 0.1, 0.0956},
                            {1, 1, 0.3314},
                            {1, 5, 0.4083},
                            {1, 20, 0.3873}};
    for (const auto& p : points)
        EXPECT_NEAR(decapCurveAt(decapCurveFamily[p.row], p.input), p.output, 1e-12)
            << p.row << " " << p.input;

    for (int r = 0; r < decapCurveRows; ++r)
    {
        const double* row = decapCurveFamily[r];
        EXPECT_EQ(row[centre], 0.0) << r;
        for (int k = 1; k <= centre; ++k)
            ASSERT_TRUE(row[centre + k] > 0.0 && row[centre - k] < 0.0) << r << " " << k;
        EXPECT_GT(std::abs(row[0] + row[6400]), 0.01) << "row " << r << " is symmetric";
        // Beyond the grid the end values hold.
        EXPECT_EQ(decapCurveAt(row, 1e6), row[6400]);
        EXPECT_EQ(decapCurveAt(row, -1e6), row[0]);
    }
    // Row 0.5 rises, peaks and falls again on the positive side; row 0.25 keeps rising.
    EXPECT_GT(decapCurveAt(decapCurveFamily[1], 5), decapCurveAt(decapCurveFamily[1], 100));
    EXPECT_LT(decapCurveAt(decapCurveFamily[0], 20), decapCurveAt(decapCurveFamily[0], 100));
}

// The interval is found from the input's leading bits, with the grid's mirror for negative
// inputs, whatever the hint held: every grid value, its neighbours one step of double precision
// away and the midpoints, signed zeros, the smallest magnitudes and inputs beyond either end, read
// from hints anywhere on the grid, in two rows, give what a search over the whole grid gives.
TEST(DecapTables, CurveReadFindsTheBracketingIntervalFromAnyHint)
{
    std::vector<double> inputs{-1e6, -3.0,   -1e-3,   -0.0,
                               0.0,  1e-300, -1e-300, std::numeric_limits<double>::denorm_min(),
                               1e-5, 0.7,    42.0,    1e6};
    for (int k = 0; k < decapCurvePoints; ++k)
    {
        const double g = decapGrid[k];
        inputs.insert(inputs.end(), {g, std::nextafter(g, -1e9), std::nextafter(g, 1e9)});
        if (k + 1 < decapCurvePoints) inputs.push_back(0.5 * (g + decapGrid[k + 1]));
    }
    const int last = decapCurvePoints - 1;
    const int hints[] = {-1, 0, 1, centre - 1, centre, centre + 3, last - 1, last};
    for (int r : {1, 2})
    {
        const double* row = decapCurveFamily[r];
        for (double v : inputs)
            for (int start : hints)
            {
                int hint = start;
                const double y = decapCurveNear(row, v, hint);
                if (!(v > decapGrid[0]) || v >= decapGrid[last]) // beyond the grid: the end values
                {
                    ASSERT_EQ(y, v < 0.0 ? row[0] : row[last]) << "row " << r << " at " << v;
                    continue;
                }
                const int lo =
                    (int)(std::upper_bound(decapGrid, decapGrid + decapCurvePoints, v) - decapGrid) - 1;
                ASSERT_EQ(hint, lo) << "row " << r << " at " << v << " from " << start;
                ASSERT_EQ(y, row[lo] + (row[lo + 1] - row[lo]) * (v - decapGrid[lo]) /
                                           (decapGrid[lo + 1] - decapGrid[lo]))
                    << "row " << r << " at " << v << " from " << start;
            }
    }
}

TEST(DecapTables, ToneRows)
{
    struct Row
    {
        int index;
        double firstTap, dcGain;
    };
    // NaN: the first tap is free.
    const double free = std::numeric_limits<double>::quiet_NaN();
    for (const Row r : {Row{0, free, 1.725}, Row{1, free, 1.311}, Row{2, 1.0, 1.0}, Row{3, 1.254, 0.338},
                        Row{4, 1.611, 0.120}})
    {
        const double* row = decapToneRows[r.index];
        if (!std::isnan(r.firstTap))
        {
            EXPECT_EQ(row[0], r.firstTap) << r.index;
        }
        EXPECT_NEAR(std::accumulate(row, row + decapToneTaps, 0.0), r.dcGain, 1e-9) << r.index;
    }
    for (int k = 1; k < decapToneTaps; ++k)
        ASSERT_EQ(decapToneRows[2][k], 0.0) << k;
    // Darker rows have more bass than treble, brighter ones the reverse (gain at Nyquist).
    auto nyquist = [](const double* row)
    {
        double g = 0.0;
        for (int k = 0; k < decapToneTaps; ++k)
            g += (k % 2 ? -1.0 : 1.0) * row[k];
        return g;
    };
    EXPECT_LT(nyquist(decapToneRows[0]), 1.0);
    EXPECT_GT(nyquist(decapToneRows[4]), 1.0);
}

// --- parameters --------------------------------------------------------------------------------

TEST(DecapModel, AmountAndToneSelectRowsAndCoefficients)
{
    DecapParams p;
    p.sampleRate = 48000.0;
    p.curve.assign(decapCurvePoints, 0.0);
    p.toneFir.assign(decapToneTaps, 0.0);

    // Amount 0.5 (the largest), tone 0.5: row 0.5, a neutral tone and the amount row's own
    // coefficients (c4 and c6, times in seconds, among those stored as logarithms), the most
    // drive and the most output compensation.
    DecapModel::setAmountTone(p, 0.5, 0.5);
    EXPECT_EQ(p.curve[5000], decapCurveFamily[1][5000]);
    EXPECT_TRUE(p.toneNeutral);
    EXPECT_EQ(p.toneFir.back(), 1.0);
    EXPECT_EQ(p.c[0], 0.004927626343);
    EXPECT_NEAR(p.c[4], 0.0215658683, 1e-10);
    EXPECT_NEAR(p.c[6], 0.9034879876, 1e-10);
    EXPECT_NEAR(20.0 * std::log10(p.drive), 10.306131, 1e-6);
    EXPECT_NEAR(20.0 * std::log10(p.outputComp), -7.95, 1e-9);

    // Larger amounts clamp to 0.5; amounts below 0.25 use row 0.25, the drive falling by 33 dB per
    // unit of amount.
    DecapModel::setAmountTone(p, 0.9, 0.5);
    EXPECT_EQ(p.amountSeen, 0.5);
    const double driveAtHalf = p.drive;
    DecapModel::setAmountTone(p, 0.1, 0.5);
    DecapParams q = p;
    DecapModel::setAmountTone(q, 0.25, 0.5);
    EXPECT_EQ(p.curve, q.curve);
    for (int j = 0; j < 16; ++j)
        EXPECT_EQ(p.c[j], q.c[j]) << j;
    EXPECT_NEAR(20.0 * std::log10(p.drive / driveAtHalf), -13.2, 1e-9);

    // Between rows: linear in amount and in tone, and linear in the logarithm for the
    // coefficients stored as logarithms (c10).
    auto at = [](double amount, double tone)
    {
        DecapParams r;
        r.sampleRate = 48000.0;
        r.curve.assign(decapCurvePoints, 0.0);
        r.toneFir.assign(decapToneTaps, 0.0);
        DecapModel::setAmountTone(r, amount, tone);
        return r;
    };
    DecapModel::setAmountTone(p, 0.375, 0.125);
    EXPECT_NEAR(p.curve[4000], 0.5 * (decapCurveFamily[0][4000] + decapCurveFamily[1][4000]), 1e-15);
    EXPECT_NEAR(p.toneFir[decapToneTaps - 1 - 7], 0.5 * (decapToneRows[0][7] + decapToneRows[1][7]), 1e-15);
    EXPECT_FALSE(p.toneNeutral);
    EXPECT_NEAR(p.c[7], 0.5 * (at(0.25, 0.125).c[7] + at(0.5, 0.125).c[7]), 1e-12);
    EXPECT_NEAR(p.c[7], 0.5 * (at(0.375, 0.0).c[7] + at(0.375, 0.25).c[7]), 1e-12);
    EXPECT_NEAR(p.c[10], std::sqrt(at(0.25, 0.125).c[10] * at(0.5, 0.125).c[10]), 1e-12 * p.c[10]);
    EXPECT_NEAR(p.c[10], std::sqrt(at(0.375, 0.0).c[10] * at(0.375, 0.25).c[10]), 1e-12 * p.c[10]);

    // Unchanged inputs change nothing.
    p.curve[0] = 99.0;
    DecapModel::setAmountTone(p, 0.375, 0.125);
    EXPECT_EQ(p.curve[0], 99.0);
}

// --- processing --------------------------------------------------------------------------------

TEST(DecapModel, ConvolutionIsExactAtZeroLatency)
{
    DecapChannel ch;
    DecapModel::prepare(ch, 44100.0);
    const DecapParams p = linearParams(1.7);

    // An impulse returns the stored response times the drive, tap for tap, head and partitions.
    std::vector<double> out(decapImpulseLength + 300);
    for (size_t n = 0; n < out.size(); ++n)
        out[n] = DecapModel::processSample(ch, p, n == 0 ? 1.0 : 0.0);
    for (int k = 0; k < decapImpulseLength; ++k)
        ASSERT_NEAR(out[(size_t)k], 1.7 * decapImpulse[k], 1e-12) << k;
    for (size_t k = decapImpulseLength; k < out.size(); ++k)
        ASSERT_NEAR(out[k], 0.0, 1e-12) << k;

    // Noise in: the direct convolution, whatever the position within the 256-sample blocks.
    DecapModel::clear(ch);
    std::vector<double> x(3000);
    const auto noise = testutil::noise(3000, 17);
    std::copy(noise.begin(), noise.end(), x.begin());
    const auto expected = convolve(x, decapImpulse, decapImpulseLength);
    for (size_t n = 0; n < x.size(); ++n)
        ASSERT_NEAR(DecapModel::processSample(ch, p, x[n]), 1.7 * expected[n], 1e-11) << n;
}

// The response's spectra are one per process: every channel of every model holds the same, at any
// rate, and running a model does not change what the next one hears.
TEST(DecapModel, EveryChannelSharesOneResponse)
{
    const auto first = std::make_unique<DecapModel>();
    prepareDecap(*first, 48000.0);
    const DecapResponse* shared = first->channels[0].response.get();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(first->channels[1].response.get(), shared);

    const auto noise = testutil::noise(2000, 5, 0.5f);
    const std::vector<double> x(noise.begin(), noise.end());
    std::vector<double> heard(x.size());
    DecapModel::processBlock(first->channels[0], first->params, x.data(), heard.data(), (int)x.size());

    for (const double rate : {44100.0, 48000.0, 96000.0})
    {
        const auto other = std::make_unique<DecapModel>();
        prepareDecap(*other, rate);
        for (const auto& ch : other->channels)
            EXPECT_EQ(ch.response.get(), shared) << rate;
        if (rate != 48000.0) continue;
        std::vector<double> out(x.size());
        DecapModel::processBlock(other->channels[1], other->params, x.data(), out.data(), (int)x.size());
        EXPECT_EQ(out, heard);
    }

    // Preparing again keeps the same one.
    prepareDecap(*first, 96000.0);
    EXPECT_EQ(first->channels[0].response.get(), shared);
}

TEST(DecapModel, ToneFilterRunsOnTheConvolutionOutput)
{
    DecapChannel ch;
    DecapModel::prepare(ch, 44100.0);
    DecapParams p = linearParams(1.0);
    const double* row = decapToneRows[4];
    for (int k = 0; k < decapToneTaps; ++k)
        p.toneFir[(size_t)(decapToneTaps - 1 - k)] = row[k];
    p.toneNeutral = false;

    std::vector<double> x(2600, 0.0);
    x[0] = 1.0;
    const auto response = convolve(convolve(x, decapImpulse, decapImpulseLength), row, decapToneTaps);
    for (size_t n = 0; n < x.size(); ++n)
        ASSERT_NEAR(DecapModel::processSample(ch, p, x[n]), response[n], 1e-12) << n;
}

TEST(DecapModel, ToneChangesMeetTheTruePastOfTheConvolution)
{
    // The tone filter runs partly by transforms over past blocks: a new filter, or one coming out
    // of neutral, must act at once on the whole past as the direct sum would.
    DecapChannel ch;
    DecapModel::prepare(ch, 48000.0);
    DecapParams p = linearParams(1.0);
    const auto noise = testutil::noise(5000, 21);
    const std::vector<double> x(noise.begin(), noise.end());
    const auto c = convolve(x, decapImpulse, decapImpulseLength);

    // Neutral, then row 4 from sample 700 (inside a block), then row 1 from 2900.
    const int changes[2] = {700, 2900};
    const double* rows[2] = {decapToneRows[4], decapToneRows[1]};
    std::vector<double> out(x.size());
    int done = 0;
    for (int stage = 0; stage <= 2; ++stage)
    {
        const int end = stage < 2 ? changes[stage] : (int)x.size();
        DecapModel::processBlock(ch, p, x.data() + done, out.data() + done, end - done);
        for (int n = done; n < end; ++n)
        {
            double expected = c[(size_t)n];
            if (stage > 0)
            {
                expected = 0.0;
                for (int k = 0; k < decapToneTaps && k <= n; ++k)
                    expected += rows[stage - 1][k] * c[(size_t)(n - k)];
            }
            ASSERT_NEAR(out[(size_t)n], expected, 1e-11) << "stage " << stage << ", sample " << n;
        }
        done = end;
        if (stage < 2)
        {
            for (int k = 0; k < decapToneTaps; ++k)
                p.toneFir[(size_t)(decapToneTaps - 1 - k)] = rows[stage][k];
            p.toneNeutral = false;
            ++p.toneVersion;
        }
    }
}

TEST(DecapModel, BlocksOfAnyLengthGiveTheSampleBySampleValues)
{
    DecapModel one, blocks;
    for (auto* m : {&one, &blocks})
    {
        prepareDecap(*m, 48000.0);
        DecapModel::setAmountTone(m->params, 0.4, 0.3);
    }
    const auto noise = testutil::noise(3000, 22, 0.5f);
    const std::vector<double> x(noise.begin(), noise.end());
    std::vector<double> expected(x.size()), out(x.size());
    for (size_t n = 0; n < x.size(); ++n)
        expected[n] = DecapModel::processSample(one.channels[0], one.params, x[n]);
    const int lengths[] = {1, 127, 128, 129, 300, 5};
    for (size_t done = 0, call = 0; done < x.size(); ++call)
    {
        const int len = std::min(lengths[call % 6], (int)(x.size() - done));
        DecapModel::processBlock(blocks.channels[0], blocks.params, x.data() + done, out.data() + done, len);
        done += (size_t)len;
    }
    EXPECT_EQ(out, expected);
}

TEST(DecapModel, EnvelopeScalingThroughZeroTakesTheLimit)
{
    // k = 1 + c9 envelope reaches 0 when the envelope is 2 and c9 -0.5: curve(v k)/k becomes
    // v times the curve's slope below zero instead of 0/0.
    DecapChannel ch;
    DecapModel::prepare(ch, 48000.0);
    DecapParams p = linearParams(1.0);
    DecapModel::setAmountTone(p, 0.3, 0.1); // the real curve and its slopes
    p.c[0] = p.c[2] = 1e300;
    p.c[5] = 0.0;
    p.c[7] = 1e300; // the envelope stays where it is put
    p.c[9] = -0.5;
    p.prePole = p.dcPole = 1.0;
    p.lowPassOn = false;
    p.toneNeutral = true;
    std::fill(p.toneFir.begin(), p.toneFir.end(), 0.0);
    p.toneFir.back() = 1.0;
    p.drive = 1.0;

    // The first sample of the response to 0.01 is 0.01 times tap 0, which is negative.
    auto outputFor = [&](double envelope)
    {
        DecapModel::clear(ch);
        ch.envelope = envelope;
        return DecapModel::processSample(ch, p, 0.01);
    };
    const double atZero = outputFor(2.0);
    ASSERT_TRUE(std::isfinite(atZero));
    EXPECT_NEAR(atZero, outputFor(2.0 - 2e-4), 1e-13);
    EXPECT_NEAR(atZero, outputFor(2.0 - 2e-6), 1e-13);
    EXPECT_LT(atZero, 0.0);
}

TEST(DecapModel, ResetKeepsToneAndStatesClearResetsAll)
{
    DecapModel model;
    prepareDecap(model, 48000.0);
    DecapModel::setAmountTone(model.params, 0.4, 0.2);
    auto& ch = model.channels[0];
    const auto x = testutil::noise(1000, 3);
    for (float v : x)
        DecapModel::processSample(ch, model.params, v);
    ASSERT_NE(ch.envelope, 0.0);

    const double envelope = ch.envelope;
    DecapModel::reset(ch);
    EXPECT_EQ(ch.envelope, envelope);
    EXPECT_EQ(ch.blockPosition, 0);
    EXPECT_TRUE(std::all_of(ch.tail.begin(), ch.tail.end(), [](double v) { return v == 0.0; }));

    clearDecap(model);
    EXPECT_EQ(ch.envelope, 0.0);
    EXPECT_EQ(ch.tonePosition, 0);
    // A cleared model answers silence with silence.
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(DecapModel::processSample(ch, model.params, 0.0), 0.0) << i;
}

// --- in an engine ------------------------------------------------------------------------------

TEST(DecapEngine, WithoutItsTypeBitItIsATwoSampleDelay)
{
    for (int mask : {0, (int)typeDrvZenerThd})
    {
        auto e = makeEngine(modDrive, mask, {{"drv_type", (float)driveDecap}, {"drv_amt", 1.0f}});
        ASSERT_FALSE(e->processingState().drive.decap.prepared);
        EXPECT_TRUE(e->processingState().drive.decap.params.curve.empty());
        const auto in = drivekit::drums(4000);
        const auto out = testutil::runBlocks(*e, in, 333);
        EXPECT_EQ(out.l, drivekit::delayed(in.l, 2));
        EXPECT_EQ(out.r, drivekit::delayed(in.r, 2));
        e->clearRunningState(); // a reset touches no unprepared state either
    }
}

TEST(DecapEngine, BlendsAgainstTheInputTwoSamplesBack)
{
    const auto in = drivekit::drums(6000);
    // No amount: only the dry two-sample path, although the model runs.
    auto dry = makeEngine(modDrive, typeDrvDecapE, {{"drv_type", (float)driveDecap}, {"drv_amt", 0.0f}});
    const auto a = testutil::runBlocks(*dry, in, 512);
    EXPECT_EQ(a.l, drivekit::delayed(in.l, 2));
    EXPECT_NE(dry->processingState().drive.decap.channels[0].headPosition, 0);

    // Fully wet: the model's output lines up with the input two samples back (white noise, so
    // that the response's peak tap stands out).
    auto wet = makeEngine(modDrive, typeDrvDecapE, {{"drv_type", (float)driveDecap}, {"drv_amt", 1.0f}});
    const testutil::Stereo white{testutil::noise(6000, 5, 0.05f), testutil::noise(6000, 6, 0.05f)};
    const auto b = testutil::runBlocks(*wet, white, 512);
    double best = 0.0;
    int bestLag = -1;
    for (int lag = 0; lag < 8; ++lag)
    {
        double c = 0.0;
        for (size_t i = 8; i < white.l.size(); ++i)
            c += (double)b.l[i] * white.l[i - (size_t)lag];
        if (c > best)
        {
            best = c;
            bestLag = lag;
        }
    }
    EXPECT_EQ(bestLag, 2);

    // Half way (A = 1/16, blend 0.5): the midpoint of the two.
    auto half = makeEngine(modDrive, typeDrvDecapE, {{"drv_type", (float)driveDecap}, {"drv_amt", 0.0625f}});
    DecapModel reference;
    prepareDecap(reference, 48000.0);
    DecapModel::setAmountTone(reference.params, 0.03125, 0.5);
    const auto c = testutil::runBlocks(*half, in, 512);
    for (size_t i = 0; i < in.l.size(); ++i)
    {
        const double y = DecapModel::processSample(reference.channels[0], reference.params, in.l[i]) *
                         reference.params.outputComp;
        const float d = i >= 2 ? in.l[i - 2] : 0.0f;
        ASSERT_NEAR(c.l[i], d + ((float)y - d) * 0.5f, 1e-6f) << i;
    }
}

} // namespace BRIZZER_TEST_FILE
