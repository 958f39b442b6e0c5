/*
 * Plugs the e.vulf state into the module chain as one ModulePass table: its callbacks forward to
 * functions working on that state, and pass() hands over the two parameter values.
 */
#include "../ModulePass.h"

namespace
{
// Same order as the enum below, whose values index the parameters in pass().
const char* const ids[] = {"vulf_comp", "vulf_ref"};
enum
{
    comp,
    ref
};

void prepare(SketchCore& e)
{
    prepareVulf(e.vulf, e.sampleRate, e.settings.rateFactor);
}

int latency(const SketchCore& e)
{
    return e.vulf.lookahead;
}

void reset(SketchCore& e)
{
    resetVulf(e.vulf);
}

void clearRings(SketchCore& e)
{
    clearVulfDelays(e.vulf);
}

// While off its parameters are not read; a change meanwhile applies once it is on again.
void pass(SketchCore& e, BlockContext& c)
{
    if (!c.moduleOn[modVulf]) return;
    const ModuleParams p(e, modVulf);
    updateVulf(e.vulf, p[comp], p[ref]);
}

void block(const BlockContext& c, float* left, float* right, bool active)
{
    // latency() reports the lookahead whether the module is on or not, so the inactive branch goes
    // through outputDelayedDry instead of returning early.
    if (active)
        processVulf(c.engine.vulf, left, right, c.numSamples);
    else
        outputDelayedDry(c, left, right);
}
} // namespace

const ModulePass vulfPass{.params = ids,
                          .prepare = prepare,
                          .latency = latency,
                          .reset = reset,
                          .clearRings = clearRings,
                          .pass = pass,
                          .block = block};
