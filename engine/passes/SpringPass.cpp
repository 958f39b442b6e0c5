#include "../ModulePass.h"
#include "../OutsideData.h"

#include "../../platform/OutsideFile.h"

namespace
{
enum
{
    tank,
    amount,
    decay,
    tone,
    body,
    drip
};

constexpr const char* ids[] = {"spr_tank", "spr_amt", "spr_decay", "spr_tone", "spr_body", "spr_drip"};

SpringSettings settingsFor(const SketchCore& e, int tankIndex)
{
    const ModuleParams p(e, modSpring);
    return {juce::jlimit(0, springTanks - 1, tankIndex), p[decay], p[tone], p[body], p[drip]};
}

void construct(SketchCore& e)
{
    // A missing, unreadable or oversized file leaves the default trims.
    juce::MemoryBlock bytes;
    if (readOutsideFile(springTrimsFile(), maxSpringTrimsBytes, bytes))
        parseSpringTrims(textFromBytes(bytes.getData(), bytes.getSize()), e.spring.trims);
}

std::function<void()> designAhead(const SketchCore& e)
{
    return springDesignAhead(e.spring, settingsFor(e, ModuleParams(e, modSpring).choice(tank)), e.sampleRate);
}

void prepare(SketchCore& e)
{
    e.springTank = ModuleParams(e, modSpring).choice(tank);
    prepareSpring(e.spring, settingsFor(e, e.springTank), e.sampleRate, e.preparedBlockSize);
}

void reset(SketchCore& e)
{
    resetSpring(e.spring);
}

void pass(SketchCore& e, BlockContext& c)
{
    const ModuleParams p(e, modSpring);
    e.spring.amount = p[amount] * e.currentIntensity;
    e.spring.tank = p.choice(tank);
    if (!c.moduleOn[modSpring]) e.spring.paused = true;
}

void block(const BlockContext& c, float* left, float* right, bool)
{
    auto& e = c.engine;
    processSpring(e.spring, left, right, c.numSamples, e.sampleRate, e.spring.amount, e.spring.tank);
}

void timer(SketchCore& e)
{
    // The engine's prepare holds the same lock: the poll never reads a rate or tank that a
    // prepare on another thread is writing. While a prepare runs the poll waits for its next turn
    // rather than stall the message thread for the whole prepare.
    const juce::ScopedTryLock lock(e.spring.buildLock);
    if (!lock.isLocked() || !e.prepared) return;
    pollSpring(e.spring, settingsFor(e, ModuleParams(e, modSpring).choice(tank)), e.springTank, e.sampleRate);
}
} // namespace

const ModulePass springPass{.params = ids,
                            .construct = construct,
                            .designAhead = designAhead,
                            .prepare = prepare,
                            .reset = reset,
                            .pass = pass,
                            .block = block,
                            .timer = timer};
