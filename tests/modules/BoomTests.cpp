/*
 * Tests the boom stage in five types, first alone and then inside the whole processor, against
 * closed-form responses, a double-precision model or exact copies of the input. The unit tests go
 * through UnitBoom, which prepares a state, applies one set of parameters and feeds it blocks; the
 * frequency tests send in a sine and read single components back with amplitudeAt. The engine
 * tests write raw parameters, prepare and then play blocks, looking at the delay of the source,
 * the reset and the intensity of each sample. Whether a parameter is written before or after
 * prepareToPlay matters there.
 */
#include "../../engine/SketchProcessor.h"
#include "../../modules/Boom.h"
#include "../TestHelpers.h"
#include "TextureFamilyHostile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace BRIZZER_TEST_FILE
{
using testutil::Stereo;

namespace
{
constexpr double twoPi = 6.283185307179586;

// Stores the plain value, not a normalised one, straight into the tree's atomic. The id must exist
// in the tree, since the returned pointer is used unchecked.
void writeRaw(SketchProcessor& e, const char* id, float value)
{
    e.tree().getRawParameterValue(id)->store(value);
}

BoomParameters params(int type, float amount, float air = 0.0f, bool solo = false, float tune = 96.14f,
                      float freq = 47.2f)
{
    // Positional, so the order must follow the fields of BoomParameters. The fixed 0.25 s decay
    // and 180 Hz crossover are built into the expected responses further down; change them
    // together.
    return {freq, 0.25f, amount, 180.0f, solo, type, false, tune, air};
}

// A boom unit with its own scratch, run over a signal at one intensity.
struct UnitBoom
{
    BoomState s;
    double fs;
    // Parameters and intensity are applied once, here, after the state is prepared. run() does not
    // apply them again, so its own intensity should be the same as the one given here.
    UnitBoom(double rate, const BoomParameters& p, float intensity = 1.0f) : fs(rate)
    {
        prepareBoom(s, fs);
        setBoomBlock(s, p, intensity, fs);
    }
    // Takes the signal by value and processes that copy in place, so the caller's input stays
    // available for comparison. The state is kept between calls: a second run continues from the
    // memories of the first.
    Stereo run(Stereo x, float intensity = 1.0f, int block = 512)
    {
        std::vector<float> curve((size_t)block, intensity), srcL((size_t)block), srcR((size_t)block);
        for (size_t start = 0; start < x.l.size(); start += (size_t)block)
        {
            // The last block may be shorter: 4000 samples in blocks of 512 make seven full ones
            // and one of 416.
            const int n = (int)std::min((size_t)block, x.l.size() - start);
            processBoom(s, curve.data(), x.l.data() + start, x.r.data() + start, n, srcL.data(), srcR.data(),
                        false);
        }
        return x;
    }
};

Stereo sine(double f, double fs, int n, float amplitude)
{
    Stereo s{std::vector<float>((size_t)n), std::vector<float>((size_t)n)};
    for (int t = 0; t < n; ++t)
        s.l[(size_t)t] = s.r[(size_t)t] = amplitude * (float)std::sin(twoPi * f * t / fs);
    return s;
}

// Amplitude of the component at f over the second half of x.
double amplitudeAt(const std::vector<float>& x, double f, double fs)
{
    // Correlates with a cosine and a sine, so the phase does not matter. A sine of amplitude A
    // over N samples sums to A N / 2, which the factor 2 / N undoes. The first half is skipped to
    // let the filters settle.
    double re = 0.0, im = 0.0;
    const size_t from = x.size() / 2;
    for (size_t t = from; t < x.size(); ++t)
    {
        re += x[t] * std::cos(twoPi * f * (double)t / fs);
        im += x[t] * std::sin(twoPi * f * (double)t / fs);
    }
    return 2.0 * std::sqrt(re * re + im * im) / (double)(x.size() - from);
}

Stereo drums(int n, double fs, unsigned seed)
{
    return {testutil::drumSignal(n, fs, seed, 0), testutil::drumSignal(n, fs, seed, 1)};
}
} // namespace

TEST(Boom, LevelCurve)
{
    struct Case
    {
        float db, curve;
    };
    // The curve is held beyond both ends: -100 and -60 dB both give 4.3, while 3 and 20 dB both
    // give -6.9. Between 0 and 3 dB it is straight, so 1.5 dB gives the mean of -5.5 and -6.9,
    // which is -6.2.
    const Case cases[] = {{-100.0f, 4.3f}, {-60.0f, 4.3f},  {-54.0f, 4.2f},  {-45.0f, 3.95f},
                          {-30.0f, 2.6f},  {-15.0f, -0.5f}, {-7.5f, -2.25f}, {0.0f, -5.5f},
                          {1.5f, -6.2f},   {3.0f, -6.9f},   {20.0f, -6.9f}};
    for (const auto& c : cases)
        EXPECT_NEAR(boomLevelCurve(c.db), c.curve, 1e-5f) << c.db;
}

TEST(Boom, VogAtIntensityZeroPassesTheInputOrSolosTheLowBand)
{
    const auto in = drums(4000, 44100.0, 1);
    for (bool solo : {false, true})
    {
        UnitBoom unit(44100.0, params(boomVog, 1.0f, 0.0f, solo), 0.0f);
        unit.s.vogIc1[0] = unit.s.vogIc2[1] = 0.5; // cleared at the first sample of intensity 0
        const auto out = unit.run(in, 0.0f);
        // The reference is the same low-pass design in a new section for each pass, so its memory
        // starts at zero like the unit's and the soloed output can be compared without a
        // tolerance.
        Biquad lowPass;
        lowPass.setCoefficients(designLowPass(44100.0, 180.0));
        for (size_t t = 0; t < in.l.size(); ++t)
            ASSERT_EQ(out.l[t], solo ? lowPass.process(in.l[t]) : in.l[t]) << solo << " " << t;
        EXPECT_EQ(unit.s.vogIc1[0], 0.0);
        EXPECT_EQ(unit.s.vogIc2[1], 0.0);
    }
}

TEST(Boom, VogIsAResonantHighPassOnTheLowBand)
{
    // Small signals, soloed: the crossover low-pass times a second-order high-pass at "boom_freq"
    // whose resonance runs from 0.71 (amount 0) to R (amount 1); both are exact bilinear designs.
    const double fs = 44100.0, corner = 47.2, R = std::max(0.71, twoPi * corner * 0.25 / 13.8);
    auto expected = [&](double f, double amount)
    {
        // The tangents are the bilinear transform's frequency warping, so v and w are 1 exactly at
        // their corners. At v = 1 the low-pass comes to 1 / sqrt(1 / 0.5) = 0.707.
        const double v = std::tan(M_PI * f / fs) / std::tan(M_PI * 180.0 / fs);
        const double lowPass = 1.0 / std::sqrt((1.0 - v * v) * (1.0 - v * v) + v * v / 0.5);
        const double w = std::tan(M_PI * f / fs) / std::tan(M_PI * corner / fs);
        // k is the inverse of the resonance. At amount 0.5 that is about 3.04, and at the corner,
        // where w = 1, the high-pass gain is 1 / k, the same 3.04.
        const double k = 1.0 / ((1.0 - amount) * 0.71 + R * amount);
        return lowPass * w * w / std::sqrt((1.0 - w * w) * (1.0 - w * w) + k * k * w * w);
    };
    for (double amount : {0.0, 0.5, 1.0})
        for (double f : {20.0, 47.2, 100.0})
        {
            UnitBoom unit(fs, params(boomVog, (float)amount, 0.0f, true));
            // An amplitude of 0.001 keeps the saturating memory in its linear range, where the
            // formula holds. Two seconds leave one second to settle and one to measure.
            const auto in = sine(f, fs, (int)(2 * fs), 0.001f);
            const auto out = unit.run(in);
            EXPECT_NEAR(amplitudeAt(out.l, f, fs) / 0.001, expected(f, amount), 0.03 * expected(f, amount))
                << amount << " " << f;
        }

    // Unsoloed, the high band passes untouched.
    UnitBoom unit(fs, params(boomVog, 1.0f));
    const auto out = unit.run(sine(3000.0, fs, 8820, 0.3f));
    EXPECT_NEAR(amplitudeAt(out.l, 3000.0, fs), 0.3, 0.003);

    // The saturating memory limits the resonance of loud low notes.
    UnitBoom loud(fs, params(boomVog, 1.0f, 0.0f, true));
    // A linear filter would give close to 0.5 R, about 2.7, at its corner; the saturation has to
    // hold the note below half of that.
    EXPECT_LT(amplitudeAt(loud.run(sine(corner, fs, (int)(2 * fs), 0.5f)).l, corner, fs), 0.5 * R * 0.5);
}

TEST(Boom, TightIsAResonantHighPassOnItsFixed180HzLowBand)
{
    // Small signals: the two one-poles at 180 Hz split off the lows, which pass a second-order
    // high-pass at "boom_tune" whose resonance runs from 0.71 (amount 0) to the 0.25 s decay's
    // (amount 1), while the rest passes untouched: 1 - L + HP L. (At amount 0 the type rests.)
    const double fs = 44100.0, tune = 96.14, R = std::max(0.71, twoPi * tune * 0.25 / 13.8);
    auto expected = [&](double f, double amount)
    {
        const std::complex<double> z = std::polar(1.0, -twoPi * f / fs); // z^-1
        // 1130.9734 is 2 pi x 180, so c is the coefficient of a one-pole y += c (x - y) at 180 Hz,
        // about 0.0253 at this rate.
        const double c = 1.0 - std::exp(-1130.9734 / fs);
        const std::complex<double> onePole = c / (1.0 - (1.0 - c) * z);
        const std::complex<double> low = onePole * onePole;
        const double w = std::tan(M_PI * f / fs) / std::tan(M_PI * tune / fs);
        const double k = 1.0 / ((1.0 - amount) * 0.71 + R * amount);
        // s^2 / (s^2 + k s + 1) at s = j w. It stays complex because the untouched part and the
        // filtered lows are added with their phases; magnitudes alone would give a wrong sum.
        const std::complex<double> highPass = -w * w / std::complex<double>(1.0 - w * w, k * w);
        return std::abs(1.0 - low + highPass * low);
    };
    for (double amount : {0.25, 0.5, 1.0})
        for (double f : {30.0, 60.0, 96.14, 180.0, 500.0, 3000.0})
        {
            UnitBoom unit(fs, params(boomTight, (float)amount, 0.0f, false, (float)tune));
            const auto out = unit.run(sine(f, fs, (int)(2 * fs), 0.001f));
            EXPECT_NEAR(amplitudeAt(out.l, f, fs) / 0.001, expected(f, amount), 0.03 * expected(f, amount))
                << "amount " << amount << " at " << f << " Hz";
        }
}

TEST(Boom, ResonantAddsItsBandAndTheFeedbackHarmonicByLevel)
{
    // The band-passed source at "boom_tune" comes through the saturator at 2.8 x amount; the 0.55
    // feedback squares it into a second harmonic, band-passed between 1.7 and 6.5 times the tune
    // and raised by the envelope's gain, 0.45 (env + 1e-4)^-0.24 with a 5 ms attack and 120 ms
    // release. Model in double precision, fed by the same band-pass, at levels from where the
    // gain is flat to where the envelope sets it.
    struct Case
    {
        double amount, tune, level;
    };
    const Case cases[] = {{1.0, 96.14, 1.0e-4}, {1.0, 96.14, 0.003}, {0.5, 96.14, 0.03},
                          {1.0, 60.0, 0.01},    {0.3, 150.0, 0.1},   {1.0, 96.14, 0.1}};
    const double fs = 44100.0;
    for (const auto& c : cases)
    {
        const int n = (int)(2 * fs);
        const double f = c.tune;
        const auto in = sine(f, fs, n, (float)c.level);
        UnitBoom unit(fs, params(boomResonant, (float)c.amount, 0.0f, false, (float)c.tune));
        const auto out = unit.run(in);

        // The same kind of filter as the model's source, in float and with resonance 6. It needs
        // the sample rate from prepare() before the cutoff means anything.
        juce::dsp::StateVariableTPTFilter<float> bandPass;
        bandPass.prepare({fs, 1, 1});
        bandPass.setType(juce::dsp::StateVariableTPTFilterType::bandpass);
        bandPass.setResonance(6.0f);
        bandPass.setCutoffFrequency((float)c.tune);
        auto onePole = [&](double hz) { return 1.0 - std::exp(-twoPi * hz / fs); };
        const double c60 = onePole(60.0), c1 = onePole(1.7 * c.tune), c2 = onePole(6.5 * c.tune);
        // The share of the old envelope kept per sample: 5 ms is 220.5 samples, so attack is about
        // 0.9955; 120 ms is 5292 samples, so release is about 0.9998.
        const double attack = std::exp(-1.0 / (0.005 * fs)), release = std::exp(-1.0 / (0.12 * fs));
        double s = 0.0, l60 = 0.0, b1 = 0.0, b2 = 0.0, env = 0.0;
        std::vector<float> added((size_t)n), expected((size_t)n);
        for (int t = 0; t < n; ++t)
        {
            const double m = bandPass.processSample(0, in.l[(size_t)t]);
            // q uses s from the sample before, which is what closes the feedback loop. As s
            // roughly follows u, q is close to u squared: a constant part and the second harmonic.
            const double u = std::tanh(1.4 * c.amount * m), q = s * u;
            // Subtracting this 60 Hz low-pass takes the constant part of the square out of the
            // loop, leaving the harmonic.
            l60 += c60 * (q - l60);
            s = (q - l60) * 0.55 + u;
            const double e = s - u;
            // b1 is updated first because b2 low-passes what b1 leaves over. At a tune of 96.14 Hz
            // the band runs from about 163 to 625 Hz, with the second harmonic at 192 Hz inside
            // it.
            b1 += c1 * (e - b1);
            b2 += c2 * ((e - b1) - b2);
            env += (std::abs(u) > env ? 1.0 - attack : 1.0 - release) * (std::abs(u) - env);
            // The 1e-4 bounds the gain as the envelope falls to 0: 0.45 x 1e-4^-0.24 is about 4.1.
            // At an envelope of 0.1 the gain is about 0.78.
            const double gain = 0.45 * std::pow(env + 1.0e-4, -0.24);
            expected[(size_t)t] = (float)(b2 * gain * c.amount * 0.9 + std::tanh(2.0 * m) * 1.4 * c.amount);
            // The unit adds its band to the untouched input, so the input is subtracted before the
            // harmonics are compared.
            added[(size_t)t] = out.l[(size_t)t] - in.l[(size_t)t];
        }
        for (double h : {1.0, 2.0})
        {
            const double want = amplitudeAt(expected, h * f, fs);
            EXPECT_NEAR(amplitudeAt(added, h * f, fs), want, 0.02 * want)
                << "amount " << c.amount << " tune " << c.tune << " level " << c.level << " harmonic " << h;
        }
        EXPECT_EQ(out.r, out.l);
    }
}

TEST(Boom, VogMemoriesDecayWhenItsCornerSlidesBelowOneHertz)
{
    struct Case
    {
        float intensity;
        bool decays; // sqrt(h) x 25 Hz below 1 Hz
        double low, high;
    };
    // An intensity of 1e-4 puts the corner at 0.01 x 25 = 0.25 Hz, so the memory decays, to e^-1 =
    // 0.368 after one time constant. At 0.01 the corner is 2.5 Hz and the memory hardly moves in
    // that time.
    const Case cases[] = {{1.0e-4f, true, 0.35, 0.39}, {0.01f, false, 0.9, 1.0}};
    for (const auto& c : cases)
    {
        UnitBoom unit(44100.0, params(boomVog, 0.5f, 0.0f, false, 96.14f, 25.0f), c.intensity);
        // Set after the constructor, which prepares the state, and then fed silence, so what
        // remains in the memory comes from this value alone.
        unit.s.vogIc2[0] = 1.0;
        const int n = (int)(0.02 * 44100.0); // one time constant of the decay
        unit.run({std::vector<float>((size_t)n, 0.0f), std::vector<float>((size_t)n, 0.0f)}, c.intensity, n);
        EXPECT_EQ(unit.s.vogDecay, c.decays) << c.intensity;
        EXPECT_GT(unit.s.vogIc2[0], c.low) << c.intensity;
        EXPECT_LT(unit.s.vogIc2[0], c.high) << c.intensity;
    }
}

TEST(Boom, SourceTypesRestAtOrBelowTheirThresholdApartFromAir)
{
    const auto in = drums(3000, 48000.0, 2);
    struct Case
    {
        int type;
        float amount, air;
        bool changes;
    };
    // An amount of 0.001 still rests and 0.002 already sounds. Air has its own threshold: with
    // amount 0, air of 0.002 changes the signal and 0.001 does not.
    const Case cases[] = {
        {boomResonant, 0.001f, 0.0f, false}, {boomTight, 0.001f, 0.0f, false},
        {boomRBass, 0.001f, 0.0f, false},    {boomRBassHp, 0.001f, 0.0f, false},
        {boomRBass, 0.002f, 0.0f, true},     {boomResonant, 0.01f, 0.0f, true},
        {boomTight, 0.01f, 0.0f, true},      {boomRBass, 0.0f, 0.002f, true},
        {boomRBass, 0.0f, 0.001f, false},
    };
    for (const auto& c : cases)
    {
        UnitBoom unit(48000.0, params(c.type, c.amount, c.air));
        const auto out = unit.run(in);
        EXPECT_EQ(out.l != in.l, c.changes) << c.type << " " << c.amount << " " << c.air;
    }
}

TEST(Boom, BassTuningBelow20HzOrAboveAFifthOfTheRateIsClamped)
{
    struct Case
    {
        double fs;
        float tuneA, tuneB; // give the same sound
    };
    // Below 20 Hz the tuning becomes 20, so 5 and 19.99 sound the same. At a rate of 500 Hz the
    // upper limit is 500 / 5 = 100, so 120 sounds like 100.
    const Case cases[] = {{44100.0, 10.0f, 20.0f}, {44100.0, 5.0f, 19.99f}, {500.0, 120.0f, 100.0f}};
    for (const auto& c : cases)
        for (int type : {boomRBass, boomRBassHp})
        {
            const auto in = drums(3000, c.fs, 3);
            UnitBoom a(c.fs, params(type, 0.8f, 0.0f, false, c.tuneA)),
                b(c.fs, params(type, 0.8f, 0.0f, false, c.tuneB));
            EXPECT_EQ(a.run(in).l, b.run(in).l) << c.fs << " " << c.tuneA;
        }
    // The counter-check: two tunings inside the range must differ, or the equalities above would
    // prove nothing.
    UnitBoom a(44100.0, params(boomRBass, 0.8f, 0.0f, false, 30.0f)),
        b(44100.0, params(boomRBass, 0.8f, 0.0f, false, 20.0f));
    EXPECT_NE(a.run(drums(3000, 44100.0, 3)).l, b.run(drums(3000, 44100.0, 3)).l);
}

TEST(Boom, BassHpReplacesTheLowsWithHarmonics)
{
    // A 30 Hz note with the tuning at 96 Hz: "RBass HP" takes most of it out (about -13 dB), while
    // "RBass" reshapes and keeps it; both add the same harmonics of the band.
    const double fs = 44100.0;
    const auto in = sine(30.0, fs, (int)fs, 0.3f);
    UnitBoom hp(fs, params(boomRBassHp, 1.0f)), plain(fs, params(boomRBass, 1.0f));
    const auto a = hp.run(in), b = plain.run(in);
    // A gain of 0.3 is about -10.5 dB, which leaves some room above the expected -13 dB.
    EXPECT_LT(amplitudeAt(a.l, 30.0, fs), 0.3 * 0.3);
    EXPECT_GT(amplitudeAt(b.l, 30.0, fs), 0.3);
    EXPECT_GT(amplitudeAt(a.l, 60.0, fs), 0.003);
    EXPECT_NEAR(amplitudeAt(a.l, 60.0, fs), amplitudeAt(b.l, 60.0, fs), 1e-4);

    // A note at the tuning comes out louder from "RBass".
    const auto tuned = sine(96.0, fs, (int)fs, 0.3f);
    UnitBoom boosted(fs, params(boomRBass, 1.0f));
    // More than twice the input amplitude, a rise of over 6 dB.
    EXPECT_GT(amplitudeAt(boosted.run(tuned).l, 96.0, fs), 0.6);
}

TEST(Boom, AirSaturatesTheHighsOnly)
{
    struct Case
    {
        double f;
        double low, high; // gain of the component
    };
    // The 50 Hz component must stay within 0.1 percent, while the gain grows with frequency above
    // it.
    const Case cases[] = {{50.0, 0.999, 1.001}, {3000.0, 1.1, 1.2}, {10000.0, 1.55, 1.7}};
    const double fs = 44100.0;
    for (const auto& c : cases)
    {
        UnitBoom unit(fs, params(boomResonant, 0.0f, 1.0f)); // no synthesis, only air
        const auto out = unit.run(sine(c.f, fs, (int)(fs / 2), 0.1f));
        const double gain = amplitudeAt(out.l, c.f, fs) / 0.1;
        EXPECT_GT(gain, c.low) << c.f;
        EXPECT_LT(gain, c.high) << c.f;
    }
    // Air 0, or intensity 0, leaves the block as it is.
    const auto in = drums(2000, fs, 5);
    for (float intensity : {0.0f, 1.0f})
    {
        // Each pass switches off one factor: at intensity 0 the air is 1, at intensity 1 the air
        // is 0. The amount is 0 in both, so no synthesis can hide a change.
        UnitBoom unit(fs, params(boomRBass, 0.0f, intensity == 0.0f ? 1.0f : 0.0f), intensity);
        EXPECT_EQ(unit.run(in, intensity).l, in.l);
    }
}

TEST(Boom, SoloActsOnVogOnly)
{
    const auto in = drums(3000, 44100.0, 6);
    for (int type : {boomVog, boomResonant, boomTight, boomRBass, boomRBassHp})
    {
        UnitBoom soloed(44100.0, params(type, 0.7f, 0.3f, true)),
            full(44100.0, params(type, 0.7f, 0.3f, false));
        // The outputs must be equal for the four other types and must differ for Vog, so both
        // directions are tested.
        EXPECT_EQ(soloed.run(in).l == full.run(in).l, type != boomVog) << type;
    }
}

TEST(BoomEngine, ChainInReadsTheDelayedChainInputForEveryOrder)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, float>> positions;
    };
    const Case cases[] = {
        {"boom first", {{"boom_pos", 0}}},
        {"behind squeeze and Kessom EQ", {{"sq_pos", 1}, {"keq_pos", 2}, {"boom_pos", 3}}},
        {"behind everything", {{"boom_pos", 31}}},
        {"between cassette and the rest", {{"cass_pos", 0}, {"boom_pos", 1}, {"drv_pos", 2}}},
        {"behind drive and vulf", {{"drv_pos", 0}, {"vulf_pos", 0}, {"boom_pos", 0}}}, // ties by index
    };
    const auto in = drums(3000, 44100.0, 7);
    for (const auto& c : cases)
    {
        // -1 sets every bit of both arguments, unlike the later tests, which pass the boom's bit
        // alone in the first.
        SketchProcessor e(-1, -1);
        writeRaw(e, "boom_on", 1);
        writeRaw(e, "boom_type", boomRBass);
        writeRaw(e, "boom_src", 1);
        writeRaw(e, "in_gain", 6);
        for (const auto& [id, value] : c.positions)
            writeRaw(e, id, value);
        e.prepareToPlay(44100.0, 128);

        const float lnIn = 6.0f * 0.05f * 2.3025851f;
        // 6 dB is 6 x 0.05 x ln 10 = 0.6908 in natural logarithm, a gain of about 1.995. It is
        // worked out in float because the comparison below is exact to the last bit.
        const float gain = std::exp(1.0f * lnIn);
        juce::AudioBuffer<float> buffer(2, 100);
        juce::MidiBuffer midi;
        int delay = -1;
        for (int start = 0; start + 100 <= 3000; start += 100)
        {
            for (int t = 0; t < 100; ++t)
            {
                buffer.setSample(0, t, in.l[(size_t)(start + t)]);
                buffer.setSample(1, t, in.r[(size_t)(start + t)]);
            }
            e.processBlock(buffer, midi);
            // Read once, after the first block, from the order the processor then reports: the
            // latencies of the modules ahead of the boom are added up. The loop has no other end
            // than finding modBoom in the order.
            if (delay < 0)
            {
                delay = 0;
                for (int p = 0; e.processingState().chainOrder[p] != modBoom; ++p)
                    delay += e.moduleLatency(e.processingState().chainOrder[p]);
            }
            for (int t = 0; t < 100; ++t)
            {
                // Until the delay has passed there is no input to read, so zeros are expected:
                // with a delay of 64, sample 10 would need input -54.
                const int from = start + t - delay;
                const float expectL = from >= 0 ? in.l[(size_t)from] * gain : 0.0f;
                const float expectR = from >= 0 ? in.r[(size_t)from] * gain : 0.0f;
                ASSERT_EQ(e.processingState().moduleScratch.getSample(0, t), expectL)
                    << c.name << " t " << start + t;
                ASSERT_EQ(e.processingState().moduleScratch.getSample(1, t), expectR)
                    << c.name << " t " << start + t;
            }
        }
        EXPECT_EQ(delay, e.chainInDelay()) << c.name;
    }
}

