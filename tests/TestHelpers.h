#pragma once

#include "../engine/SketchProcessor.h"
#include "../support/Signals.h"
#include "../platform/WorkerPool.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testutil
{
using signals::drumSignal;
using signals::noise;
using signals::runBlocks;
using signals::setParam;
using signals::Stereo;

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

// Plays `seconds` of a 997 Hz tone at `db` of full scale into a compare slot, switching to it at
// once (`now`, the engine's clock, moves past the wait that follows audio). The slot's measurement
// restarts, and the tone runs from cleared filters, so two slots metered here differ in loudness by
// exactly the difference of their levels; the clock then moves a second on. For a prepared engine
// that passes the tone unchanged.
void meterSlot(SketchProcessor& e, double& now, int slot, float db, double seconds);
// One block of n samples of a constant level through the engine, as the audio thread plays it.
Stereo playBlock(SketchProcessor& e, int n, float level = 0.5f);
// Requests a switch to the slot; true when it waits for a fade, as it does while the output stage
// ran within the last 100 ms of the engine's clock.
bool switchWaits(SketchProcessor& e, int slot);

juce::AudioProcessor::BusesLayout makeLayout(const juce::AudioChannelSet& in,
                                             const juce::AudioChannelSet& out);

// Threads of this process, and the same once it has come back to `expected` or below: the
// framework's threads are detached, so a stopped one may still be leaving when its owner's
// destructor returns, and threads of earlier work may still be leaving when `expected` was taken
// (waits until the count is down, up to the tests' wait ceiling, then gives the count it sees).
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
// allocator of the binary that links it), and outside sanitizer builds its write system calls: a
// message posted to the message thread writes to the framework's pipe.
struct AllocationCounter
{
    AllocationCounter();
    ~AllocationCounter();
    long count() const;
    long writes() const;
};

// While it lives, a request of the calling thread for more than maxBytes in one piece fails as it
// would under a memory limit: operator new throws std::bad_alloc and, outside sanitizer builds,
// the C allocator returns null. Counts the requests it refused.
struct AllocationCap
{
    explicit AllocationCap(std::size_t maxBytes);
    ~AllocationCap();
    long refused() const;
};
// What the threads of a stress test report; read once they have all stopped.
struct Findings
{
    std::mutex mutex;
    std::vector<std::string> list;
    void add(const std::string& s)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        list.push_back(s);
    }
};
} // namespace testutil
