#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

// The global bypass: an equal-power crossfade of 10 ms from the processed signal to the
// latency-aligned dry one and back. `ramp` runs from 0 (processed) to 1 (dry) and carries over
// from block to block.
inline void crossfadeBypass(float& ramp, bool bypassed, double sampleRate, float* left, float* right,
                            const float* dryLeft, const float* dryRight, int n)
{
    if (!bypassed && ramp == 0.0f) return;
    const float target = bypassed ? 1.0f : 0.0f;
    const float step = 1.0f / std::max((float)(0.01 * sampleRate), 1.0f);
    const float halfPi = std::numbers::pi_v<float> / 2.0f;
    for (int t = 0; t < n; ++t)
    {
        if (ramp < target)
            ramp = std::min(ramp + step, target);
        else if (ramp > target)
            ramp = std::max(ramp - step, target);

        if (ramp >= 1.0f)
        {
            left[t] = dryLeft[t];
            right[t] = dryRight[t];
        }
        else
        {
            const float c = std::cos(ramp * halfPi);
            const float s = std::sin(ramp * halfPi);
            left[t] = left[t] * c + dryLeft[t] * s;
            right[t] = right[t] * c + dryRight[t] * s;
        }
    }
}
