#pragma once

#include "Cassette.h"
#include "PartitionedConvolver.h"

#include <vector>

// Echo buss module (10): a tone stage that blends the signal with its convolution by a short
// stored impulse response, a mid/side width, per channel a fast compressor listening through
// three cascaded high-passes, and a band-weighted soft clipper. No latency.

constexpr int echoBussChunk = 256; // samples per tone convolution call

struct EchoBussState
{
    double sampleRate = 44100.0;
    double subRate = 44100.0;       // sampleRate / ratio: the rate of the tone convolution
    int ratio = 1;                  // the engine's rate factor when 2 or more, else 1
    int phaseCounter = 0;           // polyphase branch of the next input sample
    PartitionedConvolver convolver; // one input per channel, or per branch and channel at ratio 2 or more
    std::vector<float> impulse;     // the tone impulse response at subRate
    int impulseLength = 1024;
    int dryOffset = 0; // the dry side of the tone blend is the current input sample
    std::vector<double> impulseTaps;

    double highPassCoef[3] = {};
    double highPassState[2][3] = {}; // per channel, the outputs of the three high-passes
    double highPassInput[2][3] = {}; // per channel, the previous input of each high-pass
    double fastAttack = 1.0, fastRelease = 1.0, slowAttack = 1.0, slowRelease = 1.0;
    double fastEnvelope[2] = {};
    double slowEnvelope[2] = {};
    double clipPole = 0.0;
    double clipFilterState[2] = {};
    double clipPrevious[2] = {};

    float widthDb = 4.79f;
    float widthFactor = 1.735f;
    float comp = 1.0f;
    float clip = 1.0f;
    float tone = 1.0f;

    // Work buffers of one chunk, sized at prepare.
    std::vector<double> toneOut[2];
    std::vector<float> branchIn;
    std::vector<double> branchOut;
};

// The stored response converted for a convolution at subRate: unchanged at 44.1 kHz, resampled
// by least squares above it, by a windowed sinc band-limited to its Nyquist frequency below it.
void designEchoBussImpulse(std::vector<float>& out, double subRate);

// Designs for the engine's rate and rate factor and clears every history and detector.
void prepareEchoBuss(EchoBussState& state, double sampleRate, int rateFactor);

// Forgets the signal (histories, convolver channels, detectors, clipper); keeps the designs.
void resetEchoBuss(EchoBussState& state);

// The block's amounts from the raw parameter values, each scaled by the intensity.
void updateEchoBuss(EchoBussState& state, float width, float comp, float clip, float tone, float intensity);

// Gain reduction in dB of the compressor's static curve at a detector level v (dB above the
// threshold), before the comp amount scales it.
double echoBussReductionDb(double level);

// One stereo sample in place: width, compressor and clipper.
void processEchoBussSample(EchoBussState& state, float& left, float& right);

// The on path for a block: tone stage, then the sample kernel.
void processEchoBuss(EchoBussState& state, float* left, float* right, int n);
