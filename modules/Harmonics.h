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
    StereoBiquad evenLowPass;
    StereoBiquad dcBlocker;

    // Block values.
    float drive = 1.0f, odd = 0.0f, even = 0.0f, knee = 1.0f, normaliser = 1.0f;
};

void resetHarmonics(HarmonicsState& state);
void updateHarmonics(HarmonicsState& state, const HarmonicsParams& params, double sampleRate);

inline float harmonicsShape(const HarmonicsState& s, float d, float low)
{
    return ((d * s.odd) * d) * d + d + (s.even * low) * low;
}

inline float harmonicsBlend(const HarmonicsState& s, float x, float h, float intensity)
{
    const float shaped = std::tanh(h * s.knee) * s.normaliser / s.drive;
    return intensity < 1.0f ? x + (shaped - x) * intensity : shaped;
}

// The same blend from the clipper's tanh(h knee), taken elsewhere.
inline float harmonicsBlendShaped(const HarmonicsState& s, float x, float tanhOfH, float intensity)
{
    const float shaped = tanhOfH * s.normaliser / s.drive;
    return intensity < 1.0f ? x + (shaped - x) * intensity : shaped;
}

// The recursive part of a sample: the drive, the even band's low-pass, the shape and the DC
// blocker; returns the clipper's arguments h knee of both channels.
inline void harmonicsFront(HarmonicsState& s, float left, float right, float& argL, float& argR)
{
    const float dL = left * s.drive, dR = right * s.drive;
    float lowL = dL, lowR = dR;
    s.evenLowPass.process(lowL, lowR);
    float hL = harmonicsShape(s, dL, lowL), hR = harmonicsShape(s, dR, lowR);
    s.dcBlocker.process(hL, hR);
    argL = hL * s.knee;
    argR = hR * s.knee;
}

inline void processHarmonicsSample(HarmonicsState& s, float intensity, float& left, float& right)
{
    const float dL = left * s.drive, dR = right * s.drive;
    float lowL = dL, lowR = dR;
    s.evenLowPass.process(lowL, lowR);
    float hL = harmonicsShape(s, dL, lowL), hR = harmonicsShape(s, dR, lowR);
    s.dcBlocker.process(hL, hR);
    left = harmonicsBlend(s, left, hL, intensity);
    right = harmonicsBlend(s, right, hR, intensity);
}
