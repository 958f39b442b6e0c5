#pragma once

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <complex>

// Filter module (20): a 24 dB per octave resonant ladder low-pass (the framework's ladder) that
// can follow the texture's crush rate. Above 44.1 kHz the ladder is made to sound as it does at
// 44.1 kHz through a mapped cutoff and a correction section, both fitted once per rate. In an
// oversampled engine one ladder runs at the host rate on each polyphase component. No latency.

// The compensation fit for one rate.
struct LadderCompensation
{
    static constexpr int numCutoffs = 40; // 200 Hz to 20 kHz, evenly in log frequency
    bool valid = false;                   // the rate is above 44.1 kHz and the fit was made
    double rate = 44100.0;
    double logCutoff[numCutoffs] = {}; // ln of the cutoff to give the ladder at this rate
    double params[numCutoffs][5] = {}; // the correction section's p0..p4
};

struct CorrectionCoefficients
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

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
void resetFilter(FilterState& state);
void processFilter(FilterState& state, float* left, float* right, int n);

// --- the compensation fit ---------------------------------------------------------------------
// Fills out for the rate from the process-wide cache, or fits it and caches it (up to 16 rates).
// Thread-safe; slow on a miss; for preparation only.
void fitLadderCompensation(LadderCompensation& out, double sampleRate);

// Magnitude in dB at f of the small-signal model of the ladder (LPF24, resonance 0.1, drive 1.2).
double ladderOnePoleResponse(double f, double cutoff, double sampleRate);

// Table lookup at cutoff fc, linear in log frequency between the 40 fitted cutoffs.
double compensationLookup(const double* values, int stride, double fc);

// The correction section of parameters p at rate fs; false (and unity) when any coefficient
// would not be finite.
bool correctionCoefficients(const double* p, double sampleRate, CorrectionCoefficients& out);

// The correction section at cutoff fc, from the fitted parameters interpolated at fc (unity when
// they give no finite section).
CorrectionCoefficients compensationCorrectionAt(const LadderCompensation& comp, double fc);

// The fit's cost of a correction section: the weighted squared dB error against a residual curve.
struct CorrectionFitContext
{
    static constexpr int numPoints = 64;
    double sampleRate = 48000.0;
    std::complex<double> z[numPoints]; // e^(-j w_k)
    double weight[numPoints] = {};
    double residual[numPoints] = {};
};
double biquadFitCost(const CorrectionFitContext& context, const double* p);
