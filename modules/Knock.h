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
    StereoBiquad upperEdge, lowerEdge; // low-passes at 1.25 and 0.55 times the fundamental
    StereoBiquad outUpper, outLower;   // low-passes at 450 and 100 Hz
    double envelope = 1.0e-6;          // peak of the band, shared by the channels
    double decay = 0.99995;

    float h2 = 0.0f, h3 = 0.0f;
};

// The release: 0.99995 per sample up to 44.1 kHz, the same time constant above.
void prepareKnock(KnockState& state, double sampleRate);
void resetKnock(KnockState& state);
void updateKnock(KnockState& state, const KnockParams& params, double sampleRate);

inline float knockShape(const KnockState& s, float band, float g)
{
    const float u = band / g;
    return std::abs(u) * (s.h2 * u) + s.h3 * u * u * u;
}

inline void processKnockSample(KnockState& s, float& left, float& right)
{
    float upperL = left, upperR = right, lowerL = left, lowerR = right;
    s.upperEdge.process(upperL, upperR);
    s.lowerEdge.process(lowerL, lowerR);
    const float bandL = upperL - lowerL, bandR = upperR - lowerR;
    const float level = (std::abs(bandL) + std::abs(bandR)) * 0.5f;
    s.envelope = std::max(s.envelope * s.decay, (double)level);
    const float g = (float)std::max(s.envelope, 1.0e-6);
    const float shapedL = knockShape(s, bandL, g), shapedR = knockShape(s, bandR, g);
    float highL = shapedL, highR = shapedR, lowL = shapedL, lowR = shapedR;
    s.outUpper.process(highL, highR);
    s.outLower.process(lowL, lowR);
    left += (highL - lowL) * g;
    right += (highR - lowR) * g;
}
