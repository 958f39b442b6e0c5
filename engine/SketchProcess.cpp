#include "SketchProcessor.h"

#include "../modules/ModuleDispatch.h"

#include <cfloat>
#include <cmath>

namespace
{
// Natural log of a linear gain for the intensity law. A gain of exactly 0 becomes a finite
// log so that intensity 0 still gives unity (exp(0 * log) = 1) rather than NaN.
inline float safeLog(float gain)
{
    const float l = std::log(gain);
    return l < -FLT_MAX ? -FLT_MAX : l;
}

// g to the power I, as exp(I ln g) while I is below 1.
inline float intensityGain(float intensity, float gain, float logGain)
{
    return (intensity < 1.0f && logGain != 0.0f) ? std::exp(intensity * logGain) : gain;
}

// One gain of the block under the intensity law. A block whose intensity does not move (the
// usual case once the smoothing has settled) needs the exponential only once.
struct GainLaw
{
    float gain, logGain;
    bool constant;
    float constantValue;

    GainLaw(float g, float lg, bool constantIntensity, float intensity)
        : gain(g), logGain(lg), constant(constantIntensity),
          constantValue(constantIntensity ? intensityGain(intensity, g, lg) : g)
    {
    }

    float at(float intensity) const { return constant ? constantValue : intensityGain(intensity, gain, logGain); }
};
} // namespace

void SketchProcessor::ensureBlockCapacity(int n)
{
    // The only allocations of a block, made when the host exceeds the prepared size.
    auto grow = [n](std::vector<float>& v)
    {
        if ((int) v.size() < n)
            v.resize((size_t) n, 0.0f);
    };
    grow(intensityCurve);
    grow(alignedDryL);
    grow(alignedDryR);
    grow(cassetteBlend);
    grow(moduleDryL);
    grow(moduleDryR);
    grow(clipScratchL);
    grow(clipScratchR);

    if (moduleScratch.getNumChannels() < 2 || moduleScratch.getNumSamples() < n)
        moduleScratch.setSize(2, n);

    const auto needed = (size_t) (n + engineLatency() + 8);
    if (chainInputL.size() < needed)
    {
        chainInputL.assign(needed, 0.0f);
        chainInputR.assign(needed, 0.0f);
        chainInputPos = 0;
    }
}

double SketchProcessor::smoothingStart() const
{
    // An owner that set currentIntensity directly (its reset) restarts the smoothing there.
    return (float) intensityState == currentIntensity ? intensityState : (double) currentIntensity;
}

void SketchProcessor::runIntensityOnly(int n, float target, float smoothing)
{
    double ci = smoothingStart();
    for (int t = 0; t < n; ++t)
    {
        ci += (target - ci) * smoothing;
        if (std::abs(target - ci) < 1.0e-4)
            ci = target;
        intensityCurve[(size_t) t] = (float) ci;
    }
    intensityState = ci;
    currentIntensity = (float) ci;
}

void SketchProcessor::runInputStage(float* left, float* right, int n, float target, float smoothing, float lnIn)
{
    const int dryLength = alignedDryLength;
    auto& ringL = alignedDryRing.l;
    auto& ringR = alignedDryRing.r;
    int dryPos = alignedDryRing.pos;
    const int chainLength = (int) chainInputL.size();
    double ci = smoothingStart();

    for (int t = 0; t < n; ++t)
    {
        float l = left[t];
        float r = right[t];
        if (!std::isfinite(l))
            l = 0.0f;
        if (!std::isfinite(r))
            r = 0.0f;

        // A ring of length 1 would delay by one sample; with no latency the dry is the input.
        if (dryLength > 1)
        {
            const int q = dryPos + 1 == dryLength ? 0 : dryPos + 1;
            alignedDryL[(size_t) t] = ringL[(size_t) q];
            alignedDryR[(size_t) t] = ringR[(size_t) q];
            ringL[(size_t) dryPos] = l;
            ringR[(size_t) dryPos] = r;
            dryPos = q;
        }
        else
        {
            alignedDryL[(size_t) t] = l;
            alignedDryR[(size_t) t] = r;
        }

        ci += (target - ci) * smoothing;
        if (std::abs(target - ci) < 1.0e-4)
            ci = target;
        const float intensity = (float) ci;
        intensityCurve[(size_t) t] = intensity;

        if (lnIn != 0.0f)
        {
            const float g = std::exp(intensity * lnIn);
            l *= g;
            r *= g;
        }
        left[t] = l;
        right[t] = r;

        chainInputL[(size_t) chainInputPos] = l;
        chainInputR[(size_t) chainInputPos] = r;
        chainInputPos = chainInputPos + 1 == chainLength ? 0 : chainInputPos + 1;
    }

    alignedDryRing.pos = dryPos;
    intensityState = ci;
    currentIntensity = (float) ci;
}

void SketchProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int n = buffer.getNumSamples();
    if (buffer.getNumChannels() < 2 || n <= 0)
        return;

    // Nothing is sized before the first prepare: pass the audio through untouched.
    if (!prepared)
        return;

    juce::ScopedNoDenormals noDenormals;

    float* left = buffer.getWritePointer(0);
    float* right = buffer.getWritePointer(1);

    const float target = refs.intensity->load();
    const float smoothing = 1.0f - (float) std::exp(-1.0 / (0.015 * sampleRate));
    const float lnIn = refs.inGain->load() * 0.05f * 2.3025851f;

    BlockContext context{*this};
    context.numSamples = n;
    context.cassetteLineLength = cassLatency + 1;

    float pos[numModules];
    for (int m = 0; m < numModules; ++m)
    {
        pos[m] = paramRefs[m].pos->load();
        // The gains and their logarithms only change when their decibels do.
        const float inDb = paramRefs[m].in->load();
        const float outDb = paramRefs[m].out->load();
        if (!(inDb == gainCache[m].inDb))
        {
            gainCache[m].inDb = inDb;
            moduleInGain[m] = std::pow(10.0f, 0.05f * inDb);
            moduleInLog[m] = safeLog(moduleInGain[m]);
        }
        if (!(outDb == gainCache[m].outDb))
        {
            gainCache[m].outDb = outDb;
            moduleOutGain[m] = std::pow(10.0f, 0.05f * outDb);
            moduleOutLog[m] = safeLog(moduleOutGain[m]);
        }
        moduleMix[m] = paramRefs[m].mix->load();
        chainOrder[m] = m;
    }

    // Stable insertion sort by position: equal positions keep module index order.
    for (int j = 1; j < numModules; ++j)
    {
        const int m = chainOrder[j];
        int k = j;
        while (k > 0 && pos[chainOrder[k - 1]] > pos[m])
        {
            chainOrder[k] = chainOrder[k - 1];
            --k;
        }
        chainOrder[k] = m;
    }

    for (int m = 0; m < numModules; ++m)
        context.moduleOn[m] = refs.on[m]->load() > 0.5f;

    if (refs.fltFollow->load() > 0.5f && context.moduleOn[modTexture])
    {
        for (int p = 0; p < numModules; ++p)
        {
            if (chainOrder[p] == modTexture)
            {
                context.filterFollowsTexture = true;
                break;
            }
            if (chainOrder[p] == modFilter)
                break;
        }
    }

    ensureBlockCapacity(n);

    const int start = juce::jlimit(0, numModules, chainStart);
    const int end = juce::jlimit(start, numModules, chainEnd);

    if (runPreChain)
    {
        if (start > 0)
            runIntensityOnly(n, target, smoothing);
        else
            runInputStage(left, right, n, target, smoothing, lnIn);
    }

    blockIntensityConstant = true;
    for (int t = 1; t < n; ++t)
        if (intensityCurve[(size_t) t] != intensityCurve[0])
        {
            blockIntensityConstant = false;
            break;
        }

    runChain(context, left, right, n, start, end);

    if (end > numModules - 1)
        runOutputStage(left, right, n);
}