TEST(BoomEngine, ResetClearsEveryMemoryOfEveryType)
{
    const double fs = 48000.0;
    const auto loud = drums(9600, fs, 8);
    const Stereo silence{std::vector<float>(4800, 0.0f), std::vector<float>(4800, 0.0f)};
    for (int type : {boomVog, boomResonant, boomTight, boomRBass, boomRBassHp})
    {
        auto make = [&]
        {
            // The mask has the boom's bit alone, so what still rings after the sound comes from
            // the boom and not from another module.
            auto e = std::make_unique<SketchProcessor>(1 << modBoom, 0);
            writeRaw(*e, "boom_on", 1);
            writeRaw(*e, "boom_type", (float)type);
            writeRaw(*e, "boom_amt", 1);
            writeRaw(*e, "boom_air", 0.5f);
            e->prepareToPlay(fs, 256);
            return e;
        };
        auto used = make();
        testutil::runBlocks(*used, loud, 256);
        // The control: the same engine and sound without a reset. It has to ring on into the
        // silence, or silence from the cleared engine would say nothing about the reset.
        auto tail = make();
        testutil::runBlocks(*tail, loud, 256);
        const auto ringing = testutil::runBlocks(*tail, silence, 256);
        EXPECT_NE(ringing.l, silence.l) << type << ": without a reset the memories still ring";

        used->clearRunningState();
        const auto out = testutil::runBlocks(*used, silence, 256);
        EXPECT_EQ(out.l, silence.l) << type;
        EXPECT_EQ(out.r, silence.r) << type;

        // And the next sound is that of a fresh engine.
        auto fresh = make();
        // Silence alone could miss a memory that matters only once sound returns, so the reset
        // engine must also match a new one sample for sample.
        EXPECT_EQ(testutil::runBlocks(*used, loud, 256).l, testutil::runBlocks(*fresh, loud, 256).l) << type;
    }
}

