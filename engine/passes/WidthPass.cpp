/*
 * Fills a ModulePass table that passes settings and audio to the functions working on e.width;
 * latency and clearRings keep the table's defaults.
 */
#include "../ModulePass.h"

namespace
{
constexpr const char* ids[] = {"wid_mode", "wid_amt", "wid_mono"};
enum
{
    mode,
    amount,
    mono
};

void prepare(SketchCore& e)
{
    prepareWidth(e.width, e.sampleRate);
}

void reset(SketchCore& e)
{
    resetWidth(e.width);
}

void pass(SketchCore& e, BlockContext&)
{
    // No on/off test here: the amounts are handed over on each call.
    const ModuleParams p(e, modWidth);
    setWidthAmounts(e.width, p[mode], p[amount], p[mono], e.currentIntensity);
}

void block(const BlockContext& c, float* left, float* right, bool)
{
    processWidth(c.engine.width, c.engine.sampleRate, left, right, c.numSamples);
}
} // namespace

const ModulePass widthPass{.params = ids, .prepare = prepare, .reset = reset, .pass = pass, .block = block};
