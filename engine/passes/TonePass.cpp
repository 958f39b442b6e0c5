/*
 * Runs the signal through four filter sections in series: low shelf, two peaks and high shelf by
 * their parameters. pass updates the sections with the current intensity, so run ignores the
 * intensity values it is handed. Preparing only resets the state.
 */
#include "../ModulePass.h"
#include "../../modules/PairedSection.h"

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

using Section = StereoSection;

// All four sections in one loop, so that their recursions overlap; the gains and mix around
// them in runs.
void run(const BlockContext& c, const SampleRun& r)
{
    StereoBiquad* sections = c.engine.tone.sections;
    // Working copies for the whole run, with history that carries over from chunk to chunk.
    Section s0(sections[0]), s1(sections[1]), s2(sections[2]), s3(sections[3]);
    runInChunks(r,
                [&](const float*, float* left, float* right, int n)
                {
                    for (int i = 0; i < n; ++i)
                    {
                        // Left sits in the low lane and right in the high one, so each section
                        // filters both channels at once in double precision.
                        const __m128d x = _mm_setr_pd((double)left[i], (double)right[i]);
                        // Innermost first: s0 feeds s1, then s2, then s3, before the conversion
                        // back to float.
                        const __m128 y = _mm_cvtpd_ps(s3.run(s2.step(s1.step(s0.step(x)))));
                        left[i] = _mm_cvtss_f32(y);
                        right[i] = _mm_cvtss_f32(_mm_shuffle_ps(y, y, 1));
                    }
                });
    // Returns the histories to the engine; without this the next block would filter on from old
    // values.
    s0.storeTo(sections[0]);
    s1.storeTo(sections[1]);
    s2.storeTo(sections[2]);
    s3.storeTo(sections[3]);
}
} // namespace

const ModulePass tonePass{
    .params = ids, .prepare = reset, .reset = reset, .pass = pass, .sample = sample, .run = run};
