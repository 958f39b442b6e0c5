/*
 * Tests the filter from its cutoff law up to whole engines. UnitFilter drives processFilter on a
 * bare FilterState block by block, while ReferenceLadder runs the JUCE ladder alone, so many
 * results can be compared sample for sample. Above a ladder rate of 44.1 kHz the ladder runs at a
 * mapped cutoff followed by a correction section, and separate tests cover the fitted tables, the
 * audio they produce and the ramp of the correction. State lives on between runs of the same unit
 * or engine, and the fade, ramp and reset tests depend on that order.
 */
#include "../../engine/SketchProcessor.h"
#include "../../modules/Filter.h"
#include "../../modules/FilterSimplex.h"
#include "../../modules/Headroom.h"
#include "../TestHelpers.h"
#include "WidePathGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace BRIZZER_TEST_FILE
{
using testutil::Stereo;

namespace
{
constexpr double twoPi = 6.283185307179586;

// Stores straight into the raw value in the parameter's own units, such as 20000 for flt_hz, not a
// normalised 0 to 1 position. The id has to exist, because the returned pointer is used at once.
void writeRaw(SketchProcessor& e, const char* id, float value)
{
    e.tree().getRawParameterValue(id)->store(value);
}

// The phase is computed from t each time instead of being accumulated, so long signals don't
// drift. Both channels are identical.
Stereo sineStereo(int n, double f, double fs, float amplitude)
{
    Stereo s{std::vector<float>((size_t)n), std::vector<float>((size_t)n)};
    for (int t = 0; t < n; ++t)
        s.l[(size_t)t] = s.r[(size_t)t] = amplitude * (float)std::sin(twoPi * f * t / fs);
    return s;
}

// Starts at `from` so that the settling part of a filtered signal can be left out. `from` must be
// below the length, or the mean divides by zero.
double rms(const std::vector<float>& x, int from)
{
    double sum = 0.0;
    for (size_t t = (size_t)from; t < x.size(); ++t)
        sum += (double)x[t] * x[t];
    return std::sqrt(sum / (double)(x.size() - (size_t)from));
}

// A unit filter state prepared for a rate, with a fixed request.
struct UnitFilter
{
    // Left open to the tests, which change the request between runs and read the fade, ramp and
    // phase state afterwards.
    FilterState s;
    // The tests never run blocks longer than the size given here. The request is set after the
    // preparation and then stays until a test changes it.
    UnitFilter(double fs, int block, int rateFactor, float request)
    {
        prepareFilter(s, fs, block, rateFactor);
        s.request = request;
    }
    // Takes its input by value and filters that copy, so the caller keeps the dry signal for
    // comparison. The filter state isn't reset, so a second call continues the stream. The last
    // block may be short: 2000 samples in blocks of 256 end with one of 208.
    Stereo run(Stereo x, int block)
    {
        for (size_t start = 0; start < x.l.size(); start += (size_t)block)
        {
            const int n = (int)std::min((size_t)block, x.l.size() - start);
            processFilter(s, x.l.data() + start, x.r.data() + start, n);
        }
        return x;
    }
};

// The framework's ladder as the filter sets it up, for reference runs.
struct ReferenceLadder
{
    juce::dsp::LadderFilter<float> ladder;
    ReferenceLadder(double fs, int block)
    {
        ladder.prepare({fs, (juce::uint32)block, 2});
        ladder.setMode(juce::dsp::LadderFilterMode::LPF24);
        ladder.setResonance(0.1f);
    }
    // Filters both channels in place. The caller does the splitting into blocks, none longer than
    // the size given to the constructor.
    void run(float* l, float* r, int n, float cutoff)
    {
        float* channels[2] = {l, r};
        ladder.setCutoffFrequencyHz(cutoff);
        juce::dsp::AudioBlock<float> block(channels, 2, 0, (size_t)n);
        ladder.process(juce::dsp::ProcessContextReplacing<float>(block));
    }
};

double correctionDb(const CorrectionCoefficients& k, double f, double fs)
{
    // This is one sample of delay, e^(-jw), so H has the same sign convention as a difference
    // equation that subtracts a1 and a2. At f = 0 it is 1 and H becomes (b0 + b1 + b2) / (1 + a1 +
    // a2).
    const std::complex<double> z = std::polar(1.0, -twoPi * f / fs);
    const auto H = (k.b0 + k.b1 * z + k.b2 * z * z) / (1.0 + k.a1 * z + k.a2 * z * z);
    return 20.0 * std::log10(std::abs(H));
}

} // namespace

// Intensity moves the cutoff geometrically between 20 kHz and the setting, and the caps act on the
// result. For 1000 Hz at intensity 0.5 that is 20000 * sqrt(0.05), about 4472 Hz. With follow on
// and full crush the cap is 0.45 * 8000 = 3600 Hz.
TEST(FilterLaw, CutoffRequest)
{
    struct Case
    {
        float hz, crush;
        bool follow;
        float intensity, expected;
    };
    const Case cases[] = {
        {10296.0f, 0.0f, false, 1.0f, 10296.0f},
        {10296.0f, 0.0f, false, 0.0f, 19845.0f}, // H opens to 20 kHz; the cap is 0.45 x 44.1 kHz
        {1000.0f, 0.0f, false, 0.5f, 20000.0f * std::pow(0.05f, 0.5f)},
        {20000.0f, 0.0f, false, 1.0f, 19845.0f},
        {18999.0f, 0.0f, false, 1.0f, 18999.0f},
        {20000.0f, 1.0f, true, 1.0f, 3600.0f}, // crush rate 8 kHz
        {2000.0f, 1.0f, true, 1.0f, 2000.0f},  // the setting below the cap wins
        {20000.0f, 0.0f, true, 1.0f, 19845.0f},
        {20000.0f, 1.0f, false, 1.0f, 19845.0f}, // crush without follow changes nothing
    };
    // The tolerance is relative, about 0.04 Hz at 19845 Hz, which leaves room for float rounding
    // in the power.
    for (const auto& c : cases)
        EXPECT_NEAR(filterRequest(c.hz, c.crush, c.follow, c.intensity), c.expected, c.expected * 2e-6f)
            << c.hz << " " << c.crush << " " << c.follow << " " << c.intensity;
}

TEST(FilterEngine, FollowsTheTextureOnlyWhenTextureIsOnAndRunsFirst)
{
    struct Case
    {
        float follow, texOn, texPos, fltPos;
        float expected;
    };
    const Case cases[] = {
        {1, 1, 13, 20, 3600.0f},  // texture first: capped at 0.45 x 8 kHz
        {1, 1, 25, 20, 19845.0f}, // texture after the filter
        {1, 0, 13, 20, 19845.0f}, // texture off
        {0, 1, 13, 20, 19845.0f}, // follow off
        {1, 1, 20, 20, 3600.0f},  // same position: index order puts texture first
        {1, 1, 0, 31, 3600.0f},
    };
    for (const auto& c : cases)
    {
        SketchProcessor e((1 << modTexture) | (1 << modFilter), 0);
        writeRaw(e, "flt_on", 1);
        // The setting lies above both caps, so the resulting request shows which one applied: 3600
        // with the texture followed, 19845 without.
        writeRaw(e, "flt_hz", 20000);
        writeRaw(e, "flt_follow", c.follow);
        writeRaw(e, "tex_on", c.texOn);
        writeRaw(e, "tex_crush", 1);
        writeRaw(e, "tex_pos", c.texPos);
        writeRaw(e, "flt_pos", c.fltPos);
        e.prepareToPlay(44100.0, 64);
        // One block has to run before the request is read, since the check is on what processing
        // leaves in the state.
        testutil::runBlocks(e, sineStereo(64, 100.0, 44100.0, 0.1f), 64);
        EXPECT_FLOAT_EQ(e.processingState().filter.request, c.expected)
            << c.follow << " " << c.texOn << " " << c.texPos;
    }
}

// Exact equality shows that neither a mapped cutoff nor a correction is in the path at these
// rates. The reference is fed in the same blocks of 256 as the unit.
TEST(Filter, AtOrBelow44kTheLadderGetsTheCutoffItself)
{
    for (double fs : {22050.0, 44100.0})
    {
        UnitFilter unit(fs, 256, 1, 5000.0f);
        EXPECT_FALSE(unit.s.compensationActive);
        const auto in = testutil::noise(2000, 5);
        const auto out = unit.run({in, in}, 256);

        ReferenceLadder reference(fs, 256);
        auto l = in, r = in;
        for (int start = 0; start < 2000; start += 256)
            reference.run(l.data() + start, r.data() + start, std::min(256, 2000 - start), 5000.0f);
        for (int t = 0; t < 2000; ++t)
            ASSERT_EQ(out.l[(size_t)t], l[(size_t)t]) << fs << " " << t;
    }
}

// The switch lies at a request of 19000 Hz: 18999 is filtered and 19000 is dry. Comparison starts
// at sample 0, so a fade from any other state would show up in the first block.
TEST(Filter, BypassAtNineteenKilohertzAndNoFadeOnTheFirstBlock)
{
    struct Case
    {
        float request;
        bool filtered;
    };
    const Case cases[] = {{19000.0f, false}, {19845.0f, false}, {18999.0f, true}, {3600.0f, true}};
    const auto in = testutil::noise(1024, 9);
    for (const auto& c : cases)
    {
        // A fresh unit for each case, because changing the request on a running one would start a
        // crossfade.
        UnitFilter unit(44100.0, 256, 1, c.request);
        const auto out = unit.run({in, in}, 256);
        ReferenceLadder reference(44100.0, 256);
        auto y = in, yr = in;
        for (int start = 0; start < 1024; start += 256)
            reference.run(y.data() + start, yr.data() + start, 256, std::clamp(c.request, 200.0f, 20000.0f));
        for (int t = 0; t < 1024; ++t)
            ASSERT_EQ(out.l[(size_t)t], c.filtered ? y[(size_t)t] : in[(size_t)t]) << c.request << " " << t;
    }
}

TEST(FilterCompensation, LimitLadderAndCorrectionMatchTheirScalarSteps)
{
    // Above 44.1 kHz: the input held within headroom, the ladder at the mapped cutoff, then the
    // correction section sample by sample in double precision, against the unit at uneven block
    // sizes (odd lengths, single samples) with non-finite and huge samples in every position.
    const double fs = 96000.0;
    const float request = 3000.0f;
    Stereo in{testutil::noise(1500, 21, 0.5f), testutil::noise(1500, 22, 0.5f)};
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             3.0e19f,
                             -3.0e19f,
                             -0.0f,
                             1.0e18f};
    // The strides 13 and 11 share no factor with 8, and there are 7 values, so within 56 steps
    // each value has met each index modulo 8 on both channels. The 63 steps cover that with some
    // to spare.
    for (int i = 0; i < 7 * 9; ++i)
    {
        in.l[(size_t)(200 + 13 * i)] = hostile[i % 7];
        in.r[(size_t)(201 + 11 * i)] = hostile[(i + 3) % 7];
    }
    // One round adds up to 753 samples, so the second is cut off at 1500, where the block of 64 is
    // shortened to 63. None exceeds the 256 the unit was prepared for.
    const int blocks[] = {37, 256, 1, 3, 130, 2, 255, 64, 5};

    WidePathGuard guard;
    for (bool portable : {false, true})
    {
        widepath::forcePortable(portable);
        // Each path starts from a new state and must match the same reference, so the wide and
        // portable paths also agree with each other.
        UnitFilter unit(fs, 256, 1, request);
        ASSERT_TRUE(unit.s.compensationActive);
        auto out = in;
        // The body and the step read the same entry of blocks; b moves on only after the step has
        // used it, so start advances by the length just processed.
        for (int start = 0, b = 0; start < 1500; start += blocks[b++ % 9])
            processFilter(unit.s, out.l.data() + start, out.r.data() + start,
                          std::min(blocks[b % 9], 1500 - start));

        // Limiting comes first: without it a single NaN would stay in the recursive ladder and
        // correction states and spoil everything after it.
        auto y = in;
        for (auto* channel : {&y.l, &y.r})
            for (float& v : *channel)
                v = withinHeadroom(v);
        const auto& comp = unit.s.compensation;
        // The table stores logarithms of cutoffs, so the looked-up value goes through exp before
        // it reaches the ladder.
        const float cutoff = (float)std::exp(compensationLookup(comp.logCutoff, 1, request));
        ReferenceLadder reference(fs, 256);
        // These blocks differ from the unit's on purpose. With a constant cutoff the split must
        // not affect the samples.
        for (int start = 0; start < 1500; start += 256)
            reference.run(y.l.data() + start, y.r.data() + start, std::min(256, 1500 - start), cutoff);
        // The correction is looked up by the requested cutoff, not by the mapped one the ladder
        // runs at. One set serves the whole signal because the request never changes.
        const CorrectionCoefficients k = compensationCorrectionAt(comp, request);
        for (auto* channel : {&y.l, &y.r})
        {
            // History starts at zero and stays in double: y1 keeps e itself, not the float written
            // to v. Feeding back the rounded value would change the low bits and fail the
            // comparison.
            double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
            for (float& v : *channel)
            {
                const double x = v;
                const double e = k.b0 * x + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2;
                x2 = x1;
                x1 = x;
                y2 = y1;
                y1 = e;
                v = (float)e;
            }
        }
        for (int t = 0; t < 1500; ++t)
        {
            // Bytes are compared because == would accept -0.0 for 0.0.
            ASSERT_EQ(std::memcmp(&out.l[(size_t)t], &y.l[(size_t)t], sizeof(float)), 0)
                << portable << " " << t;
            ASSERT_EQ(std::memcmp(&out.r[(size_t)t], &y.r[(size_t)t], sizeof(float)), 0)
                << portable << " " << t;
        }
    }
}

