/*
 * Checks the stereo width module, first directly through prepareWidth and processWidth on a
 * WidthState, then inside SketchProcessor. Most tests build a prepared state, run a stereo signal
 * through it in blocks and compare the result with a closed formula, a measured level or a plain
 * per-sample copy of the arithmetic. The state is passed by reference and carries filters,
 * envelopes and the adapted coefficient from block to block, so a test that needs a clean start
 * must build a new one. Mode 0 is the sixties synthesis, whose side comes from bands of the mid;
 * mode 1 has the gate that shuts on hits.
 */
#include "../../engine/SketchProcessor.h"
#include "../../modules/Width.h"
#include "../../modules/Headroom.h"
#include "../TestHelpers.h"
#include "TextureFamilyHostile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace BRIZZER_TEST_FILE
{
using testutil::Stereo;

namespace
{
// Writes straight into the parameter's atomic in its own units, without going through the
// normalised range or notifying a host. The id must exist, because the returned pointer is
// dereferenced unchecked.
void writeRaw(SketchProcessor& e, const char* id, float value)
{
    e.tree().getRawParameterValue(id)->store(value);
}

// The settings are written after prepareWidth so that nothing it sets can replace them.
WidthState unitWith(double fs, int mode, float amount, float mono)
{
    WidthState s;
    prepareWidth(s, fs);
    s.mode = mode;
    s.amount = amount;
    s.mono = mono;
    return s;
}

// Takes the signal by value and processes that copy in place, so the caller's input stays
// available for comparison. The state is the caller's own and goes on from where the last run left
// it.
Stereo runUnit(WidthState& s, double fs, Stereo x, int block = 512)
{
    for (size_t start = 0; start < x.l.size(); start += (size_t)block)
    {
        // The last block may be short: 20000 samples in blocks of 512 make 39 full blocks and one
        // of 32.
        const int n = (int)std::min((size_t)block, x.l.size() - start);
        processWidth(s, fs, x.l.data() + start, x.r.data() + start, n);
    }
    return x;
}

// Covers from up to but not including to; an empty range would divide by zero. The sum is kept in
// double so that long signals lose nothing to rounding.
double rms(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t t = from; t < to; ++t)
        sum += (double)x[t] * x[t];
    return std::sqrt(sum / (double)(to - from));
}

// Uses the same halved difference as the module, so two equal channels give exactly 0 and two
// opposite ones give the left channel.
std::vector<float> sideOf(const Stereo& s)
{
    std::vector<float> side(s.l.size());
    for (size_t t = 0; t < side.size(); ++t)
        side[t] = 0.5f * (s.l[t] - s.r[t]);
    return side;
}
} // namespace

TEST(Width, AllpassLineLengths)
{
    struct Case
    {
        double fs;
        int lengths[4];
    };
    // The table fits delays of 1.1, 2.3, 3.7 and 5.3 ms cut down to whole samples: 0.0011 * 48000
    // = 52.8 gives 52. At 500 Hz the first three would fall to 0 or 1 and are raised to 2, while
    // the last, 2.65, gives 2 by itself.
    const Case cases[] = {{44100.0, {48, 101, 163, 233}},
                          {48000.0, {52, 110, 177, 254}},
                          {96000.0, {105, 220, 355, 508}},
                          {22050.0, {24, 50, 81, 116}},
                          {500.0, {2, 2, 2, 2}}}; // never shorter than 2 samples
    for (const auto& c : cases)
    {
        WidthState s;
        prepareWidth(s, c.fs);
        for (int k = 0; k < 4; ++k)
        {
            EXPECT_EQ(widthAllpassLength(k, c.fs), c.lengths[k]) << c.fs << " " << k;
            EXPECT_EQ((int)s.allpass[k].line.size(), c.lengths[k]) << c.fs << " " << k;
            EXPECT_EQ(s.allpass[k].coefficient, 0.6f);
        }
    }
}

