#include "SketchProcessor.h"

#include "ModulePass.h"

#include "../modules/BypassCrossfade.h"
#include "../modules/PairedSection.h"
#include "../platform/WidePath.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace
{
// One direct-form-I section of the loudness weighting, left and right side by side (each lane
// the scalar arithmetic), run from a copy of its state that goes back after the block.
struct WeightingSection : PairedSection
{
    static __m128d pair(const double (&state)[2][2][4], int section, int i)
    {
        return _mm_set_pd(state[1][section][i], state[0][section][i]);
    }
    static void storePair(double (&state)[2][2][4], int section, int i, __m128d v)
    {
        _mm_storel_pd(&state[0][section][i], v);
        _mm_storeh_pd(&state[1][section][i], v);
    }

    WeightingSection(const double* k, const double (&state)[2][2][4], int section)
        : PairedSection(k[0], k[1], k[2], k[3], k[4], pair(state, section, 0), pair(state, section, 1),
                        pair(state, section, 2), pair(state, section, 3))
    {
    }
    void store(double (&state)[2][2][4], int section) const
    {
        storePair(state, section, 0, x1);
        storePair(state, section, 1, x2);
        storePair(state, section, 2, y1);
        storePair(state, section, 3, y2);
    }
};

// The loudness weighting of both channels (a shelf, then a high-pass) and the sums of the
// squares of what it gives, left and right side by side.
struct Weighting
{
    WeightingSection shelf, highPass;
    __m128d sums = _mm_setzero_pd();

    Weighting(const double* kShelf, const double* kHighPass, const double (&state)[2][2][4])
        : shelf(kShelf, state, 0), highPass(kHighPass, state, 1)
    {
    }
    void add(float yl, float yr)
    {
        const __m128d k = highPass.run(shelf.run(_mm_cvtps_pd(_mm_set_ps(0.0f, 0.0f, yr, yl))));
        sums = _mm_add_pd(sums, _mm_mul_pd(k, k));
    }
    // The left sum plus the right one.
    double total() const { return _mm_cvtsd_f64(sums) + _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums)); }
    void store(double (&state)[2][2][4]) const
    {
        shelf.store(state, 0);
        highPass.store(state, 1);
    }
};

// The gain that brings the wet signal to the dry one's level: running mean squares of both over
// about 1 s, their ratio held between -24 and +24 dB and smoothed over 0.3 s.
struct LevelMatch
{
    double dryPower, wetPower, gain;
    double c1;
    float c2;
    bool on;

    float next(double dl, double dr, double wl, double wr)
    {
        dryPower += (0.5 * (dl * dl + dr * dr) - dryPower) * c1;
        wetPower += (0.5 * (wl * wl + wr * wr) - wetPower) * c1;

        float targetGain = 1.0f;
        if (on && wetPower > 1.0e-10 && dryPower > 1.0e-10)
        {
            targetGain = (float)std::sqrt(dryPower / wetPower);
            targetGain = std::min(targetGain, 15.85f);
            if (targetGain < 0.0631f) targetGain = 0.0631f;
        }
        gain += (targetGain - gain) * c2;
        // Once off, the gain settles on exactly 1.
        if (!on && std::abs(gain - 1.0) < 1.0e-4) gain = 1.0;
        return (float)gain;
    }
};

// What the output gain and the mix of a block read.
struct MixInputs
{
    const float* dryL;
    const float* dryR;
    const float* intensity;
    GainLaw out;
    float mix;
};

// Every sample times the level match's gain and the output gain, mixed with the dry signal; while
// measuring, the weighting runs in the same pass, so that its recursions overlap with the match's.
template <bool measuring>
void matchAndMix(const MixInputs& in, LevelMatch& match, Weighting& weighting, float* left, float* right,
                 int n)
{
    const float mix = in.mix;
    for (int t = 0; t < n; ++t)
    {
        const float G = in.out.at(in.intensity[t]);
        const float gain = match.next(in.dryL[t], in.dryR[t], left[t], right[t]);
        const float yl = left[t] * gain * G * mix + in.dryL[t] * (1.0f - mix);
        const float yr = right[t] * gain * G * mix + in.dryR[t] * (1.0f - mix);
        left[t] = yl;
        right[t] = yr;
        if constexpr (measuring) weighting.add(yl, yr);
    }
}

// The same with a match gain that stays put: only the gains and the mix.
void gainAndMix(const MixInputs& in, float gain, float* left, float* right, int n)
{
    const float mix = in.mix;
    for (int t = 0; t < n; ++t)
    {
        const float G = in.out.at(in.intensity[t]);
        left[t] = left[t] * gain * G * mix + in.dryL[t] * (1.0f - mix);
        right[t] = right[t] * gain * G * mix + in.dryR[t] * (1.0f - mix);
    }
}

// One sample of a slot switch's fade. At either end the shared state moves on by compare-and-swap,
// so that a state the message thread set meanwhile is never overwritten; the state the rest of the
// block works with follows only a swap that succeeded.
int advanceFade(std::atomic<int>& shared, int s, int& hold, float& fadeGain, float step)
{
    switch (s)
    {
    case slotFadeIdle:
        fadeGain = 1.0f;
        break;
    case slotFadeOut:
        fadeGain -= step;
        if (fadeGain <= 0.0f)
        {
            fadeGain = 0.0f;
            int expected = slotFadeOut;
            if (shared.compare_exchange_strong(expected, slotFadeSilent)) s = slotFadeSilent;
        }
        break;
    case slotFadeSilent:
        fadeGain = 0.0f;
        break;
    case slotFadeIn:
    default:
        if (hold > 0)
        {
            --hold;
            fadeGain = 0.0f;
        }
        else
        {
            fadeGain += step;
            if (fadeGain >= 1.0f)
            {
                fadeGain = 1.0f;
                int expected = slotFadeIn;
                if (shared.compare_exchange_strong(expected, slotFadeIdle)) s = slotFadeIdle;
            }
        }
        break;
    }
    return s;
}
} // namespace