// At 44.1 kHz, 10 ms is 441 samples. The first run leaves the unit fully filtered, so the changed
// request has a settled state to fade from.
TEST(Filter, ACrossfadeBetweenFilteredAndDryTakesTenMilliseconds)
{
    UnitFilter unit(44100.0, 512, 1, 2000.0f);
    const auto in = testutil::noise(4096, 4);
    unit.run({in, in}, 512);

    unit.s.request = 19500.0f; // bypass from the next sample on, through a 441-sample fade
    const auto out = unit.run({in, in}, 512);
    // Stays at -1 if the output is dry from the start, which fails the lower bound. The bounds
    // leave a few samples of slack because the filtered share near the end of the fade can be too
    // small to change a float.
    int lastDifferent = -1;
    for (int t = 0; t < 4096; ++t)
        if (out.l[(size_t)t] != in[(size_t)t]) lastDifferent = t;
    EXPECT_GE(lastDifferent, 430);
    EXPECT_LE(lastDifferent, 441);

    // And back: the ladders kept running while bypassed, so the fade in starts from the filtered
    // signal of the moment.
    unit.s.request = 2000.0f;
    const auto back = unit.run({in, in}, 512);
    // Sample 100 lies inside the fade back, where the filtered signal already has to be audible in
    // the mix. After 4096 samples the fade is long over and the blend rests at 1, fully filtered.
    EXPECT_NE(back.l[100], in[100]);
    EXPECT_EQ(unit.s.bypassBlend, 1.0f);
}

