/*
 * Generates repeatable test signals and plays stereo input through a processor block by block. The
 * generators seed their own random source from the arguments, so equal arguments give equal
 * samples. runBlocks does not prepare the processor; the caller does that first.
 */
#include "Signals.h"

#include <algorithm>
#include <cmath>

namespace signals
{
void setParam(juce::AudioProcessorValueTreeState& tree, const juce::String& id, float realValue)
{
    auto* p = tree.getParameter(id);
    jassert(p != nullptr);
    // The host-facing call takes a normalised value: on a linear range of 0 to 2, a real value of
    // 1 goes in as 0.5.
    p->setValueNotifyingHost(p->convertTo0to1(realValue));
}

std::vector<float> noise(int numSamples, unsigned seed, float amplitude)
{
    juce::Random random((juce::int64)seed);
    std::vector<float> v((size_t)numSamples);
    for (auto& x : v)
        x = amplitude * (2.0f * random.nextFloat() - 1.0f);
    return v;
}

std::vector<float> drumSignal(int numSamples, double sampleRate, unsigned seed, int channel)
{
    // Gives each channel its own noise: seed 3 becomes 23757 on the left and 23758 on the right.
    juce::Random random((juce::int64)(seed * 7919u + (unsigned)channel));
    std::vector<float> v((size_t)numSamples, 0.0f);
    const int period = (int)(sampleRate * 0.25);
    for (int i = 0; i < numSamples; ++i)
    {
        const int phase = i % period;
        const double t = phase / sampleRate;
        // The kick sounds in every hit; odd hits add louder hiss that fades more slowly.
        const bool snare = (i / period) % 2 == 1;
        const double kick =
            std::sin(2.0 * juce::MathConstants<double>::pi * (55.0 + 90.0 * std::exp(-t * 30.0)) * t) *
            std::exp(-t * 9.0);
        // Each sample draws twice, hiss first and then the noise floor, whichever hit it is in.
        // Changing the number or order of draws would alter the signal and any figures stored from
        // it.
        const double hiss = (2.0 * random.nextDouble() - 1.0) * std::exp(-t * (snare ? 14.0 : 60.0));
        v[(size_t)i] =
            (float)(0.6 * kick + (snare ? 0.35 : 0.08) * hiss + 0.01 * (2.0 * random.nextDouble() - 1.0));
    }
    return v;
}

Stereo runBlocks(juce::AudioProcessor& p, const Stereo& input, int blockSize)
{
    const int total = (int)input.l.size();
    Stereo out{std::vector<float>((size_t)total), std::vector<float>((size_t)total)};
    juce::AudioBuffer<float> buffer(2, std::max(blockSize, 1));
    juce::MidiBuffer midi;
    // blockSize must be positive or start never advances. The last block may be shorter: 1000
    // samples in blocks of 512 run as 512 and 488.
    for (int start = 0; start < total; start += blockSize)
    {
        const int n = std::min(blockSize, total - start);
        buffer.setSize(2, n, false, false, true);
        for (int i = 0; i < n; ++i)
        {
            buffer.setSample(0, i, input.l[(size_t)(start + i)]);
            buffer.setSample(1, i, input.r[(size_t)(start + i)]);
        }
        p.processBlock(buffer, midi);
        for (int i = 0; i < n; ++i)
        {
            out.l[(size_t)(start + i)] = buffer.getSample(0, i);
            out.r[(size_t)(start + i)] = buffer.getSample(1, i);
        }
    }
    return out;
}
} // namespace signals
