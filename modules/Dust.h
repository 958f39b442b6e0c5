#pragma once

#include "Lcg48.h"
#include "MatchedOnePole.h"

// Dust module (17): ages the signal like worn tape with a slow level wobble, random dropouts that
// dip and darken, and a hiss that grows with the level. One amount controls all three. Its
// one-poles are voiced at 44.1 kHz; above that, matched sections reproduce their response.
constexpr std::uint64_t dustSeed = 230007070;

struct DustState
{
    float env[2] = {};
    float hissLow[2] = {};
    float hissMid[2] = {};
    float hissOut[2] = {};
    float wobble[2] = {};
    float dropDepth[2] = {};
    float toneLow[2] = {};
    int dropCountdown[2] = {};
    Lcg48 generator; // shared by both channels
    float noiseScale = 1.0f;
    double matchedRate = 0.0; // 0: the plain one-poles run
    MatchedOnePoleCoefficients hissFilter, toneFilter;
    double matchedHistory[2][4][2] = {}; // channel; tone, hiss stages 1 to 3; s1/s2

    float amount = 0.0f; // block value from the parameter pass
};

// Noise scale and matched sections for the rate, generator reseeded; dropouts, wobble and the
// later hiss stages carry on.
void prepareDust(DustState& state, double sampleRate);

// Every per-channel state cleared, generator reseeded.
void resetDust(DustState& state);

// A block in place with amount d (the amount times the intensity); nothing at d <= 0.001.
void processDust(DustState& state, float* left, float* right, int n, double sampleRate, float d);
