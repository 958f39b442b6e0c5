// The punch module: latency, amounts, the clipper, the detectors' silence reset, stereo linking
// and what attack and sustain do to drum hits.

#include "../../engine/SketchProcessor.h"
#include "../../modules/FastMath.h"
#include "../../modules/Punch.h"
#include "../../modules/SqueezeLevels.h"
#include "../../platform/WidePath.h"
#include "../TestHelpers.h"
#include "WidePathGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

namespace BRIZZER_TEST_FILE
{
using testutil::setParam;

namespace
{
struct Unit
{
    std::unique_ptr<PunchState> state = std::make_unique<PunchState>();
    PunchState& s = *state;

    explicit Unit(double rate = 44100.0, float attack = 0.0f, float sustain = 0.0f, float clip = 0.0f)
    {
        preparePunch(s, rate);
        setPunchControls(s, attack, sustain, clip, 1.0f);
    }

    void run(std::vector<float>& l, std::vector<float>& r, bool active = true, int block = 256)
    {
        for (int i = 0; i < (int)l.size(); i += block)
            processPunch(s, l.data() + i, r.data() + i, std::min(block, (int)l.size() - i), active);
    }

    std::vector<float> run(const std::vector<float>& x, bool active = true)
    {
        auto l = x, r = x;
        run(l, r, active);
        return l;
    }
};

// Hits every 250 ms: the peak of the first 5 ms and the RMS from 40 to 200 ms after each onset.
struct HitShape
{
    double onset = 0.0, tail = 0.0;
};

HitShape shapeOf(const std::vector<float>& y, int delay, double rate)
{
    HitShape h;
    const int period = (int)(rate * 0.25);
    double tailSum = 0.0;
    int tailCount = 0;
    for (int start = period; start + period <= (int)y.size() - delay; start += period)
    {
        for (int i = 0; i < (int)(0.005 * rate); ++i)
            h.onset = std::max(h.onset, (double)std::abs(y[(size_t)(start + delay + i)]));
        for (int i = (int)(0.04 * rate); i < (int)(0.2 * rate); ++i)
        {
            const double v = y[(size_t)(start + delay + i)];
            tailSum += v * v;
            ++tailCount;
        }
    }
    h.tail = std::sqrt(tailSum / std::max(tailCount, 1));
    return h;
}

// The punch sample by sample in plain floats: what the kernel computes four lanes and a chunk at a
// time, in the same operations (a register's max takes its second operand unless the first is
// greater).
struct PunchLaw
{
    const PunchState& s; // prepared, with the block values set
    float ka, ks, clip;
    PunchState::Detectors d{};
    float A = 0.0f, F = 0.0f, H = 0.0f, E[2] = {}, P[2] = {};
    int peakCount[2] = {};
    std::vector<float> ringL, ringR;
    int pos = 0;

    PunchLaw(const PunchState& state, bool active)
        : s(state), ka(active ? punchAttackAmount(state.attack) : 0.0f),
          ks(active ? punchSustainAmount(state.sustain) : 0.0f), clip(active ? state.clip : 0.0f),
          ringL((size_t)state.latency, 0.0f), ringR((size_t)state.latency, 0.0f)
    {
    }

    static float maxOf(float a, float b) { return a > b ? a : b; }
    static float level(float over, float under)
    {
        return dbPerLog2 * fastmath::log2((over + 1.0e-9f) / (under + 1.0e-9f));
    }
    static float weight(float db) { return 1.0f / (1.0f + fastmath::exp((db - 28.879f) / -8.7372f)); }

    void follow(float& env, float h, float rise, float fall) { env += (h - env) * (h > env ? rise : fall); }

