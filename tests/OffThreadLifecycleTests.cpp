// Instances built and destroyed on a thread other than the message thread, as hosts with loader
// threads do: the host's message thread may be waiting for that very thread, or busy without
// serving messages, and must never be kept waiting. Also the pieces that make this safe: the
// fence around a parameter tree's construction, the engine's message-thread timers, and a fault
// in the middle of a construction.

#include "../engine/SketchProcessor.h"
#include "../platform/ConstructionFaults.h"
#include "../platform/MessageTimer.h"
#include "../platform/Sanitizers.h"
#include "../platform/TimerFence.h"
#include "../product/BrizzPreset.h"
#include "../product/BrizzerProcessor.h"
#include "MessageWaits.h"
#include "TestHelpers.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
using Clock = std::chrono::steady_clock;

constexpr bool sanitized = BRIZZER_SANITIZED;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

juce::MessageManager& messageManager()
{
    return *juce::MessageManager::getInstance();
}

// Serves messages for a while on this (the message) thread.
void serve(int ms)
{
    messageManager().runDispatchLoopUntil(ms);
}

// What the message thread does while a worker runs.
enum class MessageThread
{
    serves, // dispatches messages, as an idle host does
    joins,  // blocked waiting for the worker, as a host that waits for its loader
    spins   // busy without serving messages, as a host's modal loop animating a progress bar
};

const char* nameOf(MessageThread m)
{
    return m == MessageThread::serves ? "serves" : m == MessageThread::joins ? "joins" : "spins";
}

// Runs `work` on a new thread while the message thread does `mode`, for at most `limitMs`: past
// that the message thread serves messages until the worker is done. Returns the worker's own time
// for `work`, and whether it finished within the limit.
struct WorkerRun
{
    double ms = 0.0;
    bool withinLimit = false;
};

WorkerRun runOnWorker(MessageThread mode, const std::function<void()>& work, int limitMs = 5000)
{
    std::atomic<bool> done{false};
    std::promise<double> took;
    auto result = took.get_future();
    std::thread worker(
        [&]
        {
            const auto start = Clock::now();
            work();
            const double ms = msSince(start);
            done = true;
            took.set_value(ms);
        });

    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    WorkerRun run;
    switch (mode)
    {
    case MessageThread::serves:
        while (!done && Clock::now() < deadline)
            serve(2);
        break;
    case MessageThread::joins:
        // A timed join: blocked without serving, like join(), but the test can end a hang.
        result.wait_until(deadline);
        break;
    case MessageThread::spins:
        while (!done && Clock::now() < deadline)
        {
        }
        break;
    }
    run.withinLimit = done.load();
    while (!done)
        serve(5);
    worker.join();
    run.ms = result.get();
    // The fence messages the message thread did not serve meanwhile, and retired timers, go now.
    EXPECT_TRUE(testutil::deliverPosted());
    return run;
}

std::unique_ptr<juce::AudioProcessor> makeInstance(bool product)
{
    if (product) return std::make_unique<BrizzerProcessor>();
    return std::make_unique<SketchProcessor>(allModulesMask, allTypesMask);
}

juce::AudioProcessorValueTreeState& treeOf(juce::AudioProcessor& p)
{
    if (auto* product = dynamic_cast<BrizzerProcessor*>(&p)) return product->tree();
    return dynamic_cast<SketchProcessor&>(p).tree();
}
} // namespace

// Both plug-ins, built and destroyed on a worker while the message thread waits for it or spins:
// the worker never waits for the message thread. The bound holds a construction and destruction
// with room for a loaded machine; a hold that waits for the message thread takes seconds. The
// best of three tries counts.
TEST(OffThreadLifecycle, AWorkerNeverWaitsForAMessageThreadThatDoesNotServe)
{
    ASSERT_TRUE(messageManager().isThisTheMessageThread());
    // Warm: the first instance designs what later ones share.
    for (bool product : {true, false})
        makeInstance(product).reset();

    for (bool product : {true, false})
    {
        auto bestOfThree = [product](MessageThread mode, double enough)
        {
            double best = 1.0e9;
            for (int attempt = 0; attempt < 3 && best > enough; ++attempt)
            {
                const auto run = runOnWorker(mode, [product] { makeInstance(product).reset(); });
                best = std::min(best, run.withinLimit ? run.ms : 1.0e9);
            }
            std::printf("%s, message thread %s: built and destroyed in %.1f ms\n",
                        product ? "product" : "engine", nameOf(mode), best);
            return best;
        };
        // The sanitizer builds take several times longer for the work itself: there the bound
        // is on what waiting adds to the time the work takes with a message thread that serves.
        const double serving = bestOfThree(MessageThread::serves, 0.0);
        const double boundMs = 500.0 + (sanitized ? serving : 0.0);
        for (MessageThread mode : {MessageThread::joins, MessageThread::spins})
        {
            EXPECT_LE(bestOfThree(mode, boundMs), boundMs)
                << (product ? "product" : "engine") << ", message thread " << nameOf(mode);
            EXPECT_EQ(TimerFence::open(), 0);
        }
    }
}

