#pragma once

#include "LadderFit.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <complex>
#include <functional>

// Filter module (20): a 24 dB per octave resonant ladder low-pass (the framework's ladder) that
// can follow the texture's crush rate. Above 44.1 kHz the ladder is made to sound as it does at
// 44.1 kHz through a mapped cutoff and a correction section, both fitted once per rate. In an
// oversampled engine one ladder runs at the host rate on each polyphase component. No latency.

// One correction section (two poles, two zeros) with its 50 ms log-frequency cutoff ramp.
struct CompensationCorrection
{
    double currentLogHz = 0.0, targetLogHz = 0.0, stepLogHz = 0.0;
    int stepsLeft = 0;
    bool initialised = false;
    double history[2][4] = {}; // per channel x1, x2, y1, y2
    CorrectionCoefficients k;
};

struct FilterState
{
    static constexpr int maxPhases = 8;
    using Ladder = juce::dsp::LadderFilter<float>;

    Ladder ladder; // rate factor 1
    LadderCompensation compensation;
    bool compensationActive = false;
    CompensationCorrection correction;
    int phaseCount = 1;
    int phaseOffset = 0;
    std::array<Ladder, maxPhases> phaseLadders;
    std::array<CompensationCorrection, maxPhases> phaseCorrections;
    juce::AudioBuffer<float> phaseScratch;
    double hostRate = 44100.0;
    juce::AudioBuffer<float> filterScratch;
    float bypassBlend = -1.0f; // 0 input, 1 filtered; negative until the first block
    float bypassBlendStep = 0.0f;

    // The block's request, from the parameter pass.
    float request = 20000.0f; // c, before clamping
};

// --- parameter law -----------------------------------------------------------------------------
// The cutoff request of a block: the setting, opened towards 20 kHz as the intensity falls, capped
// at 0.45 times the texture's crush rate while following it (else at 0.45 x 44.1 kHz).
float filterRequest(float hzParam, float crush, bool follow, float intensity);

// --- set-up, reset and the block -----------------------------------------------------------------
void prepareFilter(FilterState& state, double sampleRate, int maximumBlock, int rateFactor);
// The compensation fit a set-up at this rate and rate factor asks for, as a job that makes it
// beforehand on another thread (into the shared cache); none when the rate needs no fit or the
// program holds it.
std::function<void()> filterDesignAhead(double sampleRate, int rateFactor);
void resetFilter(FilterState& state);
void processFilter(FilterState& state, float* left, float* right, int n);

// The correction section at cutoff fc, from the fitted parameters interpolated at fc (unity when
// they give no finite section).
CorrectionCoefficients compensationCorrectionAt(const LadderCompensation& comp, double fc);
