// Instances of both plug-ins created, prepared at changing rates and block sizes, run, saved and
// restored (also into fresh instances), shown in an editor and destroyed, on several threads at
// once, as hosts do when they load or close a session. Meant for the sanitizers: tools/stress.sh
// runs the long version under ThreadSanitizer and AddressSanitizer; the everyday suite runs a few
// cycles.
//
// BRIZZER_STRESS_CYCLES sets the number of cycles in all, BRIZZER_STRESS_THREADS the number of
// threads: 24 on 4 by default, 1200 on 8 with BRIZZER_STRESS_LONG (the ctest entry of the long run). Editors
// belong to the message thread: a worker asks the test's main thread to open one on its instance and to close
// it again before the instance goes. With BRIZZER_TESTS_KEEP_DISPLAY and a display the editors also go on
// screen.

#include "../engine/SketchProcessor.h"
#include "../product/BrizzerProcessor.h"
#include "MessageWaits.h"
#include "TestHelpers.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
int envInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

bool onScreen()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != 0;
}

// An editor of a worker's instance, opened and closed on the message thread while the worker
// keeps processing.
class EditorVisit
{
public:
    explicit EditorVisit(juce::AudioProcessor& p) : processor(p)
    {
        juce::MessageManager::callAsync(
            [this]
            {
                editor.reset(processor.createEditorIfNeeded());
                if (editor != nullptr)
                {
                    if (onScreen()) editor->addToDesktop(juce::ComponentPeer::windowIsTemporary);
                    editor->setVisible(true);
                    // A paint, as a window would ask for one.
                    editor->createComponentSnapshot(editor->getLocalBounds().withSizeKeepingCentre(320, 240));
                }
                opened.signal();
            });
    }

    void wait() { opened.wait(-1); }

    // Closes it on the message thread and returns once it is gone, as a host does before it
    // deletes the instance.
    void close()
    {
        juce::MessageManager::callAsync(
            [this]
            {
                // As a wrapper does, before the editor goes.
                if (editor != nullptr) processor.editorBeingDeleted(editor.get());
                editor.reset();
                closed.signal();
            });
        closed.wait(-1);
    }

private:
    juce::AudioProcessor& processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    juce::WaitableEvent opened, closed;
};

std::unique_ptr<juce::AudioProcessor> makeInstance(bool product)
{
    if (product) return std::make_unique<BrizzerProcessor>();
    return std::make_unique<SketchProcessor>(allModulesMask, allTypesMask);
}

void prepare(juce::AudioProcessor& p, double rate, int block)
{
    p.setRateAndBufferSizeDetails(rate, block);
    p.prepareToPlay(rate, block);
}

// A few blocks of noise with random parameter moves; false when any sample is not finite.
bool run(juce::AudioProcessor& p, int block, int blocks, std::mt19937& rng)
{
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f), unit(0.0f, 1.0f);
    const auto& parameters = p.getParameters();
    for (int b = 0; b < blocks; ++b)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block; ++i)
                buffer.setSample(c, i, noise(rng));
        if (!parameters.isEmpty() && b % 2 == 0)
            parameters[(int)(rng() % (unsigned)parameters.size())]->setValueNotifyingHost(unit(rng));
        {
            const juce::ScopedLock lock(p.getCallbackLock());
            p.processBlock(buffer, midi);
        }
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block; ++i)
                if (!std::isfinite(buffer.getSample(c, i))) return false;
    }
    return true;
}

void cycle(int index, std::mt19937& rng, testutil::Findings& findings)
{
    static constexpr double rates[] = {44100.0, 48000.0, 96000.0, 32000.0};
    static constexpr int blocks[] = {64, 256, 512, 1024, 17};
    const bool product = index % 2 == 0;
    const std::string what = std::string(product ? "product" : "engine") + " cycle " + std::to_string(index);
    auto pick = [&rng](const auto& list) { return list[rng() % std::size(list)]; };

    auto a = makeInstance(product);
    const int blockA = pick(blocks);
    prepare(*a, pick(rates), blockA);
    if (!run(*a, blockA, 3, rng)) findings.add(what + ": not finite after the first prepare");

    // Hosts prepare again on every change of rate or block size.
    const int blockB = pick(blocks);
    prepare(*a, pick(rates), blockB);

    std::unique_ptr<EditorVisit> visit;
    if (index % 3 == 0)
    {
        visit = std::make_unique<EditorVisit>(*a);
        visit->wait();
    }
    if (!run(*a, blockB, 4, rng)) findings.add(what + ": not finite after a second prepare");

    juce::MemoryBlock saved;
    a->getStateInformation(saved);
    a->setStateInformation(saved.getData(), (int)saved.getSize());

    // Into a fresh instance, prepared before and after the restore as hosts variously do.
    auto b = makeInstance(product);
    const int blockC = pick(blocks);
    if (index % 4 < 2) prepare(*b, pick(rates), blockC);
    b->setStateInformation(saved.getData(), (int)saved.getSize());
    prepare(*b, pick(rates), blockC);
    if (!run(*b, blockC, 3, rng)) findings.add(what + ": not finite after a restore");
    juce::MemoryBlock again;
    b->getStateInformation(again);
    if (again.isEmpty()) findings.add(what + ": no state from the restored instance");

    if (visit != nullptr) visit->close();
    b.reset();
    a.reset();
}
} // namespace

TEST(LifecycleStress, InstancesComeAndGoOnManyThreads)
{
    ASSERT_TRUE(juce::MessageManager::getInstance()->isThisTheMessageThread());
    const bool longRun = std::getenv("BRIZZER_STRESS_LONG") != nullptr;
    const int cycles = envInt("BRIZZER_STRESS_CYCLES", longRun ? 1200 : 24);
    const int threads = envInt("BRIZZER_STRESS_THREADS", longRun ? 8 : 4);

    testutil::Findings findings;
    std::atomic<int> next{0}, finished{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                std::mt19937 rng(1000u + (unsigned)t);
                for (int i = next++; i < cycles; i = next++)
                    cycle(i, rng, findings);
                ++finished;
            });

    // The message thread serves the editors and the framework's timers meanwhile.
    while (finished.load() < threads)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    for (auto& w : workers)
        w.join();
    EXPECT_TRUE(testutil::deliverPosted());

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("lifecycle stress: %d cycles on %d threads in %.1f s\n", cycles, threads, seconds);
    for (const auto& f : findings.list)
        ADD_FAILURE() << f;
}

} // namespace BRIZZER_TEST_FILE
