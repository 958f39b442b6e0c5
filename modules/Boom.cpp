/*
 * Adds low-end weight to a stereo block with one of several stages, then optionally excites the
 * highs. prepareBoom comes first; setBoomBlock then derives a block's tuning from its parameters,
 * and processBoom runs the stage the type selects and finishes with runAir. The VOG stage follows
 * a per-sample intensity and resonates the band below a crossover, while the others use the
 * block's scaled amount. The resonant and bass stages read a separate source signal and add to the
 * channels. Filter histories and envelopes live in BoomState, so consecutive blocks join up until
 * resetBoom clears them.
 */
#include "Boom.h"

#include "Decibels.h"
#include "DriveMath.h"
#include "FastMath.h"
#include "Headroom.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace
{
constexpr double pi = 3.141592653589793;
constexpr float piF = 3.14159265f;
constexpr float active = 0.001f; // amounts at or below this leave their stage out

// One step of the saturating resonant high-pass of "VOG" and "Tight" on the low band lo.
// Fast takes the tanh from fastmath (relative error below 1e-11), in its FMA build with Fma.
template <bool Fast, bool Fma = false>
FAST_MATH_INLINE double resonate(double lo, double& ic1, double& ic2, double a, double f, double g, double k)
{
    // b and l are the band and low outputs, both taken from the old states, so they must be
    // computed before ic1 and ic2 are overwritten. f must equal 1 / ((k + a) * a + 1) and g must
    // equal a * f, as the callers compute them.
    const double b = f * ic1 + g * (lo - ic2);
    const double l = ic2 + a * b;
    const double y = lo - k * b - l;
    // The tanh keeps ic1 between -1 and 1, which bounds the resonance however small the damping k
    // gets.
    if constexpr (Fast)
        ic1 = fastmath::tanh<Fma>(2.0 * b - ic1);
    else
        ic1 = std::tanh(2.0 * b - ic1);
    ic2 = 2.0 * l - ic2;
    return y;
}

void runTight(BoomState& s, float* channels[2], int n)
{
    const double fs = s.sampleRate;
    const float c = 1.0f - std::exp(-1130.9734f / (float)fs);
    const double A = s.amtI;
    // Damping is the inverse of a quality that A blends from 0.71 up to a tuning-dependent value.
    // At a tune of 50 that value is about 5.69, so k falls from 1.41 at A = 0 to 0.176 at A = 1.
    const double k = 1.0 / ((1.0 - A) * 0.71 + std::max(0.71, 2.0 * pi * s.tune * 0.25 / 13.8) * A);
    const double a = std::tan(pi * s.tune / fs);
    const double f = 1.0 / ((k + a) * a + 1.0);
    const double g = a * f;
    for (int ch = 0; ch < 2; ++ch)
    {
        float* x = channels[ch];
        float l1 = s.tightL1[ch], l2 = s.tightL2[ch];
        double ic1 = s.tightIc1[ch], ic2 = s.tightIc2[ch];
        for (int t = 0; t < n; ++t)
        {
            l1 += c * (x[t] - l1);
            l2 += c * (l1 - l2);
            // The high part is the input minus the low part, so the two add back to the input
            // wherever the resonator leaves l2 unchanged.
            const float hi = x[t] - l2;
            const double y = resonate<false>(l2, ic1, ic2, a, f, g, k);
            x[t] = (float)(y + hi);
        }
        s.tightL1[ch] = l1;
        s.tightL2[ch] = l2;
        s.tightIc1[ch] = ic1;
        s.tightIc2[ch] = ic2;
    }
}

void runResonant(BoomState& s, float* channels[2], float* source[2], int n)
{
    const float fsf = (float)s.sampleRate;
    const float tune = s.tune;
    auto& filter = s.resonantFilter;
    // The cutoff has to stay below Nyquist, where the filter's tangent has its pole.
    filter.setCutoffFrequency(std::min(tune, 0.49f * fsf));
    juce::dsp::AudioBlock<float> block(source, 2, 0, (size_t)n);
    // This filters the source buffers in place: afterwards they hold the band around the tuning,
    // no longer the signal that was passed in.
    filter.process(juce::dsp::ProcessContextReplacing<float>(block));
    filter.snapToZero();

    const float c60 = 1.0f - std::exp(-376.99112f / fsf);
    const float c1 = onePole(1.7f * tune, fsf);
    const float c2 = onePole(std::min(6.5f * tune, 0.45f * fsf), fsf);
    const float attack = std::exp(-1.0f / (0.005f * fsf));
    const float release = std::exp(-1.0f / (0.12f * fsf));
    const float amt = s.amtI;

    float fb = s.feedback, l60 = s.low60, b1 = s.band1, b2 = s.band2, env = s.envelope;
    for (int t = 0; t < n; ++t)
    {
        const float m = (source[0][t] + source[1][t]) * 0.5f;
        const float d = std::tanh(2.0f * m) * 1.4f * amt;
        const float u = std::tanh(1.4f * amt * m);
        // The previous output times the current sample creates new harmonics. l60 follows the slow
        // part of that product and is subtracted below, so an offset does not build up in the
        // loop, and the clamp bounds what is fed back.
        const float q = fb * u;
        l60 += c60 * (q - l60);
        fb = std::clamp((q - l60) * 0.55f + u, -4.0f, 4.0f);
        // Taking u off again leaves the generated part. Subtracting b1 then removes its lows and
        // b2 smooths its highs.
        const float e = fb - u;
        b1 += c1 * (e - b1);
        b2 += c2 * ((e - b1) - b2);
        const float magnitude = std::abs(u);
        env += (magnitude > env ? 1.0f - attack : 1.0f - release) * (magnitude - env);
        // Quiet input gets more gain: with env at 0 G is about 4.1, with env near 1 about 0.45.
        // The small offset keeps the negative power finite in silence.
        const float G = std::clamp(0.45f * std::pow(env + 1.0e-4f, -0.24f), 0.4f, 5.0f);
        const float add = b2 * G * amt * 0.9f + d;
        // Both channels get the same mono sum, so the difference between left and right is
        // unchanged.
        channels[0][t] += add;
        channels[1][t] += add;
    }
    s.feedback = fb;
    s.low60 = l60;
    s.band1 = b1;
    s.band2 = b2;
    s.envelope = env;
}

void runBass(BoomState& s, float* channels[2], float* source[2], int n, bool removeLowsOnly)
{
    const float fsf = (float)s.sampleRate;
    const float amt = s.amtI;
    const float f0 = s.tune < 20.0f ? 20.0f : std::min(s.tune, 0.2f * fsf);
    // A level in decibels: an amount of 0.04 gives -18, 0.64 gives 0 and 1 gives 6.
    const float L = std::sqrt(amt) * 30.0f - 24.0f;
    const float g0 = gainFromDecibels(L);
    // Compresses L at both ends and joins up at 0 and -10: 6 becomes 3.6, -5 stays, -18 becomes
    // -13.6.
    const float L2 = L >= 0.0f ? std::min(L, 12.0f) * 0.6f : (L < -10.0f ? (L + 10.0f) * 0.45f - 10.0f : L);
    const float gX = -4.35f * gainFromDecibels(1.006f * L2);
    const float gB = 2.27f * gainFromDecibels(0.932f * L2);
    const float cA = onePole(1.168f * f0, fsf);
    const float cB = onePole(0.625f * f0, fsf);
    // Fades the direct path and the source replacement in over small amounts: 0.06 gives 0.4, and
    // from 0.15 up they are at full strength.
    const float amtN = std::min(amt / 0.15f, 1.0f);
    const float limit = 0.45f * fsf;
    auto tuning = [fsf](float F) { return std::tan(piF * F / fsf); };
    // The tangent grows without bound towards half the sample rate. With f0 at its ceiling of 0.2
    // of the rate, 2.5 * f0 would land exactly there; the multiples below 1 stay far enough away
    // to go uncapped.
    auto capped = [&](float F) { return tuning(std::min(F, limit)); };

    s.s1.design(capped(1.5f * f0), 1.4142f);
    s.s2.design(capped(1.25f * f0), 1.4286f);
    s.s3.design(tuning(0.7f * f0), 1.4142f);
    s.s4a.design(tuning(0.5f * f0), 1.4142f);
    s.s4b.design(tuning(0.5f * f0), 1.4142f);
    s.s5.design(capped(1.129f * f0), 0.5f);
    s.s6.design(tuning(0.9f * f0), 1.4142f);
    s.s7.design(capped(2.5f * f0), 1.4142f);
    for (int ch = 0; ch < 2; ++ch)
    {
        s.s8[ch].design(capped(1.168f * f0), 1.25f);
        s.s9[ch].design(tuning(0.794f * f0), 0.71428573f);
        s.s10[ch].design(tuning(0.676f * f0), 1.0f);
    }

    auto fraction = [fsf](float seconds) { return 1.0f - std::exp(-1.0f / (seconds * fsf)); };
    const float levelAttack = fraction(0.01f), levelRelease = fraction(0.03f);
    const float harmonicAttack = fraction(0.002f), harmonicRelease = fraction(0.1f);

    for (int t = 0; t < n; ++t)
    {
        const float m = (source[0][t] + source[1][t]) * 0.5f;

        // Level of the low band and the gains it sets.
        const float level = std::abs(s.s1.process(m).low);
        s.levelEnv += (level > s.levelEnv ? levelAttack : levelRelease) * (level - s.levelEnv);
        const float e1 = s.levelEnv + 1.0e-6f;
        // The result steers a compressor: silence gives 4.3, so gL is about +12.5 dB, while a
        // level of 0 dB gives -5.5 and about -16 dB. An envelope that is NaN falls back to 4.3.
        const float curve = e1 > 0.0f ? boomLevelCurve(std::max(20.0f * std::log10(e1), -100.0f)) : 4.3f;
        const float gL = gainFromDecibels(2.9f * curve);
        const float gH = gainFromDecibels(1.5f * curve);

        // Direct path: a boosted and a cut band, split at a low corner.
        const float p = 1.4286f * gB * s.s2.process(m).band + 0.5f * gX * s.s5.process(m).band;
        s.direct += cB * (p - s.direct);
        // The low part and the remainder add up to p, so equal gains would leave its spectrum
        // unchanged.
        const float direct = (gL * s.direct + gH * (p - s.direct)) * amtN;

        // Harmonics of the band around the tuning, normalised by its envelope.
        const float w = s.s4b.process(s.s4a.process(s.s3.process(m).low).high).high;
        const float aw = std::abs(w);
        s.harmonicEnv += (aw > s.harmonicEnv ? harmonicAttack : harmonicRelease) * (aw - s.harmonicEnv);
        const float E2 = s.harmonicEnv;
        // Dividing by the envelope makes the harmonic mix largely independent of loudness. The
        // offset avoids a division by zero, and the clamp keeps x in the range where the
        // polynomials below stay within -1 to 1.
        const float x = std::clamp(w / (E2 + 1.0e-4f), -1.0f, 1.0f);
        // Chebyshev polynomials: for x = cos(v), T2 to T5 are cos(2v) to cos(5v), so a full-scale
        // sine yields pure harmonics. At x = 0.5 they are -0.5, -1, -0.5 and 0.5.
        const float T2 = 2.0f * x * x - 1.0f;
        const float T3 = 2.0f * x * T2 - x;
        const float T4 = 2.0f * x * T3 - T2;
        const float T5 = 2.0f * x * T4 - T3;
        const float fade = E2 < 0.07f ? std::pow(E2 / 0.07f, 0.6f) : 1.0f;
        // Multiplying by E2 restores the loudness and silences the constant that T2 and T4 leave
        // at x = 0. The high-pass s6 on the next line takes out the offset that remains while a
        // signal plays.
        const float z = E2 * fade * (0.19f * T3 + 0.31f * T2 + 0.021f * T4 + 0.015f * T5) * g0;
        const float harm = s.s7.process(s.s6.process(z).high).low;

        for (int ch = 0; ch < 2; ++ch)
        {
            const float src = source[ch][t];
            const float h8 = s.s8[ch].process(src).high;
            s.low8[ch] += cA * (h8 - s.low8[ch]);
            // With removeLowsOnly, a source equal to the channel and amtN at 1, subtracting src
            // cancels the dry signal and leaves the filtered h8 - low8 in its place.
            const float shape =
                removeLowsOnly ? src
                               : 1.282f * s.s10[ch].process(src).band + 0.911f * s.s9[ch].process(src).high;
            channels[ch][t] += direct + harm + amtN * (h8 - s.low8[ch] - shape);
        }
    }
}

void runAir(BoomState& s, float* channels[2], int n)
{
    const float c8 = 1.0f - std::exp(-50265.484f / (float)s.sampleRate);
    for (int ch = 0; ch < 2; ++ch)
    {
        float* x = channels[ch];
        float l = s.airLow[ch];
        for (int t = 0; t < n; ++t)
        {
            // l must follow the input before x[t] is changed, or the added harmonics would feed
            // back into the split.
            l += c8 * (x[t] - l);
            x[t] += std::tanh(1.8f * (x[t] - l)) * s.airI * 0.9f;
        }
        s.airLow[ch] = l;
    }
}

} // namespace

