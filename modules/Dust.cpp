/*
 * Ages a stereo block with slow random gain wobble, random short drops that dull and duck the
 * sound, and low-passed noise that rises with the signal's level. Preparation picks the filters
 * for the rate and seeds the generator, and processing carries its running values in the state
 * from block to block. Both channels draw from one generator, the left's whole block first, so the
 * random sequence each channel gets depends on the block length.
 */
#include "Dust.h"

#include "Headroom.h"

#include <algorithm>
#include <cmath>

namespace
{
// Each use of a filter needs its own two-value memory: toneUse, hiss2 and hiss3 share one set of
// coefficients but must not share history.
enum
{
    toneUse,
    hiss1,
    hiss2,
    hiss3
};

// Transposed direct form II: s[0] must take the old s[1] before s[1] is overwritten.
inline float runMatched(const MatchedOnePoleCoefficients& c, double* s, double x)
{
    const double t = c.b0 * x + s[0];
    s[0] = c.b1 * x - c.a1 * t + s[1];
    s[1] = c.b2 * x - c.a2 * t;
    return (float)t;
}

} // namespace

void prepareDust(DustState& state, double sampleRate)
{
    state.env[0] = state.env[1] = 0.0f;
    state.hissLow[0] = state.hissLow[1] = 0.0f;
    // White noise of fixed amplitude spreads thinner as the rate grows; the root keeps its density
    // in the audible band, e.g. a factor of 2 at 176.4 kHz.
    state.noiseScale = (float)std::sqrt(sampleRate / 44100.0);
    // Zero doubles as the flag for the plain one-poles.
    state.matchedRate = sampleRate > 44100.000001 ? sampleRate : 0.0;
    if (state.matchedRate > 0.0)
    {
        fitMatchedOnePole(1200.0, sampleRate, state.hissFilter);
        fitMatchedOnePole(3200.0, sampleRate, state.toneFilter);
        // Just above 44.1 kHz the fit is ill-conditioned and can come out unstable: then the
        // plain one-poles run, which at such a rate sound the same.
        if (!isStableMatchedSection(state.hissFilter) || !isStableMatchedSection(state.toneFilter))
            state.matchedRate = 0.0;
    }
    for (auto& channel : state.matchedHistory)
        for (auto& use : channel)
            use[0] = use[1] = 0.0;
    state.generator.seed(dustSeed);
}

// Also clears the wobble, drop and tone values that preparation leaves alone, but keeps the noise
// scale and filters. Reseeding makes the noise repeat after every reset.
void resetDust(DustState& state)
{
    for (int ch = 0; ch < 2; ++ch)
    {
        state.env[ch] = state.hissLow[ch] = state.hissMid[ch] = state.hissOut[ch] = 0.0f;
        state.wobble[ch] = state.dropDepth[ch] = state.toneLow[ch] = 0.0f;
        state.dropCountdown[ch] = 0;
    }
    for (auto& channel : state.matchedHistory)
        for (auto& use : channel)
            use[0] = use[1] = 0.0;
    state.generator.seed(dustSeed);
}

void processDust(DustState& state, float* left, float* right, int n, double sampleRate, float d)
{
    // Written negated so that a NaN amount also returns, with audio and state untouched.
    if (!(d > 0.001f)) return;

    const float fs = (float)sampleRate;
    const float c1200 = 1.0f - std::exp(-7539.8228f / fs);
    const float c3200 = 1.0f - std::exp(-20106.193f / fs);
    const float c30 = 1.0f - std::exp(-188.49556f / fs);
    const float decay = std::exp(-1.0f / (0.055f * fs));
    const float attack = std::exp(-1.0f / (0.005f * fs));
    const float release = std::exp(-1.0f / (0.08f * fs));
    const float interval = fs * 1.4f / std::max(d, 0.05f);
    const float hissLevel = 0.0028f * d;
    const bool matched = state.matchedRate > 0.0 && std::abs(sampleRate - state.matchedRate) < 0.000001;

    auto& gen = state.generator;
    float* channels[2] = {left, right};
    for (int ch = 0; ch < 2; ++ch)
    {
        float* x = channels[ch];
        float env = state.env[ch], wobble = state.wobble[ch], dropDepth = state.dropDepth[ch];
        float toneLow = state.toneLow[ch];
        float hissLow = state.hissLow[ch], hissMid = state.hissMid[ch], hissOut = state.hissOut[ch];
        int countdown = state.dropCountdown[ch];
        auto& history = state.matchedHistory[ch];

        for (int i = 0; i < n; ++i)
        {
            float s = withinHeadroom(x[i]);
            const float e = std::abs(s);
            env += (1.0f - (e > env ? attack : release)) * (e - env);

            const float w = (2.0f * gen.uniform() - 1.0f) * state.noiseScale;

            wobble += (w - wobble) * c30;
            // At d = 1 the limits are reached once the wobble passes about 0.022 either way.
            s *= std::clamp(1.0f + wobble * 38.0f * d * 0.12f, 0.9f, 1.1f);

            float depth = dropDepth;
            // A count of N gives N samples between drops; after a reset the zero starts one on the
            // first sample.
            if (countdown >= 2)
                --countdown;
            else
            {
                const float u1 = gen.uniform();
                const float u2 = gen.uniform();
                countdown = (int)((0.4f + 1.2f * u1) * interval);
                // A new drop replaces what is left of the old one. The cap keeps the 1.6 k blend
                // below at most 0.88, so it cannot overshoot the low-passed signal.
                depth = std::min(d * (0.18f + 0.35f * u2), 0.55f);
            }
            dropDepth = depth * decay;
            const float k = dropDepth;

            const float t =
                matched ? runMatched(state.toneFilter, history[toneUse], s) : toneLow + c3200 * (s - toneLow);
            toneLow = t;
            // With k = 0.5 the signal moves 80% of the way to its low-passed copy, then is halved.
            s = (1.0f - k) * (s + k * 1.6f * (t - s));

            if (matched)
            {
                hissLow = runMatched(state.hissFilter, history[hiss1], w);
                hissMid = runMatched(state.toneFilter, history[hiss2], 0.95f * hissLow + 0.05f * w);
                hissOut = runMatched(state.toneFilter, history[hiss3], hissMid);
            }
            else
            {
                hissLow += (w - hissLow) * c1200;
                hissMid += (0.05f * w + 0.95f * hissLow - hissMid) * c3200;
                hissOut += c3200 * (hissMid - hissOut);
            }

            // In silence a fifth of the hiss level remains; it tops out at 1.2 times once the
            // envelope reaches about 0.45.
            x[i] = s + hissOut * (std::min(1.0f, 2.2f * env) + 0.2f) * hissLevel;
        }

        state.env[ch] = env;
        state.wobble[ch] = wobble;
        state.dropDepth[ch] = dropDepth;
        state.toneLow[ch] = toneLow;
        state.hissLow[ch] = hissLow;
        state.hissMid[ch] = hissMid;
        state.hissOut[ch] = hissOut;
        state.dropCountdown[ch] = countdown;
    }
}
