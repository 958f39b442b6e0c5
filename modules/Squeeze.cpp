#include "Squeeze.h"

#include <algorithm>
#include <cmath>

void prepareOmnipressor(OmnipressorState& omni, double sampleRate)
{
    const double s = sampleRate / 44100.0;
    omni.sampleRate = sampleRate;
    omni.decimation = std::max(1, (int)std::lround(4.0 * s));
    omni.delay = std::max(0, (int)std::lround(22.0 * s));
}

void resetOmnipressor(OmnipressorState&) {}

int squeezeBaseLatency(int lookaheadMode, double sampleRate, bool withOmnipressor, OmnipressorState& omni)
{
    if (lookaheadMode > 1) return std::max((int)std::min(std::lround(0.004 * sampleRate), 2000L), 1);

    int base = lookaheadMode == 1 ? std::max((int)std::lround(0.001 * sampleRate), 1) : 1;
    if (withOmnipressor)
    {
        prepareOmnipressor(omni, sampleRate);
        base = std::max(base, omni.delay);
    }
    return base;
}

void prepareSqueeze(SqueezeState& state, int lookaheadMode, double sampleRate, bool withOmnipressor)
{
    state.latency = squeezeBaseLatency(lookaheadMode, sampleRate, withOmnipressor, state.omni);
    if (withOmnipressor)
    {
        prepareOmnipressor(state.omni, sampleRate);
        state.omni.pad = std::max(0, state.latency - state.omni.delay);
    }
    resetSqueeze(state);
}

void resetSqueeze(SqueezeState& state)
{
    for (auto& ring : state.delayRing)
        ring.fill(0.0f);
    state.ringPos = 0;
}

void processSqueezeDelay(SqueezeState& s, int latency, float* left, float* right, int n)
{
    constexpr int mask = SqueezeState::ringSize - 1;

    // Written first, so a latency of 0 passes the sample itself.
    float* channels[2] = {left, right};
    for (int c = 0; c < 2; ++c)
    {
        auto& ring = s.delayRing[(size_t)c];
        float* x = channels[c];
        for (int i = 0; i < n; ++i)
        {
            ring[(size_t)((s.ringPos + i) & mask)] = x[i];
            x[i] = ring[(size_t)((s.ringPos + i - latency) & mask)];
        }
    }
    s.ringPos = (s.ringPos + n) & 0x3fffffff;
}
