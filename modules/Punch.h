#pragma once

#include <array>

// Punch module (21): a fixed look-ahead of about 2.73 ms. The transient detectors plug in
// around the delay.
struct PunchState
{
    static constexpr int ringSize = 2048;
    float sampleRate = 44100.0f;
    int latency = 120;
    std::array<float, ringSize> ringL{}, ringR{};
    int ringPos = 0;
};

int punchLatencyFor(double sampleRate);
void preparePunch(PunchState& state, double sampleRate);
void resetPunch(PunchState& state);

// The look-ahead delay by latency samples, in place.
void processPunchDelay(PunchState& state, int latency, float* left, float* right, int n);
