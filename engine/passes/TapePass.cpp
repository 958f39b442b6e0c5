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

void reset(SketchProcessor& e)
{
    resetTape(e.tape);
}

// Only while the tape is on: its coefficients are the costliest of the per-sample modules.
void pass(SketchProcessor& e, BlockContext& c)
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
        processTapeBlock(s, wetL, wetR, m);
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

const ModulePass tapePass{
    .params = ids, .prepare = reset, .reset = reset, .pass = pass, .sample = sample, .run = run};
