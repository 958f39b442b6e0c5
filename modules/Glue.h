#pragma once

#include "FastMath.h"

#include <cmath>

// Glue module (8): a normalised hyperbolic-tangent saturator (+-1 maps to +-1), blended with its
// input by the intensity. Stateless.
struct GlueState
{
    float hardness = 0.92f;  // k = amount * 2.6 + 0.4
    float normaliser = 1.0f; // 1 / tanh k
};

void updateGlue(GlueState& state, float amount);

inline float glueChannel(const GlueState& s, float x, float intensity)
{
    const float y = fastmath::tanh(s.hardness * x) * s.normaliser;
    return intensity < 1.0f ? x + (y - x) * intensity : y;
}

inline void processGlueSample(const GlueState& s, float intensity, float& left, float& right)
{
    left = glueChannel(s, left, intensity);
    right = glueChannel(s, right, intensity);
}

// The same on a run of stereo samples in place, each with its own intensity, four at a time
// through the approximated tanh (the module has no state, so nothing waits on the last sample).
void processGlueRun(const GlueState& state, const float* intensity, float* left, float* right, int n);
