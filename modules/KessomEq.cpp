#include "KessomEq.h"

#include "Decibels.h"
#include "DriveMath.h"
#include "Headroom.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double kessomerHz[kessomerFilters] = {200.0, 400.0, 2200.0, 4500.0, 8000.0};
enum
{
    lp200,
    lp400,
    lp2200,
    lp4500,
    lp8000
};

inline float tubeVoice(float u)
{
    return (saturate(u + 0.2f) - 0.19737533f) * 0.41666666f;
}

inline float solidVoice(float u)
{
    const float c = std::clamp(u, -1.0f, 1.0f);
    return 0.6f * (c - c * c * c / 3.0f);
}

// The per-sample kernel of one channel; Filter runs filter f of the channel on a sample.
template <typename Filter>
void kessomerChannel(float* x, int n, int voice, float gL, float gM, float gH, Filter&& filter)
{
    for (int i = 0; i < n; ++i)
    {
        const float in = withinHeadroom(x[i]);
        const float low = filter(lp200, in);
        const float mid = filter(lp2200, in) - filter(lp400, in);
        const float high = in - filter(lp4500, in);

        float boost = 0.0f, cut = 0.0f;
        const float bandL = gL * low;
        const float bandM = 1.2f * gM * mid;
        const float bandH = gH * high;
        (gL >= 0.0f ? boost : cut) += bandL;
        (gM >= 0.0f ? boost : cut) += bandM;
        (gH >= 0.0f ? boost : cut) += bandH;

        float m = 0.0f;
        if (boost != 0.0f)
        {
            const float u = 2.5f * boost;
            if (voice == keqTube)
                m = tubeVoice(u);
            else if (voice == keqTape)
                m = filter(lp8000, 0.4f * saturate(u));
            else
                m = solidVoice(u);
        }
        x[i] = in + cut + m;
    }
}

} // namespace

void prepareKessomer(KessomerState& state, double sampleRate)
{
    state = KessomerState{};
    state.matchedRate = sampleRate > 44100.000001 ? sampleRate : 0.0;
    if (state.matchedRate <= 0.0) return;

    for (int f = 0; f < kessomerFilters; ++f)
    {
        fitMatchedOnePole(kessomerHz[f], state.matchedRate, state.matched[f]);
        if (!isStableMatchedSection(state.matched[f]))
        {
            state.matchedRate = 0.0;
            return;
        }
    }
}

void resetKessomer(KessomerState& state)
{
    for (auto& filter : state.onePole)
        filter[0] = filter[1] = 0.0f;
    for (auto& filter : state.matchedState)
        for (auto& channel : filter)
            channel[0] = channel[1] = 0.0;
}

void processKessomerEq(KessomerState& state, float* left, float* right, int n, int voice, double sampleRate,
                       float lowDb, float midDb, float highDb)
{
    if (std::abs(lowDb) <= 0.05f && std::abs(midDb) <= 0.05f && std::abs(highDb) <= 0.05f) return;

    const float gL = gainFromDecibels(lowDb) - 1.0f;
    const float gM = gainFromDecibels(midDb) - 1.0f;
    const float gH = gainFromDecibels(highDb) - 1.0f;
    voice = std::clamp(voice, 0, 2);

    const bool matched = state.matchedRate > 0.0 && std::abs(state.matchedRate - sampleRate) < 1.0e-6;
    float* channels[2] = {left, right};

    if (matched)
    {
        for (int ch = 0; ch < 2; ++ch)
            kessomerChannel(channels[ch], n, voice, gL, gM, gH,
                            [&](int f, float in)
                            {
                                const auto& c = state.matched[f];
                                double* s = state.matchedState[f][ch];
                                const double x = in;
                                const double t = c.b0 * x + s[0];
                                s[0] = c.b1 * x - c.a1 * t + s[1];
                                s[1] = c.b2 * x - c.a2 * t;
                                return (float)t;
                            });
        return;
    }

    const float fs = (float)sampleRate;
    float coef[kessomerFilters];
    for (int f = 0; f < kessomerFilters; ++f)
        coef[f] = onePole((float)kessomerHz[f], fs);

    for (int ch = 0; ch < 2; ++ch)
        kessomerChannel(channels[ch], n, voice, gL, gM, gH,
                        [&](int f, float in)
                        {
                            float& s = state.onePole[f][ch];
                            s += (in - s) * coef[f];
                            return s;
                        });
}

void prepareKessomEq(KessomEqState& state, double sampleRate, bool withSpectre)
{
    prepareKessomer(state.kessomer, sampleRate);
    if (withSpectre) prepareSpectre(state.spectre, sampleRate);
    state.modelCache = -1;
}

void resetKessomEq(KessomEqState& state)
{
    resetKessomer(state.kessomer);
    if (state.spectre.prepared) clearSpectre(state.spectre);
}

void selectKessomEqModel(KessomEqState& state, int model)
{
    if (model != state.modelCache && model == keqSpectre && state.spectre.prepared)
        clearSpectre(state.spectre);
    state.modelCache = model;
    state.model = model;
}

namespace
{
// While the Kessomer's output delay is not in use its history follows the input.
void followKessomerDelay(StereoRing& outputDelay, const float* left, const float* right, int n)
{
    const int size = outputDelay.length();
    if (size <= 1) return;
    int pos = outputDelay.pos;
    for (int i = 0; i < n; ++i)
    {
        outputDelay.l[(size_t)pos] = left[i];
        outputDelay.r[(size_t)pos] = right[i];
        pos = pos + 1 == size ? 0 : pos + 1;
    }
    outputDelay.pos = pos;
}

// Back from a pause: the stage starts from silence, its dry history from the last inputs.
void resumeSpectre(SpectreState& spectre, const StereoRing& outputDelay)
{
    clearSpectre(spectre);
    const int size = outputDelay.length();
    if (size < spectreDryLength + 1) return;
    for (int j = 0; j < spectreDryLength; ++j)
    {
        const auto k = (size_t)((outputDelay.pos - spectreDryLength + j + size) % size);
        spectre.dryHistory[0][j] = outputDelay.l[k];
        spectre.dryHistory[1][j] = outputDelay.r[k];
    }
}
} // namespace

void processKessomEq(KessomEqState& state, StereoRing& outputDelay, float* left, float* right, int n,
                     double sampleRate)
{
    if (state.paused && state.model == keqSpectre && state.spectre.prepared)
        resumeSpectre(state.spectre, outputDelay);
    state.paused = false;

    if (state.model == keqSpectre)
    {
        if (state.spectre.prepared)
        {
            followKessomerDelay(outputDelay, left, right, n);
            designSpectreBands(state.spectre, state.bands);
            processSpectre(state.spectre, left, right, n);
        }
        else
            outputDelay.process(left, right, n);
        return;
    }

    processKessomerEq(state.kessomer, left, right, n, state.voice, sampleRate, state.low, state.mid,
                      state.high);
    outputDelay.process(left, right, n);
}

void pauseKessomEq(KessomEqState& state, StereoRing& outputDelay, const float* left, const float* right,
                   int n)
{
    followKessomerDelay(outputDelay, left, right, n);
    state.paused = true;
}
