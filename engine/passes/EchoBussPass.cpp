#include "../ModulePass.h"

namespace
{
const char* const ids[] = {"buss_width", "buss_comp", "buss_clip", "buss_tone"};
enum
{
    width,
    comp,
    clip,
    tone
};

void prepare(SketchCore& e)
{
    prepareEchoBuss(e.echoBuss, e.sampleRate, e.settings.rateFactor);
}

void reset(SketchCore& e)
{
    resetEchoBuss(e.echoBuss);
}

// While off the amounts stay as they are.
void pass(SketchCore& e, BlockContext& c)
{
    if (!c.moduleOn[modEchoBuss]) return;
    const ModuleParams p(e, modEchoBuss);
    updateEchoBuss(e.echoBuss, p[width], p[comp], p[clip], p[tone], e.currentIntensity);
}

// The chain loop's own block path for the on module; off, the module is not called.
void block(const BlockContext& c, float* left, float* right, bool)
{
    processEchoBuss(c.engine.echoBuss, left, right, c.numSamples);
}
} // namespace

const ModulePass echoBussPass{
    .params = ids, .prepare = prepare, .reset = reset, .pass = pass, .block = block};
