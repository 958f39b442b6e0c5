#include "../ModulePass.h"

#include <algorithm>

namespace
{
enum Param
{
    model,
    amount,
    drive,
    sag,
    ride,
    grit,
    erase
};
constexpr const char* ids[] = {"tape_model", "tape_amt",  "tape_drive", "tape_sag",
                               "tape_ride",  "tape_grit", "tape_erase"};

void reset(SketchCore& e)
{
    resetTape(e.tape);
}

// Only while the tape is on: its coefficients are the costliest of the per-sample modules.
void pass(SketchCore& e, BlockContext& c)
{
    if (!c.moduleOn[modTape]) return;
    const ModuleParams p(e, modTape);
    updateTape(e.tape, {p[model], p[amount], p[drive], p[sag], p[ride], p[grit], p[erase]},
               e.currentIntensity, e.sampleRate);
}

void sample(const BlockContext& c, float* left, float* right)
{
    processTapeSample(c.engine.tape, *left, *right);
}

// runPerSample's gains and mix around the kernel, which takes runs of samples: its saturator
// works on several at once.
void run(const BlockContext& c, const SampleRun& r)
{
    auto& s = c.engine.tape;
    runInChunks(r, [&s](const float*, float* left, float* right, int n)
                { processTapeBlock(s, left, right, n); });
}
} // namespace

const ModulePass tapePass{
    .params = ids, .prepare = reset, .reset = reset, .pass = pass, .sample = sample, .run = run};
