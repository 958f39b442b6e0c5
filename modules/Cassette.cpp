#include "Cassette.h"

#include <cmath>

void designCassetteLengths(CassetteState& state, double baseRate)
{
    // Nearest integer (halves away from zero), then made odd by setting the lowest bit.
    const int nearestFir = (int) std::lround(baseRate * 255.0 / 44100.0);
    const int nearestMinPhase = (int) std::lround(baseRate * 257.0 / 44100.0);
    state.baseRate = baseRate;
    state.firLength = nearestFir | 1;
    state.firHalf = nearestFir >> 1;
    state.minPhaseLength = nearestMinPhase | 1;
}
