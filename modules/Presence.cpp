/*
 * Designs the peaking section anew on each update; at intensity 0.5 the default 1.5 dB becomes
 * 0.75 dB.
 */
#include "Presence.h"

void resetPresence(PresenceState& state)
{
    state.peak.clear();
}

void updatePresence(PresenceState& s, const PresenceParams& p, float intensity, double sampleRate)
{
    const float gain = p.gainDb * intensity;
    s.peak.setCoefficients(designPeaking(sampleRate, p.frequencyHz, gain, p.q));
}
