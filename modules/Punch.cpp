#include "Punch.h"

#include <algorithm>
#include <cmath>

int punchLatencyFor(double sampleRate)
{
    // The factor is a single-precision constant; the product is formed in double.
    constexpr double factor = (double)0.0027324f;
    return std::min(std::max((int)std::lround(factor * sampleRate), 1), 2047);
}

void preparePunch(PunchState& state, double sampleRate)
{
    state.sampleRate = (float)sampleRate;
    state.latency = punchLatencyFor(sampleRate);
    resetPunch(state);
}

void resetPunch(PunchState& state)
{
    state.ringL.fill(0.0f);
    state.ringR.fill(0.0f);
    state.ringPos = 0;
}

void processPunchDelay(PunchState& s, int latency, float* left, float* right, int n)
{
    constexpr int mask = PunchState::ringSize - 1;
    for (int i = 0; i < n; ++i)
    {
        s.ringL[(size_t)s.ringPos] = left[i];
        s.ringR[(size_t)s.ringPos] = right[i];
        const int read = (s.ringPos - latency) & mask;
        left[i] = s.ringL[(size_t)read];
        right[i] = s.ringR[(size_t)read];
        s.ringPos = (s.ringPos + 1) & mask;
    }
}