// With a message thread that serves, the same works as it does on the message thread itself, and
// a saved state comes back into an instance built on another worker.
TEST(OffThreadLifecycle, InstancesBuiltOffTheMessageThreadWork)
{
    for (bool product : {true, false})
    {
        juce::MemoryBlock saved;
        runOnWorker(MessageThread::serves,
                    [&]
                    {
                        auto p = makeInstance(product);
                        testutil::setParam(treeOf(*p), "mix", 0.25f);
                        saved = testutil::saveState(*p);
                    });
        std::unique_ptr<juce::AudioProcessor> restored;
        runOnWorker(MessageThread::serves,
                    [&]
                    {
                        restored = makeInstance(product);
                        testutil::restoreState(*restored, saved);
                    });
        EXPECT_FLOAT_EQ(testutil::raw(treeOf(*restored), "mix"), 0.25f) << (product ? "product" : "engine");
        runOnWorker(MessageThread::serves, [&] { restored.reset(); });
    }
    EXPECT_EQ(TimerFence::open(), 0);
}

// An instance, the product with its ten trees among them, keeps the message thread out once while
// it is built and not at all while it goes: each fence costs that thread a round trip.
TEST(OffThreadLifecycle, AnInstanceFencesTheMessageThreadOnce)
{
    for (bool product : {true, false})
    {
        std::unique_ptr<juce::AudioProcessor> instance;
        const int before = TimerFence::posted();
        runOnWorker(MessageThread::serves, [&] { instance = makeInstance(product); });
        EXPECT_EQ(TimerFence::posted() - before, 1) << (product ? "product" : "engine");
        runOnWorker(MessageThread::serves, [&] { instance.reset(); });
        EXPECT_EQ(TimerFence::posted() - before, 1) << (product ? "product" : "engine");
    }
}

// The trees' flush timer is stopped once they are built, so nothing of them runs on the message
// thread; a save still holds every change, with no message served in between.
TEST(OffThreadLifecycle, TreesKeepNoTimerAndSavesHoldEveryChange)
{
    SketchProcessor engine(allModulesMask, allTypesMask);
    BrizzerProcessor product;
    struct Case
    {
        juce::AudioProcessor& processor;
        ParameterTree& tree;
        const char* id;
        float value;
    } cases[] = {{engine, engine.tree(), "sq_thr", -31.0f},
                 {engine, engine.tree(), "mix", 0.5f},
                 {product, product.tree(), "brizz", 0.8f},
                 {product, product.tree(), "os", 2.0f}};
    EXPECT_FALSE(engine.tree().flushTimerRunning());
    EXPECT_FALSE(product.tree().flushTimerRunning());
    EXPECT_FALSE(product.memberEngine().tree().flushTimerRunning());
    for (int slot = 0; slot < 10; ++slot)
        if (const auto* e = product.engineSlot(slot))
        {
            EXPECT_FALSE(e->tree().flushTimerRunning());
        }

    for (const auto& c : cases)
    {
        testutil::setParam(c.tree, c.id, c.value);
        const auto xml = testutil::xmlOf(testutil::saveState(c.processor));
        ASSERT_NE(xml, nullptr);
        const auto* entry = xml->getChildByAttribute("id", c.id);
        ASSERT_NE(entry, nullptr) << c.id;
        EXPECT_FLOAT_EQ((float)entry->getDoubleAttribute("value"), c.value) << c.id;
    }
}

