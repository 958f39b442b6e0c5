/*
 * Routes a module number to its per-sample or block kernel and keeps the latency figures that go
 * with the modules. updateModuleLatencies derives the effective latencies from the process mask,
 * and moduleLatency and chainInDelay then read them. The delay lines are cleared in the same call,
 * so it interrupts the audio held in them.
 */
#include "ModuleDispatch.h"

#include <algorithm>
#include <cmath>

void processModuleSample(const BlockContext& context, int module, float* left, float* right)
{
    switch (module)
    {
    // The cassette is served before the moduleOn check, since its latency counts whether or not
    // the module is switched on.
    case modCassette:
        cassetteLatencySample(context.engine.cassette, left, right);
        return;
    case modLeveler:
    case modHarmonics:
    case modKnock:
    case modPresence:
    case modTone:
    case modTape:
    case modGlue:
    case modFinisher:
        if (!context.moduleOn[module])
            return;
        // Per-sample kernels plug in here, one case each.
        return;
    case modEchoBuss:
    default:
        return;
    }
}

// The latency kernels are called even when inactive and get the flag passed on, because
// moduleLatency reports their delay regardless of it.
void processModuleBlock(const BlockContext& context, int module, float* left, float* right, bool active)
{
    switch (module)
    {
    case modSqueeze:
        processSqueeze(context, left, right, active);
        return;
    case modPunch:
        processPunch(context, left, right, active);
        return;
    case modVulf:
        processVulf(context, left, right, active);
        return;
    case modDrive:
        processDrive(context, left, right, active);
        return;
    case modKessomEq:
        processKessomEq(context, left, right, active);
        return;
    case modBoom:
    case modColor:
    case modTexture:
    case modWidth:
    case modSpring:
    case modDust:
    case modClip:
    case modFilter:
        // Block kernels without latency plug in here, one case each.
        return;
    default:
        return;
    }
}

// Gives the effective latency, which is zero for a module outside processMask; modules not named
// here add none.
int SketchProcessor::moduleLatency(int module) const
{
    switch (module)
    {
    case modCassette: return cassLatency;
    case modDrive: return drvLatency;
    case modSqueeze: return sqLatency;
    case modKessomEq: return keqLatency;
    case modPunch: return punLatency;
    case modVulf: return vulfLatency;
    default: return 0;
    }
}

void SketchProcessor::updateModuleLatencies()
{
    // This order must match the pointers below and baseLatency, which share the index i.
    const int latencyModules[6] = {modCassette, modSqueeze, modPunch, modVulf, modDrive, modKessomEq};
    int* effective[6] = {&cassLatency, &sqLatency, &punLatency, &vulfLatency, &drvLatency, &keqLatency};

    // The owner may only narrow the built set; a module without prepared state must not run.
    processMask &= moduleMask;

    for (int i = 0; i < 6; ++i)
        *effective[i] = maskHas(processMask, latencyModules[i]) ? baseLatency[i] : 0;

    // One millisecond, 48 samples at 48 kHz, but no more than the squeeze latency; it therefore
    // has to follow the loop above.
    sqShortLookahead = std::min((int) std::lround(0.001 * sampleRate), sqLatency);
    alignedDryLength = engineLatency() + 1;

    // Samples written under the former latencies would come out at the wrong time, so the lines
    // restart from silence.
    auto clearLine = [](std::vector<float>& v) { std::fill(v.begin(), v.end(), 0.0f); };
    clearLine(cassette.latencyL);
    clearLine(cassette.latencyR);
    cassette.latencyPos = 0;
    clearLine(cassette.wetL);
    clearLine(cassette.wetR);
    cassette.wetPos = 0;
    alignedDryRing.clear();
    for (auto* ring : {&sqDryRing, &punDryRing, &vulfDryRing, &drvDryRing, &drvInnerRing, &keqDryRing, &keqInnerRing})
        ring->clear();
    clearLine(chainInputL);
    clearLine(chainInputR);
    chainInputPos = 0;
    resetSqueeze(squeeze);
    resetPunch(punch);
    resetVulf(vulf);
}

// Sums the latencies of the modules ahead of modBoom in the current chain order. With modBoom
// first the result is 0; if the order does not contain it, the whole chain is summed.
int SketchProcessor::chainInDelay() const
{
    int delay = 0;
    for (int p = 0; p < numModules; ++p)
    {
        const int m = chainOrder[p];
        if (m == modBoom)
            break;
        delay += moduleLatency(m);
    }
    return delay;
}
