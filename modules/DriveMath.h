#pragma once

#include <algorithm>
#include <cmath>

// Shared arithmetic of the drive, color and clip kernels.

// The coefficient 1 - exp(-2 pi f / fs) of a one-pole low-pass s += (x - s) a, in single
// precision.
inline float onePole(float hz, float fs)
{
    return 1.0f - std::exp(-6.2831855f * hz / fs);
}

// s/(1 + s^8)^(1/8): flat at +-1 to float precision beyond 1e4, where the bound keeps s^8 finite.
inline float softEighth(float s)
{
    const float c = std::clamp(s, -1.0e4f, 1.0e4f);
    const float c2 = c * c;
    const float c4 = c2 * c2;
    return c / std::sqrt(std::sqrt(std::sqrt(1.0f + c4 * c4)));
}

// tanh for the saturation kernels of drive, color and clip: computed in double from one
// exponential, so it is within one ulp of the exact value (usually the correctly rounded float)
// at about half the cost of the C library's tanhf. Below 4e-4 tanh x rounds to x; beyond 20 it
// is 1 in float, and the bound keeps the exponential finite. NaN stays NaN.
inline float saturate(float x)
{
    const float a = std::abs(x);
    if (a < 4.0e-4f) return x;
    const double e = std::exp(2.0 * (double)std::min(a, 20.0f));
    const float t = (float)((e - 1.0) / (e + 1.0));
    return x < 0.0f ? -t : t;
}