// At a rate factor of 4, sample t belongs to ladder t % 4, so ladder 1 sees samples 1, 5, 9 and so
// on. Each ladder then runs at 44.1 kHz, which is why no compensation is active.
TEST(Filter, EachPolyphaseLadderSeesOneComponentOfTheStream)
{
    for (int factor : {2, 4})
    {
        const double fs = 44100.0 * factor;
        const int total = 3000;
        const auto in = testutil::noise(total, 12);

        // Reference: one ladder per component at the host rate over the whole stream at once.
        Stereo expected{in, in};
        for (int k = 0; k < factor; ++k)
        {
            std::vector<float> component;
            for (int t = k; t < total; t += factor)
                component.push_back(in[(size_t)t]);
            // The reference ladder works on two channels in place, so the right one needs a buffer
            // of its own; its result isn't used.
            auto copy = component;
            ReferenceLadder reference(44100.0, total);
            reference.run(component.data(), copy.data(), (int)component.size(), 6000.0f);
            // Puts output i of component k back at stream position k + i * factor.
            for (size_t i = 0; i < component.size(); ++i)
                expected.l[(size_t)k + i * (size_t)factor] = component[i];
        }

        // Blocks of any length, also shorter than the component count, give the same stream:
        // the ladders only see a new cutoff per block, and here it never changes.
        for (int block : {1, 3, 7, 512})
        {
            UnitFilter unit(fs, 512, factor, 6000.0f);
            EXPECT_FALSE(unit.s.compensationActive);
            const auto out = unit.run({in, in}, block);
            for (int t = 0; t < total; ++t)
                ASSERT_EQ(out.l[(size_t)t], expected.l[(size_t)t])
                    << factor << " block " << block << " t " << t;
            // 3000 divides evenly by both factors, so the offset ends where it began, at 0.
            EXPECT_EQ(unit.s.phaseOffset, total % factor);
        }
    }
}