float boomLevelCurve(float levelDb)
{
    static constexpr float levels[] = {-60, -48, -42, -36, -30, -24, -18, -12, -9, -6, -3, 0, 3};
    static constexpr float curve[] = {4.3f,  4.1f,  3.8f,  3.4f,  2.6f,  1.6f, 0.2f,
                                      -1.2f, -1.9f, -2.6f, -3.9f, -5.5f, -6.9f};
    constexpr int count = (int)std::size(levels);
    // Written as a negated comparison so that NaN also returns the first entry.
    if (!(levelDb >= levels[0])) return curve[0];
    if (levelDb >= levels[count - 1]) return curve[count - 1];
    int i = 0;
    while (levelDb > levels[i + 1])
        ++i;
    // The table steps are uneven, hence the search and the division by the local step. A level of
    // -33 lies halfway between -36 and -30 and gives 3.0.
    const float t = (levelDb - levels[i]) / (levels[i + 1] - levels[i]);
    return curve[i] + t * (curve[i + 1] - curve[i]);
}

void setBoomBlock(BoomState& s, const BoomParameters& p, float intensity, double sampleRate)
{
    s.sampleRate = sampleRate;
    s.type = std::clamp(p.type, (int)boomVog, (int)boomRBassHp);
    s.chainSource = p.chainSource;
    s.amount = p.amount;
    s.amtI = p.amount * intensity;
    s.airI = p.air * intensity;
    s.tune = p.tune;
    s.solo = p.solo;
    s.vogLastIntensity = -1.0f; // the per-sample tuning depends on this block's values
    // The fields below serve VOG alone; with another type they keep their old values.
    if (s.type != boomVog) return;

    // Redesigned only when the corner moves, so a new sample rate has to come through prepareBoom,
    // which sets xoverFreq to -1 to force it.
    if (p.xover != s.xoverFreq)
    {
        s.xoverFreq = p.xover;
        const auto lowPass = designLowPass(sampleRate, p.xover);
        s.xover[0].setCoefficients(lowPass);
        s.xover[1].setCoefficients(lowPass);
    }
    s.freq = p.freq;
    s.a = std::tan(pi * p.freq / sampleRate);
    s.R = std::max(0.71, 2.0 * pi * p.freq * p.decay / 13.8);
    const double A = s.amtI;
    // The same blend as in runTight, but with the quality set by freq and decay: 50 and 0.5 give R
    // of about 11.4, and k of about 0.088 at A = 1.
    s.k = 1.0 / ((1.0 - A) * 0.71 + s.R * A);
    s.f = 1.0 / ((s.k + s.a) * s.a + 1.0);
    s.g = s.a * s.f;
    s.dv = std::exp(-1.0 / (0.02 * sampleRate));
}

