#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Squeeze type "Omnipressor": a compressor-expander that moves the level toward its threshold
// from both sides. Its detector runs decimated on a stereo-linked RMS estimate, the control is
// interpolated back to the full rate behind a fixed delay, and the audio path is delayed to match.
// The type pads its input so that its output lags by the squeeze latency like every other type.
struct OmnipressorState
{
    double sampleRate = 44100.0;
    int decimation = 1;
    int delay = 22; // internal delay D in samples
    double interpDelay = 3.875;
    double msCoeff = 0.0, riseCoeff = 0.0, fallCoeff = 0.0;
    double attackCoeff = 0.0, releaseCoeff = 0.0;
    double ctlCoeff = 0.0;
    double historyScale = 1.0, ratioCap = 1.0, msCap = 1.0, levelCap = 1.0;
    double bassCoeff = 1.0;

    // Parameter fields, rewritten every block while the type is selected.
    double slope = 0.0;
    double thresholdDb = -23.3;
    double attackMs = 9.9, releaseMs = 99.5;
    double attenLimitDb = 28.9, gainLimitDb = 28.9;
    double wetMix = 1.0;
    double inDb = 0.0, inLevelDb = 0.0, outDb = 0.0, outLevelDb = 0.0;
    double inGain = 1.0, outGain = 1.0;
    bool bassOn = false;

    // Running state.
    double meanSquare = 0.0;
    double rmsLevel = 1.0e-9;
    double detLevel = 1.0e-9;
    double ctl = 0.0;
    std::array<double, 8> history{};
    int64_t historyCount = 0;
    int64_t sampleCount = 0;
    int decimationPhase = 0; // sampleCount mod decimation
    double hpfIn1 = 0.0, hpfIn2 = 0.0, hpfOut1 = 0.0, hpfOut2 = 0.0;
    std::vector<double> wetDelayL, wetDelayR, dryDelayL, dryDelayR; // D + 1 each
    int delayPos = 0;

    // Input pre-delay up to the squeeze latency, and the padded block processed in place.
    std::vector<float> padRingL, padRingR; // padCapacity + 1 each
    std::vector<float> inputL, inputR;     // the prepared maximum block
    int padCapacity = 0;                   // the pad the rings were sized for
    int pad = 0;
    int padPos = 0;

    bool prepared = false;
};

// The controls of one block, as plain values.
struct OmnipressorControls
{
    double thresholdDb = -35.0;
    int function = 16; // index into the ratio list, "4:1" by default
    double attackMs = 0.1835, releaseMs = 16.94;
    double attenLimitDb = 28.9, gainLimitDb = 28.9;
    bool bass = false;
    double inDb = 0.0;
    int inLevel = 0; // "0 dB", "-10 dB", "-20 dB", "-30 dB"
    double outDb = 0.0;
    int outLevel = 0; // "0 dB", "+10 dB", "+20 dB", "+24 dB"
    double wetMix = 1.0;
};

constexpr int omnipressorFunctionCount = 21;
// 1 - 1/ratio of each "sq_om_func" choice; "inf:1" holds the level at the threshold.
double omnipressorSlope(int function);

int omnipressorDelayFor(double sampleRate);
int omnipressorDecimationFor(double sampleRate);

// Rate set-up; the delay lines become D + 1 zeros and the detector starts from its floors.
void prepareOmnipressor(OmnipressorState& state, double sampleRate);
// Sizes the pad rings for the squeeze latency and the input block for the maximum block size.
void prepareOmnipressorPad(OmnipressorState& state, int squeezeLatency, int maximumBlockSize);
void resetOmnipressor(OmnipressorState& state);
// Clears the delay lines and pad rings only.
void clearOmnipressorDelays(OmnipressorState& state);

void setOmnipressorControls(OmnipressorState& state, const OmnipressorControls& controls);

// The pad that brings the internal delay up to the squeeze latency that counts now; a change
// (a narrower process mask) restarts the pad ring from silence.
void followOmnipressorLatency(OmnipressorState& state, int squeezeLatency);

// Delays the block by the pad into inputL/inputR (n <= the prepared maximum block).
void copyOmnipressorInput(OmnipressorState& state, const float* left, const float* right, int n);
// Processes inputL/inputR in place.
void processOmnipressor(OmnipressorState& state, int n);
