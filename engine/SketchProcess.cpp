#include "SketchProcessor.h"

#include "ModulePass.h"
#include "../modules/SortIndices.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{
// Natural log of a linear gain for the intensity law. A gain of exactly 0 becomes a finite
// log so that intensity 0 still gives unity (exp(0 * log) = 1) rather than NaN.
inline float safeLog(float gain)
{
    const float l = std::log(gain);
    return l < -FLT_MAX ? -FLT_MAX : l;
}

// Both channels times the law's gain of each sample; a constant unity gain leaves them as they are.
void applyGainLaw(const GainLaw& law, const float* curve, float* left, float* right, int n)
{
    if (law.constant)
    {
        const float g = law.constantValue;
        if (g == 1.0f) return;
        for (int t = 0; t < n; ++t)
        {
            left[t] *= g;
            right[t] *= g;
        }
        return;
    }
    for (int t = 0; t < n; ++t)
    {
        const float g = law.at(curve[t]);
        left[t] *= g;
        right[t] *= g;
    }
}

// A non-finite sample becomes 0; the test on the exponent bits lets a loop run several at a time.
inline float finiteOrZero(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u ? 0.0f : x;
}

// No infinite or not-a-number sample in either channel: no sample has every exponent bit set.
bool allFinite(const float* left, const float* right, int n)
{
    std::uint32_t worst = 0;
    for (int t = 0; t < n; ++t)
    {
        std::uint32_t l, r;
        std::memcpy(&l, left + t, sizeof l);
        std::memcpy(&r, right + t, sizeof r);
        worst = std::max(worst, std::max(l & 0x7fffffffu, r & 0x7fffffffu));
    }
    return worst < 0x7f800000u;
}

// w at a mix of exactly 1, else the blend with the dry reference x.
inline float mixed(float w, float x, float k)
{
    return k == 1.0f ? w : x + k * (w - x);
}

// The wet output times the output law, blended with the dry reference at the mix (times each
// sample's intensity where byIntensity). The cases with a constant gain have loops of their own
// that the compiler can widen; the arithmetic of every sample is the same in all of them.
void mixWet(float* left, float* right, const float* dryL, const float* dryR, const float* curve, int n,
            const GainLaw& gainOut, float mix, bool byIntensity)
{
    if (gainOut.constant)
    {
        const float g = gainOut.constantValue;
        bool anyWhole = false; // a sample whose mix is exactly 1 takes the wet alone
        for (int t = 0; t < n && byIntensity; ++t)
            anyWhole |= mix * curve[t] == 1.0f;
        if (anyWhole)
            for (int t = 0; t < n; ++t)
            {
                const float k = mix * curve[t];
                left[t] = mixed(left[t] * g, dryL[t], k);
                right[t] = mixed(right[t] * g, dryR[t], k);
            }
        else if (byIntensity)
            for (int t = 0; t < n; ++t)
            {
                const float k = mix * curve[t];
                left[t] = dryL[t] + k * (left[t] * g - dryL[t]);
                right[t] = dryR[t] + k * (right[t] * g - dryR[t]);
            }
        else if (mix == 1.0f)
            for (int t = 0; t < n; ++t)
            {
                left[t] = left[t] * g;
                right[t] = right[t] * g;
            }
        else
            for (int t = 0; t < n; ++t)
            {
                left[t] = dryL[t] + mix * (left[t] * g - dryL[t]);
                right[t] = dryR[t] + mix * (right[t] * g - dryR[t]);
            }
        return;
    }
    for (int t = 0; t < n; ++t)
    {
        const float I = curve[t];
        const float g = gainOut.at(I);
        const float k = byIntensity ? mix * I : mix;
        left[t] = mixed(left[t] * g, dryL[t], k);
        right[t] = mixed(right[t] * g, dryR[t], k);
    }
}

// True when the output gain and mix leave a module's wet output as it is.
inline bool wetPassesUnchanged(const GainLaw& gainOut, float mix)
{
    return gainOut.constant && gainOut.constantValue == 1.0f && mix == 1.0f;
}

} // namespace

double SketchProcessor::smoothingStart() const
{
    // An owner that set currentIntensity directly (its reset) restarts the smoothing there.
    return (float)intensityState == currentIntensity ? intensityState : (double)currentIntensity;
}

// The smoothed intensity of n samples into intensityCurve, from ci on; returns where it ends.
// Once at the target the smoothing stays there exactly, so a settled block needs no recursion.
double SketchProcessor::smoothIntensity(double ci, int n, float target, float smoothing)
{
    float* curve = intensityCurve.data();
    if (ci == (double)target)
    {
        std::fill(curve, curve + n, target);
        return ci;
    }
    for (int t = 0; t < n; ++t)
    {
        ci += (target - ci) * smoothing;
        if (std::abs(target - ci) < 1.0e-4) ci = target;
        curve[t] = (float)ci;
    }
    return ci;
}

