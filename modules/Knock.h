#pragma once

#include "Biquad.h"

#include <algorithm>
#include <cmath>

// Knock module (4): isolates the band around a drum's fundamental, shapes it into harmonics at a
// constant level, keeps their 100 to 450 Hz part and adds it at the band's envelope. The chain
// scales its mix by the intensity; the module itself does not read it.
struct KnockParams
{
    float fundamentalHz = 80.0f;
    float h2 = 1.4f, h3 = 0.6f;
};

struct KnockState
{
    Biquad upperEdge[2], lowerEdge[2]; // low-passes at 1.25 and 0.55 times the fundamental
    Biquad outUpper[2], outLower[2];   // low-passes at 450 and 100 Hz
    double envelope = 1.0e-6;          // peak of the band, shared by the channels
    double decay = 0.99995;

    float h2 = 0.0f, h3 = 0.0f;
};

// The release: 0.99995 per sample up to 44.1 kHz, the same time constant above.
void prepareKnock(KnockState& state, double sampleRate);
void resetKnock(KnockState& state);
void updateKnock(KnockState& state, const KnockParams& params, double sampleRate);

inline void processKnockSample(KnockState& s, float& left, float& right)
{
    float band[2];
    float* io[2] = {&left, &right};
    for (int c = 0; c < 2; ++c)
    {
        const float upper = s.upperEdge[c].process(*io[c]);
        const float lower = s.lowerEdge[c].process(*io[c]);
        band[c] = upper - lower;
    }
    const float level = (std::abs(band[0]) + std::abs(band[1])) * 0.5f;
    s.envelope = std::max(s.envelope * s.decay, (double)level);
    const float g = (float)std::max(s.envelope, 1.0e-6);
    for (int c = 0; c < 2; ++c)
    {
        const float u = band[c] / g;
        const float shaped = std::abs(u) * (s.h2 * u) + s.h3 * u * u * u;
        const float upper = s.outUpper[c].process(shaped);
        const float lower = s.outLower[c].process(shaped);
        *io[c] += (upper - lower) * g;
    }
}
