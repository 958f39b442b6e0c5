/*
 * Sizes, clears and retunes the state behind processLevelerSample; prepareLeveler has to run
 * before updateLeveler, whose lag limit comes from the allocated length.
 */
#include "Leveler.h"

void prepareLeveler(LevelerState& state, double sampleRate)
{
    // At 44.1 kHz this is 265 + 8 = 273 gains.
    const auto length = (size_t)std::ceil(0.006 * sampleRate) + 8;
    state.lowGains.assign(length, 1.0f);
    state.highGains.assign(length, 1.0f);
    resetLeveler(state);
}

void resetLeveler(LevelerState& state)
{
    std::fill(state.lowGains.begin(), state.lowGains.end(), 1.0f);
    std::fill(state.highGains.begin(), state.highGains.end(), 1.0f);
    state.writeIndex = 0;
    state.envelope = 1.0e-10;
    state.crossover.clear();
}

void updateLeveler(LevelerState& s, const LevelerParams& p, double sampleRate)
{
    s.attack = std::exp(-1.0 / ((double)p.attackMs * 0.001 * sampleRate));
    s.release = std::exp(-1.0 / ((double)p.releaseMs * 0.001 * sampleRate));
    s.crossover.setCoefficients(designLowPass(sampleRate, p.xoverHz));
    const int lastIndex = std::max(0, (int)s.lowGains.size() - 1);
    // Staying within the line lets the reader wrap its index with a single addition; an
    // unprepared, empty line gives lag 0.
    s.lag = std::clamp((int)std::lround((double)p.lagMs * 0.001 * sampleRate), 0, lastIndex);
    s.pivot = p.pivotDb;
    s.cut = p.cutDb;
    s.boost = p.boostDb;
    s.foldLow = p.foldLow;
    s.foldHigh = p.foldHigh;
    s.tilt = p.tiltDb;
}