    float gainOf(float xL, float xR)
    {
        bool silenced = false;
        if (xL == 0.0f && xR == 0.0f)
        {
            if (d.silenceCount < s.silenceHold) ++d.silenceCount;
            silenced = d.silenceCount >= s.silenceHold;
        }
        else
            d.silenceCount = 0;
        if (silenced)
        {
            d.detectLow = A = F = H = E[0] = E[1] = P[0] = P[1] = 0.0f;
            d.heldCount = peakCount[0] = peakCount[1] = 0;
        }
        const float mono = std::abs(xR) <= std::abs(xL) ? xL : xR;
        d.detectLow += (mono - d.detectLow) * s.detectCoeff;
        const float h = std::abs(mono - d.detectLow);
        follow(A, h, s.fastRise, s.fastFall);
        follow(F, h, s.floorRise, s.floorFall);
        const bool heldRising = h > H;
        follow(H, h, s.heldRise, d.heldCount > 0 ? 0.0f : s.heldFall);
        d.heldCount = heldRising ? s.heldHold : d.heldCount - (d.heldCount > 0);
        const float falls[2] = {s.shortFall, s.longFall},
                    keeps[2] = {1.0f - s.shortPeakDecay, 1.0f - s.longPeakDecay};
        const int holds[2] = {s.shortPeakHold, s.longPeakHold};
        for (int k = 0; k < 2; ++k)
        {
            follow(E[k], h, s.envRise, falls[k]);
            const bool atPeak = E[k] >= P[k];
            const bool counting = peakCount[k] > 0;
            P[k] = atPeak ? E[k] : counting ? P[k] : maxOf(P[k] * keeps[k], E[k]);
            peakCount[k] = atPeak ? holds[k] : peakCount[k] - counting;
        }

        const float crest = level(A, F);
        const float target = ka == 0.0f ? 0.0f : weight(crest) * maxOf(level(A, H), 0.0f) * ka;
        const int pair = ks >= 0.0f;
        const float sustain = maxOf(level(P[pair], E[pair]), 0.0f);
        if (silenced)
        {
            d.crestPeakDb = 0.0f;
            d.crestPeakCount = 0;
        }
        d.transientDb += (target - d.transientDb) * s.transientSmooth;
        if (crest > d.crestPeakDb)
        {
            d.crestPeakDb = std::min(crest, 120.0f);
            d.crestPeakCount = s.crestPeakHold;
        }
        else if (d.crestPeakCount > 0)
            --d.crestPeakCount;
        else
            d.crestPeakDb = d.crestPeakDb * (1.0f - s.crestPeakDecay);
        const float g = ks == 0.0f ? d.transientDb : weight(d.crestPeakDb) * sustain * ks + d.transientDb;
        if (g == 0.0f) return 1.0f;
        return g > -100.0f ? fastmath::exp2(g * log2PerDb) : 0.0f;
    }

