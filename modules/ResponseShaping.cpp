/*
 * Works on a copy and leaves the caller's taps untouched; scaling comes last because trimming and
 * resampling both change the energy it measures.
 */
#include "ResponseShaping.h"

#include <cmath>
#include <numeric>

juce::AudioBuffer<float> shapeResponse(const float* x, int n, double rate, double engineRate)
{
    const float threshold = juce::Decibels::decibelsToGain(-80.0f);
    int begin = 0;
    // The negated comparison also skips NaN samples, here and at the far end.
    while (begin < n && !(std::abs(x[begin]) >= threshold))
        ++begin;
    juce::AudioBuffer<float> shaped(1, 1);
    shaped.clear();
    if (begin >= n) return shaped;
    int end = n;
    // The sample at begin passed the test, so at least one sample remains.
    while (end > begin && !(std::abs(x[end - 1]) >= threshold))
        --end;
    shaped.setSize(1, end - begin);
    shaped.copyFrom(0, 0, x + begin, end - begin);

    if (rate != engineRate)
    {
        const double factorReading = rate / engineRate;
        // Reads shaped's own memory without copying, so shaped is replaced only after the block is
        // rendered.
        juce::MemoryAudioSource memorySource(shaped, false);
        juce::ResamplingAudioSource resamplingSource(&memorySource, false, 1);
        // From 96000 to 48000 the ratio is 2, and 1000 taps become 500.
        const int finalSize = juce::roundToInt(juce::jmax(1.0, shaped.getNumSamples() / factorReading));
        resamplingSource.setResamplingRatio(factorReading);
        resamplingSource.prepareToPlay(finalSize, rate);
        juce::AudioBuffer<float> resampled(1, finalSize);
        resamplingSource.getNextAudioBlock({&resampled, 0, resampled.getNumSamples()});
        shaped = std::move(resampled);
    }

    // The energy summed in single precision in sample order, as the framework sums it.
    float* y = shaped.getWritePointer(0);
    const int m = shaped.getNumSamples();
    const float energy =
        juce::jmax(0.0f, std::accumulate(y, y + m, 0.0f, [](float sum, float v) { return sum + v * v; }));
    // An energy of 4 gives 0.0625, hence 1/64 after scaling; near-silence keeps its level.
    const float factor = energy < 1e-8f ? 1.0f : 0.125f / std::sqrt(energy);
    juce::FloatVectorOperations::multiply(y, factor, m);
    return shaped;
}
