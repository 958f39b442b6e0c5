#pragma once

#include <cstddef>
#include <vector>

// Cassette module (0). Its FIR length fixes the module's latency, so the length design lives
// here even while the module's filters and compander are not built yet.
struct CassetteState
{
    double baseRate = 44100.0; // engine rate divided by the rate factor
    int firLength = 255;       // odd, about 255 taps at 44.1 kHz
    int firHalf = 127;         // (firLength - 1) / 2, the linear-phase delay at the base rate
    int minPhaseLength = 257;
    int latency = 127; // rate factor times firHalf, at the engine's rate

    // The latency line: delays the module input by the cassette latency, whether the module is
    // on (as its dry reference) or off (as its output).
    std::vector<float> latencyL, latencyR;
    int latencyPos = 0;

    // Wet path delay until the cassette's filters take it over.
    std::vector<float> wetL, wetR;
    int wetPos = 0;
};

// Lengths of the breakpoint and minimum-phase FIRs at the cassette's base rate.
void designCassetteLengths(CassetteState& state, double baseRate);

// Lengths for the engine rate and rate factor, and the latency line sized and cleared.
void prepareCassette(CassetteState& state, double sampleRate, int rateFactor);

// Clears the latency line (and the wet delay) without resizing.
void clearCassetteLines(CassetteState& state);

// Runs one sample through the latency line in place.
inline void cassetteLatencySample(CassetteState& s, float* left, float* right)
{
    const int length = (int)s.latencyL.size();
    if (length <= 1) return;
    const int next = s.latencyPos + 1 == length ? 0 : s.latencyPos + 1;
    const float outL = s.latencyL[(size_t)next];
    const float outR = s.latencyR[(size_t)next];
    s.latencyL[(size_t)s.latencyPos] = *left;
    s.latencyR[(size_t)s.latencyPos] = *right;
    s.latencyPos = next;
    *left = outL;
    *right = outR;
}

// The on path of the cassette, until its filters arrive: the wet block is delayed like the dry.
void processCassetteWet(CassetteState& s, float* left, float* right, int n);
