#include "../ModulePass.h"
#include "../../modules/FastMath.h"

#include <algorithm>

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

void prepare(SketchCore& e)
{
    prepareLeveler(e.leveler, e.sampleRate);
}
void reset(SketchCore& e)
{
    resetLeveler(e.leveler);
}

void pass(SketchCore& e, BlockContext&)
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

constexpr int chunk = 64;

// The lag lines' gains from the level, which feed nothing back: processLevelerSample's with the
// fast logarithm and exponential (10^(d/20) as e^((d/20) ln 10), d/20 rounded as before).
template <bool Fma>
FAST_MATH_INLINE void levelGains(const LevelerState& s, const double* envelope, const float* intensity, int n,
                                 float* low, float* high)
{
    constexpr double dbPerNeper = 4.3429448190325182; // 10 / ln 10
    constexpr double ln10 = 2.3025850929940457;
    auto gain = [](float db)
    { return db <= -100.0f ? 0.0f : (float)fastmath::exp<Fma>((double)(db / 20.0f) * ln10); };
    for (int i = 0; i < n; ++i)
    {
        const float above = (float)(dbPerNeper * fastmath::log<Fma>(envelope[i] + 1.0e-12)) - s.pivot;
        low[i] = gain(std::clamp(-s.foldLow * above, -s.cut, s.boost) * intensity[i]);
        high[i] = gain(std::clamp(-s.foldHigh * above, -s.cut, s.boost) * intensity[i]);
    }
}

void levelGainsPlain(const LevelerState& s, const double* envelope, const float* intensity, int n, float* low,
                     float* high)
{
    levelGains<false>(s, envelope, intensity, n, low, high);
}

#if BRIZZER_X86
BRIZZER_WIDE void levelGainsFma(const LevelerState& s, const double* envelope, const float* intensity, int n,
                                float* low, float* high)
{
    levelGains<true>(s, envelope, intensity, n, low, high);
}
#endif

// As runPerSample with processLevelerSample, in three passes over chunks: the input gain and the
// level's recursion, the gains from the level, then the lag lines, the crossover, the output gain
// and the mix. The tilt's gain is taken again only when the intensity moves.
void run(const BlockContext& c, const SampleRun& r)
{
    auto& s = c.engine.leveler;
    const int length = (int)s.lowGains.size();
    if (r.n <= 0) return;
    if (length == 0)
    {
        runPerSample(r, [](float, float&, float&) {});
        return;
    }
    [[maybe_unused]] const bool fma = widepath::active();
    float tiltIntensity = r.intensity[0];
    float tiltGain = gainFromDecibels(s.tilt * tiltIntensity);
    // A local copy keeps the crossover's history in registers over the block.
    StereoBiquad crossover = s.crossover;
    for (int start = 0; start < r.n; start += chunk)
    {
        const int m = std::min(chunk, r.n - start);
        const float* I = r.intensity + start;
        float* left = r.left + start;
        float* right = r.right + start;
        float inL[chunk], inR[chunk], low[chunk], high[chunk];
        double envelope[chunk];
        double e = s.envelope;
        for (int i = 0; i < m; ++i)
        {
            const float gi = r.gainIn.at(I[i]);
            inL[i] = left[i] * gi;
            inR[i] = right[i] * gi;
            const float mono = (inL[i] + inR[i]) * 0.5f;
            const double power = (double)mono * (double)mono;
            const double k = power > e ? s.attack : s.release;
            e = k * e + (1.0 - k) * power;
            envelope[i] = e;
        }
        s.envelope = e;
#if BRIZZER_X86
        if (fma)
            levelGainsFma(s, envelope, I, m, low, high);
        else
#endif
            levelGainsPlain(s, envelope, I, m, low, high);
        for (int i = 0; i < m; ++i)
        {
            s.lowGains[(size_t)s.writeIndex] = low[i];
            s.highGains[(size_t)s.writeIndex] = high[i];
            int read = s.writeIndex - s.lag;
            if (read < 0) read += length;
            const float lowGain = s.lowGains[(size_t)read];
            const float highGain = s.highGains[(size_t)read];
            s.writeIndex = s.writeIndex + 1 == length ? 0 : s.writeIndex + 1;

            if (I[i] != tiltIntensity)
            {
                tiltIntensity = I[i];
                tiltGain = gainFromDecibels(s.tilt * tiltIntensity);
            }
            float sL = inL[i], sR = inR[i];
            float lowL = sL, lowR = sR;
            crossover.process(lowL, lowR);
            sL = lowL * lowGain * tiltGain + (sL - lowL) * highGain;
            sR = lowR * lowGain * tiltGain + (sR - lowR) * highGain;

            const float x0 = left[i], x1 = right[i];
            const float go = r.gainOut.at(I[i]);
            const float k = r.mixTimesIntensity ? r.mix * I[i] : r.mix;
            const float wL = sL * go, wR = sR * go;
            left[i] = k == 1.0f ? wL : x0 + k * (wL - x0);
            right[i] = k == 1.0f ? wR : x1 + k * (wR - x1);
        }
    }
    s.crossover = crossover;
}
} // namespace

const ModulePass levelerPass{
    .params = ids, .prepare = prepare, .reset = reset, .pass = pass, .sample = sample, .run = run};
