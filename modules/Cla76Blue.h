#pragma once

#include <array>
#include <vector>

// Squeeze type "CLA-76 Blue": a modelled feedback compressor in double precision. A linear input
// stage (a short FIR head and a two-exponential tail) feeds a division by a gain-reduction factor
// that the divided signal drives, then an asymmetric saturator, a DC blocker and the output gain.
// The linear stage is stored for 44.1 kHz and redesigned by least squares for other rates.

// The model shared by both channels; the gain-computer fields depend on the ratio choice.
struct Cla76Model
{
    double threshold = 0.0, grScale = 0.0, kneeExp = 1.0, attackMs = 1.0, releaseMs = 1.0;
    double feedbackSlope = 0.0;
    double kneeWidth = 1.0, kneeExpOffset = 0.0, holdScale = 0.0, holdRiseMs = 1.0, holdFallMs = 1.0;
    double grThreshold = 0.0, grExp = 1.0, satGain = 1.0;
    double sat2 = 0.0, sat3 = 0.0, negScale = 1.0, negExp = 1.0, posScale = 1.0, posExp = 1.0, satAbs = 0.0;
    std::array<double, 16> headTaps{};
    double tailGain1 = 0.0, tailPole1 = 0.0, tailGain2 = 0.0, tailPole2 = 0.0;
    double inGain = 1.0, outGain = 1.0, wetMix = 1.0;
    bool dcOn = true;
    double dcHz = 5.0;
};

struct Cla76Channel
{
    double sampleRate = 44100.0;
    double attackCoeff = 0.0, releaseCoeff = 0.0, riseCoeff = 0.0, fallCoeff = 0.0, dcPole = 0.0;
    std::vector<double> taps;
    int tapCount = 16, tailDelay = 16, historyLength = 17;
    double tailGain1 = 0.0, tailPole1 = 0.0, tailGain2 = 0.0, tailPole2 = 0.0;
    // The gained input: historyLength - 1 past samples, oldest first, then the block.
    std::vector<double> line;
    std::vector<double> fir; // the FIR head's output for the block
    double tail1 = 0.0, tail2 = 0.0, grEnv = 0.0, grAmount = 0.0, grHold = 0.0, dcIn = 0.0, dcOut = 0.0;
};

struct Cla76State
{
    Cla76Model model;
    std::array<Cla76Channel, 2> channels;
    int ratio = 0;
    float input = 24.0f, output = 30.0f;
    bool prepared = false;
};

// The input and output curves of "sq_cla_in" and "sq_cla_out" (0 to 60), in dB.
double cla76InputDb(double control);
double cla76OutputDb(double control);

// Fills the model with a ratio column (1 "All", anything else "4:1") and the fixed fields.
void fillCla76Model(Cla76Model& model, int ratio);

// Redesigns one channel's linear stage for its sample rate (least squares away from 44.1 kHz).
void prepareCla76(Cla76Channel& channel, const Cla76Model& model);
void prepareCla76Blue(Cla76State& state, double sampleRate, int maximumBlockSize);
void resetCla76Blue(Cla76State& state);

// The block's controls; the model changes only when they do. The mix follows every block.
void setCla76Controls(Cla76State& state, int ratio, float input, float output, double wetMix);

// One channel's block in place (n <= the prepared maximum block).
void processCla76Block(Cla76State& state, int channel, float* x, int n);
