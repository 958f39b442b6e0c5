#pragma once

#include <vector>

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

// The on path: the look-ahead delay, in place.
void processVulf(VulfState& state, float* left, float* right, int n);
