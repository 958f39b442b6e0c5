/*
 * Clears the harmonics filters, and turns the parameters into filter coefficients and block gains.
 */
#include "Harmonics.h"

#include "Decibels.h"

void resetHarmonics(HarmonicsState& state)
{
    state.evenLowPass.clear();
    state.dcBlocker.clear();
}

void updateHarmonics(HarmonicsState& s, const HarmonicsParams& p, double sampleRate)
{
    s.evenLowPass.setCoefficients(designLowPass(sampleRate, p.evenCrossoverHz));
    s.dcBlocker.setCoefficients(designHighPass(sampleRate, 18.0));
    s.drive = gainFromDecibels(p.driveDb);
    s.odd = p.odd;
    s.even = p.even;
    s.knee = p.knee;
    // Maps h = 1 to 1 before the division by drive; the knee must not be zero.
    s.normaliser = 1.0f / std::tanh(p.knee);
}
