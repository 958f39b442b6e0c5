#include "../ModulePass.h"

namespace
{
void prepare(SketchProcessor& e)
{
    preparePunch(e.punch, e.sampleRate);
}
int latency(const SketchProcessor& e)
{
    return e.punch.latency;
}
void reset(SketchProcessor& e)
{
    resetPunch(e.punch);
}

void block(const BlockContext& c, float* left, float* right, bool)
{
    processPunchDelay(c.engine.punch, c.engine.punLatency, left, right, c.numSamples);
}
} // namespace

const ModulePass punchPass{
    .prepare = prepare, .latency = latency, .reset = reset, .clearRings = reset, .block = block};