void SketchProcessor::runIntensityOnly(int n, float target, float smoothing)
{
    const double ci = smoothIntensity(smoothingStart(), n, target, smoothing);
    intensityState = ci;
    currentIntensity = (float)ci;
}

void SketchProcessor::runInputStage(float* left, float* right, int n, float target, float smoothing,
                                    float lnIn)
{
    const int dryLength = alignedDryLength;
    auto& ringL = alignedDryRing.l;
    auto& ringR = alignedDryRing.r;
    int dryPos = alignedDryRing.pos;
    const int chainLength = (int)chainInputL.size();
    const double from = smoothingStart();
    const double ci = smoothIntensity(from, n, target, smoothing);
    // A settled intensity gives every sample of the block the same input gain.
    const bool settled = from == (double)target;
    const float settledGain = settled && lnIn != 0.0f ? std::exp(target * lnIn) : 1.0f;

    // Stage by stage over the block: only the rings' positions run from sample to sample, so
    // the rest goes several samples at a time.
    for (int t = 0; t < n; ++t)
    {
        left[t] = finiteOrZero(left[t]);
        right[t] = finiteOrZero(right[t]);
    }

    // A ring of length 1 would delay by one sample; with no latency the dry is the input.
    if (dryLength > 1)
        delayRuns(ringL.data(), ringR.data(), dryLength, dryPos, left, right, alignedDryL.data(),
                  alignedDryR.data(), n);
    else
    {
        std::copy_n(left, n, alignedDryL.begin());
        std::copy_n(right, n, alignedDryR.begin());
    }

    if (lnIn != 0.0f)
    {
        if (settled)
            for (int t = 0; t < n; ++t)
            {
                left[t] *= settledGain;
                right[t] *= settledGain;
            }
        else
            for (int t = 0; t < n; ++t)
            {
                const float g = std::exp(intensityCurve[(size_t)t] * lnIn);
                left[t] *= g;
                right[t] *= g;
            }
    }

    for (int t = 0; t < n && chainLength > 0;)
    {
        const int run = std::min(n - t, chainLength - chainInputPos);
        std::copy_n(left + t, run, chainInputL.begin() + chainInputPos);
        std::copy_n(right + t, run, chainInputR.begin() + chainInputPos);
        chainInputPos = chainInputPos + run == chainLength ? 0 : chainInputPos + run;
        t += run;
    }

    alignedDryRing.pos = dryPos;
    intensityState = ci;
    currentIntensity = (float)ci;
}

void SketchProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int n = buffer.getNumSamples();
    if (buffer.getNumChannels() < 2 || n <= 0) return;

    // Nothing is sized before the first prepare: pass the audio through untouched.
    if (!prepared) return;

    juce::ScopedNoDenormals noDenormals;

    // A host block beyond the prepared size runs in slices of it, so that no module buffer sized
    // at preparation can overrun and nothing allocates on the audio thread. Every slice runs the
    // owner's chain range. An owner that splits one block's chain over several calls keeps each
    // call within the prepared size: a call without the input stage reuses the intensity curve of
    // the previous call's last slice only.
    float* left = buffer.getWritePointer(0);
    float* right = buffer.getWritePointer(1);
    for (int offset = 0; offset < n; offset += preparedBlockSize)
        processSlice(left + offset, right + offset, std::min(preparedBlockSize, n - offset));
}

