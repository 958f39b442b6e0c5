#pragma once

#include "Biquad.h"

#include <cmath>

// Harmonics module (3): odd harmonics of the whole signal and even harmonics of its low band,
// then a normalised soft clipper; blended with the input by the intensity.
struct HarmonicsParams
{
    float driveDb = 0.0f;
    float odd = 0.6f, even = 0.28f;
    float evenCrossoverHz = 300.0f;
    float knee = 1.15f;
};

struct HarmonicsState
{
    Biquad evenLowPass[2];
    Biquad dcBlocker[2];

    // Block values.
    float drive = 1.0f, odd = 0.0f, even = 0.0f, knee = 1.0f, normaliser = 1.0f;
};

void resetHarmonics(HarmonicsState& state);
void updateHarmonics(HarmonicsState& state, const HarmonicsParams& params, double sampleRate);

inline float harmonicsChannel(HarmonicsState& s, int channel, float x, float intensity)
{
    const float d = x * s.drive;
    const float low = s.evenLowPass[channel].process(d);
    const float y = ((d * s.odd) * d) * d + d + (s.even * low) * low;
    const float h = s.dcBlocker[channel].process(y);
    const float shaped = std::tanh(h * s.knee) * s.normaliser / s.drive;
    return intensity < 1.0f ? x + (shaped - x) * intensity : shaped;
}

inline void processHarmonicsSample(HarmonicsState& s, float intensity, float& left, float& right)
{
    left = harmonicsChannel(s, 0, left, intensity);
    right = harmonicsChannel(s, 1, right, intensity);
}
