/*
 * Updates the knock settings from three parameters in pass and applies them sample by sample, with
 * no intensity passed to the kernel. sample works on the engine's own state, while run works on a
 * copy.
 */
#include "../ModulePass.h"

namespace
{
enum Param
{
    fundamental,
    h2,
    h3
};
constexpr const char* ids[] = {"knock_freq", "knock_h2", "knock_h3"};

void prepare(SketchCore& e)
{
    prepareKnock(e.knock, e.sampleRate);
}
void reset(SketchCore& e)
{
    resetKnock(e.knock);
}

void pass(SketchCore& e, BlockContext&)
{
    const ModuleParams p(e, modKnock);
    updateKnock(e.knock, {p[fundamental], p[h2], p[h3]}, e.sampleRate);
}

void sample(const BlockContext& c, float* left, float* right)
{
    processKnockSample(c.engine.knock, *left, *right);
}

void run(const BlockContext& c, const SampleRun& r)
{
    // A local copy keeps the sections' histories in registers over the block.
    KnockState s = c.engine.knock;
    runPerSample(r, [&s](float, float& left, float& right) { processKnockSample(s, left, right); });
    // Without this write-back the next block would start from the history of the previous one's
    // beginning.
    c.engine.knock = s;
}
} // namespace

const ModulePass knockPass{
    .params = ids, .prepare = prepare, .reset = reset, .pass = pass, .sample = sample, .run = run};