TEST(FilterCompensation, TheFittedLadderFollowsItsResponseAt44k)
{
    // Model level: the mapped ladder with its correction against the 44.1 kHz ladder, over the
    // band the fit weighs, at cutoffs between and on the fitted ones.
    for (double fs : {48000.0, 96000.0, 192000.0})
    {
        LadderCompensation rec;
        fitLadderCompensation(rec, fs);
        ASSERT_TRUE(rec.valid);
        EXPECT_EQ(rec.rate, fs);
        for (double fc : {200.0, 1000.0, 3000.0, 7000.0, 12000.0, 20000.0})
        {
            const auto k = compensationCorrectionAt(rec, fc);
            const double mapped = std::exp(compensationLookup(rec.logCutoff, 1, fc));
            double worstRaw = 0.0, worst = 0.0;
            // Steps of 10 percent give 71 points, from 20 Hz to about 15.8 kHz.
            for (double f = 20.0; f <= 16000.0; f *= 1.1)
            {
                const double target = ladderOnePoleResponse(f, fc, 44100.0);
                // Points where the target is more than 30 dB down are left out of both maxima.
                if (target < -30.0) continue;
                const double raw = ladderOnePoleResponse(f, fc, fs);
                // The two stages run in series, so their gains multiply and their decibels add.
                const double fitted = ladderOnePoleResponse(f, mapped, fs) + correctionDb(k, f, fs);
                worstRaw = std::max(worstRaw, std::abs(raw - target));
                worst = std::max(worst, std::abs(fitted - target));
            }
            EXPECT_LT(worst, 1.2) << fs << " " << fc;
            // Everywhere the error must stay below 1.2 dB. Only here must it also be under a
            // quarter of the unmapped ladder's error: a fit that is 1 dB off needs a raw error
            // above 4 dB.
            if (fs >= 96000.0 && fc >= 7000.0)
            {
                EXPECT_LT(worst * 4.0, worstRaw) << fs << " " << fc;
            }
        }
    }
}

