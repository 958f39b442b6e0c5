#pragma once

// Color module (11): a console-like tint. "Console" and "Grit" add to the input a fixed,
// channel-specific three-band equalisation and the residue of a biased tanh (the curve minus its
// tangent, so only distortion products remain); "Neve" is a small saturating stage with a bass
// feed, a low-frequency recovery and a gentle top roll-off. No latency.

enum ColorType : int
{
    colorConsole = 0,
    colorGrit = 1,
    colorNeve = 2,
    numColorTypes
};

struct ColorVoicing
{
    float lowCorner, lowGain;
    float midLowCorner, midHighCorner, midGain;
    float highCorner, highGain;
    float bias, drive, distortion;
};

// Per type ("Console", "Grit") and channel (left, right).
extern const ColorVoicing colorVoicings[2][2];

struct ColorState
{
    // Per channel: the four parallel low-passes of "Console" and "Grit"; "Neve" uses the first
    // three (bass feed, recovery, top).
    float s[2][4] = {};

    // Rate-dependent coefficients, fixed at preparation.
    float voicingPoles[2][2][4] = {}; // [type][channel]: low, mid-low, mid-high, high corners
    float tanhBias[2][2] = {};
    float lp50 = 0.0f, lp16000 = 0.0f;

    // Block values from the parameter pass.
    int type = colorGrit;
    float amount = 0.0f; // d
};

void prepareColor(ColorState& state, double sampleRate);
void resetColor(ColorState& state);
// In place over both channels, left then right; nothing at all for an amount of 0.001 or less.
void processColor(ColorState& state, int type, float amount, float* left, float* right, int n);
