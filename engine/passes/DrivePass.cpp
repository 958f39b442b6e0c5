#include "../ModulePass.h"

namespace
{
int latency(const SketchProcessor&)
{
    return driveLatencySamples;
}

void block(const BlockContext& c, float* left, float* right, bool active)
{
    // The drive's own delay uses the second ring pair so that its output lines up with the
    // dry reference.
    if (active)
        c.engine.drvInnerRing.process(left, right, c.numSamples);
    else
        outputDelayedDry(c, left, right);
}
} // namespace

const ModulePass drivePass{.latency = latency, .block = block};
