#pragma once

#include <juce_dsp/juce_dsp.h>

#include <vector>

// Stereo 2x / 4x up- and down-sampling through half-band equiripple FIR stages designed as the
// framework's maximum-quality juce::dsp::Oversampling designs them, with the same arithmetic per
// output sample (same terms, same order, no fused steps), so the results equal the framework's
// bit for bit. It runs several outputs side by side in vector registers and keeps linear
// histories instead of shifting the state every sample.
//
// prepare allocates; reset, processUp and processDown allocate nothing and take no lock.
class HalfBandOversampler
{
public:
    // stages 1 (2x) or 2 (4x); blocks of up to maxBlock host samples.
    void prepare(int stages, int maxBlock);
    void reset();

    // Up-samples n <= maxBlock samples of both channels; returns the factor x n samples of each
    // channel, valid and writable until the next processUp.
    void processUp(const float* const* input, int n, float** output);

    // Down-samples the factor x n samples that the last processUp returned (as changed in place)
    // into n samples of both channels.
    void processDown(float* const* output, int n);

    int factor() const { return 1 << (int)stages.size(); }

private:
    struct Stage
    {
        std::vector<float> upTaps, downTaps;
        int upLength = 0, downLength = 0; // N of each filter, odd
        // Per channel: the past inputs each filter still needs, followed by the current block.
        std::vector<float> upHistory[2], evenHistory[2], oddHistory[2];
        int upPast = 0, evenPast = 0, oddPast = 0;
        std::vector<float> output[2]; // the stage's up-sampled block
    };

    static void upStage(Stage& stage, int c, const float* input, int n);
    static void downStage(Stage& stage, int c, const float* input, float* output, int n);

    std::vector<Stage> stages;
    int maxBlock = 0;
};
