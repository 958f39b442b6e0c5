#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

// Test signals and runs of a processor, shared by the tests and by the tools that write the
// figures the tests compare against.
namespace signals
{
// Sets a parameter by its real value through the framework (clamped and snapped).
void setParam(juce::AudioProcessorValueTreeState& tree, const juce::String& id, float realValue);

// A deterministic stereo test signal (noise mixed with a few decaying hits).
std::vector<float> drumSignal(int numSamples, double sampleRate, unsigned seed, int channel);
std::vector<float> noise(int numSamples, unsigned seed, float amplitude = 0.5f);

// Runs a stereo signal through a processor in blocks of the given size; returns both outputs.
struct Stereo
{
    std::vector<float> l, r;
};
Stereo runBlocks(juce::AudioProcessor& p, const Stereo& input, int blockSize);
} // namespace signals
