/*
 * Connects the clip stage to the module chain: pass sets its type and intensity-scaled depth, and
 * block processes both channels in place with the engine's scratch buffers.
 */
#include "../ModulePass.h"

namespace
{
constexpr const char* ids[] = {"clip_type", "clip_depth"};

void prepare(SketchCore& e)
{
    prepareClip(e.clip, e.sampleRate, e.settings.rateFactor);
}

void reset(SketchCore& e)
{
    resetClip(e.clip);
}

void pass(SketchCore& e, BlockContext&)
{
    const ModuleParams p(e, modClip);
    // Keeps the type within 0 to numClipTypes - 1.
    e.clip.type = std::clamp(p.choice(0), 0, numClipTypes - 1);
    e.clip.depth = p[1] * e.currentIntensity;
}

void block(const BlockContext& c, float* left, float* right, bool)
{
    auto& e = c.engine;
    processClip(e.clip, e.clip.type, e.clip.depth, left, right, c.numSamples, e.clipScratchL.data(),
                e.clipScratchR.data());
}
} // namespace

const ModulePass clipPass{.params = ids, .prepare = prepare, .reset = reset, .pass = pass, .block = block};
