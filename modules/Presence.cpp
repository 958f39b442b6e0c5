#include "Presence.h"

void resetPresence(PresenceState& state)
{
    for (auto& section : state.peak)
        section.clear();
}

void updatePresence(PresenceState& s, const PresenceParams& p, float intensity, double sampleRate)
{
    const float gain = p.gainDb * intensity;
    const auto peak = designPeaking(sampleRate, p.frequencyHz, gain, p.q);
    for (auto& section : s.peak)
        section.setCoefficients(peak);
}