    void run(float& l, float& r)
    {
        const float gain = gainOf(l, r);
        float yL = ringL[(size_t)pos] * gain, yR = ringR[(size_t)pos] * gain;
        ringL[(size_t)pos] = l;
        ringR[(size_t)pos] = r;
        pos = (pos + 1) % (int)ringL.size();
        l = yL;
        r = yR;
        if (clip > 0.0f) // (a clip of 0 leaves a -0 alone)
        {
            l += (punchClip(s, yL) - yL) * clip;
            r += (punchClip(s, yR) - yR) * clip;
        }
    }
};
} // namespace

TEST(Punch, LatencyByRate)
{
    struct Case
    {
        double rate;
        int latency;
    };
    const Case cases[] = {{44100.0, 120},   {48000.0, 131},   {88200.0, 241},   {96000.0, 262},
                          {192000.0, 525},  {384000.0, 1049}, {768000.0, 2047}, {749000.0, 2047},
                          {700000.0, 1913}, {549.0, 2},       {548.0, 1},       {100.0, 1}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(punchLatencyFor(c.rate), c.latency) << c.rate;
        PunchState s;
        preparePunch(s, c.rate);
        EXPECT_EQ(s.latency, c.latency) << c.rate;
    }
}

TEST(Punch, AttackAndSustainAmounts)
{
    struct Case
    {
        float attack, sustain, intensity;
        float ka, ks;
    };
    const Case cases[] = {{100.0f, 100.0f, 1.0f, 0.98990f, 0.67725f},
                          {-100.0f, -100.0f, 1.0f, -1.27150f, -0.45777f},
                          {0.0f, 0.0f, 1.0f, 0.0f, 0.0f},
                          {100.0f, -100.0f, 0.0f, 0.0f, 0.0f},
                          {50.0f, 50.0f, 1.0f, 0.49495f, 0.67725f * std::pow(0.5f, 1.149f)},
                          {100.0f, 100.0f, 0.5f, 0.49495f, 0.67725f * std::pow(0.5f, 1.149f)}};
    for (const auto& c : cases)
    {
        PunchState s;
        setPunchControls(s, c.attack, c.sustain, 1.0f, c.intensity);
        EXPECT_NEAR(punchAttackAmount(s.attack), c.ka, 1e-5f) << c.attack << " at " << c.intensity;
        EXPECT_NEAR(punchSustainAmount(s.sustain), c.ks, 1e-5f) << c.sustain << " at " << c.intensity;
        EXPECT_FLOAT_EQ(s.clip, c.intensity);
    }
}

TEST(Punch, NeutralAmountsAreAPureDelay)
{
    // Also delays shorter than the kernel's chunks, and the longest, which wraps the ring often.
    for (double rate : {1000.0, 8000.0, 44100.0, 96000.0, 768000.0})
    {
        Unit u(rate);
        const int D = u.s.latency;
        const auto in = testutil::drumSignal(D + 20000, rate, 3, 0);
        const auto out = u.run(in);
        for (int t = 0; t < (int)in.size(); ++t)
            ASSERT_EQ(out[(size_t)t], t >= D ? in[(size_t)(t - D)] : 0.0f) << rate << " t " << t;
    }

    // With the clip blended in fully, small signals only meet the cubic.
    Unit u(44100.0, 0.0f, 0.0f, 1.0f);
    const auto in = testutil::noise(2000, 2, 0.5f);
    const auto out = u.run(in);
    for (int t = 120; t < 2000; ++t)
    {
        const float y = in[(size_t)(t - 120)];
        ASSERT_FLOAT_EQ(out[(size_t)t], (y - 0.1888f * y * y * y) * 1.1171f) << t;
    }
}

TEST(Punch, LoudSamplesMeetTheClipCurveWhateverTheirNeighbours)
{
    // Runs of four mix samples inside the cubic's range with samples beyond it, and blocks end
    // between runs: each output is the curve of its own input.
    for (int block : {256, 7})
    {
        Unit u(44100.0, 0.0f, 0.0f, 1.0f);
        const int D = u.s.latency;
        const auto in = testutil::noise(4000, 5, 1.4f);
        auto l = in, r = in;
        u.run(l, r, true, block);
        int beyond = 0;
        for (int t = D; t < (int)in.size(); ++t)
        {
            const float y = in[(size_t)(t - D)];
            beyond += std::abs(y) > 0.992f;
            ASSERT_NEAR(l[(size_t)t], punchClip(u.s, y), 1e-6f) << block << " t " << t << " in " << y;
        }
        EXPECT_GT(beyond, 500) << "the noise must reach beyond the cubic's range";
    }
}

TEST(Punch, ClipCurve)
{
    PunchState s;
    preparePunch(s, 44100.0);
    struct Case
    {
        float in, out, tolerance;
    };
    const Case cases[] = {{0.0f, 0.0f, 0.0f},          {0.5f, (0.5f - 0.1888f * 0.125f) * 1.1171f, 1e-7f},
                          {0.992f, 0.9022761f, 1e-6f}, {-0.992f, -0.9022761f, 1e-6f},
                          {50.0f, 0.989f, 1e-6f},      {-1.0e6f, -0.989f, 1e-6f}};
    for (const auto& c : cases)
        EXPECT_NEAR(punchClip(s, c.in), c.out, c.tolerance) << c.in;

    // Value and slope are continuous at the knee; the slope at 0 is 1.1171.
    const float h = 1.0e-3f;
    EXPECT_NEAR(punchClip(s, 0.992f + 1e-6f), punchClip(s, 0.992f), 1e-6f);
    EXPECT_NEAR((punchClip(s, 0.992f + h) - punchClip(s, 0.992f)) / h, s.clipSlope, 2e-3f);
    EXPECT_NEAR((punchClip(s, 0.992f) - punchClip(s, 0.992f - h)) / h, s.clipSlope, 2e-3f);
    EXPECT_NEAR(punchClip(s, 1.0e-4f) / 1.0e-4f, 1.1171f, 1e-5f);
    EXPECT_LE(punchClip(s, 3.0f), 0.989f);
    EXPECT_GT(punchClip(s, 1.2f), 0.9022761f);
}

TEST(Punch, TenMillisecondsOfSilenceClearTheDetectors)
{
    Unit u(48000.0, 50.0f, 50.0f);
    u.run(testutil::noise(4800, 4, 0.8f));
    ASSERT_GT(u.s.det.crestPeakDb, 0.0f);
    ASSERT_EQ(u.s.silenceHold, 480);

    struct Case
    {
        int zeros;
        bool cleared;
    };
    const Case cases[] = {{1, false}, {479, false}, {480, true}, {2000, true}};
    for (const auto& c : cases)
    {
        Unit v(48000.0, 50.0f, 50.0f);
        v.run(testutil::noise(4800, 4, 0.8f));
        const float transient = v.s.det.transientDb;
        v.run(std::vector<float>((size_t)c.zeros, 0.0f));
        EXPECT_EQ(v.s.det.longPeak == 0.0f && v.s.det.crestPeakDb == 0.0f && v.s.det.heldEnv == 0.0f,
                  c.cleared)
            << c.zeros;
        if (c.cleared && transient != 0.0f)
        {
            EXPECT_NE(v.s.det.transientDb, 0.0f); // it decays, never snaps
        }
    }
}

// Sound between two stretches of silence, each shorter than the hold, restarts the count: the
// detectors keep what they measured, however the blocks fall.
TEST(Punch, SoundBetweenSilencesRestartsTheCount)
{
    for (int block : {1, 64, 100, 256})
    {
        Unit u(48000.0, 50.0f, 50.0f);
        u.run(testutil::noise(4800, 4, 0.8f));
        auto x = std::vector<float>(300, 0.0f);
        x.insert(x.end(), 200, 0.25f);
        x.insert(x.end(), 300, 0.0f);
        auto l = x, r = x;
        u.run(l, r, true, block);
        EXPECT_EQ(u.s.det.silenceCount, 300) << "blocks of " << block;
        EXPECT_GT(u.s.det.heldEnv, 0.0f) << "blocks of " << block;
    }
}

TEST(Punch, SilenceCountSaturates)
{
    // Hours of digital silence must not wrap the counter and stop the reset.
    Unit u;
    u.s.det.silenceCount = INT_MAX - 3;
    u.run(std::vector<float>(10, 0.0f));
    EXPECT_EQ(u.s.det.silenceCount, INT_MAX - 3); // already past the hold, it stays put
    u.s.det.silenceCount = u.s.silenceHold - 1;
    u.run(std::vector<float>(10, 0.0f));
    EXPECT_EQ(u.s.det.silenceCount, u.s.silenceHold);

    u.s.det.heldEnv = 0.5f;
    u.s.det.longPeak = 0.5f;
    u.run(std::vector<float>(1, 0.0f));
    EXPECT_EQ(u.s.det.heldEnv, 0.0f);
    EXPECT_EQ(u.s.det.longPeak, 0.0f);
}

TEST(Punch, ChannelsShareOneGain)
{
    const auto x = testutil::drumSignal(20000, 44100.0, 6, 0);
    // Half the level on the right: the gain is the same, so the right stays exactly half.
    {
        Unit u(44100.0, 80.0f, 60.0f);
        auto l = x, r = x;
        for (auto& v : r)
            v *= 0.5f;
        u.run(l, r);
        for (int t = 0; t < 20000; ++t)
            ASSERT_EQ(r[(size_t)t], 0.5f * l[(size_t)t]) << t;
    }
    // One silent channel: detected on the other, mirrored exactly.
    Unit a(44100.0, 80.0f, -60.0f), b(44100.0, 80.0f, -60.0f);
    auto al = x, ar = std::vector<float>(x.size(), 0.0f);
    auto bl = std::vector<float>(x.size(), 0.0f), br = x;
    a.run(al, ar);
    b.run(bl, br);
    EXPECT_EQ(al, br);
}

TEST(Punch, AttackAndSustainShapeHits)
{
    const double rate = 44100.0;
    const auto in = testutil::drumSignal(44100 * 3, rate, 8, 0);
    const auto neutral = shapeOf(Unit(rate).run(in), 120, rate);

    struct Case
    {
        float attack, sustain;
        int onsetTrend, tailTrend; // sign of the change against the neutral setting
    };
    const Case cases[] = {
        {100.0f, 0.0f, 1, 0}, {-100.0f, 0.0f, -1, 0}, {0.0f, 100.0f, 0, 1}, {0.0f, -100.0f, 0, -1}};
    for (const auto& c : cases)
    {
        const auto shaped = shapeOf(Unit(rate, c.attack, c.sustain).run(in), 120, rate);
        const double onsetDb = 20.0 * std::log10(shaped.onset / neutral.onset);
        const double tailDb = 20.0 * std::log10(shaped.tail / neutral.tail);
        if (c.onsetTrend != 0)
        {
            EXPECT_GT(onsetDb * c.onsetTrend, 1.0) << c.attack;
            EXPECT_LT(std::abs(tailDb), std::abs(onsetDb)) << c.attack;
        }
        if (c.tailTrend != 0)
        {
            EXPECT_GT(tailDb * c.tailTrend, 1.0) << c.sustain;
        }
    }
}

TEST(Punch, InactiveSettlesToThePureDelay)
{
    Unit u(44100.0, 100.0f, 0.0f);
    const auto in = testutil::drumSignal(44100, 44100.0, 2, 0);
    const int split = 11025 + 200; // just after the second hit began: the transient gain is up
    u.run(std::vector<float>(in.begin(), in.begin() + split));
    ASSERT_GT(std::abs(u.s.det.transientDb), 0.01f);

    std::vector<float> rest(in.begin() + split, in.end());
    auto l = rest, r = rest;
    u.run(l, r, false);
    // 20 ms on, the gain is back at unity and the clip is off: the input, delayed.
    for (int t = 882; t < (int)rest.size(); ++t)
        ASSERT_NEAR(l[(size_t)t], rest[(size_t)(t - 120)], 1e-6f) << t;
}

TEST(Punch, EngineIntensityZeroIsAPureDelay)
{
    SketchProcessor e(1 << modPunch, 0);
    setParam(e.tree(), "pun_on", 1.0f);
    setParam(e.tree(), "pun_attack", 100.0f);
    setParam(e.tree(), "pun_sustain", -70.0f);
    setParam(e.tree(), "pun_clip", 1.0f);
    setParam(e.tree(), "intensity", 0.0f);
    e.prepareToPlay(48000.0, 300);
    ASSERT_EQ(e.getLatencySamples(), 131);
    const testutil::Stereo in{testutil::drumSignal(5000, 48000.0, 1, 0),
                              testutil::drumSignal(5000, 48000.0, 1, 1)};
    const auto out = testutil::runBlocks(e, in, 300);
    for (int t = 0; t < 5000; ++t)
        ASSERT_EQ(out.r[(size_t)t], t >= 131 ? in.r[(size_t)(t - 131)] : 0.0f) << t;
}

// The detectors run in chunks; how the host cuts its blocks must not change a sample, also where
// a stretch of silence clears them.
TEST(Punch, OutputDoesNotDependOnHowTheBlockIsCut)
{
    auto in = testutil::drumSignal(44100, 44100.0, 4, 0);
    std::fill(in.begin() + 20000, in.begin() + 21000, 0.0f);
    std::vector<float> reference;
    for (int block : {1, 5, 64, 67, 256, 4096})
    {
        Unit u(44100.0, 60.0f, -40.0f, 0.5f);
        auto l = in, r = in;
        for (size_t i = 0; i < r.size(); ++i)
            r[i] *= 0.5f;
        u.run(l, r, true, block);
        l.insert(l.end(), r.begin(), r.end());
        if (reference.empty())
            reference = l;
        else
            ASSERT_EQ(l, reference) << "blocks of " << block;
    }
}

// The kernel's chunks, registers and short cuts give the bits of the law sample by sample: loud
// drums with digital silence long enough to clear the detectors, every sign of the amounts, the
// clip, blocks that end inside a register and a chunk, on either path.
TEST(Punch, GivesTheBitsOfItsSampleBySampleLaw)
{
    WidePathGuard guard;
    const int n = 48000;
    auto left = testutil::drumSignal(n, 48000.0, 7, 0), right = testutil::drumSignal(n, 48000.0, 7, 1);
    for (int t = 0; t < n; ++t)
    {
        left[(size_t)t] *= 2.5f;
        right[(size_t)t] *= t < 30000 ? 1.5f : 0.0f; // then one channel alone
    }
    std::fill(left.begin() + 12000, left.begin() + 13000, 0.0f);
    std::fill(right.begin() + 12000, right.begin() + 13000, 0.0f);

    struct Case
    {
        float attack, sustain, clip;
        bool active;
        int block;
    };
    const Case cases[] = {{21.0f, -25.0f, 0.0f, true, 512},  {-80.0f, 60.0f, 0.0f, true, 7},
                          {100.0f, 100.0f, 1.0f, true, 100}, {0.0f, -100.0f, 0.5f, true, 64},
                          {-100.0f, 0.0f, 0.0f, true, 333},  {60.0f, 40.0f, 1.0f, false, 256}};
    for (const bool portable : {true, false})
    {
        widepath::forcePortable(portable);
        for (const auto& c : cases)
        {
            Unit u(48000.0, c.attack, c.sustain, c.clip);
            PunchLaw law(u.s, c.active);
            auto l = left, r = right;
            u.run(l, r, c.active, c.block);
            auto el = left, er = right;
            for (int t = 0; t < n; ++t)
            {
                law.run(el[(size_t)t], er[(size_t)t]);
                ASSERT_EQ(std::bit_cast<uint32_t>(l[(size_t)t]), std::bit_cast<uint32_t>(el[(size_t)t]))
                    << "portable " << portable << " attack " << c.attack << " sustain " << c.sustain << " at "
                    << t;
                ASSERT_EQ(std::bit_cast<uint32_t>(r[(size_t)t]), std::bit_cast<uint32_t>(er[(size_t)t]))
                    << "portable " << portable << " attack " << c.attack << " sustain " << c.sustain << " at "
                    << t;
            }
            EXPECT_EQ(u.s.det.transientDb, law.d.transientDb);
            EXPECT_EQ(u.s.det.crestPeakDb, law.d.crestPeakDb);
        }
    }
}

} // namespace BRIZZER_TEST_FILE