TEST(BoomEngine, VogFollowsTheIntensityOfEachSample)
{
    // The intensity falls from 1 to 0 within the run; once it has reached 0 the boom passes the
    // input exactly, and before that it does not.
    SketchProcessor e(1 << modBoom, 0);
    writeRaw(e, "boom_on", 1);
    writeRaw(e, "boom_amt", 1);
    e.prepareToPlay(44100.0, 512);
    const auto in = drums(8192, 44100.0, 9);
    // Written after prepareToPlay, so the engine starts at the earlier intensity and has to glide
    // to 0 while the sound plays.
    writeRaw(e, "intensity", 0);
    const auto out = testutil::runBlocks(e, in, 512);
    EXPECT_NE(std::vector<float>(out.l.begin(), out.l.begin() + 512),
              std::vector<float>(in.l.begin(), in.l.begin() + 512));
    // The curve holds the last block, one of 16; its final sample has to be exactly 0, as a tiny
    // remainder would still let the boom work.
    EXPECT_EQ(e.processingState().intensityCurve[511], 0.0f);
    EXPECT_EQ(std::vector<float>(out.l.end() - 512, out.l.end()),
              std::vector<float>(in.l.end() - 512, in.l.end()));
}

TEST(Boom, GivesFiniteOutputWhateverItIsFed)
{
    for (int type : {boomVog, boomResonant, boomTight, boomRBass, boomRBassHp})
    {
        UnitBoom unit(44100.0, params(type, 1.0f, 1.0f));
        const auto hostile = hostileSamples(210);
        const auto bad = unit.run({hostile, hostile}, 1.0f, 64);
        // The same unit goes on without a reset, so a NaN or infinity kept in one of its memories
        // would come out in this ordinary signal.
        const auto out = unit.run(drums(4096, 44100.0, 10), 1.0f, 64);
        for (const auto* x : {&bad.l, &bad.r, &out.l, &out.r})
            for (float v : *x)
                ASSERT_TRUE(std::isfinite(v)) << type;
    }
}

} // namespace BRIZZER_TEST_FILE
