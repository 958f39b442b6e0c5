#include "Vulf.h"

#include <algorithm>
#include <cmath>

int vulfLatencyFor(double sampleRate)
{
    return std::max(1, (int)std::lround(16.0 * sampleRate / 44100.0));
}

void prepareVulf(VulfState& state, double sampleRate, int rateFactor)
{
    state.sampleRate = sampleRate;
    state.rateFactor = std::max(1, rateFactor);
    state.lookahead = vulfLatencyFor(sampleRate);
    for (auto& ch : state.channels)
        ch.delayLine.assign((size_t)state.lookahead + 1, 0.0f);
    resetVulf(state);
}

void resetVulf(VulfState& state)
{
    for (auto& ch : state.channels)
    {
        std::fill(ch.delayLine.begin(), ch.delayLine.end(), 0.0f);
        ch.delayIndex = 0;
    }
}

void processVulf(VulfState& state, float* left, float* right, int n)
{
    float* io[2] = {left, right};
    for (int c = 0; c < 2; ++c)
    {
        auto& ch = state.channels[c];
        const int length = (int)ch.delayLine.size();
        if (length <= 1) continue;
        for (int i = 0; i < n; ++i)
        {
            const int next = ch.delayIndex + 1 == length ? 0 : ch.delayIndex + 1;
            const float out = ch.delayLine[(size_t)next];
            ch.delayLine[(size_t)ch.delayIndex] = io[c][i];
            ch.delayIndex = next;
            io[c][i] = out;
        }
    }
}