TEST(Width, DiffusionIsAllpassWithEchoesAtTheLineDelays)
{
    WidthState s;
    prepareWidth(s, 44100.0);
    const int n = 44100;
    std::vector<double> h((size_t)n);
    for (int t = 0; t < n; ++t)
        h[(size_t)t] = widthDiffuse(s, t == 0 ? 1.0f : 0.0f);

    // The impulse goes straight through four lines in series, each multiplying it by -0.6, which
    // leaves 0.1296.
    EXPECT_NEAR(h[0], std::pow(-0.6, 4), 1e-7);
    // One line contributes its echo, 1 - 0.6 * 0.6 = 0.64, and the other three their direct -0.6,
    // so the value is -0.13824. As 48 is the shortest delay, no other path arrives here.
    EXPECT_NEAR(h[48], (1.0 - 0.36) * std::pow(-0.6, 3), 1e-7); // first echo of the first line
    double energy = 0.0;
    for (double v : h)
        energy += v * v;
    EXPECT_NEAR(energy, 1.0, 1e-4); // an all-pass keeps the energy of the impulse

    // Echoes only where the four delays (48, 101, 163, 233) add up.
    std::vector<bool> reachable(400, false);
    reachable[0] = true;
    // Going upwards through t lets a delay be used more than once, as the feedback in a line does:
    // 48 marks 96, which then marks 144.
    for (int d : {48, 101, 163, 233})
        for (int t = d; t < 400; ++t)
            reachable[(size_t)t] = reachable[(size_t)t] || reachable[(size_t)(t - d)];
    // The comparison with zero is exact, so a stray contribution at an unreachable time fails
    // however small it is.
    for (int t = 0; t < 400; ++t)
        EXPECT_EQ(h[(size_t)t] != 0.0, (bool)reachable[(size_t)t]) << t;
}

TEST(Width, MonoSumIsUntouchedAndSideFollowsTheLaw)
{
    // Whatever the mode and amounts, L + R keeps the input's mid: the synthesised side cancels
    // in mono. The side is scaled by A, with its bass reduced by M.
    struct Case
    {
        int mode;
        float amount, mono;
    };
    const Case cases[] = {
        {0, 2.0f, 0.0f}, {1, 2.0f, 1.0f}, {0, 1.5f, 0.5f}, {1, 0.3f, 0.0f}, {0, 1.0f, 0.0f}};
    const Stereo in{testutil::drumSignal(20000, 44100.0, 3, 0), testutil::drumSignal(20000, 44100.0, 3, 1)};
    for (const auto& c : cases)
    {
        auto s = unitWith(44100.0, c.mode, c.amount, c.mono);
        const auto out = runUnit(s, 44100.0, in);
        for (size_t t = 0; t < in.l.size(); ++t)
        {
            const float mid = 0.5f * (in.l[t] + in.r[t]);
            ASSERT_NEAR(0.5f * (out.l[t] + out.r[t]), mid, 1e-6f) << c.mode << " " << c.amount << " " << t;
        }
        // Amount 1 leaves nothing for the synthesis and mono 0 takes no bass from the side, so
        // here the channels themselves must come back, not only their sum.
        if (c.amount == 1.0f && c.mono == 0.0f)
        {
            for (size_t t = 0; t < in.l.size(); ++t)
                ASSERT_NEAR(out.l[t], in.l[t], 1e-6f); // unity: the input up to rounding of mid and side
        }
    }
}