// Guards the stored tables against changes in the fitting code: if a fit moves by more than one
// part in 1e9, this fails until table and fit agree again.
TEST(FilterCompensation, CompiledInFitsEqualTheFitAtTheirRates)
{
    ASSERT_EQ(storedLadderCompensationCount, 5);
    for (int r = 0; r < storedLadderCompensationCount; ++r)
    {
        const double fs = storedLadderCompensationRates[r];
        SCOPED_TRACE(fs);
        const LadderCompensation* stored = storedLadderCompensation(fs);
        ASSERT_NE(stored, nullptr);
        const LadderCompensation fitted = designLadderCompensation(fs);
        ASSERT_TRUE(stored->valid);
        EXPECT_EQ(stored->rate, fs);
        // Relative comparison against the fresh fit. The floor of 1e-300 matters only for values
        // next to zero and makes the limit there practically exact.
        auto near = [](double a, double b)
        { return std::abs(a - b) <= 1e-9 * std::max(std::abs(b), 1e-300); };
        for (int i = 0; i < LadderCompensation::numCutoffs; ++i)
        {
            EXPECT_PRED2(near, stored->logCutoff[i], fitted.logCutoff[i]) << "cutoff " << i;
            for (int j = 0; j < 5; ++j)
                EXPECT_PRED2(near, stored->params[i][j], fitted.params[i][j]) << "cutoff " << i << " p" << j;
        }
    }
    // Other rates are fitted when asked for, and 44.1 kHz needs no fit.
    EXPECT_EQ(storedLadderCompensation(50000.0), nullptr);
    EXPECT_EQ(storedLadderCompensation(44100.0), nullptr);
    LadderCompensation other;
    fitLadderCompensation(other, 50000.0);
    EXPECT_TRUE(other.valid);
    EXPECT_EQ(other.rate, 50000.0);
}

