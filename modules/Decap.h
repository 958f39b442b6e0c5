#pragma once

#include "../platform/VectorDsp.h"

#include <memory>
#include <vector>

// Drive type "Decap E": per channel a fixed 13230-tap response by zero-latency partitioned
// convolution (a direct 256-tap head, 51 FFT partitions of 256 behind it), a 2048-tap tone
// filter the same way (a direct 128-tap head, 15 partitions of 128), a pole-zero pre-filter, an asymmetric
// transfer curve fed through a charging bias and scaled by a level envelope, an envelope-driven low-pass and
// a DC blocker. Double precision throughout. Built only in engines whose type mask enables it.

// Parameters shared by both channels, derived from the amount and tone.
struct DecapParams
{
    // c4, c6, c10 to c14 are held as their exponentials (times in s, a corner in Hz).
    double c[16] = {};
    std::vector<double> curve;   // 6401 entries over the grid
    std::vector<double> toneFir; // 2048 taps, reversed: a dot product with the oldest-first window
    bool toneNeutral = false;    // the tone filter is a unit impulse on the newest sample
    int toneVersion = 0;         // moves on with every new toneFir, so channels rebuild its spectra
    double drive = 1.0;
    double prePole = 0.0;
    double dcPole = 0.0;
    double leak = 0.0;
    double slowFollow = 0.0;
    double fastFollow = 0.0;
    double attack = 0.0;
    double release = 0.0;
    bool lowPassOn = false;
    double sampleRate = 44100.0;
    double outputComp = 1.0;
    double amountSeen = -1.0;
    double toneSeen = -1.0;
    // Slopes of the curve either side of zero: the curve's limit when the envelope scaling
    // reaches zero.
    double slopeBelowZero = 0.0, slopeAboveZero = 0.0;
};

// The response's head taps and partition spectra. They depend on nothing but the stored response,
// so one is made per process and shared, immutable, by both channels of every model.
struct DecapResponse
{
    std::vector<double> head;                     // taps 0 to 255
    std::vector<double> partitionRe, partitionIm; // partitionCount x 256 packed spectra
};

// The shared response (allocates the first time: not on the audio thread).
std::shared_ptr<const DecapResponse> decapResponse();

struct DecapChannel
{
    struct FftDeleter
    {
        void operator()(FFTSetupD setup) const { vDSP_destroy_fftsetupD(setup); }
    };

    double sampleRate = 44100.0;
    std::unique_ptr<VectorDspFftSetupD, FftDeleter> fft;
    int blockSize = 256;
    int log2FftSize = 9;
    int partitionCount = 51;
    int blockPosition = 0, slot = 0;

    // Taken and let go in prepare only; the cache keeps it, so the last holder is never a channel.
    std::shared_ptr<const DecapResponse> response;
    std::vector<double> delayRe, delayIm; // partitionCount x 256: spectra of past input windows
    std::vector<double> accRe, accIm;     // 256 each
    std::vector<double> inputWindow;      // 512: the previous block, then the current one
    std::vector<double> inverseOut;       // 512
    std::vector<double> headHistory;      // 255 past inputs, then room for the head's window
    int headPosition = 0;                 // first of the 255 past inputs in headHistory
    std::vector<double> tail;             // the partitions' share of each sample of this block

    // The tone filter's convolution of the response's output, run whatever the tone so that a
    // change of tone meets the true past.
    std::vector<double> toneHead;                 // taps 0 to 127 of the current tone filter
    std::vector<double> tonePartRe, tonePartIm;   // 15 x 128 packed spectra of the rest
    std::vector<double> toneDelayRe, toneDelayIm; // 15 x 128: spectra of past windows
    std::vector<double> toneWindow;               // 256: the previous block, then the current one
    std::vector<double> toneHistory;              // 127 past values, then room
    std::vector<double> toneTail;                 // 128
    std::vector<double> toneScratch;              // 256
    int toneHeadPosition = 0, toneSlot = 0;
    int tonePosition = 0;                 // samples of the current tone block
    int toneVersionSeen = -1;             // the tone filter the spectra and tail were built for; -1: none
    std::vector<double> convolved, toned; // one segment of the two convolutions

    double lowPass = 0.0, bias = 0.0, fastBias = 0.0, slowBias = 0.0, envelope = 0.0;
    double preIn = 0.0, preOut = 0.0, dcIn = 0.0, dcOut = 0.0;
    int curveIndex = 0; // the grid interval of the last curve reading
};

struct DecapModel
{
    DecapParams params;
    DecapChannel channels[2];
    bool prepared = false;

    // Sizes every buffer, takes the shared response, clears (allocates: not on the audio thread).
    static void prepare(DecapChannel& channel, double sampleRate);
    // Clears the convolution (delay line, input window, head ring, tail and positions) only.
    static void reset(DecapChannel& channel);
    // reset plus the tone ring and the filter and nonlinearity states.
    static void clear(DecapChannel& channel);
    // Recomputes the parameters for amount (clamped to 0..0.5) and tone (0..1); returns at once
    // when both are as last seen.
    static void setAmountTone(DecapParams& params, double amount, double tone);
    static double processSample(DecapChannel& channel, const DecapParams& params, double x);
    // n samples in, n out; the same values as n calls of processSample.
    static void processBlock(DecapChannel& channel, const DecapParams& params, const double* in, double* out,
                             int n);
};

// Sets up both channels and the parameters at amount and tone 0.5 (allocates).
void prepareDecap(DecapModel& model, double sampleRate);
// The full clearing of both channels; nothing when the model was never prepared.
void clearDecap(DecapModel& model);

// The transfer curve read on the grid: linear between entries, the end values beyond them.
double decapCurveAt(const double* curve, double z);
// The same; sets hint to the interval read (found from the input's leading bits, whatever hint held).
double decapCurveNear(const double* curve, double z, int& hint);
