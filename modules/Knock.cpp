#include "Knock.h"

void prepareKnock(KnockState& state, double sampleRate)
{
    state.decay = sampleRate > 44100.000001 ? std::pow(0.99995, 44100.0 / sampleRate) : 0.99995;
    resetKnock(state);
}

void resetKnock(KnockState& state)
{
    for (int c = 0; c < 2; ++c)
        for (auto* section :
             {&state.upperEdge[c], &state.lowerEdge[c], &state.outUpper[c], &state.outLower[c]})
            section->clear();
    state.envelope = 1.0e-6;
}

void updateKnock(KnockState& s, const KnockParams& p, double sampleRate)
{
    const auto upper = designLowPass(sampleRate, 1.25 * (double)p.fundamentalHz);
    const auto lower = designLowPass(sampleRate, 0.55 * (double)p.fundamentalHz);
    const auto outUpper = designLowPass(sampleRate, 450.0);
    const auto outLower = designLowPass(sampleRate, 100.0);
    for (int c = 0; c < 2; ++c)
    {
        s.upperEdge[c].setCoefficients(upper);
        s.lowerEdge[c].setCoefficients(lower);
        s.outUpper[c].setCoefficients(outUpper);
        s.outLower[c].setCoefficients(outLower);
    }
    s.h2 = p.h2;
    s.h3 = p.h3;
    // The envelope follows the band; one that ran away with it starts over.
    if (!(s.envelope < 1.0e6)) s.envelope = 1.0e-6;
}
