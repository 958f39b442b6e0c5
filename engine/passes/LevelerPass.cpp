#include "../ModulePass.h"

namespace
{
enum Param
{
    xover,
    foldLow,
    foldHigh,
    pivot,
    attack,
    release,
    boost,
    cut,
    lag,
    tilt
};
constexpr const char* ids[] = {"lev_xover",   "lev_fold_lo", "lev_fold_hi", "lev_pivot", "lev_attack",
                               "lev_release", "lev_boost",   "lev_cut",     "lev_lag",   "lev_tilt"};

void prepare(SketchProcessor& e)
{
    prepareLeveler(e.leveler, e.sampleRate);
}
void reset(SketchProcessor& e)
{
    resetLeveler(e.leveler);
}

void pass(SketchProcessor& e, BlockContext&)
{
    const ModuleParams p(e, modLeveler);
    updateLeveler(e.leveler,
                  {p[xover], p[foldLow], p[foldHigh], p[pivot], p[attack], p[release], p[boost], p[cut],
                   p[lag], p[tilt]},
                  e.sampleRate);
}

void sample(const BlockContext& c, float* left, float* right)
{
    processLevelerSample(c.engine.leveler, c.engine.currentIntensity, *left, *right);
}

void run(const BlockContext& c, const SampleRun& r)
{
    auto& s = c.engine.leveler;
    runPerSample(r, [&s](float intensity, float& left, float& right)
                 { processLevelerSample(s, intensity, left, right); });
}
} // namespace

const ModulePass levelerPass{
    .params = ids, .prepare = prepare, .reset = reset, .pass = pass, .sample = sample, .run = run};