// Hosts save and restore on their own threads while the editor, open on the message thread, reads
// the state's preset name and lever mark on every tick and paint, and the user's actions write
// them. The tree is not safe to share, so none of this may touch it at once (ThreadSanitizer and
// AddressSanitizer see it when it does); the editor ends showing the state restored last.
TEST(OffThreadLifecycle, StatesSavedAndRestoredOnAHostThreadWhileTheEditorReadsThem)
{
    BrizzerProcessor product;
    std::unique_ptr<juce::AudioProcessorEditor> editor(product.createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    editor->setVisible(true);
    std::vector<juce::MemoryBlock> states;
    for (const char* name : {"First", "Second"})
    {
        product.setStateProperty("presetName", name);
        states.push_back(testutil::saveState(product));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> restores{0};
    std::thread host(
        [&]
        {
            while (!stop)
            {
                testutil::restoreState(product, states[(size_t)(restores++ % 2)]);
                (void)testutil::saveState(product);
            }
        });
    const auto start = Clock::now();
    for (int tick = 0; msSince(start) < 400 || restores < 20; ++tick)
    {
        serve(5);
        product.setStateProperty("leverTouched", tick % 2 == 0 ? "1" : "0");
        (void)editor->createComponentSnapshot(editor->getLocalBounds().withSizeKeepingCentre(200, 150));
        const auto name = product.stateLabels().presetName;
        EXPECT_TRUE(name == "First" || name == "Second") << name;
    }
    stop = true;
    host.join();

    testutil::restoreState(product, states[1]);
    EXPECT_EQ(product.stateLabels().presetName, "Second");
    product.editorBeingDeleted(editor.get());
    editor.reset();
    EXPECT_TRUE(testutil::deliverPosted());
}

// Some hosts prepare on one thread while another restores the project. A first restore after a
// start on the user's default preset resets every parameter and the prepare reads them: neither
// waits on the other nor shares anything unguarded (ThreadSanitizer, AddressSanitizer), and
// whichever goes first, the first block plays the restored configuration with no fade, as a
// prepare after the restore does. Then the same restore racing the audio thread's blocks.
TEST(OffThreadLifecycle, APrepareOrBlocksRacingAFirstRestore)
{
    const auto presetFile = defaultPresetFile();
    presetFile.getParentDirectory().createDirectory();
    presetFile.replaceWithText(
        "<RozeZidirurOrevev name=\"Mine\" version=\"v1.0.1\" flavor=\"2\" lever=\"0.8\" "
        "extra=\"1\" input=\"-3.5\" output=\"2.0\" mix=\"0.5\" os=\"1\"/>");
    const auto state = []
    {
        BrizzerProcessor source;
        testutil::setParam(source.tree(), "flavor", 0.0f);
        testutil::setParam(source.tree(), "os", 2.0f);
        testutil::setParam(source.tree(), "brizz", 0.3f);
        return testutil::saveState(source);
    }();
    constexpr int block = 256;
    const testutil::Stereo in{testutil::drumSignal(2 * block, 48000.0, 2, 0),
                              testutil::drumSignal(2 * block, 48000.0, 2, 1)};
    BrizzerProcessor reference;
    ASSERT_TRUE(reference.renderState().defaultPresetApplied);
    testutil::restoreState(reference, state);
    reference.prepareToPlay(48000.0, block);
    const auto expected = testutil::runBlocks(reference, in, block);

    // Both threads start together; each cycle is a fresh instance.
    auto race = [](const std::function<void()>& a, const std::function<void()>& b)
    {
        std::promise<void> go;
        auto start = go.get_future().share();
        auto after = [&start](const std::function<void()>& f)
        {
            return std::thread(
                [&start, &f]
                {
                    start.wait();
                    f();
                });
        };
        std::thread first = after(a), second = after(b);
        go.set_value();
        first.join();
        second.join();
    };
    const int cycles = sanitized ? 6 : 16;
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        BrizzerProcessor p;
        race([&] { p.prepareToPlay(48000.0, block); }, [&] { testutil::restoreState(p, state); });
        const auto out = testutil::runBlocks(p, in, block);
        EXPECT_TRUE(out.l == expected.l && out.r == expected.r) << "cycle " << cycle;
    }
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        BrizzerProcessor p;
        p.prepareToPlay(48000.0, block);
        race([&] { testutil::runBlocks(p, in, 64); }, [&] { testutil::restoreState(p, state); });
        testutil::runBlocks(p, in, block); // a fade, when blocks ran before the restore
        EXPECT_EQ(p.renderState().currentFlavour, 0) << "cycle " << cycle;
        EXPECT_EQ(p.renderState().currentOs, 2) << "cycle " << cycle;
    }
    presetFile.deleteFile();
}

// ------------------------------------------------------------------------------------------------
// The fence

// The fence waits only a few milliseconds for a serving message thread, and a loaded machine can
// keep that thread off a core for longer now and then: whether a fence holds is asked of the best
// of a few tries, each on a fresh worker with the message thread serving.
bool holdsOnSomeTry(const std::function<bool()>& tryOnce, int tries = 5)
{
    for (int i = 0; i < tries; ++i)
    {
        bool held = false;
        runOnWorker(MessageThread::serves, [&] { held = tryOnce(); });
        if (held) return true;
    }
    return false;
}

