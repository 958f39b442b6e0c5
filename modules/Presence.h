#pragma once

#include "Biquad.h"

// Presence module (5): one peaking section per channel lifting the upper mids. Its gain is
// scaled by the intensity, so at intensity 0 it is flat.
struct PresenceParams
{
    float frequencyHz = 1800.0f, gainDb = 1.5f, q = 0.7f;
};

struct PresenceState
{
    StereoBiquad peak;
};

void resetPresence(PresenceState& state);
void updatePresence(PresenceState& state, const PresenceParams& params, float intensity, double sampleRate);

inline void processPresenceSample(PresenceState& s, float& left, float& right)
{
    s.peak.process(left, right);
}
