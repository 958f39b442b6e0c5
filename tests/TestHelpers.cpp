/*
 * Gives tests short ways to pass processor state through the binary wrapper, play signals through
 * an engine, and hold or count threads. wrapBytes() builds the wrapper by hand, so hostileStates()
 * can deliver text that no XmlElement would produce. HeldPool parks a pool's threads on a gate
 * that its posted jobs share with it.
 */
#include "TestHelpers.h"
#include "MessageWaits.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>

namespace testutil
{
juce::MemoryBlock saveState(juce::AudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

void restoreState(juce::AudioProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation(block.getData(), (int)block.getSize());
}

std::unique_ptr<juce::XmlElement> xmlOf(const juce::MemoryBlock& block)
{
    return juce::AudioProcessor::getXmlFromBinary(block.getData(), (int)block.getSize());
}

juce::MemoryBlock wrap(const juce::XmlElement& xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(xml, block);
    return block;
}

// Two ints come first, the second being the text's byte count, then the text and a zero byte that
// the count leaves out: three bytes of text give 4 + 4 + 3 + 1 = 12.
juce::MemoryBlock wrapBytes(const std::string& text)
{
    juce::MemoryOutputStream out;
    out.writeInt(0x21324356);
    out.writeInt((int)text.size());
    out.write(text.data(), text.size());
    out.writeByte(0);
    return out.getMemoryBlock();
}

std::vector<std::string> hostileDocuments(const std::string& rootTag)
{
    std::string deep = "<" + rootTag + ">";
    // Opens 200000 elements of three bytes each and closes none, so about 600 kB of text asks for
    // 200000 levels of nesting.
    for (int i = 0; i < 200000; ++i)
        deep += "<a>";
    const std::string open = "<" + rootTag + " ";
    return {
        open + "a=\"\xe4\x80",     // a lead byte whose sequence runs past the end
        open + "a=\"x\"/>\xf0",    // the same after a complete document
        open + "a=\"\xe4\x80\"/>", // a sequence cut short inside the text
        deep,                      // a parser that recurses per element
        "<!DOCTYPE " + rootTag + " [<!ENTITY e \"&e;&e;\">]>" + open + "a=\"&e;\"/>",
        open + "><?pi?>text</" + rootTag + ">", // the framework's parser never returns
        open + "><b=<?\"?>>text",               // nor here
        "<" + rootTag + ">&#x",                 // a parser that reads past the end
        "<" + rootTag + ">&<y>&#X5;",           // also inside a name it parses as elements
    };
}

std::vector<juce::MemoryBlock> hostileStates(const std::string& rootTag)
{
    std::vector<juce::MemoryBlock> states;
    for (const auto& document : hostileDocuments(rootTag))
        states.push_back(wrapBytes(document));
    return states;
}

juce::AudioProcessor::BusesLayout makeLayout(const juce::AudioChannelSet& in,
                                             const juce::AudioChannelSet& out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(in);
    layout.outputBuses.add(out);
    return layout;
}

float raw(juce::AudioProcessorValueTreeState& tree, const juce::String& id)
{
    return tree.getRawParameterValue(id)->load();
}

void meterSlot(SketchProcessor& e, double& now, int slot, float db, double seconds)
{
    // Must come before the request: with the last audio a second behind, the switch needs no fade,
    // and the view read below is already the new slot's.
    now += 1000.0;
    e.requestSlotSwitch(slot);
    const auto view = e.sketchView();
    e.setCurrentSketch(view.name, view.file, true);
    e.clearRunningState();

    const double rate = e.processingState().sampleRate;
    const float amplitude = juce::Decibels::decibelsToGain(db);
    const int n = (int)std::lround(seconds * rate);
    Stereo tone{std::vector<float>((size_t)n), {}};
    for (int t = 0; t < n; ++t)
        tone.l[(size_t)t] =
            amplitude * (float)std::sin(2.0 * juce::MathConstants<double>::pi * 997.0 * t / rate);
    tone.r = tone.l;
    runBlocks(e, tone, 64);
    now += 1000.0;
}

Stereo playBlock(SketchProcessor& e, int n, float level)
{
    return runBlocks(e, {std::vector<float>((size_t)n, level), std::vector<float>((size_t)n, level)},
                     std::min(n, 64));
}

bool switchWaits(SketchProcessor& e, int slot)
{
    e.requestSlotSwitch(slot);
    return e.sketchView().pendingSlot == slot;
}

int processThreads()
{
    return juce::File("/proc/self/task").getNumberOfChildFiles(juce::File::findDirectories);
}

// Each job owns a reference, because release() does not wait for the jobs: a woken one may still
// need the mutex after the HeldPool is gone. The mutex guards both held and open.
struct HeldPool::Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool open = false;
};

HeldPool::HeldPool(WorkerPool& pool) : gate(std::make_shared<Gate>())
{
    // A held job keeps its thread, so no thread takes two: with 3 threads, held climbs to 3 and
    // the wait below ends. Work already running must finish first.
    for (int t = 0; t < pool.threadCount(); ++t)
        pool.post(
            [g = gate]
            {
                std::unique_lock<std::mutex> lock(g->mutex);
                ++g->held;
                // Held jobs and the constructor wait on the same condition, so waking just one
                // waiter could miss the constructor.
                g->changed.notify_all();
                g->changed.wait(lock, [&] { return g->open; });
            });
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->held == pool.threadCount(); });
}

// Uses the gate alone, not the pool, and a second call, such as the destructor's, changes nothing.
void HeldPool::release()
{
    const std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
}

int processThreadsSettledAt(int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitCeilingMs);
    while (processThreads() > expected && std::chrono::steady_clock::now() < deadline)
        juce::Thread::sleep(1);
    return processThreads();
}
} // namespace testutil