TEST(Width, AmountZeroIsMonoAndSynthesisNeedsMoreThanOnePointZeroZeroOne)
{
    const Stereo in{testutil::noise(4000, 1), testutil::noise(4000, 2)};
    auto mono = unitWith(44100.0, 0, 0.0f, 0.3f);
    const auto out = runUnit(mono, 44100.0, in);
    for (size_t t = 0; t < in.l.size(); ++t)
    {
        // Exact equality is right here: the side is multiplied by 0, which leaves the bare mid in
        // both channels.
        ASSERT_EQ(out.l[t], out.r[t]);
        ASSERT_EQ(out.l[t], 0.5f * (in.l[t] + in.r[t]));
    }

    // A mid-only input gets a side only from the synthesis, which needs A - 1 strictly above
    // 0.001. In single precision the float nearest to 1.001 already gives 0.0010000467; the one
    // below it gives 0.0009999275.
    const Stereo mid{testutil::noise(4000, 5), testutil::noise(4000, 5)};
    const float atThreshold = std::nextafter(1.001f, 0.0f);
    ASSERT_LE(atThreshold - 1.0f, 0.001f);
    ASSERT_GT(1.001f - 1.0f, 0.001f);
    for (int mode : {0, 1})
    {
        auto at = unitWith(44100.0, mode, atThreshold, 0.0f);
        const auto a = runUnit(at, 44100.0, mid);
        // Equal channels have a side of exactly 0 and a mid of 0.5 * (x + x) = x, so the output
        // must match without any tolerance.
        EXPECT_EQ(a.l, mid.l) << mode;
        EXPECT_EQ(a.r, mid.r) << mode;
        // Adding the two states lets one check serve both modes, whichever of them the mode moves.
        EXPECT_EQ(at.midPower + at.envFast, 0.0f) << "the mode's states do not move while synthesis is off";
        auto above = unitWith(44100.0, mode, 1.001f, 0.0f);
        runUnit(above, 44100.0, mid);
        EXPECT_GT(above.midPower + above.envFast, 0.0f) << mode;
    }
}

TEST(Width, BassMonoTakesTheSideBassOutThroughA150HzOnePole)
{
    struct Case
    {
        double f;
        double minDb, maxDb;
    };
    // With M at 1 the side loses its whole low-passed part, which makes a one-pole high-pass at
    // 150 Hz. Its ideal gain is about -14.2 dB at 30 Hz, -3 dB at 150 Hz and almost 0 dB at 2 kHz.
    const Case cases[] = {{30.0, -15.0, -13.5}, {150.0, -3.5, -2.5}, {2000.0, -0.2, 0.0}};
    const double fs = 44100.0;
    for (const auto& c : cases)
    {
        const int n = (int)fs;
        Stereo in{std::vector<float>((size_t)n), std::vector<float>((size_t)n)};
        for (int t = 0; t < n; ++t)
        {
            in.l[(size_t)t] = 0.5f * (float)std::sin(2.0 * M_PI * c.f * t / fs);
            // Opposite channels put the whole tone in the side, so the left input can serve as the
            // side's reference level below.
            in.r[(size_t)t] = -in.l[(size_t)t];
        }
        auto s = unitWith(fs, 0, 1.0f, 1.0f);
        const auto out = runUnit(s, fs, in);
        // Only the second half is measured, after the filter has settled.
        const double db = 20.0 * std::log10(rms(sideOf(out), (size_t)n / 2, (size_t)n) /
                                            rms(in.l, (size_t)n / 2, (size_t)n));
        EXPECT_GT(db, c.minDb) << c.f;
        EXPECT_LT(db, c.maxDb) << c.f;
    }
}

