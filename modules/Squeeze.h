#pragma once

#include <array>

// The part of the Omnipressor type that the squeeze latency depends on.
struct OmnipressorState
{
    double sampleRate = 44100.0;
    int decimation = 1;
    int delay = 22; // internal delay D in samples
    int pad = 0;    // input pre-delay that brings D up to the squeeze latency
};

// Squeeze module (14): the look-ahead delay that fixes its latency. Compressor types and the
// punch stage plug in behind the delay.
struct SqueezeState
{
    static constexpr int ringSize = 2048; // the latency never exceeds 2000 samples
    std::array<std::array<float, ringSize>, 2> delayRing{};
    int ringPos = 0;
    int latency = 0; // base latency fixed at prepare

    OmnipressorState omni;
};

// Base latency of the squeeze for a look-ahead mode (values other than 0, 1, 2 count as the
// nearest end), raised to the Omnipressor delay in modes 0 and 1 when that type is prepared.
int squeezeBaseLatency(int lookaheadMode, double sampleRate, bool withOmnipressor, OmnipressorState& omni);

void prepareOmnipressor(OmnipressorState& omni, double sampleRate);
void resetOmnipressor(OmnipressorState& omni);

// Latency for the mode and rate, the Omnipressor set-up when its type is available, rings cleared.
void prepareSqueeze(SqueezeState& state, int lookaheadMode, double sampleRate, bool withOmnipressor);
void resetSqueeze(SqueezeState& state);

// The look-ahead delay by latency samples, in place.
void processSqueezeDelay(SqueezeState& state, int latency, float* left, float* right, int n);
