#include "../ModulePass.h"

namespace
{
enum Param
{
    lowShelfHz,
    lowShelfDb,
    peak1Hz,
    peak1Db,
    peak2Hz,
    peak2Db,
    highShelfHz,
    highShelfDb
};
constexpr const char* ids[] = {"tone_ls_f",  "tone_ls_g",  "tone_pk1_f", "tone_pk1_g",
                               "tone_pk2_f", "tone_pk2_g", "tone_hs_f",  "tone_hs_g"};

void reset(SketchCore& e)
{
    resetTone(e.tone);
}

void pass(SketchCore& e, BlockContext&)
{
    const ModuleParams p(e, modTone);
    updateTone(e.tone,
               {p[lowShelfHz], p[lowShelfDb], p[peak1Hz], p[peak1Db], p[peak2Hz], p[peak2Db], p[highShelfHz],
                p[highShelfDb]},
               e.currentIntensity, e.sampleRate);
}

void sample(const BlockContext& c, float* left, float* right)
{
    processToneSample(c.engine.tone, *left, *right);
}

void run(const BlockContext& c, const SampleRun& r)
{
    // A local copy keeps the sections' histories in registers over the block.
    ToneState s = c.engine.tone;
    runPerSample(r, [&s](float, float& left, float& right) { processToneSample(s, left, right); });
    c.engine.tone = s;
}
} // namespace

const ModulePass tonePass{
    .params = ids, .prepare = reset, .reset = reset, .pass = pass, .sample = sample, .run = run};
