#include "../ModulePass.h"

namespace
{
void prepare(SketchProcessor& e)
{
    prepareCassette(e.cassette, e.sampleRate, e.rateFactor);
}
int latency(const SketchProcessor& e)
{
    return e.cassette.latency;
}
void clearLines(SketchProcessor& e)
{
    clearCassetteLines(e.cassette);
}

// Off: the latency line alone, so the delay does not depend on the switch.
void sample(const BlockContext& c, float* left, float* right)
{
    cassetteLatencySample(c.engine.cassette, left, right);
}

void block(const BlockContext& c, float* left, float* right, bool)
{
    processCassetteWet(c.engine.cassette, left, right, c.numSamples);
}
} // namespace

const ModulePass cassettePass{.prepare = prepare,
                              .latency = latency,
                              .reset = clearLines,
                              .clearRings = clearLines,
                              .sample = sample,
                              .block = block};
