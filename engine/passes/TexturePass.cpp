/*
 * Sets the crush and vintage amounts with the current intensity in pass; block then gives
 * processTexture the engine's intensity curve too, so that curve must be filled before block runs.
 */
#include "../ModulePass.h"

namespace
{
constexpr const char* ids[] = {"tex_crush", "tex_vintage"};
enum
{
    crush,
    vintage
};

void prepare(SketchCore& e)
{
    prepareTexture(e.texture);
}

void reset(SketchCore& e)
{
    resetTexture(e.texture);
}

void pass(SketchCore& e, BlockContext&)
{
    const ModuleParams p(e, modTexture);
    setTextureAmounts(e.texture, p[crush], p[vintage], e.currentIntensity);
}

void block(const BlockContext& c, float* left, float* right, bool)
{
    processTexture(c.engine.texture, c.engine.sampleRate, left, right, c.numSamples,
                   c.engine.intensityCurve.data());
}
} // namespace

const ModulePass texturePass{.params = ids, .prepare = prepare, .reset = reset, .pass = pass, .block = block};
