#pragma once

#include "Biquad.h"

#include <juce_dsp/juce_dsp.h>

// Boom module (2): low-frequency weight for a drum bus, in five types: "VOG" (a resonant
// high-pass on the low band with a saturating resonance), "Resonant" (a resonance driven by a
// band-passed source), "Tight" (a resonant high-pass on a fixed 180 Hz low band), "RBass" and
// "RBass HP" (a harmonic bass synthesiser), each followed by an air stage of saturated highs.
// The source of the synthesising types is the module's own input or the engine's delayed chain
// input. No latency.

// One topology-preserving state-variable section in single precision.
struct TptSection
{
    float a1 = 1.0f, a2 = 0.0f, a3 = 0.0f, k = 0.0f;
    float ic1 = 0.0f, ic2 = 0.0f;

    struct Out
    {
        float band, low, high;
    };

    // Tuning g = tan(pi F / fs) and damping k; the memories are kept.
    void design(float g, float damping)
    {
        k = damping;
        a1 = 1.0f / ((g + k) * g + 1.0f);
        a2 = g * a1;
        a3 = g * a2;
    }

    Out process(float x)
    {
        const float d = x - ic2;
        const float b = a1 * ic1 + a2 * d;
        const float l = ic2 + a2 * ic1 + a3 * d;
        const float h = x - k * b - l;
        ic1 = 2.0f * b - ic1;
        ic2 = 2.0f * l - ic2;
        return {b, l, h};
    }

    void clear() { ic1 = ic2 = 0.0f; }
};

enum BoomType : int
{
    boomVog = 0,
    boomResonant = 1,
    boomTight = 2,
    boomRBass = 3,
    boomRBassHp = 4
};

struct BoomState
{
    // --- the block's values, from the parameter pass --------------------------------------------
    int type = boomVog;
    bool chainSource = false; // "Chain In"
    float amount = 0.5f;      // raw "boom_amt"
    float amtI = 0.0f, airI = 0.0f, tune = 96.14f;
    bool solo = false;
    double sampleRate = 44100.0;
    // "VOG": tuning, resonance at full amount, damping, section gains and decay factor.
    double freq = 47.2, R = 0.71, a = 0.0, k = 1.0, f = 1.0, g = 0.0, dv = 0.0;
    double xoverFreq = -1.0; // the crossover's design, redone only on a change

    // --- "VOG" ----------------------------------------------------------------------------------
    Biquad xover[2];
    double vogIc1[2] = {}, vogIc2[2] = {};
    // The tuning of the last sample below full intensity: the same intensity gives the same values.
    float vogLastIntensity = -1.0f;
    float vogH = 0.0f;
    double vogA = 0.0, vogF = 1.0, vogG = 0.0, vogK = 1.0;
    bool vogDecay = false;

    // --- "Tight" --------------------------------------------------------------------------------
    float tightL1[2] = {}, tightL2[2] = {};
    double tightIc1[2] = {}, tightIc2[2] = {};

    // --- "Resonant" -----------------------------------------------------------------------------
    juce::dsp::StateVariableTPTFilter<float> resonantFilter;
    float feedback = 0.0f, low60 = 0.0f, band1 = 0.0f, band2 = 0.0f, envelope = 0.0f;

    // --- "RBass" / "RBass HP" -------------------------------------------------------------------
    TptSection s1, s2, s3, s4a, s4b, s5, s6, s7; // mono paths
    float direct = 0.0f, levelEnv = 0.0f, harmonicEnv = 0.0f;
    TptSection s8[2], s9[2], s10[2]; // per channel
    float low8[2] = {};

    // --- air ------------------------------------------------------------------------------------
    float airLow[2] = {};
};

struct BoomParameters
{
    float freq, decay, amount, xover;
    bool solo;
    int type;
    bool chainSource;
    float tune, air;
};

// The block's values from the raw parameters and the intensity the previous block left.
void setBoomBlock(BoomState& state, const BoomParameters& p, float intensity, double sampleRate);

// Whether this block reads a source, and whether that is the chain input.
bool boomUsesSource(const BoomState& state);

// The level curve of the bass synthesiser, dB in, dB out.
float boomLevelCurve(float levelDb);

void prepareBoom(BoomState& state, double sampleRate);
void resetBoom(BoomState& state);

// The "VOG" kernel for one stereo sample in place, at the sample's smoothed intensity.
void processBoomSample(BoomState& state, float intensity, float& left, float& right);

// A block in place. intensity holds each sample's smoothed intensity; sourceL/R is a scratch of n
// samples that holds the delayed chain input when sourceFilled, and is otherwise filled here
// with the block itself (after "VOG"). The "Resonant" type filters the source in place.
void processBoom(BoomState& state, const float* intensity, float* left, float* right, int n, float* sourceL,
                 float* sourceR, bool sourceFilled);

// Sample t of the n samples read from a ring of the given length whose write position after
// the block is writePos, delayed by delay samples: ring[((writePos - delay - n + t) mod L + L) mod L].
void readDelayedRing(const float* ring, int length, int writePos, int delay, float* out, int n);
