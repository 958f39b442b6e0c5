#include "Vulf.h"

#include "ModuleDispatch.h"

#include <algorithm>
#include <cmath>

int vulfLatencyFor(double sampleRate) { return std::max(1, (int) std::lround(16.0 * sampleRate / 44100.0)); }

void prepareVulf(VulfState& state, double sampleRate, int rateFactor)
{
    state.sampleRate = sampleRate;
    state.rateFactor = std::max(1, rateFactor);
    state.lookahead = vulfLatencyFor(sampleRate);
    for (auto& ch : state.channels)
        ch.delayLine.assign((size_t) state.lookahead + 1, 0.0f);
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

void processVulf(const BlockContext& context, float* left, float* right, bool active)
{
    const int n = context.numSamples;
    auto& engine = context.engine;

    if (!active)
    {
        // Off: the chain loop has already delayed the input into the module's dry reference.
        std::copy(engine.moduleDryL.begin(), engine.moduleDryL.begin() + n, left);
        std::copy(engine.moduleDryR.begin(), engine.moduleDryR.begin() + n, right);
        return;
    }

    float* io[2] = {left, right};
    for (int c = 0; c < 2; ++c)
    {
        auto& ch = engine.vulf.channels[c];
        const int length = (int) ch.delayLine.size();
        if (length <= 1)
            continue;
        for (int i = 0; i < n; ++i)
        {
            const int next = ch.delayIndex + 1 == length ? 0 : ch.delayIndex + 1;
            const float out = ch.delayLine[(size_t) next];
            ch.delayLine[(size_t) ch.delayIndex] = io[c][i];
            ch.delayIndex = next;
            io[c][i] = out;
        }
    }
}