void SketchProcessor::runChain(BlockContext& context, float* left, float* right, int n, int start, int end)
{
    const float* curve = intensityCurve.data();
    float* dryL = moduleDryL.data();
    float* dryR = moduleDryR.data();

    // y = w at a mix of exactly 1, else the blend with the dry reference x.
    auto mixInto = [](float& y, float w, float x, float k) { y = (k == 1.0f) ? w : x + k * (w - x); };

    for (int p = start; p < end; ++p)
    {
        const int m = chainOrder[p];
        if (!maskHas(processMask, m))
            continue;

        const GainLaw gainIn(moduleInGain[m], moduleInLog[m], blockIntensityConstant, curve[0]);
        const GainLaw gainOut(moduleOutGain[m], moduleOutLog[m], blockIntensityConstant, curve[0]);
        const float mix = moduleMix[m];
        const bool on = context.moduleOn[m];

        if (m == modBoom || m >= modColor)
        {
            const int delay = moduleLatency(m);
            std::copy(left, left + n, dryL);
            std::copy(right, right + n, dryR);

            if (delay > 0)
            {
                StereoRing* ring = m == modDrive      ? &drvDryRing
                                   : m == modSqueeze  ? &sqDryRing
                                   : m == modKessomEq ? &keqDryRing
                                   : m == modPunch    ? &punDryRing
                                                      : &vulfDryRing;
                ring->process(dryL, dryR, n);
            }

            if (!on)
            {
                if (delay > 0)
                    processModuleBlock(context, m, left, right, false);
                continue;
            }

            for (int t = 0; t < n; ++t)
            {
                currentIntensity = curve[t];
                const float g = gainIn.at(curve[t]);
                left[t] *= g;
                right[t] *= g;
            }

            processModuleBlock(context, m, left, right, true);

            for (int t = 0; t < n; ++t)
            {
                const float I = curve[t];
                currentIntensity = I;
                const float g = gainOut.at(I);
                const float k = m == modVulf ? mix * I : mix;
                mixInto(left[t], left[t] * g, dryL[t], k);
                mixInto(right[t], right[t] * g, dryR[t], k);
            }
        }
        else if (m == modEchoBuss && on)
        {
            for (int t = 0; t < n; ++t)
            {
                currentIntensity = curve[t];
                dryL[t] = left[t];
                dryR[t] = right[t];
                const float g = gainIn.at(curve[t]);
                left[t] *= g;
                right[t] *= g;
            }

            // The echo buss block kernel plugs in here.

            for (int t = 0; t < n; ++t)
            {
                const float g = gainOut.at(curve[t]);
                mixInto(left[t], left[t] * g, dryL[t], mix);
                mixInto(right[t], right[t] * g, dryR[t], mix);
            }
        }
        else if (m == modCassette && on)
        {
            auto& cs = cassette;
            for (int t = 0; t < n; ++t)
            {
                const float I = curve[t];
                currentIntensity = I;
                float dl = left[t], dr = right[t];
                cassetteLatencySample(cs, &dl, &dr);
                dryL[t] = dl;
                dryR[t] = dr;
                const float g = gainIn.at(I);
                left[t] *= g;
                right[t] *= g;
                cassetteBlend[(size_t) t] =
                    I >= 1.0f ? 1.0f : (I <= 0.0f ? 0.0f : 1.0f - std::pow(1.0f - I, 1.7308015189206372f));
            }

            // Until the cassette's filters arrive its wet path is the same latency as its dry one.
            const int wetLength = (int) cs.wetL.size();
            if (wetLength > 1)
            {
                for (int t = 0; t < n; ++t)
                {
                    const int next = cs.wetPos + 1 == wetLength ? 0 : cs.wetPos + 1;
                    const float ol = cs.wetL[(size_t) next], orr = cs.wetR[(size_t) next];
                    cs.wetL[(size_t) cs.wetPos] = left[t];
                    cs.wetR[(size_t) cs.wetPos] = right[t];
                    cs.wetPos = next;
                    left[t] = ol;
                    right[t] = orr;
                }
            }

            for (int t = 0; t < n; ++t)
            {
                const float g = gainOut.at(curve[t]);
                // The cassette always blends, also at a mix of 1.
                left[t] = dryL[t] + mix * (left[t] * g - dryL[t]);
                right[t] = dryR[t] + mix * (right[t] * g - dryR[t]);
            }
        }
        else if (on && m != modCassette && m != modEchoBuss)
        {
            for (int t = 0; t < n; ++t)
            {
                const float I = curve[t];
                currentIntensity = I;
                const float x0 = left[t], x1 = right[t];
                const float gi = gainIn.at(I);
                float sL = x0 * gi, sR = x1 * gi;
                processModuleSample(context, m, &sL, &sR);
                const float go = gainOut.at(I);
                const float k = m == modKnock ? mix * I : mix;
                mixInto(left[t], sL * go, x0, k);
                mixInto(right[t], sR * go, x1, k);
            }
        }
        else if (m == modCassette)
        {
            // An off cassette keeps its latency line running so its delay does not depend on
            // the switch; the other off per-sample modules return at once.
            for (int t = 0; t < n; ++t)
                processModuleSample(context, m, left + t, right + t);
        }
    }
}