// With a message thread that serves, the fence parks it: a message posted meanwhile waits for the
// fence to go, whether or not the fence saw it parked in time.
TEST(TimerFence, ParksAServingMessageThreadUntilReleased)
{
    std::vector<std::shared_ptr<std::atomic<bool>>> ranPerTry;
    const bool held = holdsOnSomeTry(
        [&]
        {
            auto ran = ranPerTry.emplace_back(std::make_shared<std::atomic<bool>>(false));
            TimerFence fence;
            const bool holds = fence.holds();
            EXPECT_EQ(TimerFence::open(), 1);
            juce::MessageManager::callAsync([ran] { *ran = true; });
            // A message thread that ran past the fence would run the message meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(ran->load()) << "try " << ranPerTry.size();
            return holds;
        });
    EXPECT_TRUE(held);
    for (const auto& ran : ranPerTry)
        EXPECT_TRUE(ran->load()); // delivered since, behind the fence's message
    EXPECT_EQ(TimerFence::open(), 0);
}

// A message thread that does not serve is waited for once, within the bound; later fences do not
// wait while it still has not served. Its fence messages still park it when it comes back before
// their fences went, ahead of any message posted after them.
TEST(TimerFence, WaitsOnceForAStalledMessageThreadAndParksItLater)
{
    std::atomic<bool> stalled{true}, ran{false};
    double firstMs = 0.0;
    bool firstHeld = true, firstWaited = false, secondHeld = true, secondWaited = true, ranWhileOpen = true;
    std::thread worker(
        [&]
        {
            const auto start = Clock::now();
            TimerFence first;
            firstMs = msSince(start);
            firstHeld = first.holds();
            firstWaited = first.waited();
            TimerFence second;
            secondHeld = second.holds();
            secondWaited = second.waited();
            juce::MessageManager::callAsync([&] { ran = true; });
            stalled = false;
            // A message thread that ran past the fences' messages would run that message meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            ranWhileOpen = ran.load();
        });
    while (stalled)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Back to serving while the worker's fences are still there.
    EXPECT_TRUE(testutil::serveUntil([&] { return ran.load(); }));
    worker.join();
    EXPECT_TRUE(testutil::deliverPosted());

    EXPECT_TRUE(firstWaited);
    EXPECT_FALSE(firstHeld);
    EXPECT_GE(firstMs, TimerFence::waitBoundMs * 0.9);
    EXPECT_LT(firstMs, 1000.0) << "waited far beyond its bound";
    EXPECT_FALSE(secondHeld);
    EXPECT_FALSE(secondWaited) << "waited again for a stalled message thread";
    EXPECT_FALSE(ranWhileOpen) << "the message thread ran past a fence message while its fence was open";
    EXPECT_TRUE(ran);
    EXPECT_EQ(TimerFence::open(), 0);

    // Served since: the next fence waits and holds again.
    bool waitedAgain = false;
    runOnWorker(MessageThread::serves, [&] { waitedAgain = TimerFence().waited(); });
    EXPECT_TRUE(waitedAgain);
    EXPECT_TRUE(holdsOnSomeTry([] { return TimerFence().holds(); }));
}

