#pragma once

#include <vector>

// Width module (15): scales the side, folds the side's bass into mono and, above unity width,
// adds a side synthesised from the mid ("Sixties": alternating bands kept uncorrelated with the
// mid; "Tails": an all-pass diffusion gated off during hits). No latency.
struct WidthAllpass
{
    std::vector<float> line;
    int index = 0;
    float coefficient = 0.6f;
};

struct WidthState
{
    float sideLow = 0.0f;
    WidthAllpass allpass[4];
    float bandLow = 0.0f, bandOut = 0.0f;
    float envFast = 0.0f, envSlow = 0.0f, gate = 0.0f;
    float midBands[4] = {};
    float decorrelation = 0.0f;
    float midPower = 0.0f;

    // The block's values, from the parameter pass.
    int mode = 0;        // 0 Sixties, otherwise Tails
    float amount = 1.0f; // A in [0, 2]
    float mono = 0.0f;   // M in [0, 1]
};

// Length of all-pass line k (0 to 3) at a rate: 1.1, 2.3, 3.7 and 5.3 ms, at least 2 samples.
int widthAllpassLength(int k, double sampleRate);

// One sample of the mid through the four all-pass lines in series ("Tails" diffusion).
float widthDiffuse(WidthState& state, float input);

void setWidthAmounts(WidthState& state, float modeParam, float amountParam, float monoParam, float intensity);

void prepareWidth(WidthState& state, double sampleRate);
void resetWidth(WidthState& state);

// One block of both channels in place.
void processWidth(WidthState& state, double sampleRate, float* left, float* right, int n);
