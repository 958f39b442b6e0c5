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

struct TapeChannel
{
    Biquad highPass1, highPass2;
    double lowCut = 0.0; // one-pole low-pass memory
    Biquad shelf400, bump, highShelf1, highShelf2;
    Biquad lowPass1[2], lowPass2[2];
    Biquad grit[2];
    Biquad emphasis[2], deemphasis[2];
    Biquad detectorShelf;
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
    float saturation = 1.0f, exponent = 2.0f, inverseExponent = 0.5f;
    bool bypass = true;
};

struct TapeState
{
    TapeChannel channels[2];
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
    float* io[2] = {&left, &right};
    for (int c = 0; c < 2; ++c)
    {
        auto& ch = s.channels[c];
        const float x = *io[c];
        const float y1 = ch.highPass1.process(x);
        float j = x + (y1 - x) * a1;
        if (H > 0.0f) j = j + (ch.highPass2.process(j) - j) * H;
        ch.lowCut = ch.lowCut + (double)s.block.lowCut * ((double)j - ch.lowCut);
        const float k = (float)ch.lowCut;
        float v = ((j - k) - j) * a1 + j;
        v = ch.shelf400.process(v);
        *io[c] = ch.bump.process(v);
    }
}

inline void processTapeSample(TapeState& s, float& left, float& right)
{
    const TapeBlock& b = s.block;
    const float inL = left, inR = right;

    processTapeFilterStage(s, b.a1, b.H, left, right);

    float* io[2] = {&left, &right};
    for (int c = 0; c < 2; ++c)
    {
        auto& ch = s.channels[c];
        float x = ch.highShelf2.process(ch.highShelf1.process(*io[c]));
        if (b.lowPass1) x = ch.lowPass1[1].process(ch.lowPass1[0].process(x));
        if (b.lowPass2) x = ch.lowPass2[1].process(ch.lowPass2[0].process(x));
        *io[c] = x * b.inputGain;
    }

    if (b.grit > 0.0f)
    {
        float lows[2];
        for (int c = 0; c < 2; ++c)
            lows[c] = s.channels[c].grit[1].process(s.channels[c].grit[0].process(*io[c]));
        s.gritEnvelope =
            std::max(s.gritEnvelope * b.gritDecay, (double)std::max(std::abs(lows[0]), std::abs(lows[1])));
        const float g = (float)std::max(s.gritEnvelope, 1.0e-5);
        for (int c = 0; c < 2; ++c)
        {
            const float q = lows[c] / g;
            *io[c] += b.grit * (q * q * q) * g;
        }
    }

    if (b.erase > 0.0f && b.eraseSlopeAbove > 0.0f)
    {
        const double peak = std::max(std::abs(left), std::abs(right));
        s.eraseEnvelope = b.eraseCoefficient * s.eraseEnvelope + (1.0 - b.eraseCoefficient) * peak * peak;
        const float level = (float)(10.0 * std::log10(s.eraseEnvelope + 1.0e-12)) + 3.0f - b.inputGainDb;
        const float slope = level < -40.0f ? b.eraseSlopeBelow : b.eraseSlopeAbove;
        const float moved = (std::max(level, -90.0f) + 40.0f) * slope;
        const float gain = gainFromDecibels(b.erase * std::clamp(moved, -12.0f, 12.0f));
        left *= gain;
        right *= gain;
    }

    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < b.sections; ++k)
            *io[c] = s.channels[c].emphasis[k].process(*io[c]);

    float q;
    if (b.detectorPreFilter)
        q = std::max(std::abs(s.channels[0].detectorShelf.process(left)),
                     std::abs(s.channels[1].detectorShelf.process(right)));
    else
        q = std::max(std::abs(left), std::abs(right));
    const double q2 = (double)q * (double)q;
    const double coefficient = q2 > s.detector ? b.attack : b.release;
    s.detector = coefficient * s.detector + (1.0 - coefficient) * q2;

    if (b.sagDepth > 0.0f)
    {
        float z = ((float)(10.0 * std::log10(s.detector + 1.0e-12)) - b.sagThreshold) / b.sagKnee;
        if (!(z > 20.0f)) z = std::log(1.0f + std::exp(z));
        const float gain = gainFromDecibels(-b.sagDepth * b.sagKnee * z);
        left *= gain;
        right *= gain;
    }

    for (int c = 0; c < 2; ++c)
    {
        const float x = *io[c];
        const float y =
            x / std::pow(1.0f + std::pow(std::abs(x) / b.saturation, b.exponent), b.inverseExponent);
        float out = y;
        for (int k = 0; k < b.sections; ++k)
            out = s.channels[c].deemphasis[k].process(out);
        *io[c] = out;
    }

    if (b.bypass)
    {
        left = inL;
        right = inR;
    }
}