// A fence whose owner never lets go keeps the message thread parked for a second at most.
TEST(TimerFence, NeverParksTheMessageThreadForLong)
{
    std::atomic<bool> ran{false}, release{false};
    Clock::time_point posted;
    std::thread worker(
        [&]
        {
            TimerFence fence;
            posted = Clock::now();
            juce::MessageManager::callAsync([&] { ran = true; });
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
    EXPECT_TRUE(testutil::serveUntil([&] { return ran.load(); }));
    const double parkedMs = msSince(posted);
    release = true;
    worker.join();
    EXPECT_GE(parkedMs, TimerFence::parkBoundMs * 0.9);
    EXPECT_LT(parkedMs, TimerFence::parkBoundMs * 2.0);
}

// ------------------------------------------------------------------------------------------------
// Message-thread timers

// Destroyed on a worker while the message thread does not serve: the handle goes at once, and
// the timer object goes once the message thread is back.
TEST(MessageTimer, GoesOffTheMessageThreadWithoutWaitingForIt)
{
    std::atomic<int> calls{0};
    auto timer = std::make_unique<MessageTimer>([&] { ++calls; });
    timer->startTimer(1);
    ASSERT_TRUE(testutil::serveUntil([&] { return calls.load() > 0; }));

    double destroyMs = 0.0;
    int retiringBefore = 0, retiringAfter = 0;
    const auto run = runOnWorker(MessageThread::joins,
                                 [&]
                                 {
                                     retiringBefore = MessageTimer::retiring();
                                     const auto start = Clock::now();
                                     timer.reset();
                                     destroyMs = msSince(start);
                                     retiringAfter = MessageTimer::retiring();
                                 });
    EXPECT_TRUE(run.withinLimit);
    // Waiting for the message thread would take the whole of its five-second wait.
    EXPECT_LT(destroyMs, 1000.0);
    EXPECT_EQ(retiringAfter, retiringBefore + 1);
    const int callsAfter = calls.load();
    serve(30); // a timer left running would call back meanwhile
    EXPECT_EQ(calls.load(), callsAfter) << "a callback ran after its handle went";
    EXPECT_TRUE(testutil::serveUntil([] { return MessageTimer::retiring() == 0; }));
}

// A handle that goes while its callback runs waits for that callback, and no callback starts
// after it went: whatever the callback touches may go right after the handle.
TEST(MessageTimer, WaitsForARunningCallbackAndAllowsNoLaterOne)
{
    for (int round = 0; round < 5; ++round)
    {
        std::atomic<bool> inCallback{false};
        std::atomic<int> calls{0};
        auto touched = std::make_unique<int>(0);
        auto timer = std::make_unique<MessageTimer>(
            [&]
            {
                inCallback = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ++*touched;
                ++calls;
                inCallback = false;
            });
        timer->startTimer(1);
        bool waited = false;
        int callsAtEnd = 0, callsLater = -1;
        runOnWorker(MessageThread::serves,
                    [&]
                    {
                        while (!inCallback)
                            std::this_thread::yield();
                        timer.reset();
                        waited = !inCallback;
                        callsAtEnd = calls.load();
                        touched.reset(); // a later callback would touch freed memory
                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                        callsLater = calls.load();
                    });
        EXPECT_TRUE(waited) << "round " << round;
        EXPECT_EQ(callsLater, callsAtEnd) << "round " << round;
    }
    EXPECT_TRUE(testutil::serveUntil([] { return MessageTimer::retiring() == 0; }));
}

// ------------------------------------------------------------------------------------------------
// Faults in the middle of a construction

// A construction that fails at any of its steps, as from an allocation or a thread that cannot
// start, throws out of the constructor with no fence left open, the message thread free to serve
// at once, and no thread of the instance left running.
TEST(OffThreadLifecycle, AFaultAnywhereInAConstructionLeavesNothingBehind)
{
    for (bool product : {false, true})
    {
        makeInstance(product).reset(); // what instances share, made once
        // And the framework's timer thread, which the first timer starts through a message.
        ASSERT_TRUE(testutil::deliverPosted());
        const int threadsBefore = testutil::processThreads();
        int faults = 0;
        for (int n = 1;; ++n)
        {
            const auto kind =
                n % 2 == 0 ? construction_faults::Kind::thread : construction_faults::Kind::allocation;
            bool threw = false, completed = false;
            int openAfter = -1;
            runOnWorker(MessageThread::serves,
                        [&]
                        {
                            construction_faults::arm(n, kind);
                            try
                            {
                                makeInstance(product).reset();
                                completed = true;
                            }
                            catch (const std::bad_alloc&)
                            {
                                threw = kind == construction_faults::Kind::allocation;
                            }
                            catch (const std::system_error&)
                            {
                                threw = kind == construction_faults::Kind::thread;
                            }
                            completed = completed && construction_faults::isArmed();
                            construction_faults::disarm();
                            openAfter = TimerFence::open();
                        });
            if (completed) break;
            ++faults;
            ASSERT_TRUE(threw) << (product ? "product" : "engine") << ", checkpoint " << n;
            EXPECT_EQ(openAfter, 0) << "checkpoint " << n;

            // The message thread answers at once, not after a fence left open parked it for its
            // whole bound.
            std::atomic<bool> answered{false};
            juce::MessageManager::callAsync([&] { answered = true; });
            const auto start = Clock::now();
            EXPECT_TRUE(testutil::serveUntil([&] { return answered.load(); }));
            EXPECT_LT(msSince(start), TimerFence::parkBoundMs / 2.0) << "checkpoint " << n;
            EXPECT_LE(testutil::processThreadsSettledAt(threadsBefore), threadsBefore) << "checkpoint " << n;
            ASSERT_LT(n, 100);
        }
        // Every tree and the end of every engine's and the product's construction are checkpoints.
        EXPECT_GE(faults, product ? 22 : 2);
    }
}

} // namespace BRIZZER_TEST_FILE
