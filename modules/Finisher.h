#pragma once

#include "Decibels.h"

#include <algorithm>
#include <cmath>

// Finisher module (9): drive, a blend of a normalised soft clipper and a hard clipper at +-1 set
// by the knee, and a trim. The intensity scales drive and trim in decibels and pulls the knee
// towards the hard clipper, so at intensity 0 it is a unity-gain hard clipper. Stateless.
struct FinisherParams
{
    float driveDb = 12.0f, kneeHardness = 0.35f, trimDb = -9.0f;
};

struct FinisherState
{
    float driveDb = 0.0f, drive = 1.0f;
    float trimDb = 0.0f, trim = 1.0f;
    float knee = 0.0f;
};

void updateFinisher(FinisherState& state, const FinisherParams& params);

inline float finisherChannel(float v, float hard, float trim)
{
    const float soft = std::tanh(1.3f * v) / 0.8617231f; // tanh(1.3): v = 1 maps to 1
    const float clipped = std::clamp(v, -1.0f, 1.0f);
    return (soft * (1.0f - hard) + clipped * hard) * trim;
}

inline void processFinisherSample(const FinisherState& s, float intensity, float& left, float& right)
{
    float drive = s.drive, trim = s.trim, hard = s.knee;
    if (intensity < 1.0f)
    {
        drive = gainFromDecibels(s.driveDb * intensity);
        trim = gainFromDecibels(s.trimDb * intensity);
        hard = (s.knee - 1.0f) * intensity + 1.0f;
    }
    left = finisherChannel(left * drive, hard, trim);
    right = finisherChannel(right * drive, hard, trim);
}
