/*
 * Turns the two parameters into a filter request, which pass stores in the filter's state for
 * processFilter to work from in block. The rate factor goes into both designAhead and prepare, so
 * the two must keep using the same settings.
 */
#include "../ModulePass.h"

namespace
{
// tex_crush is also a parameter of the texture pass, so a change to that id touches both modules.
constexpr const char* ids[] = {"flt_hz", "tex_crush"};
enum
{
    hz,
    crush
};

std::function<void()> designAhead(const SketchCore& e)
{
    return filterDesignAhead(e.sampleRate, e.settings.rateFactor);
}

void prepare(SketchCore& e)
{
    prepareFilter(e.filter, e.sampleRate, e.preparedBlockSize, e.settings.rateFactor);
}

void reset(SketchCore& e)
{
    resetFilter(e.filter);
}

void pass(SketchCore& e, BlockContext& c)
{
    const ModuleParams p(e, modFilter);
    const float I = e.currentIntensity;
    // Only the crush value is scaled by intensity; the frequency goes in as set.
    e.filter.request = filterRequest(p[hz], p[crush] * I, c.filterFollowsTexture, I);
}

void block(const BlockContext& c, float* left, float* right, bool)
{
    processFilter(c.engine.filter, left, right, c.numSamples);
}
} // namespace

const ModulePass filterPass{.params = ids,
                            .designAhead = designAhead,
                            .prepare = prepare,
                            .reset = reset,
                            .pass = pass,
                            .block = block};
