#pragma once

#include "ModuleDispatch.h"
#include "SketchProcessor.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>

// How the engine drives one module unit of modules/: which of its parameters it binds, and the
// hooks that hand the module plain values at preparation, at a reset, in every block's parameter
// pass and in the chain loop. Every hook is optional; a module without kernel hooks passes audio
// through. Each module defines one ModulePass in engine/passes/.
struct SampleRun;

struct ModulePass
{
    // The module's own parameter IDs; the engine binds their raw values once at construction, in
    // this order, and the pass reads them with ModuleParams.
    std::span<const char* const> params;

    // Once at construction, for a module in the engine's moduleMask (message thread).
    void (*construct)(SketchCore&) = nullptr;
    // At every prepare, before any set-up, for a module in moduleMask: a costly design its set-up
    // will ask for, as a job the prepare hands to the process's pool meanwhile; or none.
    // sampleRate and preparedBlockSize are set.
    std::function<void()> (*designAhead)(const SketchCore&) = nullptr;
    // At every prepare, for a module in moduleMask; sampleRate and preparedBlockSize are set.
    void (*prepare)(SketchCore&) = nullptr;
    // The base latency the last prepare fixed (latency modules only).
    int (*latency)(const SketchCore&) = nullptr;
    // Clears all running state (histories, envelopes, rings) without redesign or allocation.
    void (*reset)(SketchCore&) = nullptr;
    // Clears only the module's delay rings, when the effective latencies change.
    void (*clearRings)(SketchCore&) = nullptr;
    // Per block, before any sample, for a module in processMask, on or off.
    void (*pass)(SketchCore&, BlockContext&) = nullptr;
    // One stereo sample in place (modules 0 to 10).
    void (*sample)(const BlockContext&, float* left, float* right) = nullptr;
    // An on per-sample module over the whole block, gains and mix included (see runPerSample).
    void (*run)(const BlockContext&, const SampleRun&) = nullptr;
    // A whole block in place (block modules; the cassette's and echo buss's block paths).
    // The engine never passes more than preparedBlockSize samples.
    void (*block)(const BlockContext&, float* left, float* right, bool active) = nullptr;
    // The engine's message-thread timer (the spring's file poll).
    void (*timer)(SketchCore&) = nullptr;
};

const ModulePass& modulePass(int module);

// One per module, defined in engine/passes/.
extern const ModulePass cassettePass, levelerPass, boomPass, harmonicsPass, knockPass, presencePass, tonePass,
    tapePass, gluePass, finisherPass, echoBussPass, colorPass, drivePass, texturePass, squeezePass, widthPass,
    springPass, dustPass, kessomEqPass, clipPass, filterPass, punchPass, vulfPass;

// A module's own parameters as bound at construction, read as raw values.
struct ModuleParams
{
    const std::vector<std::atomic<float>*>& refs;

    ModuleParams(const SketchCore& engine, int module) : refs(engine.moduleParamRefs[module]) {}
    float operator[](int index) const { return refs[(size_t)index]->load(std::memory_order_relaxed); }
    bool on(int index) const { return (*this)[index] > 0.5f; }
    int choice(int index) const { return (int)(*this)[index]; }
};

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

    float at(float intensity) const
    {
        return constant ? constantValue : intensityGain(intensity, gain, logGain);
    }
};

// An on per-sample module's block: input gain, kernel, output gain and mix per sample.
struct SampleRun
{
    float* left;
    float* right;
    int n;
    const float* intensity; // the smoothed intensity of every sample
    GainLaw gainIn, gainOut;
    float mix;
    bool mixTimesIntensity; // knock: the mix is scaled by the intensity
};

// The chain loop's rule for on per-sample modules with the kernel inlined:
// kernel(float intensity, float& left, float& right) processes one gained sample in place.
template <typename Kernel> inline void runPerSample(const SampleRun& run, Kernel&& kernel)
{
    for (int t = 0; t < run.n; ++t)
    {
        const float I = run.intensity[t];
        const float x0 = run.left[t], x1 = run.right[t];
        const float gi = run.gainIn.at(I);
        float sL = x0 * gi, sR = x1 * gi;
        kernel(I, sL, sR);
        const float go = run.gainOut.at(I);
        const float k = run.mixTimesIntensity ? run.mix * I : run.mix;
        const float wL = sL * go, wR = sR * go;
        run.left[t] = k == 1.0f ? wL : x0 + k * (wL - x0);
        run.right[t] = k == 1.0f ? wR : x1 + k * (wR - x1);
    }
}

// runPerSample's gains and mix around a kernel that takes runs of up to 64 gained samples:
// kernel(const float* intensity, float* left, float* right, int n) processes them in place.
template <typename Kernel> inline void runInChunks(const SampleRun& run, Kernel&& kernel)
{
    constexpr int chunk = 64;
    float wetL[chunk], wetR[chunk];
    for (int start = 0; start < run.n; start += chunk)
    {
        const int m = std::min(chunk, run.n - start);
        for (int i = 0; i < m; ++i)
        {
            const float gi = run.gainIn.at(run.intensity[start + i]);
            wetL[i] = run.left[start + i] * gi;
            wetR[i] = run.right[start + i] * gi;
        }
        kernel(run.intensity + start, wetL, wetR, m);
        for (int i = 0; i < m; ++i)
        {
            const int t = start + i;
            const float I = run.intensity[t];
            const float x0 = run.left[t], x1 = run.right[t];
            const float go = run.gainOut.at(I);
            const float k = run.mixTimesIntensity ? run.mix * I : run.mix;
            const float wL = wetL[i] * go, wR = wetR[i] * go;
            run.left[t] = k == 1.0f ? wL : x0 + k * (wL - x0);
            run.right[t] = k == 1.0f ? wR : x1 + k * (wR - x1);
        }
    }
}

// An off latency module's output: its input, which the chain loop has already delayed by the
// module's latency into the dry reference.
inline void outputDelayedDry(const BlockContext& context, float* left, float* right)
{
    const auto& e = context.engine;
    std::copy(e.moduleDryL.begin(), e.moduleDryL.begin() + context.numSamples, left);
    std::copy(e.moduleDryR.begin(), e.moduleDryR.begin() + context.numSamples, right);
}
