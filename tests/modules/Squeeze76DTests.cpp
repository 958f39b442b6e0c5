// The squeeze type "76D": the controls' breakpoint tables, the model they build, the gain
// computer, its static reduction and timing, the shared stereo detector and the mix.

#include "../../modules/Squeeze76D.h"
#include "../TestHelpers.h"
#include "SqueezeTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace BRIZZER_TEST_FILE
{
using namespace squeezekit;

namespace
{
constexpr double pi = 3.14159265358979323846;

// Owns one prepared compressor, so each test case starts from fresh detector and model state and
// can read the model's internals through s after running audio.
struct Unit
{
    // The order of these two members matters: members are initialised in declaration order, and s
    // binds to the object that state has just allocated.
    std::unique_ptr<Squeeze76DState> state = std::make_unique<Squeeze76DState>();
    Squeeze76DState& s = *state;

    // Prepares first and then applies the controls, so the model is already built when the
    // constructor returns; several tests read s.model without processing any audio. The 256 given
    // here equals the chunk length used by run.
    explicit Unit(double rate = 44100.0, Controls76D controls = {}, float mix = 1.0f)
    {
        prepare76D(s, rate, 256);
        set76DControls(s, controls, mix);
    }

    // Processes both channels in place, in chunks of up to 256 samples. The length comes from l
    // alone, so r must be at least as long. With 20000 samples the loop makes 78 full chunks
    // (19968 samples) and a last one of 32.
    void run(std::vector<float>& l, std::vector<float>& r)
    {
        for (int i = 0; i < (int)l.size(); i += 256)
            process76D(s, l.data() + i, r.data() + i, std::min(256, (int)l.size() - i));
    }

    // Feeds the same signal to both sides and returns the left output, leaving x untouched. State
    // is kept between calls, so a second run continues where the first stopped unless reset76D
    // comes between them.
    std::vector<float> run(const std::vector<float>& x)
    {
        auto l = x, r = x;
        run(l, r);
        return l;
    }
};

// Smooth version of max(0, t): close to 0 for very negative t, ln 2 = 0.693 at t = 0, and close to
// t when large. The exponential overflows a double above t of about 709, so this direct form only
// suits moderate arguments.
double softplus(double t)
{
    return std::log(1.0 + std::exp(t));
}
} // namespace

TEST(Squeeze76D, AttackAndReleaseTables)
{
    struct Case
    {
        bool attack;
        double control, ms, program;
    };
    // Three kinds of case are mixed here. Controls on a knot must return the stored pair. Controls
    // outside 0 to 1 (1.5 and -1.0) must give the end values. Controls halfway between knots show
    // how each column is interpolated: the time by its logarithm, hence the geometric mean, and
    // program linearly. At attack 0.1 the time is sqrt(0.2505 * 0.2212) = 0.2354 ms.
    const Case cases[] = {
        {true, 0.0, 0.25052378038161804, -0.011296054128742863},
        {true, 0.6894842982, 3.3926879703947868, -0.003558289244402525},
        {true, 1.0, 156.94540847425688, 0.07086128948454931},
        {true, 1.5, 156.94540847425688, 0.07086128948454931},
        {true, 0.1, std::sqrt(0.25052378038161804 * 0.22118489836375813),
         (-0.011296054128742863 - 0.051862092309270205) / 2},
        {true, 0.95, std::sqrt(40.55119502285492 * 156.94540847425688),
         (-0.03485910212378024 + 0.07086128948454931) / 2},
        {false, 0.0, 0.31233628063933166, -0.5091009962707278},
        {false, 0.5613512993, 156.0134344495607, -0.09048180550782842},
        {false, 1.0, 22796.488695478354, -0.057650980357432505},
        {false, -1.0, 0.31233628063933166, -0.5091009962707278},
        {false, 0.25, std::sqrt(3.0171492178643216 * 9.269700249203598),
         (-0.19342776508983758 - 0.15030624247692015) / 2},
    };
    for (const auto& c : cases)
    {
        double ms = 0.0, program = 0.0;
        if (c.attack)
            lookup76DAttack(c.control, ms, program);
        else
            lookup76DRelease(c.control, ms, program);
        // The tolerance scales with the expected time because the table runs from about 0.2 ms to
        // almost 23 seconds; a fixed one would be too loose at one end or too tight at the other.
        EXPECT_NEAR(ms, c.ms, 1e-9 * c.ms) << (c.attack ? "attack " : "release ") << c.control;
        EXPECT_NEAR(program, c.program, 1e-12) << (c.attack ? "attack " : "release ") << c.control;
    }
}

TEST(Squeeze76D, ModelFromTheRatioAndQTables)
{
    // With the Q control at a knot the model is the ratio row plus the Q row's differences
    // from the default row.
    struct Row
    {
        double r0, r1, r2, r3, knee1, knee2, knee3, spacing;
    };
    // Indexed by the ratio control, 0 to 3. The first three numbers of row 0 reappear as constants
    // in the checks below, because the default Q row holds the same values and is taken out again.
    const Row rows[4] = {{-22.62102991278872, 1.4050915629338745, 3.805831691006431, -0.16098425950493248,
                          -0.5236713688148468, 10.0, 10.0, 8.0},
                         {-22.381686414038406, 1.5028336837237508, 4.659339385197673, -0.154348755578692,
                          -1.2136601549160364, 9.2705246644983, 10.0, 8.0},
                         {-22.162855824930368, 1.4396412840823918, 5.246651517775481, -0.20050756896644722,
                          -2.1081368494810544, 10.0, 9.510893443285338, 5.425043237994741},
                         {-20.535325778673446, 1.662658695064593, 5.900128797350221, -0.3, -1.876637870173199,
                          9.663932025146, 10.0, 5.399944664927546}};
    struct QRow
    {
        float q;
        double q1, q2, q3, q4, q5;
    };
    // The -4.5 row is the mean of its two neighbouring knots, so Q is interpolated linearly in all
    // five columns. The 0 and 3 rows are identical, since a Q above the last knot is held at that
    // knot.
    const QRow qRows[] = {
        {-1.0f, -24.09300140294168, 1.2365951836157278, 3.9267115992139217, 10.72155348406335,
         -0.007496420721562274},
        {-5.0f, -13.313831340300974, 1.68104649772342, 3.485359188324989, 1.9963917637307353,
         -0.0021933232187598766},
        {-4.5f, (-13.313831340300974 - 15.540549234371827) / 2, (1.68104649772342 + 1.6935713338181602) / 2,
         (3.485359188324989 + 3.66548904527936) / 2, (1.9963917637307353 + 3.927147178204105) / 2,
         (-0.0021933232187598766 - 0.0025124392196174917) / 2},
        {0.0f, -26.822229791748434, 1.0420616310074686, 4.165244650858304, 13.245158039942055,
         -0.012932655188654645},
        {3.0f, -26.822229791748434, 1.0420616310074686, 4.165244650858304, 13.245158039942055,
         -0.012932655188654645}};

    for (int ratio = 0; ratio < 4; ++ratio)
        for (const auto& q : qRows)
        {
            Controls76D c;
            c.ratio = ratio;
            c.q = q.q;
            c.threshold = -30.0f;
            c.makeup = 20.0f;
            Unit u(48000.0, c);
            const auto& m = u.s.model;
            const auto& R = rows[ratio];
            const auto at = [&](const char* what)
            { return ::testing::Message() << what << " ratio " << ratio << " q " << q.q; };
            // The Q row shifts the offset additively. For ratio 1 and Q -1 this is -22.3817 -
            // 24.0930 + 22.6210 = -23.8537.
            EXPECT_NEAR(m.levelOffset, R.r0 + q.q1 + 22.62102991278872, 1e-9) << at("levelOffset");
            EXPECT_NEAR(m.kneeSoftness, R.r1 + q.q2 - 1.4050915629338745, 1e-9) << at("kneeSoftness");
            // Unlike the two sums above, this coefficient is scaled by the Q row relative to the
            // default, so the order of ratio and Q does not matter but a zero in either would
            // remove the term.
            EXPECT_NEAR(m.grLinear, R.r2 * q.q3 / 3.805831691006431, 1e-9) << at("grLinear");
            // From here to the spacing, the values depend on the ratio alone and are copied
            // through without arithmetic, which is why exact equality is demanded.
            EXPECT_EQ(m.grQuadratic, R.r3) << at("grQuadratic");
            EXPECT_EQ(m.kneeGain[0], R.knee1) << at("kneeGain1");
            EXPECT_EQ(m.kneeGain[1], R.knee2) << at("kneeGain2");
            EXPECT_EQ(m.kneeGain[2], R.knee3) << at("kneeGain3");
            EXPECT_EQ(m.kneeGain[3], 10.0) << at("kneeGain4");
            EXPECT_EQ(m.kneeSpacing, R.spacing) << at("kneeSpacing");
            // Q also moves the make-up gain. With the control at 20 and Q at -1 the result is 20 -
            // 13.2260 + 10.7216 = 17.4955 dB.
            EXPECT_NEAR(m.makeupDb, 20.0 - 13.226034640000002 + q.q4, 1e-6) << at("makeupDb");
            EXPECT_NEAR(m.rippleCentre, q.q4, 1e-9) << at("rippleCentre");
            EXPECT_NEAR(m.biasBase, q.q5, 1e-12) << at("biasBase");
            // Lowering the threshold is done by driving the input harder: -30 gives a shift of
            // +1.9211 dB and an input scale of about 1.2475.
            EXPECT_NEAR(m.thresholdShift, -(-30.0 + 28.0788860352), 1e-6) << at("thresholdShift");
            EXPECT_NEAR(m.inScale, std::pow(10.0, m.thresholdShift / 20.0), 1e-12) << at("inScale");
        }

    // At the default controls the input scale is 1 and the model is the "4:1" row.
    Unit defaults;
    EXPECT_NEAR(defaults.s.model.inScale, 1.0, 1e-5);
    EXPECT_NEAR(defaults.s.model.levelOffset, rows[0].r0, 1e-6);
    EXPECT_NEAR(defaults.s.model.kneeSoftness, rows[0].r1, 1e-6);
    EXPECT_NEAR(defaults.s.model.grLinear, rows[0].r2, 1e-6);
    // Ratio indices out of range count as the nearest end.
    Controls76D wild;
    wild.ratio = 9;
    // The spacing of 5.3999 occurs in the last row only, so this one value is enough to tell which
    // row was picked.
    EXPECT_EQ(Unit(44100.0, wild).s.model.kneeSpacing, rows[3].spacing);
}

TEST(Squeeze76D, GainComputer)
{
    const Unit u;
    const auto& m = u.s.model;
    const double w = m.kneeSoftness;
    // Starts below any reduction expected here, so the first, nearly zero result passes the strict
    // comparison.
    double previous = -1.0;
    for (double o : {-40.0, -10.0, 0.0, 5.0, 12.0, 30.0})
    {
        // Rebuilds the curve independently. A is the overshoot with a soft corner of width w; at o
        // = 0 it is 1.405 * 0.693 = 0.974 rather than 0. Linear and quadratic terms in A come
        // first, then four more soft corners at 8, 16, 24 and 32 for the default spacing.
        const double A = w * softplus(o / w);
        double expected = m.grLinear * A + m.grQuadratic * A * A;
        for (int g = 0; g < 4; ++g)
            expected += m.kneeGain[g] * w * softplus((o - (g + 1) * m.kneeSpacing) / w);
        EXPECT_NEAR(gainReduction76D(m, o), expected, 1e-9 * std::max(1.0, std::abs(expected))) << o;
        // This depends on the later corners. The quadratic coefficient is negative, so the first
        // two terms alone peak near A = 11.8 and would give about -30.7 at o = 30; the corners
        // with gain 10 keep the curve rising.
        EXPECT_GT(gainReduction76D(m, o), previous) << o; // more level, more reduction
        previous = gainReduction76D(m, o);
    }
    EXPECT_NEAR(gainReduction76D(m, -60.0), 0.0, 1e-6); // far below: nothing
    // Here o / w is about 1423, where a plain exponential overflows, so the gain computer must
    // treat large arguments separately. That is also why this point is checked for finiteness and
    // not against softplus.
    EXPECT_TRUE(std::isfinite(gainReduction76D(m, 2000.0)));
}

TEST(Squeeze76D, StaticGainReductionByLevelAndRatio)
{
    // A quiet tone passes at the make-up gain; louder ones are reduced more and more, at every
    // ratio, and never run away.
    const double rate = 44100.0;
    for (int ratio = 0; ratio < 4; ++ratio)
    {
        Controls76D c;
        c.ratio = ratio;
        double previous = 1.0e9;
        double makeupDb = 0.0;
        // The levels must run from quiet to loud, since each gain is compared with the one before.
        // The first level is compared with the make-up gain instead and does not read previous.
        for (double level : {-40.0, -20.0, -10.0, 0.0})
        {
            Unit u(rate, c);
            makeupDb = u.s.model.makeupDb;
            const auto in = sine(44100, rate, 1000.0, fromDb(level));
            // Only the second half of the one-second tone is measured, which leaves the first half
            // second for the attack to settle.
            const double gain = gainDb(u.run(in), in, 22050, 44100);
            if (level == -40.0)
                EXPECT_NEAR(gain, makeupDb, 0.05) << ratio;
            else
                EXPECT_LT(gain, previous - 1.5) << ratio << " at " << level;
            EXPECT_GT(gain, -30.0) << ratio << " at " << level;
            previous = gain;
        }
        EXPECT_LT(previous, makeupDb - 15.0) << ratio;
    }
}

TEST(Squeeze76D, AttackAndReleaseControlsSetTheTiming)
{
    // A burst after quiet: the fastest attack has reduced far more after 1 ms than the
    // slowest; after the burst the fastest release has recovered far more after 20 ms.
    const double rate = 48000.0;
    // The timeline is quiet until sample 4800 (0.1 s), loud until 24000 (0.5 s), then quiet again.
    // The factor 0.01 puts the quiet parts 40 dB below the burst.
    std::vector<float> in = sine(48000, rate, 1000.0, fromDb(-3.0));
    for (int t = 0; t < 4800; ++t)
        in[(size_t)t] *= 0.01f;
    for (int t = 24000; t < 48000; ++t)
        in[(size_t)t] *= 0.01f;

    // Runs a fresh unit on just the first sample samples, so the reduction left in the model is
    // the one at that exact moment.
    auto grAt = [&](float attack, float release, int sample)
    {
        Controls76D c;
        c.attack = attack;
        c.release = release;
        Unit u(rate, c);
        std::vector<float> l(in.begin(), in.begin() + sample), r = l;
        u.run(l, r);
        return u.s.model.grDb;
    };
    EXPECT_GT(grAt(0.0f, 0.5f, 4800 + 48), grAt(1.0f, 0.5f, 4800 + 48) + 6.0);
    EXPECT_LT(grAt(0.5f, 0.1f, 24000 + 960), grAt(0.5f, 0.9f, 24000 + 960) - 6.0);
}

TEST(Squeeze76D, OneDetectorForBothChannels)
{
    const auto x = testutil::drumSignal(20000, 44100.0, 2, 0);
    const std::vector<float> silent(x.size(), 0.0f);
    // Signal on one side drives the shared detector; mirrored input gives mirrored output.
    Unit a, b;
    auto al = x, ar = silent, bl = silent, br = x;
    a.run(al, ar);
    b.run(bl, br);
    // Exact equality means that swapping the inputs must swap the outputs bit for bit, so the
    // detector may not weight or order the two sides differently.
    EXPECT_EQ(al, br);
    EXPECT_EQ(ar, bl);
    // Guards against an empty pass: without real reduction, the mirrored outputs would match even
    // if the detector did nothing.
    EXPECT_GT(a.s.model.grDb, 1.0);
    EXPECT_EQ(a.s.model.grDb, b.s.model.grDb);
}

TEST(Squeeze76D, MixZeroPassesTheInputWhileTheModelRuns)
{
    const auto in = testutil::drumSignal(10000, 44100.0, 5, 1);
    Unit u(44100.0, {}, 0.0f);
    const auto out = u.run(in);
    EXPECT_EQ(out, in);
    EXPECT_GT(u.s.model.grDb, 1.0);

    // A half mix is the halfway blend with the full model.
    Unit half(44100.0, {}, 0.5f), full(44100.0, {}, 1.0f);
    const auto h = half.run(in);
    const auto f = full.run(in);
    for (size_t t = 0; t < in.size(); ++t)
        ASSERT_EQ(h[t], in[t] + (f[t] - in[t]) * 0.5f) << t;
}

TEST(Squeeze76D, ExtremesStayFiniteAndResetClears)
{
    std::vector<float> in((size_t)20000);
    // A square wave 60 dB above full scale that flips sign after 30 samples, which is 3200 Hz at
    // the 192 kHz used below.
    for (size_t t = 0; t < in.size(); ++t)
        in[t] = (t / 30) % 2 == 0 ? 1000.0f : -1000.0f;
    for (int ratio = 0; ratio < 4; ++ratio)
    {
        Controls76D c;
        c.ratio = ratio;
        c.attack = 0.0f;
        c.release = 1.0f;
        c.makeup = 40.0f;
        // About 10 dB under the default threshold, so the input is scaled up by roughly a further
        // 3.16 before detection.
        c.threshold = -38.0789f;
        Unit u(192000.0, c);
        for (float v : u.run(in))
            ASSERT_TRUE(std::isfinite(v)) << ratio;
        reset76D(u.s);
        // The detector rests at a tiny positive floor, not at zero, while the reduction returns to
        // exactly zero.
        EXPECT_EQ(u.s.model.detector, 1.0e-30);
        EXPECT_EQ(u.s.model.grDb, 0.0);
        // Silence after a reset must come out as exact zeros, so a remnant of the loud signal in
        // any state that reaches the output would show up here.
        for (float v : u.run(std::vector<float>(3000, 0.0f)))
            ASSERT_EQ(v, 0.0f) << ratio;
    }
}

TEST(Squeeze76D, AttackActsAcrossItsWholeRange)
{
    // A tone after silence, with the detector at its floor: at every attack setting the gain
    // comes down, and a slower setting never gets there sooner than a faster one.
    const double rate = 44100.0;
    const auto in = sine(22050, rate, 1000.0, fromDb(-10.0));
    int previous = 0;
    for (int step = 0; step <= 40; ++step)
    {
        Controls76D c;
        c.attack = (float)step / 40.0f;
        Unit u(rate, c);
        std::vector<float> l = in, r = in;
        int reached = -1; // the first sample with 6 dB of reduction
        for (int i = 0; i < (int)l.size(); ++i)
        {
            // One sample per call lets the reduction be read after each sample. The loop goes on
            // after the 6 dB point because the whole output is needed for the gain measurement
            // below.
            process76D(u.s, l.data() + i, r.data() + i, 1);
            if (reached < 0 && u.s.model.grDb > 6.0) reached = i;
        }
        const auto at = [&] { return ::testing::Message() << "attack " << c.attack; };
        EXPECT_LT(gainDb(l, in, 11025, 22050), u.s.model.makeupDb - 6.0) << at();
        // Catches the -1 left when 6 dB is not reached, and stops the test before that value could
        // become the next step's reference.
        ASSERT_GT(reached, 0) << at();
        // The two-sample slack allows for small reversals: the attack table itself dips at its
        // start, from 0.2505 ms at 0 to 0.2212 ms at the next knot.
        EXPECT_GE(reached, previous - 2) << at();
        previous = reached;
    }
}

TEST(Squeeze76D, ReleaseActsAcrossItsWholeRange)
{
    // After a loud burst the reduction falls back, and a slower setting never recovers sooner
    // than a faster one.
    const double rate = 44100.0;
    const int burst = 11025, after = 88200;
    auto in = sine(burst + after, rate, 1000.0, fromDb(-3.0));
    for (int t = burst; t < burst + after; ++t)
        in[(size_t)t] *= 0.01f;
    int previous = 0;
    for (int step = 0; step <= 40; ++step)
    {
        Controls76D c;
        c.release = (float)step / 40.0f;
        Unit u(rate, c);
        std::vector<float> l = in, r = in;
        process76D(u.s, l.data(), r.data(), burst);
        // Recovery is judged against the level this particular setting had reached when the burst
        // ended, because the release can also influence how far the detector climbs.
        const double held = u.s.model.grDb, detector = u.s.model.detector;
        // If the detector has not halved within the two-second tail, this stays at 88200. Slow
        // settings can then tie, which the comparison below accepts; the release table goes up to
        // about 22.8 seconds.
        int recovered = after; // the first sample after the burst with the detector halved
        for (int i = 0; i < after; ++i)
        {
            process76D(u.s, l.data() + burst + i, r.data() + burst + i, 1);
            if (u.s.model.detector < 0.5 * detector)
            {
                recovered = i;
                break;
            }
        }
        const auto at = [&] { return ::testing::Message() << "release " << c.release; };
        EXPECT_GT(held, 6.0) << at();
        EXPECT_GE(recovered, previous - 2) << at();
        previous = recovered;
    }
}

} // namespace BRIZZER_TEST_FILE
