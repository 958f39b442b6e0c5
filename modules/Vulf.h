#pragma once

#include "PartitionedConvolver.h"

#include <vector>

// Vulf module (22): a stereo-linked compressor behind a look-ahead of 16 samples at 44.1 kHz,
// followed by a soft clipper and a fixed colouring impulse response. Its character (gain law,
// time laws, fast attack, pumping) is one row of a calibration table chosen by "vulf_comp".

constexpr int vulfChunk = 256; // samples per block-kernel pass
constexpr int vulfColumns = 14;

struct VulfChannel
{
    double meanSquare = 1e-14; // fast mean square of the filtered detector signal
    double envelope = 1e-14;   // rise/fall-smoothed mean square
    double level = 1e-7;       // programme-dependent smoothed RMS level
    double pumpAccum = 0.0;    // dB
    double pumpAmount = 0.0;   // smoothed, dB
    // The gain law's gain of the previous sample. Its decibels are only needed while the row
    // pumps, so they are taken from it when needed.
    double lastGain = 1.0;
    double lastGainDb = 0.0;
    double shelf1State[2] = {};
    double shelf2State[2] = {};

    std::vector<float> delayLine; // L + 1
    int delayIndex = 0;
};

struct VulfState
{
    double sampleRate = 44100.0;
    double rmsCoeff = 1.0, riseCoeff = 1.0, fallCoeff = 1.0;
    double fastCoeff = 1.0, pumpDecay = 0.0, pumpSmooth = 1.0;
    double refGain = 1.0;
    int lookahead = 16;
    int rateFactor = 1;
    int phase = 0; // polyphase position (rate factor 2 or more)
    // One input per channel at rate factor 1, per branch and channel above it.
    PartitionedConvolver convolver;
    float comp = 0.32f;
    float ref = 0.75f;
    float row[vulfColumns] = {};
    bool pumps = false; // the row's pump depth is above 0
    // From the row: 1 / reference level, ln of the law's scale and of its ceiling, and the
    // reference level to the power of the time laws.
    double levelRefInverse = 1.0, lawLogScale = 0.0, ceilingLog = 0.0, levelTimeWeight = 1.0;
    double shelf1[5] = {1.0, 0.0, 0.0, 0.0, 0.0};
    double shelf2[5] = {1.0, 0.0, 0.0, 0.0, 0.0};
    std::vector<float> impulse; // at the base rate
    VulfChannel channels[2];

    // Raw parameter values last applied; -1 after a prepare so the first block reads them.
    float lastCompRaw = -1.0f;
    float lastRefRaw = -1.0f;

    // Work buffers of one chunk, sized at prepare. chunkOut holds the clipped signal on its way
    // to the response, per channel.
    std::vector<float> chunkOut;
    std::vector<float> branchIn;
    std::vector<double> branchOut;

    VulfState();
};

int vulfLatencyFor(double sampleRate);

// The stored response for a convolution at baseRate: unchanged at 44.1 kHz, resampled by least
// squares above it; below it, a filter of the stored magnitude up to its Nyquist frequency that
// keeps the stored response's one zero outside the unit circle and is minimum-phase otherwise.
void designVulfImpulse(std::vector<float>& out, double baseRate);

// That zero of the stored response, real and just outside the unit circle (about 1.000729, a
// zero at 5.1 Hz): with it the response's DC gain is negative.
double vulfOutsideZero();

// Set-up for the engine's rate and rate factor; ends with a reset.
void prepareVulf(VulfState& state, double sampleRate, int rateFactor);

// Clears the dynamic state (detectors, delay lines, histories, convolver channels); keeps the
// row, the coefficients and the impulse.
void resetVulf(VulfState& state);

// Clears only the look-ahead delay lines.
void clearVulfDelays(VulfState& state);

// Block parameters from the raw values; recomputes only what a changed value needs.
void updateVulf(VulfState& state, float compRaw, float refRaw);

// One detector step of a channel: the gain for the sample leaving the look-ahead now.
double processVulfSample(VulfState& state, int channel, double x);

// The power b^-0.90200841426849365 of the time laws from the table behind them, for b >= 1e-7.
double vulfTimePower(double b);

// A time law's time scale * b^-0.90200841426849365 + base as the detector evaluates it, for
// b >= 1e-7 and positive scale and base.
double vulfLawTime(double b, double scale, double base);

// The smoothing coefficient 1 - e^(-1/t) of a time of t samples as the detector evaluates it; 1
// where t is not positive.
double vulfStepCoefficient(double t);

// The soft clip ahead of the impulse response, approaching +-2.954.
float vulfSoftClip(double v);

// The on path for a block, in place.
void processVulf(VulfState& state, float* left, float* right, int n);
