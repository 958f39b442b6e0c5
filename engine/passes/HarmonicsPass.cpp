#include "../ModulePass.h"

namespace
{
enum Param
{
    drive,
    odd,
    even,
    evenCrossover,
    knee
};
constexpr const char* ids[] = {"harm_drive", "harm_odd", "harm_even", "harm_even_xo", "harm_soft"};

void reset(SketchProcessor& e)
{
    resetHarmonics(e.harmonics);
}

void pass(SketchProcessor& e, BlockContext&)
{
    const ModuleParams p(e, modHarmonics);
    updateHarmonics(e.harmonics, {p[drive], p[odd], p[even], p[evenCrossover], p[knee]}, e.sampleRate);
}

void sample(const BlockContext& c, float* left, float* right)
{
    processHarmonicsSample(c.engine.harmonics, c.engine.currentIntensity, *left, *right);
}

void run(const BlockContext& c, const SampleRun& r)
{
    auto& s = c.engine.harmonics;
    runPerSample(r, [&s](float intensity, float& left, float& right)
                 { processHarmonicsSample(s, intensity, left, right); });
}
} // namespace

const ModulePass harmonicsPass{
    .params = ids, .prepare = reset, .reset = reset, .pass = pass, .sample = sample, .run = run};
