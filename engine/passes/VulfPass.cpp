#include "../ModulePass.h"

namespace
{
void prepare(SketchProcessor& e)
{
    prepareVulf(e.vulf, e.sampleRate, e.rateFactor);
}
int latency(const SketchProcessor& e)
{
    return e.vulf.lookahead;
}
void reset(SketchProcessor& e)
{
    resetVulf(e.vulf);
}

void block(const BlockContext& c, float* left, float* right, bool active)
{
    if (active)
        processVulf(c.engine.vulf, left, right, c.numSamples);
    else
        outputDelayedDry(c, left, right);
}
} // namespace

const ModulePass vulfPass{
    .prepare = prepare, .latency = latency, .reset = reset, .clearRings = reset, .block = block};
