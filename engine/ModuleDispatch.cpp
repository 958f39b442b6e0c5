/*
 * Routes audio to the modules through one table of passes indexed by module number, and works out
 * the delay they add. Some modules run per sample and others per block. Latencies follow the
 * process mask, so a change of mask recomputes them and empties the delay buffers.
 */
#include "ModulePass.h"

namespace
{
// The order must match the module numbering, since every lookup indexes straight into it.
const ModulePass* const passes[numModules] = {
    &cassettePass, &levelerPass, &boomPass,    &harmonicsPass, &knockPass,    &presencePass,
    &tonePass,     &tapePass,    &gluePass,    &finisherPass,  &echoBussPass, &colorPass,
    &drivePass,    &texturePass, &squeezePass, &widthPass,     &springPass,   &dustPass,
    &kessomEqPass, &clipPass,    &filterPass,  &punchPass,     &vulfPass};
} // namespace

// No range check: module must lie in 0 to numModules - 1.
const ModulePass& modulePass(int module)
{
    return *passes[module];
}

void processModuleSample(const BlockContext& context, int module, float* left, float* right)
{
    if (module < 0 || module > modEchoBuss) return;
    // Only the cassette runs while off: its latency line keeps the delay independent of the switch.
    if (module != modCassette && !context.moduleOn[module]) return;
    if (auto* sample = passes[module]->sample) sample(context, left, right);
}

// An inactive module is still called and told so through active, so its pass decides what to do.
void processModuleBlock(const BlockContext& context, int module, float* left, float* right, bool active)
{
    if (module != modBoom && (module < modColor || module >= numModules)) return;
    if (auto* block = passes[module]->block) block(context, left, right, active);
}

SketchCore::SketchCore(ModuleMask modules, TypeMask types)
    : moduleMask(modules), typeMask(types), processMask(modules)
{
}

int SketchCore::moduleLatency(int module) const
{
    switch (module)
    {
    case modCassette:
        return cassLatency;
    case modDrive:
        return drvLatency;
    case modSqueeze:
        return sqLatency;
    case modKessomEq:
        return keqLatency;
    case modPunch:
        return punLatency;
    case modVulf:
        return vulfLatency;
    default:
        return 0;
    }
}

void SketchProcessor::setProcessMask(ModuleMask mask)
{
    processMask = mask;
    updateModuleLatencies();
}

void SketchProcessor::updateModuleLatencies()
{
    // Must keep the same order as latencyModules and baseLatency, which are read with the same
    // index.
    int* effective[6] = {&cassLatency, &sqLatency, &punLatency, &vulfLatency, &drvLatency, &keqLatency};

    // The owner may only narrow the built set; a module without prepared state must not run.
    processMask &= moduleMask;

    for (int i = 0; i < 6; ++i)
        *effective[i] = maskHas(processMask, latencyModules[i]) ? baseLatency[i] : 0;

    // One millisecond, 48 samples at 48 kHz, but never more than sqLatency; so it has to follow
    // the loop above.
    sqShortLookahead = std::min((int)std::lround(0.001 * sampleRate), sqLatency);
    alignedDryLength = engineLatency() + 1;

    alignedDryRing.clear();
    for (auto* ring : dryRings())
        ring->clear();
    std::fill(chainInputL.begin(), chainInputL.end(), 0.0f);
    std::fill(chainInputR.begin(), chainInputR.end(), 0.0f);
    chainInputPos = 0;

    // Goes by the built set, so modules masked out for now are cleared too.
    for (int m = 0; m < numModules; ++m)
        if (prepared && maskHas(moduleMask, m) && passes[m]->clearRings != nullptr)
            passes[m]->clearRings(*this);
}

// Adds up the latencies of the modules placed before modBoom in the chain; 0 if it comes first.
int SketchCore::chainInDelay() const
{
    int delay = 0;
    for (int p = 0; p < numModules; ++p)
    {
        const int m = chainOrder[p];
        if (m == modBoom) break;
        delay += moduleLatency(m);
    }
    return delay;
}
