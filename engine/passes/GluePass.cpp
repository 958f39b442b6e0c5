#include "../ModulePass.h"

namespace
{
constexpr const char* ids[] = {"glue_amt"};

void pass(SketchProcessor& e, BlockContext&)
{
    updateGlue(e.glue, ModuleParams(e, modGlue)[0]);
}

void sample(const BlockContext& c, float* left, float* right)
{
    processGlueSample(c.engine.glue, c.engine.currentIntensity, *left, *right);
}

void run(const BlockContext& c, const SampleRun& r)
{
    const auto& s = c.engine.glue;
    runPerSample(r, [&s](float intensity, float& left, float& right)
                 { processGlueSample(s, intensity, left, right); });
}
} // namespace

const ModulePass gluePass{.params = ids, .pass = pass, .sample = sample, .run = run};
