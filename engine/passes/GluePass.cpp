#include "../ModulePass.h"

#include <algorithm>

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

// runPerSample's gains and mix around the kernel, which takes runs of samples.
void run(const BlockContext& c, const SampleRun& r)
{
    const auto& s = c.engine.glue;
    constexpr int chunk = 64;
    float wetL[chunk], wetR[chunk];
    for (int start = 0; start < r.n; start += chunk)
    {
        const int m = std::min(chunk, r.n - start);
        for (int i = 0; i < m; ++i)
        {
            const float gi = r.gainIn.at(r.intensity[start + i]);
            wetL[i] = r.left[start + i] * gi;
            wetR[i] = r.right[start + i] * gi;
        }
        processGlueRun(s, r.intensity + start, wetL, wetR, m);
        for (int i = 0; i < m; ++i)
        {
            const int t = start + i;
            const float I = r.intensity[t];
            const float x0 = r.left[t], x1 = r.right[t];
            const float go = r.gainOut.at(I);
            const float k = r.mixTimesIntensity ? r.mix * I : r.mix;
            const float wL = wetL[i] * go, wR = wetR[i] * go;
            r.left[t] = k == 1.0f ? wL : x0 + k * (wL - x0);
            r.right[t] = k == 1.0f ? wR : x1 + k * (wR - x1);
        }
    }
}
} // namespace

const ModulePass gluePass{.params = ids, .pass = pass, .sample = sample, .run = run};