// Tells whether processBoom will read the source buffers in this block. It depends on the type and
// amtI that setBoomBlock stored.
bool boomUsesSource(const BoomState& s)
{
    return (s.type == boomResonant || s.type == boomRBass || s.type == boomRBassHp) && s.amtI > active;
}

// Clears histories and envelopes but keeps the coefficients, so processing can go on without a new
// design.
void resetBoom(BoomState& s)
{
    for (int ch = 0; ch < 2; ++ch)
    {
        s.xover[ch].clear();
        s.vogIc1[ch] = s.vogIc2[ch] = 0.0;
        s.tightL1[ch] = s.tightL2[ch] = 0.0f;
        s.tightIc1[ch] = s.tightIc2[ch] = 0.0;
        s.s8[ch].clear();
        s.s9[ch].clear();
        s.s10[ch].clear();
        s.low8[ch] = 0.0f;
        s.airLow[ch] = 0.0f;
    }
    s.resonantFilter.reset();
    s.feedback = s.low60 = s.band1 = s.band2 = s.envelope = 0.0f;
    for (auto* section : {&s.s1, &s.s2, &s.s3, &s.s4a, &s.s4b, &s.s5, &s.s6, &s.s7})
        section->clear();
    s.direct = s.levelEnv = s.harmonicEnv = 0.0f;
}