void SketchProcessor::runOutputStage(float* left, float* right, int n)
{
    const double sr = sampleRate;
    const float* dL = alignedDryL.data();
    const float* dR = alignedDryR.data();

    // The slot fade state, read once. Read before the level match so that the loudness filters
    // run in the same pass: every recursion of the stage then overlaps with the others.
    const int s = slotFadeState.load();
    const bool measure = s == slotFadeIdle && settings.meterSlots;
    const double weightedSquares = matchGainAndMix(left, right, n, measure);

    lastAudioMs.exchange(millisecondClock());

    // Slot loudness, only while no slot fade runs.
    if (measure) meterSlotLoudness(weightedSquares, n);
    applySlotGainAndFade(left, right, n, s);

    // 8. Global bypass: an equal-power crossfade to the aligned dry signal.
    crossfadeBypass(bypassRamp, refs.globalBypass->load() > 0.5f, sr, left, right, dL, dR, n);
}

// The level match, the output gain under the intensity law and the global mix. While measuring,
// returns the sum of the squares of the weighted result over the block.
double SketchProcessor::matchGainAndMix(float* left, float* right, int n, bool measure)
{
    const bool match = refs.intMatch->load() > 0.5f;
    const float outDb = refs.outGain->load();
    const float g = outDb <= -100.0f ? 0.0f : std::pow(10.0f, outDb / 20.0f);
    // A gain of 0 keeps a finite log so that intensity 0 still gives unity, never NaN.
    const float lnG = g > 0.0f ? std::log(g) : -FLT_MAX;
    const float* curve = intensityCurve.data();
    const MixInputs in{alignedDryL.data(), alignedDryR.data(), curve,
                       GainLaw(g, lnG, blockIntensityConstant, curve[0]), refs.mix->load()};

    if (!measure && !settings.trackLevelMatch && !match && levelMatchGain == 1.0)
    {
        // The gain stays exactly 1 and nothing reads the powers.
        gainAndMix(in, (float)levelMatchGain, left, right, n);
        return 0.0;
    }

    const double sr = sampleRate;
    LevelMatch levelMatch{levelMatchDryPower,
                          levelMatchWetPower,
                          levelMatchGain,
                          1.0 - std::exp(-1.0 / sr),
                          (float)(1.0 - std::exp(-1.0 / (0.3 * sr))),
                          match};
    Weighting weighting(kShelf, kHighPass, kState);
    if (measure)
    {
        matchAndMix<true>(in, levelMatch, weighting, left, right, n);
        weighting.store(kState);
    }
    else
        matchAndMix<false>(in, levelMatch, weighting, left, right, n);

    levelMatchDryPower = levelMatch.dryPower;
    levelMatchWetPower = levelMatch.wetPower;
    levelMatchGain = levelMatch.gain;
    return weighting.total();
}

// The active slot's loudness: the weighted mean square averaged over about 3 s, each block
// weighted by its length. Silent blocks add nothing.
void SketchProcessor::meterSlotLoudness(double weightedSquares, int n)
{
    const double meanSquare = weightedSquares / n;
    if (meanSquare > 1.0e-9)
    {
        const int k = juce::jlimit(0, 3, meterSlot.load());
        const float seconds = slotSeconds[k].load();
        if (seconds > 0.0f)
        {
            const double a = std::exp(-n / (3.0 * sampleRate));
            slotLoudness[k].exchange((float)(meanSquare * (1.0 - a) + slotLoudness[k].load() * a));
        }
        else
        {
            slotLoudness[k].exchange((float)meanSquare);
        }
        slotSeconds[k].exchange(seconds + (float)(n / sampleRate));
    }
}

// The slot loudness match's gain (smoothed over 0.1 s) and the fade of a slot switch (a raised
// cosine over 5 ms after a hold of silence); s is the fade state read at the top of the block.
void SketchProcessor::applySlotGainAndFade(float* left, float* right, int n, int s)
{
    float target = 1.0f;
    if (loudMatch.load()) target = std::pow(10.0f, slotMatchGainDb(meterSlot.load()) / 20.0f);

    if (s == slotFadeIdle && target == 1.0f && slotMatchGain == 1.0)
    {
        fadeGain = 1.0f;
        return;
    }

    const double sr = sampleRate;
    const float c3 = 1.0f - (float)std::exp(-1.0 / (0.1 * sr));
    const float step = (float)(1.0 / (0.005 * sr));
    int hold = s == slotFadeIn ? fadeHoldSamples.load() : 0;
    const float pi = juce::MathConstants<float>::pi;

    for (int t = 0; t < n; ++t)
    {
        slotMatchGain += (target - slotMatchGain) * c3;
        if (std::abs(slotMatchGain - target) < 1.0e-6) slotMatchGain = target;

        s = advanceFade(slotFadeState, s, hold, fadeGain, step);
        const float w = fadeGain >= 1.0f ? 1.0f : 0.5f - 0.5f * std::cos(pi * fadeGain);
        const float gain = w * (float)slotMatchGain;
        left[t] *= gain;
        right[t] *= gain;
    }

    // A hold spans blocks.
    if (s == slotFadeIn) fadeHoldSamples.exchange(hold);
}
