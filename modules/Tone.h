#pragma once

#include "Biquad.h"

// Tone module (6): per channel a low shelf, two peaks and a high shelf in series. Gains are
// scaled by the intensity, so at intensity 0 it is flat.
struct ToneParams
{
    float lowShelfHz = 45.0f, lowShelfDb = 2.0f;
    float peak1Hz = 120.0f, peak1Db = 2.0f;
    float peak2Hz = 800.0f, peak2Db = -3.0f;
    float highShelfHz = 8000.0f, highShelfDb = 0.0f;
};

struct ToneState
{
    StereoBiquad sections[4]; // low shelf, peak 1, peak 2, high shelf
};

void resetTone(ToneState& state);
void updateTone(ToneState& state, const ToneParams& params, float intensity, double sampleRate);

inline void processToneSample(ToneState& s, float& left, float& right)
{
    for (auto& section : s.sections)
        section.process(left, right);
}