// The amplitude of 0.01 keeps the ladder, which saturates, close to linear, so that a gain in
// decibels is meaningful.
TEST(FilterCompensation, AnEngineAt96kSoundsLikeOneAt44k)
{
    // Signal level: small sines through the engine's filter at 96 kHz (mapped cutoff, correction)
    // and at 44.1 kHz (the ladder itself).
    auto gainDb = [](double fs, double f)
    {
        UnitFilter unit(fs, 512, 1, 5000.0f);
        // The signal lasts 0.3 s at either rate, and the gain is taken over its second half, after
        // the start of the tone has died away.
        const int n = (int)(0.3 * fs);
        const auto in = sineStereo(n, f, fs, 0.01f);
        const auto out = unit.run(in, 512);
        return 20.0 * std::log10(rms(out.l, n / 2) / rms(in.l, n / 2));
    };
    for (double f : {500.0, 3000.0, 5000.0, 8000.0})
    {
        const double at44 = gainDb(44100.0, f), at96 = gainDb(96000.0, f);
        // The plain ladder at 96 kHz with the requested cutoff, neither mapped nor corrected. It
        // shows how large the difference would be without compensation.
        const double raw96 = [&]
        {
            ReferenceLadder reference(96000.0, 512);
            const int n = (int)(0.3 * 96000.0);
            auto in = sineStereo(n, f, 96000.0, 0.01f);
            auto x = in;
            for (int start = 0; start < n; start += 512)
                reference.run(x.l.data() + start, x.r.data() + start, std::min(512, n - start), 5000.0f);
            return 20.0 * std::log10(rms(x.l, n / 2) / rms(in.l, n / 2));
        }();
        EXPECT_NEAR(at96, at44, 0.6) << f;
        // From 5 kHz up the compensation must more than halve the error: if the filter is 0.3 dB
        // off, the plain ladder has to be more than 0.6 dB off.
        if (f >= 5000.0)
        {
            EXPECT_GT(std::abs(raw96 - at44), 2.0 * std::abs(at96 - at44)) << f;
        }
    }
}

// The engines differ in modules and block size but not in rate, and their tables must match byte
// for byte.
TEST(FilterCompensation, EnginesAtOneRateShareOneFit)
{
    SketchProcessor a(1 << modFilter, 0), b((1 << modFilter) | (1 << modTexture), 0);
    a.prepareToPlay(88200.0, 128);
    b.prepareToPlay(88200.0, 512);
    EXPECT_TRUE(a.processingState().filter.compensationActive);
    EXPECT_EQ(std::memcmp(a.processingState().filter.compensation.logCutoff,
                          b.processingState().filter.compensation.logCutoff,
                          sizeof a.processingState().filter.compensation.logCutoff),
              0);
    EXPECT_EQ(std::memcmp(a.processingState().filter.compensation.params,
                          b.processingState().filter.compensation.params,
                          sizeof a.processingState().filter.compensation.params),
              0);

    // A 2x engine at a 44.1 kHz host runs its ladders at 44.1 kHz: no compensation.
    SketchProcessor c(1 << modFilter, 0);
    // The settings go in before prepareToPlay, which receives the engine rate: 88200 with a factor
    // of 2 gives a host rate of 44100.
    c.setSettings({.rateFactor = 2});
    c.prepareToPlay(88200.0, 512);
    EXPECT_FALSE(c.processingState().filter.compensationActive);
    EXPECT_EQ(c.processingState().filter.phaseCount, 2);
    EXPECT_EQ(c.processingState().filter.hostRate, 44100.0);
}

