/*
 * Stores the first parameter times the current intensity as the dust amount in pass; block then
 * hands that amount, the channel buffers and the sample rate to processDust, whatever its active
 * flag.
 */
#include "../ModulePass.h"

namespace
{
constexpr const char* ids[] = {"dust_amt"};

void prepare(SketchCore& e)
{
    prepareDust(e.dust, e.sampleRate);
}

void reset(SketchCore& e)
{
    resetDust(e.dust);
}

void pass(SketchCore& e, BlockContext&)
{
    e.dust.amount = ModuleParams(e, modDust)[0] * e.currentIntensity;
}

void block(const BlockContext& c, float* left, float* right, bool)
{
    auto& e = c.engine;
    processDust(e.dust, left, right, c.numSamples, e.sampleRate, e.dust.amount);
}
} // namespace

const ModulePass dustPass{.params = ids, .prepare = prepare, .reset = reset, .pass = pass, .block = block};
