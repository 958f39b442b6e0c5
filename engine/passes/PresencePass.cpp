/*
 * Updates the presence section from frequency, gain and quality in pass, with the intensity taken
 * in at that point, so sample and run need no intensity for the kernel. Preparing only resets the
 * state; the settings come from pass.
 */
#include "../ModulePass.h"

namespace
{
enum Param
{
    frequency,
    gain,
    quality
};
constexpr const char* ids[] = {"pres_freq", "pres_gain", "pres_q"};

void reset(SketchCore& e)
{
    resetPresence(e.presence);
}

void pass(SketchCore& e, BlockContext&)
{
    const ModuleParams p(e, modPresence);
    updatePresence(e.presence, {p[frequency], p[gain], p[quality]}, e.currentIntensity, e.sampleRate);
}

void sample(const BlockContext& c, float* left, float* right)
{
    processPresenceSample(c.engine.presence, *left, *right);
}

void run(const BlockContext& c, const SampleRun& r)
{
    // A local copy keeps the section's history in registers over the block.
    PresenceState s = c.engine.presence;
    runPerSample(r, [&s](float, float& left, float& right) { processPresenceSample(s, left, right); });
    // Hands the advanced history back, so that the next block continues where this one ended.
    c.engine.presence = s;
}
} // namespace

const ModulePass presencePass{
    .params = ids, .prepare = reset, .reset = reset, .pass = pass, .sample = sample, .run = run};
