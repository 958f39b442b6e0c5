#pragma once

#include "../platform/PopulatedPages.h"
#include "../platform/VectorDsp.h"
#include "FirHistory.h"

#include <memory>
#include <vector>

// Zero-latency convolution of several input streams with several long impulse responses. The
// first block of taps of every response runs in the time domain (applyFirFloat), sample by
// sample; the rest is cut into partitions of one block and applied by uniformly partitioned
// overlap-save FFT convolution, once per completed block, for the block that follows. Both are in
// single precision. Every input stream is convolved with every response.
//
// A response longer than 32 blocks is split in two: this convolver takes its first eight blocks
// of taps, and a second one with blocks eight times as long (`far`, without a head of its own)
// the rest, adding to the outputs. With uniform partitions the cost per sample grows with the
// square root of the length, so a response that grows with the rate would cost more than the rate
// says; the second level keeps it close to proportional. prepareLevels asks for the levels
// explicitly, as many as a very long response needs.
//
// The responses may live in another convolver of the same layout (useResponses): one prepared
// without inputs and loaded once holds the spectra that any number of convolvers then read, so a
// long response is transformed and stored once however many streams play it.
//
// prepare and loadImpulse run off the audio thread and allocate; process and
// resetConvolverChannels allocate nothing and take no lock. The scratch and accumulators are
// shared by all channels, so calls on one convolver must not overlap. Fields are read-only
// outside the member functions.
struct PartitionedConvolver
{
    struct ChannelRecord
    {
        FirHistoryOf<float> head; // the inputs as the head FIR reads them (none without a head)

        std::vector<float> previousBlock; // the last completed input block
        std::vector<float> currentBlock;  // the block being filled
        // Ring of the packed spectra of the last P input windows: the bulk of an instance's
        // memory, so its pages are populated at once.
        std::vector<float, PopulatedAllocator<float>> spectrumRe;
        std::vector<float, PopulatedAllocator<float>> spectrumIm;
        std::vector<float> tailOut; // per response, the tail's share of each sample of this block
        int blockPos = 0;           // samples of the current block received so far
        int ringIndex = 0;          // ring slot of the newest spectrum
        int filled = 0;             // ring slots written since the channel was last cleared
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

    // The same with the levels given: after the head and the partitions of blockSize, the taps from
    // levelBlocks[0] on are applied in partitions of levelBlocks[0], those from levelBlocks[1] on
    // in partitions of levelBlocks[1], and so on. Each level block must be a power of two and a
    // multiple of the block before it; the levels stop at the first one that breaks this or that
    // starts at or beyond irLength. Without ownResponses the convolver stores no response of its
    // own and plays silence until useResponses gives it some.
    void prepareLevels(int blockSize, const std::vector<int>& levelBlocks, int numOutputs, int irLength,
                       int numInputs, bool ownResponses = true);

    // Reads the responses from `source` (a convolver whose levels are this one's, each with at
    // most as many partitions; it must outlive the use) instead of its own; null, or a source this
    // one cannot play, means none. A source with fewer levels leaves the further ones silent. The
    // signal is kept, as with loadImpulse, but a level without responses stands still: responses
    // of other levels go to cleared channels. Allocates nothing: audio-thread safe.
    void useResponses(const PartitionedConvolver* source);

    // Whether this convolver's levels and rings can play the responses of `source`.
    bool canPlay(const PartitionedConvolver& source) const;

    // The longest partition of all levels.
    int longestBlock() const { return far ? far->longestBlock() : blockSize; }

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

    std::vector<float> headTaps; // numOutputs x blockSize
    // numOutputs x numPartitions x blockSize packed spectra
    std::vector<float, PopulatedAllocator<float>> partitionRe;
    std::vector<float, PopulatedAllocator<float>> partitionIm;
    std::vector<float> scratch;      // one FFT window
    std::vector<float> accRe, accIm; // spectrum accumulators of up to three responses
    std::vector<ChannelRecord> channels;

    // The next level of a long response, or null; its head is this one's, so it has none.
    std::unique_ptr<PartitionedConvolver> far;
    bool headless = false;
    bool ownsResponses = true;
    const PartitionedConvolver* responseSource = nullptr; // set by useResponses

private:
    // The convolver whose head taps and partitions this one reads, or null when there are none.
    const PartitionedConvolver* responses() const { return ownsResponses ? this : responseSource; }
    void configure(int blockSize, const int* levels, int levelCount, int numOutputs, int irLength,
                   int numInputs, bool ownResponses);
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