TEST(Width, SixtiesSideIsBandsOfTheMidAndItsCoefficientDecorrelates)
{
    // For a white mid the least-squares coefficient is E[S mid] / E[mid^2] = 0.7 (2 c1200 - c500
    // - 2 c2800 + c6000); the normalised LMS step creeps towards it.
    const double fs = 44100.0;
    // The coefficient of a one-pole low-pass with its corner at f. With the four corners below the
    // optimum comes to about 0.114.
    auto c = [fs](double f) { return 1.0 - std::exp(-2.0 * M_PI * f / fs); };
    const double optimum = 0.7 * (2.0 * c(1200.0) - c(500.0) - 2.0 * c(2800.0) + c(6000.0));
    auto s = unitWith(fs, 0, 2.0f, 0.0f);
    const int second = (int)fs;
    // The distance from the optimum of a coefficient still at 0, so the first stretch must already
    // improve on that.
    double previous = std::abs(optimum);
    int done = 0;
    for (int seconds : {5, 20, 60})
    {
        // The times are totals, and the same state runs on: the stretches last 5, 15 and 40
        // seconds, each with its own noise seed.
        const auto m = testutil::noise(seconds * second - done, (unsigned)seconds, 0.3f);
        done = seconds * second;
        runUnit(s, fs, {m, m}, 4096);
        const double distance = std::abs(s.decorrelation - optimum);
        EXPECT_LT(distance, previous) << seconds;
        previous = distance;
    }
    EXPECT_LT(previous, 0.5 * std::abs(optimum));

    // The synthesised side, with the coefficient held (a huge mean square makes its steps
    // vanish): bands of the mid between the 250 Hz and 6 kHz corners.
    auto tone = [&](double f)
    {
        auto u = unitWith(fs, 0, 2.0f, 0.0f);
        // The mean square falls by only 0.00002 of itself per sample, so after 22050 samples about
        // 0.64 of it is left, still enough to hold the coefficient.
        u.midPower = 1.0e9f;
        const int n = second / 2;
        std::vector<float> x((size_t)n);
        for (int t = 0; t < n; ++t)
            x[(size_t)t] = 0.3f * (float)std::sin(2.0 * M_PI * f * t / fs);
        const auto out = runUnit(u, fs, {x, x});
        return rms(sideOf(out), (size_t)n / 2, (size_t)n) / rms(x, (size_t)n / 2, (size_t)n);
    };
    // 0.129 at 500 Hz, 0.089 at 5 kHz; the alternating signs cancel near 2 kHz (0.024); little
    // below the 250 Hz corner (0.003 at 40 Hz) or above 6 kHz (0.034 at 18 kHz).
    EXPECT_NEAR(tone(500.0), 0.129, 0.01);
    EXPECT_NEAR(tone(5000.0), 0.089, 0.01);
    // The levels above leave some margin: the ratios are about 43 where 20 is asked, 5.4 for 4 and
    // 2.6 for 2.
    EXPECT_GT(tone(500.0), 20.0 * tone(40.0));
    EXPECT_GT(tone(500.0), 4.0 * tone(2000.0));
    EXPECT_GT(tone(5000.0), 2.0 * tone(18000.0));
}

namespace
{
// The sixties synthesis one sample at a time, as plainly as it reads; the module runs it in passes.
struct SixtiesReference
{
    // Everything starts at zero, as a prepared unit must too for the outputs to agree from the
    // first sample.
    float sideLow = 0, bandLow = 0, bandOut = 0, b[4] = {}, decorrelation = 0, midPower = 0;

    // Replaces one sample pair in place. The order of the float operations is part of the
    // reference, since its results are compared bit by bit and regrouping a sum could change the
    // last bit.
    void run(float amount, float mono, float fs, float& left, float& right)
    {
        auto c = [fs](float x) { return 1.0f - std::exp(-x / fs); };
        // The constants are 2 pi times the corner: 3141.59 is 500 Hz, and the others are 1200,
        // 2800 and 6000 Hz. Likewise 942.48 below is 150 Hz and 1570.8 is 250 Hz.
        const float poles[4] = {c(3141.5928f), c(7539.8228f), c(17592.92f), c(37699.113f)};
        const float L = withinHeadroom(left), R = withinHeadroom(right);
        const float mid = 0.5f * (L + R), side = 0.5f * (L - R);
        sideLow += c(942.47784f) * (side - sideLow);
        float base = amount * (side - mono * sideLow);
        for (int j = 0; j < 4; ++j)
            b[j] += poles[j] * (mid - b[j]);
        // Differences of neighbouring low-passes give the bands 500 to 1200, 1200 to 2800 and 2800
        // to 6000 Hz, the middle one with its sign turned.
        const float S = 0.7f * ((b[1] - b[0]) - (b[2] - b[1]) + (b[3] - b[2]));
        midPower += 0.00002f * (mid * mid - midPower);
        // Uses the mean square just updated. The small constant keeps the division finite in
        // silence, where a mid of 0 then gives a step of 0.
        const float step = 0.0004f * mid * (0.001f / (midPower + 0.000001f));
        // Taken with the coefficient from before this sample's update; the two lines must not
        // change places.
        const float a = S - decorrelation * mid;
        decorrelation = std::clamp(decorrelation + a * step, -2.0f, 2.0f);
        bandLow += c(1570.7964f) * (a - bandLow);
        bandOut += c(37699.113f) * ((a - bandLow) - bandOut);
        // The synthesis grows with the amount above 1: at 1.7 the factor is 0.8 * 0.7 = 0.56. The
        // 0.001 threshold is not modelled, which makes no difference at 1.7.
        base += 0.8f * std::max(amount - 1.0f, 0.0f) * bandOut;
        left = mid + base;
        right = mid - base;
    }
};
} // namespace

