#pragma once

#include <vector>

struct BlockContext;

// Vulf module (22): a stereo-linked compressor behind a look-ahead of 16 samples at 44.1 kHz.
struct VulfChannel
{
    std::vector<float> delayLine; // L + 1
    int delayIndex = 0;
};

struct VulfState
{
    double sampleRate = 44100.0;
    int lookahead = 16;
    int rateFactor = 1;
    VulfChannel channels[2];
};

int vulfLatencyFor(double sampleRate);
void prepareVulf(VulfState& state, double sampleRate, int rateFactor);
void resetVulf(VulfState& state);
void processVulf(const BlockContext& context, float* left, float* right, bool active);
