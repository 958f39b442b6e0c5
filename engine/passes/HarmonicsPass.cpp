#include "../ModulePass.h"
#include "../../modules/TanhRun.h"

#include <algorithm>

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

void reset(SketchCore& e)
{
    resetHarmonics(e.harmonics);
}

void pass(SketchCore& e, BlockContext&)
{
    const ModuleParams p(e, modHarmonics);
    updateHarmonics(e.harmonics, {p[drive], p[odd], p[even], p[evenCrossover], p[knee]}, e.sampleRate);
}

void sample(const BlockContext& c, float* left, float* right)
{
    processHarmonicsSample(c.engine.harmonics, c.engine.currentIntensity, *left, *right);
}

// As runPerSample with processHarmonicsSample, in two passes over chunks: the gains and the
// recursive filters, then the soft clipper (which feeds nothing back) four samples at a time,
// its blend, the output gain and the mix.
void run(const BlockContext& c, const SampleRun& r)
{
    // A local copy keeps the sections' histories in registers over the block.
    HarmonicsState s = c.engine.harmonics;
    constexpr int chunk = 64;
    for (int start = 0; start < r.n; start += chunk)
    {
        const int m = std::min(chunk, r.n - start);
        float inL[chunk], inR[chunk], clipL[chunk], clipR[chunk];
        for (int i = 0; i < m; ++i)
        {
            const int t = start + i;
            const float gi = r.gainIn.at(r.intensity[t]);
            inL[i] = r.left[t] * gi;
            inR[i] = r.right[t] * gi;
            harmonicsFront(s, inL[i], inR[i], clipL[i], clipR[i]);
        }
        tanhRun(clipL, m);
        tanhRun(clipR, m);
        for (int i = 0; i < m; ++i)
        {
            const int t = start + i;
            const float I = r.intensity[t];
            const float x0 = r.left[t], x1 = r.right[t];
            const float sL = harmonicsBlendShaped(s, inL[i], clipL[i], I);
            const float sR = harmonicsBlendShaped(s, inR[i], clipR[i], I);
            const float go = r.gainOut.at(I);
            const float k = r.mixTimesIntensity ? r.mix * I : r.mix;
            const float wL = sL * go, wR = sR * go;
            r.left[t] = k == 1.0f ? wL : x0 + k * (wL - x0);
            r.right[t] = k == 1.0f ? wR : x1 + k * (wR - x1);
        }
    }
    c.engine.harmonics = s;
}
} // namespace

const ModulePass harmonicsPass{
    .params = ids, .prepare = reset, .reset = reset, .pass = pass, .sample = sample, .run = run};
