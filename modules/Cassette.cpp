#include "Cassette.h"

#include <algorithm>
#include <cmath>

void designCassetteLengths(CassetteState& state, double baseRate)
{
    // Nearest integer (halves away from zero), then made odd by setting the lowest bit.
    const int nearestFir = (int)std::lround(baseRate * 255.0 / 44100.0);
    const int nearestMinPhase = (int)std::lround(baseRate * 257.0 / 44100.0);
    state.baseRate = baseRate;
    state.firLength = nearestFir | 1;
    state.firHalf = nearestFir >> 1;
    state.minPhaseLength = nearestMinPhase | 1;
}

void prepareCassette(CassetteState& state, double sampleRate, int rateFactor)
{
    const int factor = rateFactor >= 2 ? rateFactor : 1;
    designCassetteLengths(state, sampleRate / factor);
    state.latency = factor * state.firHalf;
    const auto length = (size_t)state.latency + 1;
    state.latencyL.assign(length, 0.0f);
    state.latencyR.assign(length, 0.0f);
    state.wetL.assign(length, 0.0f);
    state.wetR.assign(length, 0.0f);
    state.latencyPos = state.wetPos = 0;
}

void clearCassetteLines(CassetteState& state)
{
    for (auto* v : {&state.latencyL, &state.latencyR, &state.wetL, &state.wetR})
        std::fill(v->begin(), v->end(), 0.0f);
    state.latencyPos = state.wetPos = 0;
}

void processCassetteWet(CassetteState& s, float* left, float* right, int n)
{
    const int length = (int)s.wetL.size();
    if (length <= 1) return;
    for (int t = 0; t < n; ++t)
    {
        const int next = s.wetPos + 1 == length ? 0 : s.wetPos + 1;
        const float outL = s.wetL[(size_t)next], outR = s.wetR[(size_t)next];
        s.wetL[(size_t)s.wetPos] = left[t];
        s.wetR[(size_t)s.wetPos] = right[t];
        s.wetPos = next;
        left[t] = outL;
        right[t] = outR;
    }
}
