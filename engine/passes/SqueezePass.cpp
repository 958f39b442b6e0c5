#include "../ModulePass.h"

namespace
{
void prepare(SketchProcessor& e)
{
    prepareSqueeze(e.squeeze, e.sqLookaheadMode, e.sampleRate, (e.typeMask & typeSqOmnipressor) != 0);
}

int latency(const SketchProcessor& e)
{
    return e.squeeze.latency;
}

void reset(SketchProcessor& e)
{
    resetSqueeze(e.squeeze);
    resetOmnipressor(e.squeeze.omni);
}

void clearRings(SketchProcessor& e)
{
    resetSqueeze(e.squeeze);
}

void block(const BlockContext& c, float* left, float* right, bool)
{
    processSqueezeDelay(c.engine.squeeze, c.engine.sqLatency, left, right, c.numSamples);
}
} // namespace

const ModulePass squeezePass{
    .prepare = prepare, .latency = latency, .reset = reset, .clearRings = clearRings, .block = block};
