#include "../../engine/ModulePass.h"
#include "../../modules/FastMath.h"
#include "../../modules/Headroom.h"
#include "../../modules/KessomEq.h"
#include "../../platform/WidePath.h"
#include "../TestHelpers.h"
#include "WidePathGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace BRIZZER_TEST_FILE
{
using testutil::setParam;
using testutil::Stereo;

namespace
{
constexpr double twoPi = 2.0 * std::numbers::pi;

std::vector<float> sine(int n, double hz, double fs, float amplitude)
{
    std::vector<float> x((size_t)n);
    for (int i = 0; i < n; ++i)
        x[(size_t)i] = amplitude * (float)std::sin(twoPi * hz * i / fs);
    return x;
}

// Amplitude of the component at hz (least squares over whole periods of the tail).
double amplitudeAt(const std::vector<float>& x, double hz, double fs, size_t from)
{
    double c = 0.0, s = 0.0;
    for (size_t i = from; i < x.size(); ++i)
    {
        c += x[i] * std::cos(twoPi * hz * (double)i / fs);
        s += x[i] * std::sin(twoPi * hz * (double)i / fs);
    }
    return 2.0 * std::hypot(c, s) / (double)(x.size() - from);
}

Stereo noiseStereo(int n, unsigned seed)
{
    return {testutil::noise(n, seed, 0.5f), testutil::noise(n, seed + 7, 0.5f)};
}

// The EQ of the plain one-pole low band alone, for reference.
std::vector<float> onePole(const std::vector<float>& x, double hz, double fs)
{
    const float c = 1.0f - std::exp(-6.2831855f * (float)hz / (float)fs);
    std::vector<float> y(x.size());
    float s = 0.0f;
    for (size_t i = 0; i < x.size(); ++i)
        y[i] = s += (x[i] - s) * c;
    return y;
}

void expectDelayed(const Stereo& out, const Stereo& in, int delay, int from, const char* what)
{
    for (size_t t = (size_t)std::max(from, delay); t < in.l.size(); ++t)
    {
        ASSERT_EQ(out.l[t], in.l[t - (size_t)delay]) << what << " at " << t;
        ASSERT_EQ(out.r[t], in.r[t - (size_t)delay]) << what << " at " << t;
    }
}

// An engine with only the Kessom EQ, switched on or off, on a model.
std::unique_ptr<SketchProcessor> keqEngine(bool on, int model, int typeMask = typeKeqSpectre)
{
    auto e = std::make_unique<SketchProcessor>(1 << modKessomEq, typeMask);
    setParam(e->tree(), "keq_on", on ? 1.0f : 0.0f);
    setParam(e->tree(), "keq_model", (float)model);
    return e;
}

void zeroSpectreGains(SketchProcessor& e)
{
    for (const char* id : {"keq_sp_ls_db", "keq_sp_p1_db", "keq_sp_p2_db", "keq_sp_p3_db", "keq_sp_hs_db"})
        setParam(e.tree(), id, 0.0f);
}
} // namespace

// --- Kessomer --------------------------------------------------------------------------------

TEST(KessomEq, GainsWithinAHairOfZeroLeaveSamplesAndStateUntouched)
{
    KessomerState s;
    prepareKessomer(s, 44100.0);
    s.onePole[0][0] = 0.25f;
    const auto before = s;
    for (float g : {0.0f, 0.05f, -0.05f})
    {
        auto l = testutil::noise(256, 1), r = testutil::noise(256, 2);
        const auto l0 = l, r0 = r;
        processKessomerEq(s, l.data(), r.data(), 256, keqTape, 44100.0, g, -g, g);
        EXPECT_EQ(l, l0);
        EXPECT_EQ(r, r0);
        EXPECT_EQ(std::memcmp(&s, &before, sizeof(s)), 0);
    }
}

TEST(KessomEq, VoicesReproduceSmallBoostsAtTheirOwnGain)
{
    // At a small level the boost of +6 dB on the low band comes out at unity through "Tube" and
    // "Tape" and at 1.5 times through "Solid": louder than "Tube".
    const double fs = 44100.0;
    const auto x = sine(8820, 50.0, fs, 1.0e-4f);
    const float gL = std::pow(10.0f, 6.0f / 20.0f) - 1.0f;
    const double designed = gL * amplitudeAt(onePole(x, 200.0, fs), 50.0, fs, 4410);

    struct Case
    {
        int voice;
        double ratio;
    };
    for (const auto& c : {Case{keqTube, 1.0}, Case{keqTape, 1.0}, Case{keqSolid, 1.5}})
    {
        KessomerState s;
        prepareKessomer(s, fs);
        auto l = x, r = x;
        processKessomerEq(s, l.data(), r.data(), (int)x.size(), c.voice, fs, 6.0f, 0.0f, 0.0f);
        std::vector<float> boost(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            boost[i] = l[i] - x[i];
        EXPECT_NEAR(amplitudeAt(boost, 50.0, fs, 4410) / designed, c.ratio, 0.01) << c.voice;
    }
}

TEST(KessomEq, VoicesLimitLargeBoosts)
{
    struct Case
    {
        int voice;
        float top, bottom;
    };
    for (const auto& c :
         {Case{keqTube, 0.3344f, -0.4989f}, Case{keqTape, 0.4f, -0.4f}, Case{keqSolid, 0.4f, -0.4f}})
    {
        KessomerState s;
        prepareKessomer(s, 44100.0);
        const auto x = sine(44100, 60.0, 44100.0, 50.0f);
        auto l = x, r = x;
        processKessomerEq(s, l.data(), r.data(), 44100, c.voice, 44100.0, 12.0f, 0.0f, 0.0f);
        float top = -1.0f, bottom = 1.0f;
        for (size_t i = 0; i < x.size(); ++i)
        {
            top = std::max(top, l[i] - x[i]);
            bottom = std::min(bottom, l[i] - x[i]);
        }
        EXPECT_NEAR(top, c.top, 0.01f) << c.voice;
        EXPECT_NEAR(bottom, c.bottom, 0.01f) << c.voice;
    }
}

namespace
{
// The Kessomer one sample at a time, as the module's design reads: the reference for its passes
// over chunks, lanes and paths, which must give the same bits.
struct KessomerReference
{
    KessomerState s;
    double fs = 0.0;

    float bandFilter(int f, int ch, float x, bool matched)
    {
        if (!matched)
        {
            const float c = 1.0f - std::exp(-6.2831855f * (float)hzOf(f) / (float)fs);
            return s.onePole[f][ch] += (x - s.onePole[f][ch]) * c;
        }
        const auto& k = s.matched[f];
        double* st = s.matchedState[f][ch];
        const double t = k.b0 * (double)x + st[0];
        st[0] = k.b1 * (double)x - k.a1 * t + st[1];
        st[1] = k.b2 * (double)x - k.a2 * t;
        return (float)t;
    }

    static double hzOf(int f) { return std::array{200.0, 400.0, 2200.0, 4500.0, 8000.0}[(size_t)f]; }

    float sample(int ch, float x, int voice, float gL, float gM, float gH)
    {
        const bool matched = s.matchedRate > 0.0;
        const float in = std::abs(x) <= headroomLimit ? x : std::copysign(headroomLimit, x);
        float b[4];
        for (int f = 0; f < 4; ++f)
            b[f] = bandFilter(f, ch, in, matched);
        const float bands[3] = {gL * b[0], 1.2f * gM * (b[2] - b[1]), gH * (in - b[3])};
        const float gains[3] = {gL, gM, gH};
        float P = 0.0f, K = 0.0f;
        for (int j = 0; j < 3; ++j)
            (gains[j] >= 0.0f ? P : K) += bands[j];
        float v = 0.0f;
        if (voice == keqTube)
            v = P != 0.0f ? (fastmath::tanh(2.5f * P + 0.2f) - 0.19737533f) * 0.41666666f : 0.0f;
        else if (voice == keqTape)
            v = P != 0.0f ? 0.4f * fastmath::tanh(2.5f * P) : 0.0f;
        else if (P != 0.0f)
        {
            const float c = std::clamp(2.5f * P, -1.0f, 1.0f);
            v = 0.6f * (c - c * c * c / 3.0f);
        }
        if (voice == keqTape && (gL >= 0.0f || gM >= 0.0f || gH >= 0.0f)) v = bandFilter(4, ch, v, matched);
        return in + K + v;
    }
};
} // namespace

// Every voice, gain signs and rate (the plain one-poles at 44.1 kHz, the matched sections above),
// blocks that leave partial chunks and lanes, on either path: the same bits as the reference.
TEST(KessomEq, ChunkedLanesMatchTheKessomerSampleBySampleOnEitherPath)
{
    struct Gains
    {
        float low, mid, high;
    };
    const Gains gainCases[] = {{6.0f, -4.0f, 3.0f},  {-6.0f, -6.0f, -6.0f}, {5.0f, 5.0f, 5.0f},
                               {-3.0f, 5.0f, -8.0f}, {0.0f, 0.0f, 4.0f},    {2.0f, 9.0f, -1.0f}};
    WidePathGuard guard;
    const Stereo input = noiseStereo(700, 31);
    for (const bool portable : {true, false})
    {
        widepath::forcePortable(portable);
        for (const double fs : {44100.0, 48000.0, 96000.0})
            for (int voice = 0; voice < 3; ++voice)
                for (const Gains& g : gainCases)
                {
                    KessomerReference ref{{}, fs};
                    prepareKessomer(ref.s, fs);
                    KessomerState module = ref.s;
                    Stereo out = input;
                    const float gL = gainFromDecibels(g.low) - 1.0f, gM = gainFromDecibels(g.mid) - 1.0f,
                                gH = gainFromDecibels(g.high) - 1.0f;
                    for (int done = 0, block = 1; done < 700; done += block, block = block * 3 + 2)
                    {
                        const int n = std::min(block, 700 - done);
                        processKessomerEq(module, out.l.data() + done, out.r.data() + done, n, voice, fs,
                                          g.low, g.mid, g.high);
                    }
                    for (size_t t = 0; t < 700; ++t)
                    {
                        const float l = ref.sample(0, input.l[t], voice, gL, gM, gH);
                        const float r = ref.sample(1, input.r[t], voice, gL, gM, gH);
                        ASSERT_EQ(std::bit_cast<uint32_t>(out.l[t]), std::bit_cast<uint32_t>(l))
                            << portable << " " << fs << " voice " << voice << " gains " << g.low << " "
                            << g.mid << " " << g.high << " at " << t;
                        ASSERT_EQ(std::bit_cast<uint32_t>(out.r[t]), std::bit_cast<uint32_t>(r)) << t;
                    }
                }
    }
}

TEST(KessomEq, OnlyCutsAreLinear)
{
    KessomerState a, b, sum;
    for (auto* s : {&a, &b, &sum})
        prepareKessomer(*s, 48000.0);
    const auto x = testutil::noise(4096, 3), y = testutil::noise(4096, 4);
    std::vector<float> xy(4096);
    for (size_t i = 0; i < xy.size(); ++i)
        xy[i] = x[i] + y[i];
    auto run = [](KessomerState& s, std::vector<float> v)
    {
        auto r = v;
        processKessomerEq(s, v.data(), r.data(), (int)v.size(), keqSolid, 48000.0, -6.0f, -3.0f, -9.0f);
        return v;
    };
    const auto ox = run(a, x), oy = run(b, y), oxy = run(sum, xy);
    for (size_t i = 0; i < xy.size(); ++i)
        ASSERT_NEAR(oxy[i], ox[i] + oy[i], 1e-5f) << i;
}

TEST(KessomEq, MatchedFiltersAbove441kHzSoundLikeThe441kHzOnePoles)
{
    struct Case
    {
        double rate;
        bool matched;
    };
    // Just above 44.1 kHz the 200 Hz fit comes out unstable: the plain one-poles run.
    for (const auto& c : {Case{22050.0, false}, Case{44100.0, false}, Case{44100.000001, false},
                          Case{48000.0, true}, Case{96000.0, true}, Case{192000.0, true}})
    {
        KessomerState s;
        prepareKessomer(s, c.rate);
        EXPECT_EQ(s.matchedRate > 0.0, c.matched) << c.rate;
        for (const auto& m : s.matched)
            if (c.matched)
            {
                EXPECT_TRUE(isStableMatchedSection(m)) << c.rate;
            }
    }

    // A small mid boost at 1 kHz: the same boost at 44.1 and at 96 kHz.
    auto boostAt = [](double fs)
    {
        KessomerState s;
        prepareKessomer(s, fs);
        const auto x = sine((int)fs, 1000.0, fs, 1.0e-3f);
        auto l = x, r = x;
        processKessomerEq(s, l.data(), r.data(), (int)x.size(), keqTape, fs, 0.0f, 6.0f, 0.0f);
        return amplitudeAt(l, 1000.0, fs, (size_t)(fs / 2));
    };
    const double reference = boostAt(44100.0);
    EXPECT_GT(reference, 1.0e-3 * 1.5);
    for (double fs : {48000.0, 96000.0, 192000.0})
        EXPECT_NEAR(20.0 * std::log10(boostAt(fs) / reference), 0.0, 0.05) << fs;
}

TEST(KessomEq, BoostsSummingToExactlyZeroSoundAsBoostsAnUlpAway)
{
    // Only the high band boosts, so the boost sum is exactly 0 on a sample that the 4500 Hz
    // low-pass passes unchanged (the high band x - lp(x) is then 0). Such samples, placed through
    // a stream, must sound as the same stream with them one ulp away, where the sum is not 0: no
    // voice may drop its term or hold its memory there. Plain one-poles at 44.1 kHz, matched
    // sections at 48 kHz.
    constexpr int lp4500 = 3; // the fourth of the Kessomer's filters
    auto unchangedSample = [](const KessomerState& s, int ch)
    {
        if (s.matchedRate == 0.0) return s.onePole[lp4500][ch];
        const auto& c = s.matched[lp4500];
        const double s1 = s.matchedState[lp4500][ch][0];
        float x = 0.0f;
        for (int i = 0; i < 100 && (float)(c.b0 * (double)x + s1) != x; ++i)
            x = (float)(c.b0 * (double)x + s1);
        EXPECT_EQ((float)(c.b0 * (double)x + s1), x) << "no sample found that the section passes";
        return x;
    };
    const int n = 2000;
    const Stereo in = noiseStereo(n, 21);
    for (double fs : {44100.0, 48000.0})
        for (int voice : {keqTube, keqTape, keqSolid})
        {
            KessomerState exact, nudged;
            prepareKessomer(exact, fs);
            prepareKessomer(nudged, fs);
            for (int i = 0; i < n; ++i)
            {
                float x[2] = {in.l[(size_t)i], in.r[(size_t)i]}, y[2] = {x[0], x[1]};
                if (i >= 30 && i % 61 == 0)
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        x[ch] = unchangedSample(exact, ch);
                        y[ch] = std::nextafter(x[ch], 1.0f);
                    }
                processKessomerEq(exact, &x[0], &x[1], 1, voice, fs, -6.0f, -4.0f, 9.0f);
                processKessomerEq(nudged, &y[0], &y[1], 1, voice, fs, -6.0f, -4.0f, 9.0f);
                ASSERT_NEAR(x[0], y[0], 1e-6f) << fs << " voice " << voice << " at " << i;
                ASSERT_NEAR(x[1], y[1], 1e-6f) << fs << " voice " << voice << " at " << i;
            }
        }
}

// --- Spectre -----------------------------------------------------------------------------------

TEST(KessomEq, SpectreStagesAndCornersByRate)
{
    struct Case
    {
        double rate;
        int factor, stages;
        int coefficients[3];
        double transition[3];
    };
    const Case cases[] = {{22050.0, 8, 3, {8, 4, 3}, {0.02631, 0.1366, 0.1933}},
                          {44100.0, 8, 3, {8, 4, 3}, {0.02631, 0.1366, 0.1933}},
                          {48000.0, 8, 3, {8, 4, 3}, {0.02631, 0.1366, 0.1933}},
                          {59999.0, 8, 3, {8, 4, 3}, {0.02631, 0.1366, 0.1933}},
                          {60000.0, 4, 2, {8, 3, 0}, {0.07267, 0.1366, 0.0}},
                          {96000.0, 4, 2, {8, 3, 0}, {0.07267, 0.1366, 0.0}},
                          {119999.0, 4, 2, {8, 3, 0}, {0.07267, 0.1366, 0.0}},
                          {120000.0, 2, 1, {10, 0, 0}, {0.0727, 0.0, 0.0}},
                          {192000.0, 2, 1, {10, 0, 0}, {0.0727, 0.0, 0.0}}};
    for (const auto& c : cases)
    {
        SpectreState s;
        prepareSpectre(s, c.rate);
        EXPECT_EQ(s.factor, c.factor) << c.rate;
        ASSERT_EQ(s.stageCount, c.stages) << c.rate;
        for (int k = 0; k < c.stages; ++k)
        {
            EXPECT_EQ(s.stages[k].coefficients, c.coefficients[k]) << c.rate;
            EXPECT_EQ(s.stages[k].transition, c.transition[k]) << c.rate;
            EXPECT_EQ(s.branchA[k].sections, (c.coefficients[k] + 1) / 2) << c.rate;
            EXPECT_EQ(s.branchB[k].sections, c.coefficients[k] / 2) << c.rate;
        }

        // The post high-pass corner is about 20.09 Hz at every rate (Q 0.711: -2.96 dB there).
        const double fo = c.factor * c.rate;
        auto gainAt = [&](double hz)
        {
            const auto z1 = std::polar(1.0, -twoPi * hz / fo);
            const double* h = s.postHighPass;
            return std::abs((h[0] + h[1] * z1 + h[2] * z1 * z1) / (1.0 + h[3] * z1 + h[4] * z1 * z1));
        };
        EXPECT_NEAR(20.0 * std::log10(gainAt(20.09)), -2.96, 0.02) << c.rate;
        EXPECT_NEAR(gainAt(1000.0), 1.0, 1e-3) << c.rate;
    }
}

TEST(KessomEq, HalfBandStagesPassTheLowHalfAndStopTheHighHalf)
{
    // Each stage is (A(z^2) + z^-1 B(z^2)) / 2 at its output rate, every section (a + z^-2) /
    // (1 + a z^-2): unity at DC, half power at a quarter of the rate, nothing at Nyquist, and
    // deep attenuation beyond the transition band.
    struct Stage
    {
        int n;
        double tbw, stopDb;
    };
    for (const auto& st : {Stage{8, 0.02631, 85.0}, Stage{4, 0.1366, 78.0}, Stage{3, 0.1933, 72.0},
                           Stage{8, 0.07267, 115.0}, Stage{10, 0.0727, 145.0}})
    {
        double coef[10];
        designHalfBandCoefficients(st.n, st.tbw, coef);
        auto response = [&](double w)
        {
            const auto z2 = std::polar(1.0, -2.0 * w);
            std::complex<double> a = 1.0, b = 1.0;
            for (int i = 0; i < st.n; ++i)
                (i % 2 == 0 ? a : b) *= (coef[i] + z2) / (1.0 + coef[i] * z2);
            return std::abs(0.5 * (a + std::polar(1.0, -w) * b));
        };
        const double pi = std::numbers::pi;
        EXPECT_NEAR(response(0.0), 1.0, 1e-9) << st.n;
        EXPECT_NEAR(response(pi / 2.0), std::sqrt(0.5), 1e-6) << st.n;
        EXPECT_NEAR(response(pi), 0.0, 1e-9) << st.n;
        double worstStop = 0.0, worstPass = 0.0;
        for (double w = 0.0; w <= pi; w += pi / 4000.0)
        {
            if (w >= (0.5 + st.tbw) * pi) worstStop = std::max(worstStop, response(w));
            if (w <= (0.5 - st.tbw) * pi) worstPass = std::max(worstPass, std::abs(response(w) - 1.0));
        }
        EXPECT_LT(20.0 * std::log10(worstStop), -st.stopDb) << st.n << " " << st.tbw;
        EXPECT_LT(worstPass, 1e-4) << st.n << " " << st.tbw;
    }
}

TEST(KessomEq, SpectreSmallPeakComesOutAbout112TimesTheDesignedBoost)
{
    for (double fs : {48000.0, 96000.0, 192000.0})
    {
        SpectreState s;
        prepareSpectre(s, fs);
        SpectreBand bands[spectreBands];
        for (auto& b : bands)
            b = {0, 1000.0, 0.0, 0.707};
        bands[2] = {0, 1000.0, 6.0, 0.707};
        designSpectreBands(s, bands);
        EXPECT_TRUE(s.active[2]);
        EXPECT_FALSE(s.active[0] || s.active[1] || s.active[3] || s.active[4]);

        const auto x = sine((int)fs, 1000.0, fs, 1.0e-3f);
        auto l = x, r = x;
        processSpectre(s, l.data(), r.data(), (int)x.size());
        const double out = amplitudeAt(l, 1000.0, fs, (size_t)(fs / 2)) / 1.0e-3;
        const double designedBoost = std::pow(10.0, 6.0 / 20.0) - 1.0;
        EXPECT_NEAR((out - 1.0) / designedBoost, 3.0 / std::sqrt(2.0) - 1.0, 0.02) << fs;
    }
}

TEST(KessomEq, SpectreLimitsLoudBoostsWithoutInvertingThem)
{
    // +12 dB at 632 Hz: a quiet tone gets the boost, louder ones less and less of it, but never a
    // cut and never the tone's phase turned over. Up to -24 dBFS the band stays below the curve's
    // peak; from -18 dBFS its crests are held there.
    const double fs = 48000.0, hz = 632.0;
    SpectreState s;
    SpectreBand bands[spectreBands];
    for (auto& b : bands)
        b = {1, hz, 0.0, 0.707};
    bands[2] = {1, hz, 12.0, 0.707};

    struct Case
    {
        double levelDb, gainDb;
    };
    double previous = 1.0e9;
    for (const auto& c : {Case{-40.0, 12.74}, Case{-24.0, 11.80}, Case{-18.0, 9.42}, Case{-12.0, 6.16},
                          Case{-6.0, 3.65}, Case{0.0, 2.03}})
    {
        prepareSpectre(s, fs);
        designSpectreBands(s, bands);
        const auto x = sine((int)fs / 2, hz, fs, (float)std::pow(10.0, c.levelDb / 20.0));
        auto l = x, r = x;
        processSpectre(s, l.data(), r.data(), (int)x.size());
        const size_t from = x.size() / 2;
        const double gain = 20.0 * std::log10(amplitudeAt(l, hz, fs, from) / amplitudeAt(x, hz, fs, from));
        double inPhase = 0.0;
        for (size_t i = from; i < x.size(); ++i)
            inPhase += (double)l[i] * x[i];
        EXPECT_NEAR(gain, c.gainDb, 0.02) << c.levelDb << " dBFS";
        EXPECT_LT(gain, previous) << c.levelDb << " dBFS";
        EXPECT_GT(inPhase, 0.0) << c.levelDb << " dBFS";
        previous = gain;
    }
}

// The oversampled stage as the model states it, on its own copy of a prepared state: up-sampling;
// per oversampled sample h and active band u = band(h) - h, here held within +-limit; then
// h - sum u + highPass(sum 0.7071 tanh 3u); down-sampling. It takes the tanh the module runs (a
// stated approximation) so that the two can agree bit for bit. Sets largestU.
double referenceStage(SpectreState& s, int ch, double x, double limit, double& largestU)
{
    auto branch = [](const SpectreBranch& b, SpectreBranchMemory& m, double v)
    {
        for (int k = 0; k < b.sections; ++k)
        {
            const double y = b.coef[k] * (v - m.prevOut[k]) + m.prevIn[k];
            m.prevIn[k] = v;
            m.prevOut[k] = y;
            v = y;
        }
        return v;
    };
    auto section = [](const double* c, double* st, double v)
    {
        const double t = c[0] * v + st[0];
        st[0] = c[1] * v - c[3] * t + st[1];
        st[1] = c[2] * v - c[4] * t;
        return t;
    };
    auto tanh = [](double v)
    { return widepath::active() ? fastmath::tanh<true>(v) : fastmath::tanh<false>(v); };

    std::vector<double> v{x};
    for (int st = 0; st < s.stageCount; ++st)
    {
        std::vector<double> up;
        for (double a : v)
        {
            up.push_back(branch(s.branchA[st], s.memory[ch][st].upA, a));
            up.push_back(branch(s.branchB[st], s.memory[ch][st].upB, a));
        }
        v = up;
    }
    for (double& h : v)
    {
        double sum = 0.0, e = 0.0;
        for (int b = 0; b < spectreBands; ++b)
        {
            if (!s.active[b]) continue;
            const double u = section(s.bandCoef[b], s.bandState[b][ch], h) - h;
            largestU = std::max(largestU, std::abs(u));
            const double held = std::clamp(u, -limit, limit);
            sum += held;
            e += tanh(3.0 * held) * 0.7071067811865476;
        }
        h = section(s.postHighPass, s.postState[ch], e) + h - sum;
    }
    for (int st = s.stageCount - 1; st >= 0; --st)
    {
        auto& m = s.memory[ch][st];
        std::vector<double> down;
        for (size_t i = 0; i < v.size(); i += 2)
        {
            const double a = branch(s.branchA[st], m.downA, v[i]);
            down.push_back(0.5 * (a + m.downLastB));
            m.downLastB = branch(s.branchB[st], m.downB, v[i + 1]);
        }
        v = down;
    }
    return v[0];
}

TEST(KessomEq, SpectreKeepsItsCurveUpToThePeakAndHoldsThePeakBeyond)
{
    // The boost curve 0.7071 tanh(3u) - u peaks where its slope 2.1213 (1 - tanh^2 3u) - 1 is 0.
    double below = 0.0, above = 1.0;
    for (int i = 0; i < 100; ++i)
    {
        const double u = 0.5 * (below + above);
        const double t = std::tanh(3.0 * u);
        (3.0 * 0.7071067811865476 * (1.0 - t * t) - 1.0 > 0.0 ? below : above) = u;
    }
    const double peak = below, none = std::numeric_limits<double>::infinity();
    EXPECT_NEAR(peak, 0.30748, 1e-5);

    // One band, +12 dB at 632 Hz. u is linear in the input: a first pass finds the scale.
    SpectreState prepared;
    prepareSpectre(prepared, 48000.0);
    SpectreBand bands[spectreBands];
    for (auto& b : bands)
        b = {1, 632.0, 0.0, 0.707};
    bands[2] = {1, 632.0, 12.0, 0.707};
    designSpectreBands(prepared, bands);
    const auto drums = testutil::noise(4000, 31, 1.0f);
    double unitU = 0.0;
    {
        SpectreState s = prepared;
        for (float x : drums)
            referenceStage(s, 0, x, none, unitU);
    }

    struct Case
    {
        const char* what;
        double largestU; // of the stream
        double limit;    // of the reference it matches
        double tolerance;
    };
    // Below the peak the curve itself, bit for bit; beyond it (and beyond where the curve would
    // invert, 0.684) the boost held at the peak.
    for (const auto& c : {Case{"below the peak", 0.3, none, 0.0}, Case{"beyond it", 2.0, peak, 1e-12}})
    {
        SpectreState module = prepared, reference = prepared, unheld = prepared;
        double largest = 0.0, ignored = 0.0, worst = 0.0, worstUnheld = 0.0;
        for (float x : drums)
        {
            const double in = x * c.largestU / unitU;
            const double y = processSpectreStage(module, 0, in);
            worst = std::max(worst, std::abs(y - referenceStage(reference, 0, in, c.limit, largest)));
            worstUnheld = std::max(worstUnheld, std::abs(y - referenceStage(unheld, 0, in, none, ignored)));
        }
        EXPECT_NEAR(largest, c.largestU, 0.01 * c.largestU) << c.what;
        EXPECT_LE(worst, c.tolerance) << c.what;
        if (c.limit != none)
        {
            EXPECT_GT(worstUnheld, 0.1) << c.what;
        }
    }
}

TEST(KessomEq, SpectreWithoutBoostsRampsToTheInputFiveSamplesLate)
{
    SpectreState s;
    prepareSpectre(s, 48000.0);
    SpectreBand bands[spectreBands];
    for (auto& b : bands)
        b = {0, 1000.0, 6.0, 0.707};
    designSpectreBands(s, bands);
    auto l = testutil::noise(300, 1), r = testutil::noise(300, 2);
    processSpectre(s, l.data(), r.data(), 300);
    EXPECT_EQ(s.blend, 1.0); // the first block starts at its target

    for (auto& b : bands)
        b.gain = 0.0;
    designSpectreBands(s, bands);
    const auto in = noiseStereo(400, 3);
    auto outL = in.l, outR = in.r;
    processSpectre(s, outL.data(), outR.data(), 400);
    EXPECT_EQ(s.blend, 0.0);
    for (size_t t = 64; t < 400; ++t)
    {
        ASSERT_EQ(outL[t], in.l[t - 5]) << t;
        ASSERT_EQ(outR[t], in.r[t - 5]) << t;
    }
}

TEST(KessomEq, NonFiniteInputCountsAsSilenceAndHugeInputStaysFinite)
{
    // A NaN leaves the filters exactly as silence would; infinities and huge samples come out
    // finite. Both models, one twin fed zeros where the other gets NaN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (int model : {0, 1})
    {
        KessomEqState a, b;
        StereoRing ringA, ringB;
        for (auto* s : {&a, &b})
        {
            prepareKessomEq(*s, 48000.0, true);
            selectKessomEqModel(*s, model);
            s->low = 9.0f;
            s->mid = -4.0f;
            s->high = 6.0f;
            for (auto& band : s->bands)
                band = {0, 900.0, 6.0, 2.0};
        }
        ringA.resize(5);
        ringB.resize(5);

        auto x = testutil::noise(600, 5);
        auto y = x;
        for (int i : {100, 101, 250})
        {
            x[(size_t)i] = nan;
            y[(size_t)i] = 0.0f;
        }
        auto xr = x, yr = y;
        processKessomEq(a, ringA, x.data(), xr.data(), 600, 48000.0);
        processKessomEq(b, ringB, y.data(), yr.data(), 600, 48000.0);
        for (size_t i = 0; i < x.size(); ++i)
        {
            ASSERT_EQ(x[i], y[i]) << model << " at " << i;
            ASSERT_EQ(xr[i], yr[i]) << model << " at " << i;
        }

        std::vector<float> huge{inf, -inf, 1.0e30f, -3.0e38f, 3.0e38f, 0.5f, 0.0f, 0.0f};
        huge.resize(400, 0.1f);
        auto hr = huge;
        processKessomEq(a, ringA, huge.data(), hr.data(), (int)huge.size(), 48000.0);
        for (size_t i = 0; i < huge.size(); ++i)
            ASSERT_TRUE(std::isfinite(huge[i]) && std::isfinite(hr[i])) << model << " at " << i;
    }
}

// --- in the engine -------------------------------------------------------------------------------

TEST(KessomEq, LatencyIsFiveAtEveryRateAndOffOrFlatIsAnExactDelay)
{
    // The chain's dry ring and the model's own output delay both hold exactly five samples.
    for (double fs : {22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0})
    {
        struct Case
        {
            const char* what;
            bool on;
            int model;
            float mix;
        };
        for (const auto& c : {Case{"off", false, 0, 1.0f}, Case{"flat Kessomer", true, 0, 1.0f},
                              Case{"flat Kessomer mixed", true, 0, 0.4f}, Case{"flat Spectre", true, 1, 1.0f},
                              Case{"flat Spectre mixed", true, 1, 0.3f}})
        {
            auto engine = keqEngine(c.on, c.model);
            auto& e = *engine;
            setParam(e.tree(), "keq_mix", c.mix);
            setParam(e.tree(), "keq_low", 0.0f);
            setParam(e.tree(), "keq_high", 0.0f);
            zeroSpectreGains(e);
            e.prepareToPlay(fs, 128);
            EXPECT_EQ(e.getLatencySamples(), 5) << fs;
            EXPECT_EQ(e.moduleLatency(modKessomEq), 5) << fs;
            const auto in = noiseStereo(1000, 9);
            const auto out = testutil::runBlocks(e, in, 128);
            expectDelayed(out, in, 5, 0, c.what);
        }
    }
}

TEST(KessomEq, BesideTheDriveBothDryPathsStayOneExactDelay)
{
    // The drive's and the Kessom EQ's dry rings sit side by side; off (or flat), the two together
    // delay the input by exactly the engine's reported latency, at every rate and rate factor.
    for (const auto& [fs, factor] : {std::pair{22050.0, 1}, std::pair{44100.0, 1}, std::pair{48000.0, 1},
                                     std::pair{88200.0, 2}, std::pair{96000.0, 2}, std::pair{192000.0, 4}})
        for (const bool keqOn : {false, true})
        {
            SketchProcessor e((1 << modKessomEq) | (1 << modDrive), -1);
            setParam(e.tree(), "drv_on", 0.0f);
            setParam(e.tree(), "keq_on", keqOn ? 1.0f : 0.0f);
            setParam(e.tree(), "keq_low", 0.0f);
            setParam(e.tree(), "keq_high", 0.0f);
            e.setSettings({.rateFactor = factor});
            e.prepareToPlay(fs, 100);
            const int latency = e.getLatencySamples();
            EXPECT_EQ(latency, 5 + e.moduleLatency(modDrive)) << fs;
            EXPECT_GT(e.moduleLatency(modDrive), 0) << fs;
            const auto in = noiseStereo(1200, 3);
            expectDelayed(testutil::runBlocks(e, in, 100), in, latency, 0, keqOn ? "flat" : "off");
        }
}

TEST(KessomEq, SwitchingOnAfterAPauseReleasesNoStaleAudio)
{
    // While off, the model's delay follows the input, so switching on gives the input of five
    // samples earlier and not what the EQ played before it was switched off.
    for (int model : {0, 1})
    {
        auto engine = keqEngine(true, model);
        auto& e = *engine;
        setParam(e.tree(), "keq_low", 12.0f);
        setParam(e.tree(), "keq_high", 12.0f);
        setParam(e.tree(), "keq_sp_ls_db", 12.0f);
        e.prepareToPlay(48000.0, 64);
        testutil::runBlocks(e, noiseStereo(640, 1), 64);

        setParam(e.tree(), "keq_on", 0.0f);
        testutil::runBlocks(e, noiseStereo(640, 2), 64);
        const auto lastOff = noiseStereo(64, 3);
        testutil::runBlocks(e, lastOff, 64);

        setParam(e.tree(), "keq_on", 1.0f);
        setParam(e.tree(), "keq_low", 0.0f);
        setParam(e.tree(), "keq_high", 0.0f);
        zeroSpectreGains(e);
        const auto firstOn = noiseStereo(64, 4);
        const auto out = testutil::runBlocks(e, firstOn, 64);
        for (size_t t = 0; t < 5; ++t)
        {
            EXPECT_EQ(out.l[t], lastOff.l[59 + t]) << model << " at " << t;
            EXPECT_EQ(out.r[t], lastOff.r[59 + t]) << model << " at " << t;
        }
        expectDelayed(out, firstOn, 5, 5,
                      model == 0 ? "Kessomer after the pause" : "Spectre after the pause");
    }
}

TEST(KessomEq, SpectreInAnEngineWithoutItsTypeIsAFiveSampleDelay)
{
    auto engine = keqEngine(true, keqSpectre, 0);
    auto& e = *engine;
    e.prepareToPlay(44100.0, 256);
    EXPECT_FALSE(e.processingState().kessomEq.spectre.prepared);
    const auto in = noiseStereo(2048, 4);
    const auto out = testutil::runBlocks(e, in, 256);
    expectDelayed(out, in, 5, 0, "Spectre without its type");

    // Nothing of the model's unprepared state was used or moved.
    const auto& s = e.processingState().kessomEq.spectre;
    EXPECT_EQ(s.stageCount, 3);
    EXPECT_EQ(s.branchA[0].sections, 0);
    EXPECT_TRUE(s.firstBlock);
    EXPECT_EQ(s.dryIndex, 0);
    for (const auto& channel : s.dryHistory)
        for (double v : channel)
            EXPECT_EQ(v, 0.0);
    for (const auto& band : s.designed)
        EXPECT_EQ(band.type, -1);
}

TEST(KessomEq, SwitchingToSpectreClearsItsStageAndSnapsTheBlend)
{
    auto engine = keqEngine(true, keqKessomer);
    auto& e = *engine;
    e.prepareToPlay(48000.0, 256);
    testutil::runBlocks(e, noiseStereo(1024, 5), 256);

    // Play Spectre, go back to Kessomer, dirty nothing of Spectre's, then come back.
    setParam(e.tree(), "keq_model", 1.0f);
    testutil::runBlocks(e, noiseStereo(1024, 6), 256);
    EXPECT_NE(e.processingState().kessomEq.spectre.memory[0][0].upA.prevIn[0], 0.0);
    setParam(e.tree(), "keq_model", 0.0f);
    testutil::runBlocks(e, noiseStereo(256, 7), 256);
    zeroSpectreGains(e);
    setParam(e.tree(), "keq_model", 1.0f);

    // The pass of the next block clears the stage; its first sample already plays at the target
    // blend, 0 with every gain at 0 dB, so the output is the input five samples late at once,
    // from a cleared dry history.
    const auto in = noiseStereo(256, 8);
    const auto out = testutil::runBlocks(e, in, 256);
    EXPECT_EQ(e.processingState().kessomEq.spectre.blend, 0.0);
    for (size_t t = 0; t < 5; ++t)
        EXPECT_EQ(out.l[t], 0.0f) << t;
    expectDelayed(out, in, 5, 5, "after the switch");
}

TEST(KessomEq, IntensityScalesTheBandsAndZeroIntensityIsAFiveSampleDelay)
{
    for (int model : {0, 1})
    {
        auto engine = keqEngine(true, model);
        auto& e = *engine;
        setParam(e.tree(), "intensity", 0.0f);
        e.prepareToPlay(96000.0, 128);
        const auto in = noiseStereo(1024, 10);
        expectDelayed(testutil::runBlocks(e, in, 128), in, 5, 0, model ? "Spectre" : "Kessomer");

        setParam(e.tree(), "intensity", 0.5f);
        testutil::runBlocks(e, noiseStereo(96000, 11), 128);
        EXPECT_FLOAT_EQ(e.processingState().kessomEq.low, 4.053f * e.processingState().currentIntensity);
        EXPECT_FLOAT_EQ((float)e.processingState().kessomEq.bands[4].gain,
                        6.358f * e.processingState().currentIntensity);
    }
}

} // namespace BRIZZER_TEST_FILE