// At 96 kHz, 50 ms is 4800 samples. The first block takes its request directly, with no steps left
// over, and later changes move in equal steps of log frequency.
TEST(FilterCompensation, CorrectionRampsOverFiftyMillisecondsInLogFrequency)
{
    UnitFilter unit(96000.0, 512, 1, 1000.0f);
    const auto in = testutil::noise(512, 2, 0.1f);
    unit.run({in, in}, 512);
    // A reference to the live state, so the checks below see each run's effect without fetching it
    // again.
    auto& c = unit.s.correction;
    EXPECT_TRUE(c.initialised);
    EXPECT_EQ(c.stepsLeft, 0);
    EXPECT_DOUBLE_EQ(c.currentLogHz, std::log(1000.0));

    unit.s.request = 8000.0f;
    unit.run({std::vector<float>(100, 0.0f), std::vector<float>(100, 0.0f)}, 100);
    EXPECT_EQ(c.stepsLeft, 4800 - 100);
    // Going from 1000 to 8000 Hz covers log(8), and 100 of 4800 steps add about 0.0433 to
    // log(1000).
    EXPECT_NEAR(c.currentLogHz, std::log(1000.0) + 100.0 * std::log(8.0) / 4800.0, 1e-12);

    // A new request restarts the ramp from where it stands.
    const double from = c.currentLogHz;
    unit.s.request = 500.0f;
    // The new ramp has the full 4800 steps again, not the 4700 left of the old one, so 4784
    // samples leave 16.
    unit.run({std::vector<float>(4784, 0.0f), std::vector<float>(4784, 0.0f)}, 512);
    EXPECT_EQ(c.stepsLeft, 16);
    EXPECT_NEAR(c.currentLogHz, from + 4784.0 * (std::log(500.0) - from) / 4800.0, 1e-9);
    unit.run({std::vector<float>(16, 0.0f), std::vector<float>(16, 0.0f)}, 16);
    EXPECT_EQ(c.stepsLeft, 0);
    // Exact equality: the end of the ramp must land on the target itself, not on a sum that
    // carries rounding.
    EXPECT_EQ(c.currentLogHz, std::log(500.0));
}

// The search has to survive cost functions that return NaN or infinity, or fall without limit.
// Only the bowl has a known minimum to check; for the others the limit on calls, finite results
// and no allocation are the whole requirement.
TEST(FilterSimplex, EndsInBoundedTimeWithFiniteResultsAndNoAllocation)
{
    struct Case
    {
        const char* name;
        double (*cost)(const double*);
        bool converges; // to the bowl's minimum at (1, 2, 3, 4, 5)
    };
    const Case cases[] = {
        {"bowl",
         [](const double* p)
         {
             double s = 0.0;
             for (int i = 0; i < 5; ++i)
                 s += (i + 1.0) * (p[i] - (i + 1.0)) * (p[i] - (i + 1.0));
             return s;
         },
         true},
        {"undefined on a half-space", [](const double* p) { return p[0] > 1.3 ? std::nan("") : -p[0]; },
         false},
        {"unbounded below", [](const double* p) { return -std::exp(p[1]) - p[0] * 1e300; }, false},
        {"never defined", [](const double*) { return std::nan(""); }, false},
        {"overflows", [](const double* p) { return std::exp(std::exp(p[2] * 10.0)) - p[2]; }, false},
    };
    // The start sits on awkward ground for some cases: p[0] = 1.1 is just short of the undefined
    // region past 1.3, towards which the cost falls, and p[2] = 0.9 gives exp(exp(9)), which is
    // already infinite.
    const double x0[5] = {1.1, 9.2, 0.9, 9.3, -1.0};
    for (const auto& c : cases)
    {
        long calls = 0;
        double result[5];
        long allocations = 0;
        {
            // The inner scope holds just the search, and the count is read before any test macro
            // runs, since those may allocate themselves.
            testutil::AllocationCounter counter;
            simplexSearch(
                [&](const double* p)
                {
                    ++calls;
                    return c.cost(p);
                },
                x0, result);
            allocations = counter.count();
        }
        EXPECT_EQ(allocations, 0) << c.name;
        EXPECT_LE(calls, 4207) << c.name;
        for (double v : result)
            EXPECT_TRUE(std::isfinite(v)) << c.name;
        if (c.converges)
        {
            for (int i = 0; i < 5; ++i)
                EXPECT_NEAR(result[i], i + 1.0, 1e-3) << c.name << " " << i;
        }
    }
}

