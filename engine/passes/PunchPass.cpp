/*
 * Passes three controls and the current intensity to the punch state, then processes whole blocks.
 * block calls processPunch even when inactive and leaves the on or off handling to it through the
 * flag. The latency is read from the state, not from a constant.
 */
#include "../ModulePass.h"

namespace
{
constexpr const char* ids[] = {"pun_attack", "pun_sustain", "pun_clip"};

void prepare(SketchCore& e)
{
    preparePunch(e.punch, e.sampleRate);
}

int latency(const SketchCore& e)
{
    return e.punch.latency;
}

void reset(SketchCore& e)
{
    resetPunch(e.punch);
}

void clearRings(SketchCore& e)
{
    clearPunchRing(e.punch);
}

void pass(SketchCore& e, BlockContext&)
{
    const ModuleParams p(e, modPunch);
    // The indexes follow the order of ids: attack, sustain, clip.
    setPunchControls(e.punch, p[0], p[1], p[2], e.currentIntensity);
}

void block(const BlockContext& c, float* left, float* right, bool active)
{
    processPunch(c.engine.punch, left, right, c.numSamples, active);
}
} // namespace

const ModulePass punchPass{.params = ids,
                           .prepare = prepare,
                           .latency = latency,
                           .reset = reset,
                           .clearRings = clearRings,
                           .pass = pass,
                           .block = block};
