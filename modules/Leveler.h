#pragma once

#include "Biquad.h"
#include "Decibels.h"

#include <algorithm>
#include <cmath>
#include <vector>

// Leveler module (1): a two-band automatic level rider. The mono sum's mean square is compared
// with a pivot level and a chosen fraction of the deviation is removed from a low and a high
// band, within a maximum boost and cut; the gains reach the audio through a short lag line.
struct LevelerParams
{
    float xoverHz = 300.0f;
    float foldLow = 0.95f, foldHigh = 0.78f;
    float pivotDb = -23.0f;
    float attackMs = 15.0f, releaseMs = 150.0f;
    float boostDb = 20.0f, cutDb = 6.0f;
    float lagMs = 2.0f;
    float tiltDb = 3.0f;
};

struct LevelerState
{
    double envelope = 1.0e-10;              // mean square of the mono sum
    std::vector<float> lowGains, highGains; // lag lines of linear gains
    int writeIndex = 0;
    StereoBiquad crossover;

    // Block values.
    double attack = 0.0, release = 0.0;
    float pivot = 0.0f, cut = 0.0f, boost = 0.0f, foldLow = 0.0f, foldHigh = 0.0f, tilt = 0.0f;
    int lag = 0;
};

// Lines of ceil(0.006 fs) + 8 gains, then a reset.
void prepareLeveler(LevelerState& state, double sampleRate);
void resetLeveler(LevelerState& state);
void updateLeveler(LevelerState& state, const LevelerParams& params, double sampleRate);

inline void processLevelerSample(LevelerState& s, float intensity, float& left, float& right)
{
    const int length = (int)s.lowGains.size();
    if (length == 0) return;

    const float mono = (left + right) * 0.5f;
    const double power = (double)mono * (double)mono;
    const double c = power > s.envelope ? s.attack : s.release;
    s.envelope = c * s.envelope + (1.0 - c) * power;

    const float above = (float)(10.0 * std::log10(s.envelope + 1.0e-12)) - s.pivot;
    const float lowDb = std::clamp(-s.foldLow * above, -s.cut, s.boost) * intensity;
    const float highDb = std::clamp(-s.foldHigh * above, -s.cut, s.boost) * intensity;

    s.lowGains[(size_t)s.writeIndex] = gainFromDecibels(lowDb);
    s.highGains[(size_t)s.writeIndex] = gainFromDecibels(highDb);
    int read = s.writeIndex - s.lag;
    if (read < 0) read += length;
    const float lowGain = s.lowGains[(size_t)read];
    const float highGain = s.highGains[(size_t)read];
    s.writeIndex = s.writeIndex + 1 == length ? 0 : s.writeIndex + 1;

    const float tilt = gainFromDecibels(s.tilt * intensity);
    float lowL = left, lowR = right;
    s.crossover.process(lowL, lowR);
    left = lowL * lowGain * tilt + (left - lowL) * highGain;
    right = lowR * lowGain * tilt + (right - lowR) * highGain;
}
