#include "SketchProcessor.h"

#include "../modules/BypassCrossfade.h"

#include <cfloat>
#include <cmath>
#include <type_traits>

void SketchProcessor::runOutputStage(float* left, float* right, int n)
{
    const double sr = sampleRate;
    const float* dL = alignedDryL.data();
    const float* dR = alignedDryR.data();
    const float* curve = intensityCurve.data();

    // 1. Level match, output gain under the intensity law, global mix.
    const bool match = refs.intMatch->load() > 0.5f;
    const float outDb = refs.outGain->load();
    const float mix = refs.mix->load();
    const float g = outDb <= -100.0f ? 0.0f : std::pow(10.0f, outDb / 20.0f);
    // A gain of 0 keeps a finite log so that intensity 0 still gives unity, never NaN.
    const float lnG = g > 0.0f ? std::log(g) : -FLT_MAX;

    const float constantG = (curve[0] < 1.0f && lnG != 0.0f) ? std::exp(curve[0] * lnG) : g;

    const double c1 = 1.0 - std::exp(-1.0 / sr);
    const float c2 = (float)(1.0 - std::exp(-1.0 / (0.3 * sr)));

    // 3. The slot fade state, read once. Read before the level match so that the loudness filters
    // run in the same pass: every recursion of the stage then overlaps with the others.
    int s = slotFadeState.load();
    const bool measure = s == slotFadeIdle && meterSlots;

    // 1. and 4.1: level match, gains and mix; the K-weighting of the result, both channels at once.
    struct Section
    {
        double b0, b1, b2, a1, a2;
        double x1[2], x2[2], y1[2], y2[2];

        Section(const double* k, const double (&state)[2][2][4], int section)
            : b0(k[0]), b1(k[1]), b2(k[2]), a1(k[3]), a2(k[4])
        {
            for (int c = 0; c < 2; ++c)
            {
                x1[c] = state[c][section][0];
                x2[c] = state[c][section][1];
                y1[c] = state[c][section][2];
                y2[c] = state[c][section][3];
            }
        }
        void store(double (&state)[2][2][4], int section) const
        {
            for (int c = 0; c < 2; ++c)
            {
                state[c][section][0] = x1[c];
                state[c][section][1] = x2[c];
                state[c][section][2] = y1[c];
                state[c][section][3] = y2[c];
            }
        }
        double run(int c, double in)
        {
            const double y = b0 * in + b1 * x1[c] + b2 * x2[c] - a1 * y1[c] - a2 * y2[c];
            x2[c] = x1[c];
            x1[c] = in;
            y2[c] = y1[c];
            y1[c] = y;
            return y;
        }
    };
    Section shelf(kShelf, kState, 0), highPass(kHighPass, kState, 1);
    double sumL = 0.0, sumR = 0.0;

    double dryPower = levelMatchDryPower;
    double wetPower = levelMatchWetPower;
    double lmGain = levelMatchGain;

    auto levelMatch = [&](auto measuring)
    {
        for (int t = 0; t < n; ++t)
        {
            const double dl = dL[t], dr = dR[t];
            const double wl = left[t], wr = right[t];
            dryPower += (0.5 * (dl * dl + dr * dr) - dryPower) * c1;
            wetPower += (0.5 * (wl * wl + wr * wr) - wetPower) * c1;

            float targetGain = 1.0f;
            if (match && wetPower > 1.0e-10 && dryPower > 1.0e-10)
            {
                targetGain = (float)std::sqrt(dryPower / wetPower);
                targetGain = std::min(targetGain, 15.85f);
                if (targetGain < 0.0631f) targetGain = 0.0631f;
            }
            lmGain += (targetGain - lmGain) * c2;
            if (!match && std::abs(lmGain - 1.0) < 1.0e-4) lmGain = 1.0;

            const float I = curve[t];
            const float G =
                blockIntensityConstant ? constantG : ((I < 1.0f && lnG != 0.0f) ? std::exp(I * lnG) : g);
            const float gain = (float)lmGain;

            const float yl = left[t] * gain * G * mix + dL[t] * (1.0f - mix);
            const float yr = right[t] * gain * G * mix + dR[t] * (1.0f - mix);
            left[t] = yl;
            right[t] = yr;

            if constexpr (decltype(measuring)::value)
            {
                const double kl = highPass.run(0, shelf.run(0, yl));
                const double kr = highPass.run(1, shelf.run(1, yr));
                sumL += kl * kl;
                sumR += kr * kr;
            }
        }
    };
    if (measure)
        levelMatch(std::true_type{});
    else if (!trackLevelMatch && !match && lmGain == 1.0)
    {
        // The gain stays exactly 1 and nothing reads the powers: only the gains and the mix.
        const float gain = (float)lmGain;
        for (int t = 0; t < n; ++t)
        {
            const float I = curve[t];
            const float G =
                blockIntensityConstant ? constantG : ((I < 1.0f && lnG != 0.0f) ? std::exp(I * lnG) : g);
            left[t] = left[t] * gain * G * mix + dL[t] * (1.0f - mix);
            right[t] = right[t] * gain * G * mix + dR[t] * (1.0f - mix);
        }
    }
    else
        levelMatch(std::false_type{});

    levelMatchDryPower = dryPower;
    levelMatchWetPower = wetPower;
    levelMatchGain = lmGain;

    // 2. Last-audio time.
    lastAudioMs.exchange(millisecondClock());

    // 4. Slot loudness, only while no slot fade runs.
    if (measure)
    {
        shelf.store(kState, 0);
        highPass.store(kState, 1);
        const double meanSquare = (sumL + sumR) / n;
        if (meanSquare > 1.0e-9)
        {
            const int k = juce::jlimit(0, 3, meterSlot.load());
            const float seconds = slotSeconds[k].load();
            if (seconds > 0.0f)
            {
                const double a = std::exp(-n / (3.0 * sr));
                slotLoudness[k].exchange((float)(meanSquare * (1.0 - a) + slotLoudness[k].load() * a));
            }
            else
            {
                slotLoudness[k].exchange((float)meanSquare);
            }
            slotSeconds[k].exchange(seconds + (float)(n / sr));
        }
    }

    // 5. Slot-match target.
    float target = 1.0f;
    if (loudMatch.load())
        target = std::pow(10.0f, slotMatchGainDb(meterSlot.load()) / 20.0f);

    // 6./7. Slot gain and fade.
    if (s == slotFadeIdle && target == 1.0f && slotMatchGain == 1.0)
    {
        fadeGain = 1.0f;
    }
    else
    {
        const float c3 = 1.0f - (float) std::exp(-1.0 / (0.1 * sr));
        const float step = (float) (1.0 / (0.005 * sr));
        int hold = s == slotFadeIn ? fadeHoldSamples.load() : 0;
        const float pi = juce::MathConstants<float>::pi;

        for (int t = 0; t < n; ++t)
        {
            slotMatchGain += (target - slotMatchGain) * c3;
            if (std::abs(slotMatchGain - target) < 1.0e-6)
                slotMatchGain = target;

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
                    if (slotFadeState.compare_exchange_strong(expected, slotFadeSilent))
                        s = slotFadeSilent;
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
                        if (slotFadeState.compare_exchange_strong(expected, slotFadeIdle))
                            s = slotFadeIdle;
                    }
                }
                break;
            }

            const float w = fadeGain >= 1.0f ? 1.0f : 0.5f - 0.5f * std::cos(pi * fadeGain);
            const float gain = w * (float) slotMatchGain;
            left[t] *= gain;
            right[t] *= gain;
        }

        if (s == slotFadeIn)
            fadeHoldSamples.exchange(hold);
    }

    // 8. Global bypass: an equal-power crossfade to the aligned dry signal.
    crossfadeBypass(bypassRamp, refs.globalBypass->load() > 0.5f, sr, left, right, dL, dR, n);
}
