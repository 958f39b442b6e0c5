/*
 * Designs the four filters that the header's per-sample loop runs in series, and clears them on
 * reset.
 */
#include "Tone.h"

void resetTone(ToneState& state)
{
    for (auto& section : state.sections)
        section.clear();
}

void updateTone(ToneState& s, const ToneParams& p, float intensity, double sampleRate)
{
    // Intensity scales decibels, not linear gain: a 2 dB shelf at 0.5 is designed as 1 dB.
    const BiquadCoefficients designs[4] = {
        designLowShelf(sampleRate, p.lowShelfHz, p.lowShelfDb * intensity),
        designPeaking(sampleRate, p.peak1Hz, p.peak1Db * intensity, 0.8),
        designPeaking(sampleRate, p.peak2Hz, p.peak2Db * intensity, 0.6),
        designHighShelf(sampleRate, p.highShelfHz, p.highShelfDb * intensity)};
    for (int i = 0; i < 4; ++i)
        s.sections[i].setCoefficients(designs[i]);
}