// Each of the four engines goes through twelve combinations of settings without a reset, so every
// change meets the state left by the one before, with noise at an amplitude of 1000.
TEST(Filter, WorstSettingsStayFiniteAndStable)
{
    for (double host : {22050.0, 192000.0})
        for (int factor : {1, 4})
        {
            SketchProcessor e((1 << modFilter) | (1 << modTexture), 0);
            e.setSettings({.rateFactor = factor});
            writeRaw(e, "flt_on", 1);
            writeRaw(e, "tex_on", 1);
            writeRaw(e, "tex_crush", 1);
            writeRaw(e, "flt_in", 24);
            e.prepareToPlay(host * factor, 256);
            const auto& rec = e.processingState().filter.compensation;
            if (e.processingState().filter.compensationActive)
                for (int i = 0; i < LadderCompensation::numCutoffs; ++i)
                {
                    ASSERT_TRUE(std::isfinite(rec.logCutoff[i]));
                    for (double p : rec.params[i])
                        ASSERT_TRUE(std::isfinite(p));
                }

            const int n = 4096;
            Stereo loud{testutil::noise(n, 3, 1000.0f), testutil::noise(n, 4, 1000.0f)};
            for (float hz : {1000.0f, 20000.0f})
                for (float follow : {0.0f, 1.0f})
                    for (float intensity : {1.0f, 0.0f, 1.0f})
                    {
                        writeRaw(e, "flt_hz", hz);
                        writeRaw(e, "flt_follow", follow);
                        writeRaw(e, "intensity", intensity);
                        const auto out = testutil::runBlocks(e, loud, 256);
                        for (int t = 0; t < n; ++t)
                            ASSERT_TRUE(std::isfinite(out.l[(size_t)t]) && std::isfinite(out.r[(size_t)t]))
                                << host << " x" << factor << " hz " << hz << " t " << t;
                        for (const auto* c : {&e.processingState().filter.correction,
                                              &e.processingState().filter.phaseCorrections[0]})
                        {
                            const auto& k = c->k;
                            // A single NaN or infinity makes the whole sum non-finite, so one
                            // check covers all five coefficients.
                            ASSERT_TRUE(std::isfinite(k.b0 + k.b1 + k.b2 + k.a1 + k.a2));
                            // Together with the next check this puts both poles inside the unit
                            // circle. For a1 = -1.8 and a2 = 0.81, 1.8 < 1.81 holds and both poles
                            // lie at 0.9.
                            ASSERT_LT(std::abs(k.a2), 1.0);
                            ASSERT_LT(std::abs(k.a1), 1.0 + k.a2);
                        }
                    }
        }
}

// The host rate of 96 kHz with a factor of 2 brings the polyphase ladders and their corrections
// into play together, so the reset has all of that state to clear.
TEST(Filter, ResetClearsLaddersCorrectionsAndTheBlend)
{
    SketchProcessor e(1 << modFilter, 0);
    e.setSettings({.rateFactor = 2});
    writeRaw(e, "flt_on", 1);
    writeRaw(e, "flt_hz", 3000);
    e.prepareToPlay(96000.0 * 2, 300);
    // The odd length matters: 1001 % 2 leaves a phase offset of 1, so the zero after the reset
    // proves something.
    Stereo loud{testutil::noise(1001, 1), testutil::noise(1001, 2)};
    testutil::runBlocks(e, loud, 300);
    EXPECT_NE(e.processingState().filter.phaseOffset, 0);

    e.clearRunningState();
    EXPECT_EQ(e.processingState().filter.phaseOffset, 0);
    // -1 can't be a mix weight, unlike the 1 that a finished fade to the filtered signal leaves
    // behind.
    EXPECT_EQ(e.processingState().filter.bypassBlend, -1.0f);
    EXPECT_FALSE(e.processingState().filter.phaseCorrections[0].initialised);
    // Silence makes leftovers visible: anything remaining in a ladder or correction would ring out
    // as non-zero samples. The 600 samples give each of the two ladders 300.
    const auto out =
        testutil::runBlocks(e, {std::vector<float>(600, 0.0f), std::vector<float>(600, 0.0f)}, 300);
    for (float v : out.l)
        ASSERT_EQ(v, 0.0f);
}

} // namespace BRIZZER_TEST_FILE
