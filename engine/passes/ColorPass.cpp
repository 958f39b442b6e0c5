/*
 * Connects the color stage to the module chain: pass sets its type and intensity-scaled amount,
 * and block applies them to both channels in place.
 */
#include "../ModulePass.h"

namespace
{
constexpr const char* ids[] = {"col_type", "col_amt"};

void prepare(SketchCore& e)
{
    prepareColor(e.color, e.sampleRate);
}

void reset(SketchCore& e)
{
    resetColor(e.color);
}

void pass(SketchCore& e, BlockContext&)
{
    const ModuleParams p(e, modColor);
    const int type = std::clamp(p.choice(0), 0, numColorTypes - 1);
    // Resets only when the type changes, so that state from one type is not carried into the next.
    if (type != e.lastColorType)
    {
        resetColor(e.color);
        e.lastColorType = type;
    }
    e.color.type = type;
    e.color.amount = p[1] * e.currentIntensity;
}

void block(const BlockContext& c, float* left, float* right, bool)
{
    auto& color = c.engine.color;
    processColor(color, color.type, color.amount, left, right, c.numSamples);
}
} // namespace

const ModulePass colorPass{.params = ids, .prepare = prepare, .reset = reset, .pass = pass, .block = block};
