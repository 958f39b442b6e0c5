#pragma once

#include "Biquad.h"
#include "Decibels.h"

#include <algorithm>
#include <cmath>

// Tape module (7): six machines, each one row of tapeModelRows. Per sample: a filter stage
// (high-pass, low cut, 400 Hz shelf, bump), two high shelves, for some machines fourth-order
// low-passes, an input gain that also undoes the filters' level at 1 kHz, for two machines grit
// and an erase expander, a low-frequency pre-emphasis, a level-dependent soft compressor (the
// sag), a smooth saturator and the de-emphasis. Every stage's settings come from the row,
// interpolated by the amount and the drive, both scaled by the intensity.

constexpr int tapeModelCount = 6;
constexpr int tapeRowLength = 61;
extern const float tapeModelRows[tapeModelCount][tapeRowLength];

struct TapeParams
{
    float model = 0.0f, amount = 1.0f, driveDb = 0.0f, sag = 0.5f, ride = 0.0f, grit = 0.5f, erase = 0.5f;
};

// Both channels' sections share their coefficients and run side by side.
struct TapeFilters
{
    StereoBiquad highPass1, highPass2;
    double lowCut[2] = {}; // one-pole low-pass memories
    StereoBiquad shelf400, bump, highShelf1, highShelf2;
    StereoBiquad lowPass1[2], lowPass2[2];
    StereoBiquad grit[2];
    StereoBiquad emphasis[2], deemphasis[2];
    StereoBiquad detectorShelf;
};

// What the block's parameter pass hands the kernel.
struct TapeBlock
{
    int model = 0;
    float a1 = 0.0f, H = 0.0f;
    float lowCut = 0.0f;
    bool lowPass1 = false, lowPass2 = false;
    float inputGain = 1.0f, inputGainDb = 0.0f;
    float grit = 0.0f;
    double gritDecay = 0.0;
    float erase = 0.0f, eraseSlopeAbove = 0.0f, eraseSlopeBelow = 0.0f;
    double eraseCoefficient = 0.0;
    int sections = 0; // emphasis and de-emphasis sections run
    bool detectorPreFilter = false;
    double attack = 0.0, release = 0.0;
    float sagDepth = 0.0f, sagThreshold = 0.0f, sagKnee = 1.0f;
    float saturation = 1.0f, inverseSaturation = 1.0f, exponent = 2.0f, inverseExponent = 0.5f;
    bool bypass = true;
};

struct TapeState
{
    TapeFilters filters;
    double detector = 1.0e-10; // mean square
    double gritEnvelope = 1.0e-6;
    double eraseEnvelope = 1.0e-10;
    TapeBlock block;
};

void resetTape(TapeState& state);
void updateTape(TapeState& state, const TapeParams& params, float intensity, double sampleRate);

// The filter stage of one stereo sample, in place: high-pass (and for some machines a second
// one), the low cut, the 400 Hz shelf and the bump.
inline void processTapeFilterStage(TapeState& s, float a1, float H, float& left, float& right)
{
    auto& f = s.filters;
    float y1L = left, y1R = right;
    f.highPass1.process(y1L, y1R);
    float j[2] = {left + (y1L - left) * a1, right + (y1R - right) * a1};
    if (H > 0.0f)
    {
        float hL = j[0], hR = j[1];
        f.highPass2.process(hL, hR);
        j[0] = j[0] + (hL - j[0]) * H;
        j[1] = j[1] + (hR - j[1]) * H;
    }
    float v[2];
    for (int c = 0; c < 2; ++c)
    {
        f.lowCut[c] = f.lowCut[c] + (double)s.block.lowCut * ((double)j[c] - f.lowCut[c]);
        const float k = (float)f.lowCut[c];
        v[c] = ((j[c] - k) - j[c]) * a1 + j[c];
    }
    f.shelf400.process(v[0], v[1]);
    f.bump.process(v[0], v[1]);
    left = v[0];
    right = v[1];
}

// The module on a run of stereo samples in place, and on one.
void processTapeBlock(TapeState& state, float* left, float* right, int n);
void processTapeSample(TapeState& state, float& left, float& right);
