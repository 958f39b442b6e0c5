/*
 * Applies the glue kernel with an intensity for each sample. pass hands over the parameter
 * unscaled, because intensity reaches the kernel separately: from currentIntensity in sample, and
 * from the run's own intensity values in run.
 */
#include "../ModulePass.h"

#include <algorithm>

namespace
{
constexpr const char* ids[] = {"glue_amt"};

void pass(SketchCore& e, BlockContext&)
{
    updateGlue(e.glue, ModuleParams(e, modGlue)[0]);
}

void sample(const BlockContext& c, float* left, float* right)
{
    processGlueSample(c.engine.glue, c.engine.currentIntensity, *left, *right);
}

// runPerSample's gains and mix around the kernel, which takes runs of samples.
void run(const BlockContext& c, const SampleRun& r)
{
    const auto& s = c.engine.glue;
    runInChunks(r, [&s](const float* intensity, float* left, float* right, int n)
                { processGlueRun(s, intensity, left, right, n); });
}
} // namespace

const ModulePass gluePass{.params = ids, .pass = pass, .sample = sample, .run = run};
