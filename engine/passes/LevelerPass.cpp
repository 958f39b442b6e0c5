/*
 * Measures the mono power of the input, turns it into separate gains for a low and a high band,
 * and applies those gains after a lag. The envelope, the two gain lines with their shared write
 * index, and the crossover history live in the leveler state and carry over from block to block.
 * run repeats the per-sample kernel's work in chunks, so both have to change together.
 */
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

// The lag lines' gains from the level, which feed nothing back: processLevelerSample's four
// samples at a time through the fast float log2 and exp2 (within 1e-6 relative).
void levelGains(const LevelerState& s, const double* envelope, const float* intensity, int n, float* low,
                float* high)
{
    using namespace fastmath;
    // Turns log2 of a power into decibels: a power of 4 has log2 = 2, which is about 6.02 dB.
    constexpr float dbPerLog2Power = 3.0102999566398120f; // 10 log10(2)
    // Turns decibels into log2 of an amplitude gain: 6.02 dB becomes about 1, and exp2 makes that
    // a gain of 2.
    constexpr float log2PerDb = 0.16609640474436813f;     // log2(10) / 20
    const V cut = splat(-s.cut), boost = splat(s.boost), pivot = splat(s.pivot);
    auto gains = [&](V above, float fold, V I)
    {
        // A level above the pivot gives a negative gain and one below it a positive gain. With
        // fold 0.5 and a level 10 dB above the pivot the result is -5 dB; a cut of 3 limits it to
        // -3, and intensity 0.5 then halves it to -1.5.
        const V db = _mm_mul_ps(_mm_min_ps(_mm_max_ps(_mm_mul_ps(splat(-fold), above), cut), boost), I);
        // The mask turns gains of -100 dB and below into exactly 0.
        return _mm_and_ps(_mm_cmpgt_ps(db, splat(-100.0f)), exp2(_mm_mul_ps(db, splat(log2PerDb))));
    };
    for (int i = 0; i < n; i += 4)
    {
        const int k = std::min(4, n - i);
        // Unused lanes of a last, partial group hold 1, so that log2 gets a valid input there;
        // their results are not copied out.
        alignas(16) float e[4] = {1.0f, 1.0f, 1.0f, 1.0f}, I[4] = {}, l[4], h[4];
        for (int j = 0; j < k; ++j)
        {
            // The small offset keeps silence away from log2(0): an envelope of 0 reads as -120 dB.
            e[j] = (float)(envelope[i + j] + 1.0e-12);
            I[j] = intensity[i + j];
        }
        const V above = _mm_sub_ps(_mm_mul_ps(splat(dbPerLog2Power), log2(_mm_load_ps(e))), pivot);
        _mm_store_ps(l, gains(above, s.foldLow, _mm_load_ps(I)));
        _mm_store_ps(h, gains(above, s.foldHigh, _mm_load_ps(I)));
        std::copy_n(l, k, low + i);
        std::copy_n(h, k, high + i);
    }
}

// As runPerSample with processLevelerSample, in three passes over chunks: the input gain and the
// level's recursion, the gains from the level, then the lag lines, the crossover, the output gain
// and the mix. The tilt's gain is taken again only when the intensity moves.
void run(const BlockContext& c, const SampleRun& r)
{
    auto& s = c.engine.leveler;
    const int length = (int)s.lowGains.size();
    // Must come before the read of r.intensity[0] below.
    if (r.n <= 0) return;
    // With no gain lines there is nothing to index, so the kernel is left out, but the run's gains
    // and mix still apply.
    if (length == 0)
    {
        runPerSample(r, [](float, float&, float&) {});
        return;
    }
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
            // A rising power uses the attack coefficient, a falling one the release. A larger k
            // moves more slowly: from e = 0 with power 1, k = 0.9 gives 0.1.
            const double k = power > e ? s.attack : s.release;
            e = k * e + (1.0 - k) * power;
            envelope[i] = e;
        }
        s.envelope = e;
        levelGains(s, envelope, I, m, low, high);
        for (int i = 0; i < m; ++i)
        {
            // Written before the read below, so that a lag of 0 picks up this sample's own gain.
            s.lowGains[(size_t)s.writeIndex] = low[i];
            s.highGains[(size_t)s.writeIndex] = high[i];
            int read = s.writeIndex - s.lag;
            // One wrap is enough only while the lag does not exceed the length. With length 100,
            // write index 3 and lag 10, the read index is -7, then 93.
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
            // The high band is the input minus the low band, so with all gains at 1 the two add up
            // to the input again. The tilt acts on the low band alone.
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
    // Stores the history back for the next block; the envelope and write index were updated in
    // place.
    s.crossover = crossover;
}
} // namespace

const ModulePass levelerPass{
    .params = ids, .prepare = prepare, .reset = reset, .pass = pass, .sample = sample, .run = run};
