/*
 * Readies, clears and retunes the state that processKnockSample runs on.
 */
#include "Knock.h"

void prepareKnock(KnockState& state, double sampleRate)
{
    // The exponent scales the per-sample decay to the rate: at 88.2 kHz it is 0.5, giving about
    // 0.999975.
    state.decay = sampleRate > 44100.000001 ? std::pow(0.99995, 44100.0 / sampleRate) : 0.99995;
    resetKnock(state);
}

void resetKnock(KnockState& state)
{
    for (auto* section : {&state.upperEdge, &state.lowerEdge, &state.outUpper, &state.outLower})
        section->clear();
    state.envelope = 1.0e-6;
}

void updateKnock(KnockState& s, const KnockParams& p, double sampleRate)
{
    // The sample loop subtracts the lower edge from the upper: a fundamental of 80 Hz leaves
    // roughly 100 minus 44 Hz.
    s.upperEdge.setCoefficients(designLowPass(sampleRate, 1.25 * (double)p.fundamentalHz));
    s.lowerEdge.setCoefficients(designLowPass(sampleRate, 0.55 * (double)p.fundamentalHz));
    s.outUpper.setCoefficients(designLowPass(sampleRate, 450.0));
    s.outLower.setCoefficients(designLowPass(sampleRate, 100.0));
    s.h2 = p.h2;
    s.h3 = p.h3;
    // The envelope follows the band; one that ran away with it starts over.
    if (!(s.envelope < 1.0e6)) s.envelope = 1.0e-6;
}
