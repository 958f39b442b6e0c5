#pragma once

// Clip module (19): five peak clippers, each a short fixed chain of one-poles around a static
// curve, with a depth that blends the clipped signal with the module's input. No latency. In an
// oversampled engine each one-pole corner is replaced by a fitted corner, so that the filter at
// the running rate matches the one at the base rate.

enum ClipType : int
{
    clipVcme = 0,
    clipGold,
    clipV72,
    clipIron,
    clipTape,
    numClipTypes
};

// The corner at the running rate c whose one-pole low-pass best matches, in dB from 200 Hz to
// min(0.49 b, 20 kHz), the one-pole at f Hz at the base rate b.
double fitClipOnePole(float f, double baseRate, double runningRate);

struct ClipState
{
    // The ten filter states; each type reads only its own, and a type change keeps them.
    struct Channel
    {
        float vcmePre = 0.0f, vcmeDe = 0.0f; // pre- and de-emphasis low-passes
        float iron = 0.0f;
        float tapeEnvelope = 0.0f, tapeLow = 0.0f;
    };
    Channel channels[2];

    double baseRate = 0.0; // the rate divided by the rate factor when that is 2 or more, else 0

    // One-pole coefficients 1 - exp(-2 pi F / fs) for the (fitted) corners, and the tape
    // envelope's, all fixed at preparation.
    float lp2800 = 0.0f, lp300 = 0.0f, lp16000 = 0.0f, lp7000 = 0.0f;
    float tapeAttack = 0.0f, tapeRelease = 0.0f;
    float vcmeOffset = 0.0f; // tanh 0.06 as the kernel's own tanh gives it: silence stays silent

    // Block values from the parameter pass.
    int type = clipGold;
    float depth = 0.0f;
};

void prepareClip(ClipState& state, double sampleRate, int rateFactor);
void resetClip(ClipState& state);

// The clip step in place. dryL and dryR (at least n each) receive the input, non-finite samples
// as 0, for the depth blend.
void processClip(ClipState& state, int type, float depth, float* left, float* right, int n, float* dryL,
                 float* dryR);
