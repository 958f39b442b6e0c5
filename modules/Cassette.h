#pragma once

#include "CassetteDesign.h"
#include "FirHistory.h"
#include "PartitionedConvolver.h"

#include <array>
#include <memory>
#include <vector>

// Cassette module (0): a linked two-band compander on a linear-phase band split, then a tape
// colour stage of minimum-phase FIRs chosen by tape type, quality and age and weighted by the
// intensity. The split gives the module its latency; a latency line delays the module's input by
// the same amount as its dry reference, and alone when the module is off.

// The histories of one channel when the filters run on the polyphase branches of the signal.
struct PhaseHistorySet
{
    std::array<FirHistory, 8> phases;
    int phaseCount = 0;   // min(rateFactor, 8)
    int phaseCounter = 0; // phase of the next input sample
};

constexpr int cassetteChunk = 256; // samples per compander call

struct CassetteState
{
    double sampleRate = 44100.0;
    double baseRate = 44100.0; // sampleRate / rateFactor: the rate of the breakpoint FIRs
    int firLength = 255;       // N, odd
    int firHalf = 127;         // (N - 1) / 2, the split's delay at the base rate
    int rateFactor = 1;

    std::array<PhaseHistorySet, 2> splitPhases;      // rate factor 2 or more
    PartitionedConvolver convolver;                  // the design's breakpoint FIRs, per channel (and branch)
    std::array<FirHistoryOf<float>, 2> splitHistory; // rate factor 1: the input the split delays

    double lowMeanSquare[2] = {};
    double highMeanSquare[2] = {};
    double lowEnvelope = 0.0;
    double highEnvelope = 0.0;
    double highSlowEnvelope = 0.0;

    float amount = 0.5f;
    float brightness = 0.5f;
    float weight = 1.0f; // intensity weight of the current sample
    double slope = 0.665;
    double offset = 0.23;     // dB at the pivot
    double highOffset = 1.98; // dB
    double slowBlend = 0.05;
    double lowSmoothing = 0.0;
    double highSmoothing = 0.0;
    double lowRelease = 0.0;
    double highRelease = 0.0;
    double slowRelease = 0.0;
    // The inputs of the last coefficient update, so an unchanged block skips the exponentials.
    float coefficientAmount = -1.0f, coefficientBrightness = -1.0f;
    double coefficientRate = 0.0;

    double colourBaseRate = 44100.0;
    int minPhaseLength = 257; // M
    int colourRateFactor = 1;
    std::array<PhaseHistorySet, 2> colourPhases;
    int tapeType = 0; // 0 off, 1 I, 2 II, 3 IV
    int lastTapeType = -1;
    int quality = 2; // cheap, value, std, master
    int lastQuality = -1;
    float age = 0.0f;
    float lastAge = -1.0f;
    std::shared_ptr<const CassetteDesign> design; // shared by every engine at the same base rate
    CassetteColourBank minPhaseBank;              // the design's
    std::vector<double> colourSlots; // 9 x M: slot k holds the colour FIR for eighth k of the weight
    float colourWeight = 1.0f;
    // The FIR of the last weight between eighths, and what it was made from.
    std::vector<double> blendedTaps;
    int blendedStep = -1;
    float blendedFraction = 0.0f;
    unsigned slotGeneration = 0, blendedGeneration = 0;
    std::array<FirHistory, 2> colourHistory; // rate factor 1
    // A settled weight is one FIR, which runs through a convolver fed the same streams as the
    // histories (input p + phaseCount x channel; the channel alone at rate factor 1). Each of the
    // convolver's blocks of a stream serves the weight of its first sample (blockStep -1: none);
    // the samples of other weights take the direct FIRs. Which path a sample takes depends on
    // the stream alone, not on how it is cut into calls.
    PartitionedConvolver colourConvolver;
    int loadedStep = -1;
    float loadedFraction = 0.0f;
    unsigned loadedGeneration = 0;
    std::array<int, 16> blockStep{};
    std::array<float, 16> blockFraction{};

    // Delays the module input by the latency, as the dry reference when on and as the output
    // when off.
    std::vector<float> latencyL, latencyR;
    int latencyPos = 0;
    int latency = 127; // rateFactor x firHalf engine samples

    // Per-chunk work space, so processing never allocates; made by the first set-up.
    struct Scratch
    {
        double split[2][cassetteChunk];
        double lowDetector[2][cassetteChunk];
        double highDetector[2][cassetteChunk];
        float delayed[2][cassetteChunk];
        // Each channel's input delayed by firHalf: its split history's window at rate factor 1
        // (until the channel's next chunk), else delayed[c].
        const float* delayedIn[2];
        double lowLevel[cassetteChunk], highLevel[cassetteChunk], slowLevel[cassetteChunk];
        double weights[cassetteChunk];
        float lowGain[cassetteChunk], highGain[cassetteChunk];
        double a[cassetteChunk], b[cassetteChunk], convolved[cassetteChunk];
        unsigned char path[cassetteChunk];
        float phaseIn[cassetteChunk], phaseOut[cassetteChunk];
        double phaseOutputs[3][cassetteChunk];
        int step[cassetteChunk];
        float fraction[cassetteChunk];
        int phaseStep[cassetteChunk];
        float phaseFraction[cassetteChunk];
    };
    std::unique_ptr<Scratch> scratch;
};

// The lengths at a base rate, which both the band split and the colour stage run at: N, firHalf
// and M, each at most 8191 (the designs' grid).
void designCassetteLengths(CassetteState& state, double baseRate);

// The set-up for an engine rate and rate factor: designs, histories, convolver, colour bank and
// slots, detectors cleared, coefficients from the stored settings, latency line sized and cleared.
void prepareCassette(CassetteState& state, double sampleRate, int rateFactor);

// Clears every history, detector, envelope and the latency line, keeping designs and settings.
void resetCassette(CassetteState& state);

// Clears the latency line only.
void clearCassetteLines(CassetteState& state);

// Clamps amount and brightness to 0 .. 1 (NaN to 0), then slope, offset, highOffset, slowBlend
// and the time coefficients from them and sampleRate.
void setCassetteAmountBrightness(CassetteState& state);

// Clamps and stores the colour choice and rebuilds the colour slots when it changed.
void setCassetteTypeQualityAge(CassetteState& state, int type, int quality, float age);

// A stepped parameter to its step: nearest integer, halves away from zero; out-of-range and
// non-finite values are clamped to lo .. hi (NaN to lo).
int cassetteStep(float value, int lo, int hi);

// Compander on min(count, 256) samples in place; right may be null (mono), weights may be null
// (the stored weight stays). Returns the number of samples processed.
int processCassetteBlock(CassetteState& state, float* left, float* right, int count, const float* weights);

// Tape colour on count <= 256 samples in place, by the weights (or colourWeight when null).
void processCassetteColour(CassetteState& state, float* left, float* right, int count, const float* weights);

// The module's block path: the compander in chunks of 256, each followed by the colour stage
// when a tape type is chosen.
void processCassette(CassetteState& state, float* left, float* right, int count, const float* weights);

// Runs one sample through the latency line in place.
inline void cassetteLatencySample(CassetteState& s, float* left, float* right)
{
    const int length = (int)s.latencyL.size();
    if (length <= 1) return;
    const int next = s.latencyPos + 1 == length ? 0 : s.latencyPos + 1;
    const float outL = s.latencyL[(size_t)next];
    const float outR = s.latencyR[(size_t)next];
    s.latencyL[(size_t)s.latencyPos] = *left;
    s.latencyR[(size_t)s.latencyPos] = *right;
    s.latencyPos = next;
    *left = outL;
    *right = outR;
}