TEST(Width, SixtiesSynthesisMatchesItsSampleBySampleArithmetic)
{
    const double fs = 48000.0;
    const int n = 3000;
    const auto hostile = hostileSamples(n);
    Stereo in{testutil::noise(n, 31, 0.6f), testutil::noise(n, 32, 0.6f)};
    // Every 97th left sample is replaced by a hostile one, so the samples between them show
    // whether the state recovers just as the reference does.
    for (int t = 0; t < n; t += 97)
        in.l[(size_t)t] = hostile[(size_t)t];
    // The block length must not show in the result. These sizes cover single samples, odd
    // remainders and blocks longer than a few passes might expect.
    for (int block : {1, 63, 100, 127, 512})
    {
        auto s = unitWith(fs, 0, 1.7f, 0.4f);
        const auto out = runUnit(s, fs, in, block);
        SixtiesReference ref;
        for (int t = 0; t < n; ++t)
        {
            float l = in.l[(size_t)t], r = in.r[(size_t)t];
            ref.run(1.7f, 0.4f, (float)fs, l, r);
            // Comparing bytes also tells -0 from 0 and can match NaNs, neither of which == would
            // do.
            ASSERT_EQ(std::memcmp(&l, &out.l[(size_t)t], sizeof l), 0) << block << " " << t;
            ASSERT_EQ(std::memcmp(&r, &out.r[(size_t)t], sizeof r), 0) << block << " " << t;
        }
        EXPECT_EQ(s.decorrelation, ref.decorrelation);
        EXPECT_EQ(s.midPower, ref.midPower);
    }
}

TEST(Width, SixtiesCoefficientIsClampedToTwoEitherWay)
{
    // Ordinary material never drives the coefficient far; one that starts outside its range shows
    // the clamp, which must come out as the plain arithmetic's.
    const double fs = 48000.0;
    const int n = 700;
    const Stereo in{testutil::noise(n, 41, 0.5f), testutil::noise(n, 42, 0.5f)};
    for (float start : {3.0f, -3.0f})
    {
        auto s = unitWith(fs, 0, 1.7f, 0.4f);
        s.decorrelation = start;
        const auto out = runUnit(s, fs, in, 100);
        SixtiesReference ref;
        ref.decorrelation = start;
        for (int t = 0; t < n; ++t)
        {
            float l = in.l[(size_t)t], r = in.r[(size_t)t];
            ref.run(1.7f, 0.4f, (float)fs, l, r);
            if (t == 0)
            {
                // The first correction is far smaller than 1, so a start at 3 or -3 is still
                // outside the range and must land exactly on the limit.
                EXPECT_EQ(ref.decorrelation, std::copysign(2.0f, start));
            }
            ASSERT_EQ(std::memcmp(&l, &out.l[(size_t)t], sizeof l), 0) << start << " " << t;
            ASSERT_EQ(std::memcmp(&r, &out.r[(size_t)t], sizeof r), 0) << start << " " << t;
        }
        EXPECT_EQ(s.decorrelation, ref.decorrelation);
    }
}