void prepareBoom(BoomState& s, double sampleRate)
{
    s.sampleRate = sampleRate;
    // Two channels, to match the stereo block that runResonant passes. The cutoff is set there for
    // each block.
    s.resonantFilter.prepare({sampleRate, 1, 2});
    s.resonantFilter.setType(juce::dsp::StateVariableTPTFilterType::bandpass);
    s.resonantFilter.setResonance(6.0f);
    s.xoverFreq = -1.0; // designed again for the new rate at the next block
    s.vogLastIntensity = -1.0f;
    resetBoom(s);
}

namespace
{
template <bool Fma> FAST_MATH_INLINE void boomSample(BoomState& s, float I, float& left, float& right)
{
    double a = s.a, f = s.f, g = s.g, k = s.k;
    bool decay = false;
    float h = 1.0f;
    if (I < 1.0f)
    {
        // The tangent and powers are recomputed only when the intensity changes. An intensity of
        // 0.5 gives vogH of about 0.884, which lowers a freq of 50 to about 47.
        if (I != s.vogLastIntensity)
        {
            s.vogLastIntensity = I;
            s.vogH = I <= 0.0f ? 0.0f : (float)(1.0 - std::pow(1.0 - (double)I, 3.1062837195053903));
            if (s.vogH > 0.0f)
            {
                const double A = (double)I * s.amount;
                const double o = std::sqrt((double)s.vogH) * s.freq;
                s.vogA = std::tan(pi * o / s.sampleRate);
                s.vogDecay = o < 1.0;
                s.vogK = 1.0 / ((1.0 - A) * 0.71 + s.R * A);
                s.vogF = 1.0 / ((s.vogK + s.vogA) * s.vogA + 1.0);
                s.vogG = s.vogA * s.vogF;
            }
        }
        h = s.vogH;
        a = s.vogA;
        f = s.vogF;
        g = s.vogG;
        k = s.vogK;
        decay = s.vogDecay;
    }

    float* x[2] = {&left, &right};
    for (int ch = 0; ch < 2; ++ch)
    {
        const float in = *x[ch];
        const float lo = s.xover[ch].process(in);
        // The crossover above still ran, so its history stays current; clearing the resonator
        // states means a returning intensity starts without an old ring.
        if (h <= 0.0f)
        {
            s.vogIc1[ch] = s.vogIc2[ch] = 0.0;
            *x[ch] = s.solo ? lo : in;
            continue;
        }
        // Tuned below 1 Hz, the resonator would let go of its states very slowly, so they also
        // decay with a time constant of 20 ms.
        if (decay)
        {
            s.vogIc1[ch] *= s.dv;
            s.vogIc2[ch] *= s.dv;
        }
        const double y = resonate<true, Fma>(lo, s.vogIc1[ch], s.vogIc2[ch], a, f, g, k);
        *x[ch] = s.solo ? (float)y : (float)((double)(in - lo) + y);
    }
}

void runVogPlain(BoomState& s, const float* intensity, float* left, float* right, int n)
{
    for (int t = 0; t < n; ++t)
        boomSample<false>(s, intensity[t], left[t], right[t]);
}

#if BRIZZER_X86
BRIZZER_WIDE void runVogFma(BoomState& s, const float* intensity, float* left, float* right, int n)
{
    for (int t = 0; t < n; ++t)
        boomSample<true>(s, intensity[t], left[t], right[t]);
}
#endif

// Picks the FMA loop at run time where the processor offers it. Both loops advance the same state,
// so they can alternate between calls.
void runVog(BoomState& s, const float* intensity, float* left, float* right, int n)
{
#if BRIZZER_X86
    if (widepath::active()) return runVogFma(s, intensity, left, right, n);
#endif
    runVogPlain(s, intensity, left, right, n);
}
} // namespace

