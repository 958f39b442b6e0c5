#pragma once

#include <array>

struct BlockContext;

// Squeeze module (14): the look-ahead delay that fixes its latency. Compressor types and the
// punch stage plug in behind the delay.
struct SqueezeState
{
    static constexpr int ringSize = 2048; // the latency never exceeds 2000 samples
    std::array<std::array<float, ringSize>, 2> delayRing{};
    int ringPos = 0;
};

// The part of the Omnipressor type that the squeeze latency depends on.
struct OmnipressorState
{
    double sampleRate = 44100.0;
    int decimation = 1;
    int delay = 22; // internal delay D in samples
    int pad = 0;    // input pre-delay that brings D up to the squeeze latency
};

// Base latency of the squeeze for a look-ahead mode (values other than 0, 1, 2 count as the
// nearest end), raised to the Omnipressor delay in modes 0 and 1 when that type is prepared.
int squeezeBaseLatency(int lookaheadMode, double sampleRate, bool withOmnipressor, OmnipressorState& omni);

void prepareOmnipressor(OmnipressorState& omni, double sampleRate);
void resetOmnipressor(OmnipressorState& omni);
void prepareSqueeze(SqueezeState& state);
void resetSqueeze(SqueezeState& state);

void processSqueeze(const BlockContext& context, float* left, float* right, bool active);
