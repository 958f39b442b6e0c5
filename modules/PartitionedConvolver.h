#pragma once

#include "../platform/VectorDsp.h"
#include "FirHistory.h"

#include <memory>
#include <vector>

// Zero-latency convolution of several input streams with several long impulse responses. The
// first block of taps of every response runs in the time domain in double precision (applyFir),
// sample by sample; the rest is cut into partitions of one block and applied by uniformly
// partitioned overlap-save FFT convolution in single precision, once per completed block, for
// the block that follows. Every input stream is convolved with every response.
//
// A response longer than 32 blocks is split in two: this convolver takes its first eight blocks
// of taps, and a second one with blocks eight times as long (`far`, without a head of its own)
// the rest, adding to the outputs. With uniform partitions the cost per sample grows with the
// square root of the length, so a response that grows with the rate would cost more than the rate
// says; the second level keeps it close to proportional.
//
// prepare and loadImpulse run off the audio thread and allocate; process and
// resetConvolverChannels allocate nothing and take no lock. The scratch and accumulators are
// shared by all channels, so calls on one convolver must not overlap. Fields are read-only
// outside the member functions.
struct PartitionedConvolver
{
    struct ChannelRecord
    {
        FirHistory head; // the inputs as the head FIR reads them (none without a head)

        std::vector<float> previousBlock; // the last completed input block
        std::vector<float> currentBlock;  // the block being filled
        std::vector<float> spectrumRe;    // ring of the packed spectra of the last P input windows
        std::vector<float> spectrumIm;
        std::vector<float> tailOut; // per response, the tail's share of each sample of this block
        int blockPos = 0;           // samples of the current block received so far
        int ringIndex = 0;          // ring slot of the newest spectrum
        // tailOut does not yet hold the tail for the current block and the responses as loaded
        // now: it is made when an output is next asked for.
        bool tailStale = false;
    };

    struct FftSetupDeleter
    {
        void operator()(FFTSetup setup) const { vDSP_destroy_fftsetup(setup); }
    };

    PartitionedConvolver() = default;
    ~PartitionedConvolver();
    PartitionedConvolver(PartitionedConvolver&&) noexcept = default;
    PartitionedConvolver& operator=(PartitionedConvolver&&) noexcept = default;
    PartitionedConvolver(const PartitionedConvolver&) = delete;
    PartitionedConvolver& operator=(const PartitionedConvolver&) = delete;

    // blockSize should be a power of two up to 1024; other values are rounded up to one and
    // clamped to 1 .. 1024. Discards every response and all channel state.
    void prepare(int blockSize, int numOutputs, int irLength, int numInputs);

    // The taps a response may have: those beyond are ignored.
    int appliedLength() const;

    // Stores response `output` (0 .. numOutputs-1; others are ignored). Taps beyond
    // appliedLength() are ignored; missing taps count as zero. The signal and the
    // other responses are kept, and from the next output on every output is the convolution of
    // the whole stream with the responses as now loaded. Allocates nothing, so a response may
    // change between audio calls.
    void loadImpulse(int output, const double* taps, int length);

    // Convolves count samples of input stream `input` with every response and overwrites
    // outputs[j][0 .. count-1] for j = 0 .. numOutputs-1. Zero latency; the result does not
    // depend on how the stream is split into calls. count < 1 or an unknown input does nothing.
    // With outputs null the stream only moves on (no head FIR): later outputs are as if every
    // sample had been computed.
    void process(int input, const float* samples, int count, double* const* outputs);

    int blockSize = 0;
    int numOutputs = 0;
    int irLength = 0;
    int numInputs = 0;
    int numPartitions = 0; // the partitions after the head
    int fftSize = 0;       // 2 x blockSize
    int halfSize = 0;      // complex values of a packed spectrum
    int log2FftSize = 0;
    std::unique_ptr<VectorDspFftSetup, FftSetupDeleter> fftSetup;
    float outputScale = 0.0f; // undoes the 2N gain of a forward and inverse transform pair

    std::vector<double> headTaps;   // numOutputs x blockSize
    std::vector<float> partitionRe; // numOutputs x numPartitions x blockSize packed spectra
    std::vector<float> partitionIm;
    std::vector<float> scratch;      // one FFT window
    std::vector<float> accRe, accIm; // spectrum accumulators of up to three responses
    std::vector<ChannelRecord> channels;

    // The second level of a long response, or null; its head is this one's, so it has none.
    std::unique_ptr<PartitionedConvolver> far;
    bool headless = false;

private:
    void setUp(int blockSize, int numOutputs, int irLength, int numInputs);
    void completeBlock(ChannelRecord& channel, bool withTail);
    void makeTail(ChannelRecord& channel);
};

// The block for a response of irLength taps that keeps the cost per sample least: the direct
// head grows with the block, the partitions' share with irLength over the block (and over eight
// blocks beyond 32 blocks). A power of two.
int convolverBlockFor(int irLength);

// Forgets the signal of channels first .. last-1 (clamped to the existing ones), keeping the
// responses: the next output is the response to the new input alone. Audio-thread safe.
void resetConvolverChannels(PartitionedConvolver& convolver, int first, int last);