// Runs the VOG stage whatever the type is, without the headroom limit or runAir, so setBoomBlock
// must have been called with the VOG type.
void processBoomSample(BoomState& s, float I, float& left, float& right)
{
    runVog(s, &I, &left, &right, 1);
}

void processBoom(BoomState& s, const float* intensity, float* left, float* right, int n, float* sourceL,
                 float* sourceR, bool sourceFilled)
{
    float* channels[2] = {left, right};
    float* source[2] = {sourceL, sourceR};
    limitToHeadroom(left, n);
    limitToHeadroom(right, n);

    if (s.type == boomVog) runVog(s, intensity, left, right, n);

    if (s.type != boomVog && s.amtI > active)
    {
        if (boomUsesSource(s))
        {
            // The copy is taken before any stage writes to the channels, so the source is the dry
            // input. Buffers that the caller filled are kept, but limited in place.
            if (!sourceFilled)
            {
                std::copy(left, left + n, sourceL);
                std::copy(right, right + n, sourceR);
            }
            limitToHeadroom(sourceL, n);
            limitToHeadroom(sourceR, n);
        }
        switch (s.type)
        {
        case boomResonant:
            runResonant(s, channels, source, n);
            break;
        case boomTight:
            runTight(s, channels, n);
            break;
        // Covers both bass types; the clamp in setBoomBlock rules out any other value.
        default:
            runBass(s, channels, source, n, s.type == boomRBassHp);
            break;
        }
    }

    if (s.airI > active) runAir(s, channels, n);
}

void readDelayedRing(const float* ring, int length, int writePos, int delay, float* out, int n)
{
    // The second modulo wraps a negative start. With length 8, writePos 2, delay 3 and n 4 the
    // start is -5, which becomes 3, and slots 3 to 6 are read. length must be positive, and delay
    // + n must not exceed it.
    int i = ((writePos - delay - n) % length + length) % length;
    for (int t = 0; t < n; ++t)
    {
        out[t] = ring[i];
        if (++i == length) i = 0;
    }
}