void SketchProcessor::processSlice(float* left, float* right, int n)
{
    const float target = refs.intensity->load();
    const float smoothing = 1.0f - (float)std::exp(-1.0 / (0.015 * sampleRate));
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
    }
    sortIndicesByKey(pos, chainOrder, numModules); // equal positions keep module order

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
            if (chainOrder[p] == modFilter) break;
        }
    }

    // Parameter passes: coefficients for the block, from the intensity the previous block left.
    // A call without the input stage continues a block an earlier call began (a split chain):
    // its passes see the intensity that block began with, so a split chain sounds like a whole one.
    const float advancedIntensity = currentIntensity;
    if (settings.runPreChain)
        blockStartIntensity = currentIntensity;
    else
        currentIntensity = blockStartIntensity;
    for (int m = 0; m < numModules; ++m)
        if (maskHas(processMask, m) && modulePass(m).pass != nullptr) modulePass(m).pass(*this, context);
    currentIntensity = advancedIntensity;

    // An inverted range runs nothing, not even the output stage.
    const int start = juce::jlimit(0, numModules, settings.chainStart);
    const int end = juce::jlimit(0, numModules, settings.chainEnd);

    if (settings.runPreChain)
    {
        if (start > 0)
            runIntensityOnly(n, target, smoothing);
        else
            runInputStage(left, right, n, target, smoothing, lnIn);
    }

    // Without an early exit the comparison runs several samples at a time.
    bool constantCurve = true;
    const float* curve = intensityCurve.data();
    for (int t = 1; t < n; ++t)
        constantCurve &= curve[t] == curve[0];
    blockIntensityConstant = constantCurve;

    runChain(context, left, right, n, start, end);

    // Gains stacked beyond the float range can overflow a chain; such a block leaves as silence
    // and the modules and their rings start over, so nothing non-finite reaches the host or
    // lingers in a state. (An overflow caught in a latency ring shows here when it comes out.)
    if (!allFinite(left, right, n))
    {
        std::fill(left, left + n, 0.0f);
        std::fill(right, right + n, 0.0f);
        for (auto* ring : dryRings())
            ring->clear();
        for (int m = 0; m < numModules; ++m)
            if (maskHas(moduleMask, m) && modulePass(m).reset != nullptr) modulePass(m).reset(*this);
    }

    if (end > numModules - 1) runOutputStage(left, right, n);
}

void SketchProcessor::runChain(BlockContext& context, float* left, float* right, int n, int start, int end)
{
    const float* curve = intensityCurve.data();
    float* dryL = moduleDryL.data();
    float* dryR = moduleDryR.data();

    for (int p = start; p < end; ++p)
    {
        const int m = chainOrder[p];
        if (!maskHas(processMask, m)) continue;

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
                if (delay > 0) processModuleBlock(context, m, left, right, false);
                continue;
            }

            applyGainLaw(gainIn, curve, left, right, n);
            currentIntensity = curve[n - 1];

            processModuleBlock(context, m, left, right, true);

            if (m == modVulf || !wetPassesUnchanged(gainOut, mix))
                mixWet(left, right, dryL, dryR, curve, n, gainOut, mix, m == modVulf);
            currentIntensity = curve[n - 1];
        }
        else if (m == modEchoBuss && on)
        {
            std::copy(left, left + n, dryL);
            std::copy(right, right + n, dryR);
            applyGainLaw(gainIn, curve, left, right, n);
            currentIntensity = curve[n - 1];

            processOwnBlock(context, m, left, right);

            if (!wetPassesUnchanged(gainOut, mix))
                mixWet(left, right, dryL, dryR, curve, n, gainOut, mix, false);
        }
        else if (m == modCassette && on)
        {
            auto& cs = cassette;
            auto blendOf = [](float I) {
                return I >= 1.0f ? 1.0f : (I <= 0.0f ? 0.0f : 1.0f - std::pow(1.0f - I, 1.7308015189206372f));
            };
            const float constantBlend = blendOf(curve[0]);
            delayRuns(cs.latencyL.data(), cs.latencyR.data(), (int)cs.latencyL.size(), cs.latencyPos, left,
                      right, dryL, dryR, n);
            for (int t = 0; t < n; ++t)
            {
                const float I = curve[t];
                const float g = gainIn.at(I);
                left[t] *= g;
                right[t] *= g;
                cassetteBlend[(size_t)t] = blockIntensityConstant ? constantBlend : blendOf(I);
            }
            currentIntensity = curve[n - 1];

            processOwnBlock(context, m, left, right);

            for (int t = 0; t < n; ++t)
            {
                const float g = gainOut.at(curve[t]);
                // The cassette always blends, also at a mix of 1.
                left[t] = dryL[t] + mix * (left[t] * g - dryL[t]);
                right[t] = dryR[t] + mix * (right[t] * g - dryR[t]);
            }
        }
        else if (on)
        {
            const auto& pass = modulePass(m);
            const SampleRun run{left, right, n, curve, gainIn, gainOut, mix, m == modKnock};
            if (pass.run != nullptr)
                pass.run(context, run);
            else if (pass.sample != nullptr)
                runPerSample(run,
                             [&](float I, float& l, float& r)
                             {
                                 currentIntensity = I;
                                 pass.sample(context, &l, &r);
                             });
            else
                runPerSample(run, [](float, float&, float&) {});
            currentIntensity = curve[n - 1];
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

void SketchProcessor::processOwnBlock(const BlockContext& context, int module, float* left, float* right)
{
    if (auto* block = modulePass(module).block) block(context, left, right, true);
}
