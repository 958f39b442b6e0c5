#pragma once

#include <array>

// Punch module (21): a stereo-linked transient designer with an optional soft clipper. Its gain
// is applied to the input delayed by a fixed look-ahead of about 2.73 ms.
struct PunchState
{
    static constexpr int ringSize = 2048;
    float sampleRate = 44100.0f;
    int latency = 120; // D
    std::array<float, ringSize> ringL{}, ringR{};
    int ringPos = 0;

    // The running detectors, copied into locals by the kernel.
    struct Detectors
    {
        float detectLow = 0.0f;
        float fastEnv = 0.0f, heldEnv = 0.0f, floorEnv = 0.0f;
        float shortEnv = 0.0f, shortPeak = 0.0f, longEnv = 0.0f, longPeak = 0.0f;
        int heldCount = 0, shortPeakCount = 0, longPeakCount = 0;
        int silenceCount = 0; // consecutive silent samples, saturating at silenceHold
        int crestPeakCount = 0;
        float transientDb = 0.0f;
        float crestPeakDb = 0.0f;
    } det;

    float detectCoeff = 0.0f;
    float fastRise = 0.0f, fastFall = 0.0f, heldRise = 0.0f, heldFall = 0.0f;
    float transientSmooth = 0.0f, floorRise = 0.0f, floorFall = 0.0f;
    float envRise = 0.0f, shortFall = 0.0f, shortPeakDecay = 0.0f, longFall = 0.0f, longPeakDecay = 0.0f;
    int heldHold = 0, shortPeakHold = 0, longPeakHold = 0, silenceHold = 0, crestPeakHold = 0;
    float crestPeakDecay = 0.0f;
    float clipSlope = 0.4944576323032379f, clipKnee = 0.9022760987281799f;

    // Block values from the parameter pass: attack a, sustain s (0..1, 0.5 neutral), clip c.
    float attack = 0.5f, sustain = 0.5f, clip = 0.0f;
};

int punchLatencyFor(double sampleRate);
void preparePunch(PunchState& state, double sampleRate);
void resetPunch(PunchState& state);
void clearPunchRing(PunchState& state);

// The block values from the raw "pun_attack" and "pun_sustain" (-100..100 %), "pun_clip" and the
// intensity.
void setPunchControls(PunchState& state, float attackPercent, float sustainPercent, float clip,
                      float intensity);

// Attack and sustain amounts k_a and k_s of the block values.
float punchAttackAmount(float attack);
float punchSustainAmount(float sustain);

// The soft clipper's curve.
float punchClip(const PunchState& state, float y);

// Processes a block in place; inactive, the detectors still run and the gain reduces to the
// decaying transient gain.
void processPunch(PunchState& state, float* left, float* right, int n, bool active);
