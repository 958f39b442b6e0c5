#pragma once

#include "../engine/SketchProcessor.h"
#include "../platform/WorkerPool.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testutil
{
// Sets a parameter by its real value through the framework (clamped and snapped).
void setParam(juce::AudioProcessorValueTreeState& tree, const juce::String& id, float realValue);
float raw(juce::AudioProcessorValueTreeState& tree, const juce::String& id);

// Saved state through the framework's binary wrapper.
juce::MemoryBlock saveState(juce::AudioProcessor& p);
void restoreState(juce::AudioProcessor& p, const juce::MemoryBlock& block);
std::unique_ptr<juce::XmlElement> xmlOf(const juce::MemoryBlock& block);
juce::MemoryBlock wrap(const juce::XmlElement& xml);
// Any bytes in the framework's binary wrapper, as a host might hand them back.
juce::MemoryBlock wrapBytes(const std::string& text);
// Documents that no reader may act on: malformed UTF-8, elements nested far too deep, a document type
// declaration whose entities expand themselves, a processing instruction followed by text, and
// unfinished character references; rootTag names the root element. (The second and third are
// complete documents with stray bytes, which a reader of text files takes as Windows-1252.)
std::vector<std::string> hostileDocuments(const std::string& rootTag);
// The same as states in the framework's binary wrapper.
std::vector<juce::MemoryBlock> hostileStates(const std::string& rootTag);

juce::AudioProcessor::BusesLayout makeLayout(const juce::AudioChannelSet& in,
                                             const juce::AudioChannelSet& out);

// A deterministic stereo test signal (noise mixed with a few decaying hits).
std::vector<float> drumSignal(int numSamples, double sampleRate, unsigned seed, int channel);
std::vector<float> noise(int numSamples, unsigned seed, float amplitude = 0.5f);

// Runs a stereo signal through a processor in blocks of the given size; returns both outputs.
struct Stereo
{
    std::vector<float> l, r;
};
Stereo runBlocks(juce::AudioProcessor& p, const Stereo& input, int blockSize);

// Threads of this process, and the same once it has come back to `expected`: the framework's
// threads are detached, so a stopped one may still be leaving when its owner's destructor returns
// (waits up to five seconds, then gives the count it sees).
int processThreads();
int processThreadsSettledAt(int expected);

// Holds every thread of a pool in a job of its own until release() or destruction; the
// constructor returns once all of them are held, so jobs posted meanwhile stay queued.
class HeldPool
{
public:
    explicit HeldPool(WorkerPool& pool);
    ~HeldPool() { release(); }
    HeldPool(const HeldPool&) = delete;
    HeldPool& operator=(const HeldPool&) = delete;
    void release();

private:
    struct Gate;
    std::shared_ptr<Gate> gate;
};

// Heap allocations made by the calling thread while armed (AllocationCounter.cpp replaces the
// allocator of the binary that links it).
struct AllocationCounter
{
    AllocationCounter();
    ~AllocationCounter();
    long count() const;
};
} // namespace testutil