TEST(Width, TailsGateShutsAtAHitAndReopensOverAbout55ms)
{
    const double fs = 44100.0;
    const int n = (int)(0.8 * fs), onset = (int)(0.3 * fs);
    const auto noise = testutil::noise(n, 9, 1.0f);
    std::vector<float> x((size_t)n);
    // A steady floor at 0.02 runs throughout, and from 0.3 s a burst forty times as loud is added
    // that decays with a 30 ms time constant.
    for (int t = 0; t < n; ++t)
        x[(size_t)t] =
            0.02f * noise[(size_t)t] +
            (t < onset ? 0.0f : 0.8f * noise[(size_t)t] * (float)std::exp(-(t - onset) / (0.03 * fs)));
    auto s = unitWith(fs, 1, 2.0f, 0.0f);
    std::vector<float> gate((size_t)n), side((size_t)n);
    for (int t = 0; t < n; ++t)
    {
        float l = x[(size_t)t], r = x[(size_t)t];
        // Blocks of one sample let the gate be recorded after every step.
        processWidth(s, fs, &l, &r, 1);
        gate[(size_t)t] = s.gate;
        side[(size_t)t] = 0.5f * (l - r);
    }
    const int ms = (int)(0.001 * fs);
    EXPECT_GT(gate[(size_t)onset - 1], 0.9f);
    EXPECT_LT(gate[(size_t)(onset + ms)], 0.1f);
    // Within a millisecond of the onset the side is a small fraction of what it was before.
    EXPECT_LT(rms(side, (size_t)(onset + ms), (size_t)(onset + 5 * ms)),
              0.2 * rms(side, (size_t)(onset - 50 * ms), (size_t)onset));

    // Once the hit has decayed the gate opens again with a 55 ms time constant.
    int opens = onset + ms;
    // Walks on while the gate is still falling or flat, to the first sample where it rises.
    while (opens < n && gate[(size_t)opens] <= gate[(size_t)opens - 1])
        ++opens;
    ASSERT_LT(opens + 55 * ms, n);
    // The share of the remaining way to 1 covered in 55 ms. A one-pole rise covers 1 - 1/e, about
    // 0.632, in one time constant, from whatever level it starts.
    const float reached =
        (gate[(size_t)(opens + 55 * ms)] - gate[(size_t)opens]) / (1.0f - gate[(size_t)opens]);
    EXPECT_NEAR(reached, 1.0 - std::exp(-1.0), 0.08);
}

TEST(WidthEngine, IntensityZeroPassesAndResetStartsAfresh)
{
    const Stereo in{testutil::drumSignal(6000, 48000.0, 4, 0), testutil::drumSignal(6000, 48000.0, 4, 1)};
    auto make = [](float intensity)
    {
        auto e = std::make_unique<SketchProcessor>(1 << modWidth, 0);
        writeRaw(*e, "wid_on", 1);
        writeRaw(*e, "wid_mode", 1);
        writeRaw(*e, "wid_amt", 2);
        writeRaw(*e, "wid_mono", 1);
        writeRaw(*e, "intensity", intensity);
        e->prepareToPlay(48000.0, 256);
        return e;
    };

    // Only the intensity differs from the other instances; the width settings stay on, so a
    // passing input shows that intensity 0 cancels them.
    auto quiet = make(0.0f);
    const auto unchanged = testutil::runBlocks(*quiet, in, 256);
    for (size_t t = 0; t < in.l.size(); ++t)
        ASSERT_NEAR(unchanged.l[t], in.l[t], 1e-6f) << t;

    auto used = make(1.0f);
    testutil::runBlocks(*used, in, 256);
    // The first run leaves the filters and envelopes filled. After clearing, the output must equal
    // a new instance's exactly, so anything left over would show.
    used->clearRunningState();
    auto fresh = make(1.0f);
    const auto a = testutil::runBlocks(*used, in, 256);
    const auto b = testutil::runBlocks(*fresh, in, 256);
    EXPECT_EQ(a.l, b.l);
    EXPECT_EQ(a.r, b.r);
}

TEST(Width, GivesFiniteOutputWhateverItIsFed)
{
    for (int mode : {0, 1})
    {
        auto s = unitWith(44100.0, mode, 2.0f, 1.0f);
        const auto hostile = hostileSamples(210);
        // Reversing one channel makes the bad values meet different partners on the left and
        // right.
        auto reversed = hostile;
        std::reverse(reversed.begin(), reversed.end());
        const auto bad = runUnit(s, 44100.0, {hostile, reversed}, 64);
        // Ordinary noise follows on the same state: a NaN or infinity caught in a recursive filter
        // would keep coming out here.
        const auto out = runUnit(s, 44100.0, {testutil::noise(2048, 1), testutil::noise(2048, 2)}, 64);
        for (const auto* x : {&bad.l, &bad.r, &out.l, &out.r})
            for (float v : *x)
                ASSERT_TRUE(std::isfinite(v)) << mode;
    }
}

} // namespace BRIZZER_TEST_FILE
