#include "../ModulePass.h"

namespace
{
int latency(const SketchProcessor&)
{
    return kessomEqLatencySamples;
}

void block(const BlockContext& c, float* left, float* right, bool active)
{
    if (active)
        c.engine.keqInnerRing.process(left, right, c.numSamples);
    else
        outputDelayedDry(c, left, right);
}
} // namespace

const ModulePass kessomEqPass{.latency = latency, .block = block};
