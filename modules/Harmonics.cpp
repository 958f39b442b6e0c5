#include "Harmonics.h"

#include "Decibels.h"

void resetHarmonics(HarmonicsState& state)
{
    for (int c = 0; c < 2; ++c)
    {
        state.evenLowPass[c].clear();
        state.dcBlocker[c].clear();
    }
}

void updateHarmonics(HarmonicsState& s, const HarmonicsParams& p, double sampleRate)
{
    const auto evenBand = designLowPass(sampleRate, p.evenCrossoverHz);
    const auto dc = designHighPass(sampleRate, 18.0);
    for (int c = 0; c < 2; ++c)
    {
        s.evenLowPass[c].setCoefficients(evenBand);
        s.dcBlocker[c].setCoefficients(dc);
    }
    s.drive = gainFromDecibels(p.driveDb);
    s.odd = p.odd;
    s.even = p.even;
    s.knee = p.knee;
    s.normaliser = 1.0f / std::tanh(p.knee);
}
