#include "../ModulePass.h"

namespace
{
constexpr const char* ids[] = {"boom_freq", "boom_decay", "boom_amt",  "boom_xover", "boom_solo",
                               "boom_type", "boom_src",   "boom_tune", "boom_air"};
enum
{
    freq,
    decay,
    amount,
    xover,
    solo,
    type,
    source,
    tune,
    air
};

void prepare(SketchCore& e)
{
    prepareBoom(e.boom, e.sampleRate);
}

void reset(SketchCore& e)
{
    resetBoom(e.boom);
}

void pass(SketchCore& e, BlockContext&)
{
    const ModuleParams p(e, modBoom);
    const BoomParameters values{
        p[freq], p[decay], p[amount], p[xover], p.on(solo), p.choice(type), p.choice(source) == 1,
        p[tune], p[air]};
    setBoomBlock(e.boom, values, e.currentIntensity, e.sampleRate);
}

// "Chain In" reads the chain input of the same samples, delayed by the latency of the modules in
// front of the boom, so that it lines up with the boom's own input.
void block(const BlockContext& c, float* left, float* right, bool)
{
    auto& e = c.engine;
    const int n = c.numSamples;
    float* sourceL = e.moduleScratch.getWritePointer(0);
    float* sourceR = e.moduleScratch.getWritePointer(1);
    const bool fromChain = e.boom.chainSource && boomUsesSource(e.boom);
    if (fromChain)
    {
        const int length = (int)e.chainInputL.size();
        const int delay = e.chainInDelay();
        readDelayedRing(e.chainInputL.data(), length, e.chainInputPos, delay, sourceL, n);
        readDelayedRing(e.chainInputR.data(), length, e.chainInputPos, delay, sourceR, n);
    }
    processBoom(e.boom, e.intensityCurve.data(), left, right, n, sourceL, sourceR, fromChain);
}
} // namespace

const ModulePass boomPass{.params = ids, .prepare = prepare, .reset = reset, .pass = pass, .block = block};
