// Both plug-ins driven the way real hosts drive them, all at once, for a bounded number of cycles:
// audio on one thread in blocks of 1 to 4 times the prepared size, with automation delivered
// inside the block as the plug-in wrappers deliver it; saves and restores, truncated and foreign
// states among them, on a second thread; parameter changes from a third; the editor open and
// ticking on the message thread; a host's prepare racing a restore; and for Tessarin, compare
// slot switches, tank changes and the tank files rewritten meanwhile, a hostile header among them.
//
// What the audio thread must never do is counted on it: allocate, post a message (outside the
// sanitizer builds, a write to the message thread's pipe), find the callback lock held by another
// thread, take long over a block, or put out a sample that is not finite. Nothing may throw out
// of a call a host makes. Threads wait for one another's progress on counters, never on the clock.
//
// The everyday suite runs a few cycles; BRIZZER_STRESS_LONG (the stress run under the sanitizers,
// tools/stress.sh) many; BRIZZER_STRESS_CYCLES sets the number.

#include "../editor/VerarudOvovor.h"
#include "../engine/SketchProcessor.h"
#include "../engine_editor/SketchEditor.h"
#include "../product/BrizzPreset.h"
#include "../product/BrizzerProcessor.h"
#include "TestHelpers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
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
using Clock = std::chrono::steady_clock;

int envInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The longest a block may take, lock and automation included: far above what a block of 4096
// samples costs the heaviest configuration (a few milliseconds here, some tens under the
// sanitizers), far below a host's patience.
constexpr double longestBlockBoundMs = 500.0;

constexpr int preparedSizes[] = {512, 256, 1024, 64};
constexpr int largestBlock = 4 * 1024;
constexpr double rates[] = {48000.0, 44100.0};

// What the audio thread saw. Written by it alone, read after it stopped.
struct AudioFigures
{
    long blocks = 0, oversized = 0;
    long allocatingBlocks = 0, allocations = 0;
    int firstAllocatingSize = 0, firstAllocatingPrepared = 0;
    // Of those, the ones made while an automated change reached the parameter's listeners.
    long automationAllocations = 0, automationWrites = 0;
    long writes = 0;
    long lockWaits = 0;
    double longestLockWaitMs = 0.0;
    double longestBlockMs = 0.0;
    int longestBlockSize = 0;
    long notFinite = 0;
};

// A tank file: a short response, or that response with a header a streaming writer would leave
// (0xFFFFFFFE bytes of data), or cut in half.
struct TankFiles
{
    juce::MemoryBlock good, hostile, cut;

    TankFiles()
    {
        juce::AudioBuffer<float> taps(1, 12000);
        for (int i = 0; i < taps.getNumSamples(); ++i)
            taps.setSample(0, i,
                           (i % 7 == 0 ? 0.6f : -0.2f) * (float)std::exp(-8.0 * i / taps.getNumSamples()));
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer(
                wav.createWriterFor(new juce::MemoryOutputStream(good, false), 48000.0, 1, 16, {}, 0));
            writer->writeFromAudioSampleBuffer(taps, 0, taps.getNumSamples());
        }
        hostile = good;
        auto* bytes = static_cast<char*>(hostile.getData());
        for (size_t at = 12; at + 8 <= hostile.getSize();)
        {
            const auto length = (juce::uint32)juce::ByteOrder::littleEndianInt(bytes + at + 4);
            if (std::memcmp(bytes + at, "data", 4) == 0)
            {
                const juce::uint32 placeholder = 0xfffffffe;
                std::memcpy(bytes + at + 4, &placeholder, 4);
                break;
            }
            at += 8 + length + (length & 1);
        }
        cut = juce::MemoryBlock(good.getData(), good.getSize() / 2);
    }
};

// Rewrites a file in place, as a copy over it does: a reader may find it half written.
void rewriteInPlace(const juce::File& file, const juce::MemoryBlock& bytes)
{
    juce::FileOutputStream out(file);
    if (out.failedToOpen()) return;
    out.setPosition(0);
    out.truncate();
    out.write(bytes.getData(), bytes.getSize());
}

// One instance under a host's load.
class HostRun
{
public:
    HostRun(bool productArg, bool raceFirstArg, int racesArg, int blocksPerRace,
            testutil::Findings& findingsArg)
        : product(productArg), raceFirst(raceFirstArg), races(racesArg), blocksBetweenRaces(blocksPerRace),
          findings(findingsArg)
    {
    }

    void run();
    void report() const;

private:
    const bool product, raceFirst;
    const int races, blocksBetweenRaces;
    testutil::Findings& findings;
    std::unique_ptr<juce::AudioProcessor> processor;
    SketchProcessor* engine = nullptr; // the instance, when it is Tessarin
    juce::MemoryBlock foreignState;
    TankFiles tanks;

    std::atomic<bool> stop{false};
    std::atomic<long> blocksDone{0}, restoresDone{0}, racesDone{0};
    long parameterChanges = 0, slotSwitches = 0, tankWrites = 0, messageRounds = 0;
    double longestMessageRoundMs = 0.0;
    // Bumped after every change the threads wait for: a block, a restore, a race, the end.
    std::atomic<long> progress{0};

    // The host stops the audio thread around its prepare.
    std::mutex pauseMutex;
    std::condition_variable pauseChanged;
    bool pauseRequested = false, parked = false, audioDone = false;
    std::atomic<bool> pausePending{false};
    int preparedBlock = 512;

    // Releases the first block and, unless a race comes first, the first restore together: a host
    // restores as it starts its audio, at project load.
    std::latch firstBlock{2};

    // A restore the host asks the state thread for while it prepares.
    std::atomic<bool> raceRequested{false}, hostDone{false};
    std::latch* raceLatch = nullptr;
    juce::MemoryBlock raceState;

    AudioFigures audio;

    juce::AudioProcessorParameter& parameter(std::mt19937& rng, bool hot) const;
    void signal();
    void halt();
    void waitUntil(const std::function<bool()>& done);
    void waitForBlocks(long target);
    void guard(const char* what, const std::function<void()>& body);
    void prepare(double rate, int block);
    void restoreSomething(std::mt19937& rng);
    void audioThread();
    void stateThread();
    void parameterThread();
    void tankFileThread();
    void hostThread();
    void pauseAudio();
    void resumeAudio(int block);
    void serveMessages(juce::AudioProcessorEditor& editor);
};

void HostRun::guard(const char* what, const std::function<void()>& body)
{
    try
    {
        body();
    }
    catch (const std::exception& e)
    {
        findings.add(std::string("an exception left ") + what + ": " + e.what());
        halt();
    }
    catch (...)
    {
        findings.add(std::string("an exception left ") + what);
        halt();
    }
}

void HostRun::signal()
{
    progress.fetch_add(1);
    progress.notify_all();
}

void HostRun::halt()
{
    stop = true;
    {
        const std::lock_guard<std::mutex> hold(pauseMutex);
        pauseChanged.notify_all();
    }
    signal();
}

void HostRun::waitUntil(const std::function<bool()>& done)
{
    for (long seen = progress.load(); !done() && !stop; seen = progress.load())
        progress.wait(seen);
}

void HostRun::waitForBlocks(long target)
{
    waitUntil([&] { return blocksDone.load() >= target; });
}

juce::AudioProcessorParameter& HostRun::parameter(std::mt19937& rng, bool hot) const
{
    // The parameters a change of which does the most: configuration switches, and those the
    // engine editor's card layout follows.
    static const char* productHot[] = {"flavor", "os", "extra", "bypass", "brizz", "mix"};
    static const char* engineHot[] = {"spr_tank", "sq_type",   "drv_type",      "keq_model", "tape_pos",
                                      "cass_on",  "spr_decay", "global_bypass", "sq_ptype",  "vulf_on"};
    const auto& all = processor->getParameters();
    if (hot)
    {
        const char* id =
            product ? productHot[rng() % std::size(productHot)] : engineHot[rng() % std::size(engineHot)];
        for (auto* p : all)
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p);
                ranged != nullptr && ranged->paramID == id)
                return *p;
    }
    return *all[(int)(rng() % (unsigned)all.size())];
}

void HostRun::prepare(double rate, int block)
{
    processor->setRateAndBufferSizeDetails(rate, block);
    processor->prepareToPlay(rate, block);
}

// A save and its restore, or a restore of something a host might hand back instead.
void HostRun::restoreSomething(std::mt19937& rng)
{
    juce::MemoryBlock state;
    processor->getStateInformation(state);
    const auto root = product ? std::string("BRIZZER") : std::string("SKETCH");
    switch (rng() % 6)
    {
    case 0:
    case 1:
        break;
    case 2: // cut short
        state.setSize(rng() % std::max<size_t>(state.getSize(), 1));
        break;
    case 3: // the other plug-in's
        state = foreignState;
        break;
    case 4:
    {
        const auto hostile = testutil::hostileStates(root);
        state = hostile[rng() % hostile.size()];
        break;
    }
    default: // bytes that are no state
    {
        state.setSize(1 + rng() % 64);
        for (size_t i = 0; i < state.getSize(); ++i)
            static_cast<char*>(state.getData())[i] = (char)rng();
    }
    }
    processor->setStateInformation(state.getData(), (int)state.getSize());
    ++restoresDone;
    signal();
}

void HostRun::audioThread()
{
    std::mt19937 rng(product ? 11u : 12u);
    std::vector<float> left(largestBlock), right(largestBlock);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f), unit(0.0f, 1.0f);
    juce::MidiBuffer midi;
    auto& lock = processor->getCallbackLock();
    firstBlock.arrive_and_wait();

    while (!stop)
    {
        if (pausePending.load())
        {
            std::unique_lock<std::mutex> hold(pauseMutex);
            parked = true;
            pauseChanged.notify_all();
            pauseChanged.wait(hold, [this] { return !pauseRequested || stop; });
            parked = false;
        }
        const int prepared = preparedBlock;
        // Mostly within the prepared size, a quarter of the blocks beyond it, as offline renders
        // and some hosts send.
        const int n = rng() % 4 == 0 ? prepared + 1 + (int)(rng() % (unsigned)(3 * prepared))
                                     : 1 + (int)(rng() % (unsigned)prepared);
        for (int i = 0; i < n; ++i)
        {
            left[(size_t)i] = noise(rng);
            right[(size_t)i] = noise(rng);
        }
        float* channels[2] = {left.data(), right.data()};
        juce::AudioBuffer<float> buffer(channels, 2, n);
        // Automation inside the block, as the VST3 and LV2 wrappers deliver it: the value, then
        // the parameter's listeners, on this thread.
        auto& automated = parameter(rng, rng() % 2 == 0);
        const float value = unit(rng);

        const auto start = Clock::now();
        if (!lock.tryEnter())
        {
            lock.enter();
            ++audio.lockWaits;
            audio.longestLockWaitMs = std::max(audio.longestLockWaitMs, msBetween(start, Clock::now()));
        }
        long allocations = 0, writes = 0;
        {
            testutil::AllocationCounter counter;
            automated.setValue(value);
            automated.sendValueChangedMessageToListeners(value);
            audio.automationAllocations += counter.count();
            audio.automationWrites += counter.writes();
            processor->processBlock(buffer, midi);
            allocations = counter.count();
            writes = counter.writes();
        }
        lock.exit();
        const double ms = msBetween(start, Clock::now());

        ++audio.blocks;
        audio.oversized += n > prepared ? 1 : 0;
        if (allocations > 0 && audio.allocatingBlocks++ == 0)
        {
            audio.firstAllocatingSize = n;
            audio.firstAllocatingPrepared = prepared;
        }
        audio.allocations += allocations;
        audio.writes += writes;
        if (ms > audio.longestBlockMs)
        {
            audio.longestBlockMs = ms;
            audio.longestBlockSize = n;
        }
        for (int i = 0; i < n; ++i)
            if (!std::isfinite(left[(size_t)i]) || !std::isfinite(right[(size_t)i]))
            {
                ++audio.notFinite;
                break;
            }
        ++blocksDone;
        signal();
    }
}

// Restores every other block; the host's race request comes first. In a run whose first restore
// races a prepare, nothing else is restored before that.
void HostRun::stateThread()
{
    std::mt19937 rng(product ? 21u : 22u);
    firstBlock.arrive_and_wait();
    if (!raceFirst)
        guard("a state restore",
              [&]
              {
                  juce::MemoryBlock state;
                  processor->getStateInformation(state);
                  processor->setStateInformation(state.getData(), (int)state.getSize());
                  ++restoresDone;
                  signal();
              });
    // Until the host is done: a race it asked for is served even after a fault stopped the rest.
    while (!hostDone)
    {
        const long next = blocksDone.load() + 2;
        waitUntil(
            [&]
            {
                return raceRequested.load() || hostDone.load() ||
                       (blocksDone.load() >= next && (!raceFirst || racesDone > 0));
            });
        if (raceRequested)
        {
            raceLatch->arrive_and_wait();
            guard("a restore racing a prepare",
                  [&] { processor->setStateInformation(raceState.getData(), (int)raceState.getSize()); });
            ++restoresDone;
            raceRequested = false;
            signal();
        }
        else if (!stop && !hostDone)
            guard("a state restore", [&] { restoreSomething(rng); });
    }
}

void HostRun::parameterThread()
{
    std::mt19937 rng(product ? 31u : 32u);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (long next = blocksDone.load() + 1; !stop; next = blocksDone.load() + 1)
    {
        waitForBlocks(next);
        auto& p = parameter(rng, rng() % 3 == 0);
        p.beginChangeGesture();
        p.setValueNotifyingHost(unit(rng));
        p.endChangeGesture();
        ++parameterChanges;
    }
}

void HostRun::tankFileThread()
{
    std::mt19937 rng(41u);
    for (long next = blocksDone.load() + 8; !stop; next = blocksDone.load() + 8)
    {
        waitForBlocks(next);
        const auto file = springIrPath((int)(rng() % springTanks));
        file.getParentDirectory().createDirectory();
        switch (rng() % 4)
        {
        case 0:
            rewriteInPlace(file, tanks.good);
            break;
        case 1:
            rewriteInPlace(file, tanks.hostile);
            break;
        case 2:
            rewriteInPlace(file, tanks.cut);
            break;
        default:
            file.deleteFile();
        }
        ++tankWrites;
    }
}

void HostRun::pauseAudio()
{
    std::unique_lock<std::mutex> hold(pauseMutex);
    pauseRequested = true;
    pausePending = true;
    pauseChanged.wait(hold, [this] { return parked || audioDone; });
}

void HostRun::resumeAudio(int block)
{
    {
        const std::lock_guard<std::mutex> hold(pauseMutex);
        preparedBlock = block;
        pauseRequested = false;
        pausePending = false;
    }
    pauseChanged.notify_all();
}

// Each cycle: audio runs a while, with restores, then the host stops it and prepares again while
// its state thread restores a state it saved.
void HostRun::hostThread()
{
    std::mt19937 rng(product ? 51u : 52u);
    for (int race = 0; race < races && !stop; ++race)
    {
        if (!(raceFirst && race == 0))
        {
            const long blocks = blocksDone.load() + blocksBetweenRaces, restores = restoresDone.load() + 2;
            waitUntil([&] { return blocksDone.load() >= blocks && restoresDone.load() >= restores; });
        }
        if (stop) break;
        guard("a state save", [&] { processor->getStateInformation(raceState); });
        const double rate = rates[rng() % std::size(rates)];
        const int block = preparedSizes[rng() % std::size(preparedSizes)];

        pauseAudio();
        std::latch together(2);
        raceLatch = &together;
        raceRequested = true;
        signal();
        together.arrive_and_wait();
        guard("a prepare racing a restore", [&] { prepare(rate, block); });
        // Even after a fault elsewhere: the latch must outlive the state thread's use of it.
        for (long seen = progress.load(); raceRequested.load(); seen = progress.load())
            progress.wait(seen);
        resumeAudio(block);
        ++racesDone;
        signal();
    }
    waitForBlocks(blocksDone.load() + blocksBetweenRaces);
    hostDone = true;
    halt();
}

// The message thread: the framework's timers and posted messages, the editor's own actions and
// paints, and for Tessarin the spring's file poll.
void HostRun::serveMessages(juce::AudioProcessorEditor& editor)
{
    std::mt19937 rng(product ? 61u : 62u);
    const auto presets = VerarudOvovor::makeFactoryPresets();
    while (!stop)
    {
        const auto start = Clock::now();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
        ++messageRounds;
        guard("the editor",
              [&]
              {
                  if (auto* sketch = dynamic_cast<SketchEditor*>(&editor))
                  {
                      engine->pollSpringFile();
                      if (rng() % 8 == 0)
                      {
                          sketch->selectSlot((int)(rng() % 4));
                          ++slotSwitches;
                      }
                      if (rng() % 16 == 0) engine->copyCurrentToSlot((int)(rng() % 4));
                  }
                  else if (auto* view = dynamic_cast<VerarudOvovor*>(&editor);
                           view != nullptr && rng() % 8 == 0)
                      view->applyPreset(presets[rng() % presets.size()]);
                  if (rng() % 16 == 0)
                      editor.createComponentSnapshot(editor.getLocalBounds().withSizeKeepingCentre(240, 180));
              });
        longestMessageRoundMs = std::max(longestMessageRoundMs, msBetween(start, Clock::now()));
    }
}

void HostRun::run()
{
    {
        juce::MemoryBlock other;
        if (product)
            SketchProcessor(1 << modSpring, 0).getStateInformation(other);
        else
            BrizzerProcessor().getStateInformation(other);
        foreignState = other;
    }
    if (product)
        processor = std::make_unique<BrizzerProcessor>();
    else
    {
        auto made = std::make_unique<SketchProcessor>(allModulesMask, allTypesMask);
        engine = made.get();
        testutil::setParam(made->tree(), "spr_on", 1.0f);
        testutil::setParam(made->tree(), "spr_amt", 0.8f);
        processor = std::move(made);
    }
    prepare(rates[0], preparedSizes[0]);
    preparedBlock = preparedSizes[0];

    std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    editor->setVisible(true);
    // Shown before the host starts: its first paint builds what later ones reuse.
    editor->createComponentSnapshot(editor->getLocalBounds());

    std::vector<std::thread> threads;
    threads.emplace_back(
        [this]
        {
            guard("a block", [this] { audioThread(); });
            const std::lock_guard<std::mutex> hold(pauseMutex);
            audioDone = true;
            pauseChanged.notify_all();
        });
    threads.emplace_back([this] { stateThread(); });
    threads.emplace_back([this] { guard("a parameter change", [this] { parameterThread(); }); });
    if (!product) threads.emplace_back([this] { guard("a tank file", [this] { tankFileThread(); }); });
    threads.emplace_back([this] { hostThread(); });
    serveMessages(*editor);
    for (auto& t : threads)
        t.join();

    juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    processor->editorBeingDeleted(editor.get());
    editor.reset();
    processor.reset();
}

void HostRun::report() const
{
    const std::string what =
        std::string(product ? "Vidu Brizzer" : "Tessarin") +
        (raceFirst ? ", first restore racing a prepare" : ", first restore while audio runs");
    std::printf(
        "%s: %ld blocks (%ld beyond the prepared size), %ld restores, %ld races, %ld parameter changes, "
        "%ld slot switches, %ld tank file writes, %ld message rounds (longest %.1f ms); longest block %.2f "
        "ms "
        "(%d samples); callback lock found held %ld times (longest wait %.2f ms); %ld blocks allocated "
        "(%ld allocations, %ld of them in the listeners of an automated change); %ld writes (%ld in those "
        "listeners)\n",
        what.c_str(), audio.blocks, audio.oversized, restoresDone.load(), racesDone.load(), parameterChanges,
        slotSwitches, tankWrites, messageRounds, longestMessageRoundMs, audio.longestBlockMs,
        audio.longestBlockSize, audio.lockWaits, audio.longestLockWaitMs, audio.allocatingBlocks,
        audio.allocations, audio.automationAllocations, audio.writes, audio.automationWrites);

    EXPECT_EQ(audio.allocatingBlocks, 0)
        << what << ": the audio thread allocated in " << audio.allocatingBlocks << " of " << audio.blocks
        << " blocks (" << audio.allocations << " allocations), the first a block of "
        << audio.firstAllocatingSize << " samples prepared for " << audio.firstAllocatingPrepared << "; "
        << audio.automationAllocations << " of the allocations in the listeners of an automated change";
    EXPECT_EQ(audio.writes, 0)
        << what << ": the audio thread made " << audio.writes << " write calls (" << audio.automationWrites
        << " in the listeners of an automated change): a message posted from it, or I/O";
    EXPECT_EQ(audio.lockWaits, 0) << what << ": the audio thread found the callback lock held "
                                  << audio.lockWaits << " times and waited up to " << audio.longestLockWaitMs
                                  << " ms: a restore held it";
    // An emulated processor (the arm64 run under qemu) is many times slower than the real one.
    const double blockBoundMs = longestBlockBoundMs * envInt("BRIZZER_EMULATION_SLOWDOWN", 1);
    EXPECT_LE(audio.longestBlockMs, blockBoundMs) << what << ": a block of " << audio.longestBlockSize
                                                  << " samples took " << audio.longestBlockMs << " ms";
    EXPECT_EQ(audio.notFinite, 0) << what << ": " << audio.notFinite
                                  << " blocks held samples that are not finite";
    EXPECT_EQ(racesDone.load(), races) << what;
}
} // namespace

TEST(AdversarialHost, BothPluginsUnderEveryHostPatternAtOnce)
{
    ASSERT_TRUE(juce::MessageManager::getInstance()->isThisTheMessageThread());
    const bool longRun = std::getenv("BRIZZER_STRESS_LONG") != nullptr;
    const int races = envInt("BRIZZER_STRESS_CYCLES", longRun ? 40 : 3);
    const int blocksPerRace = longRun ? 96 : 32;

    // The product starts on the user's default preset, so its first restore is the one that
    // resets what the state does not hold.
    BrizzPreset preset;
    preset.name = "Default";
    preset.flavor = 2;
    preset.os = 1;
    ASSERT_TRUE(writePresetFile(defaultPresetFile(), preset));
    springDataFolder().deleteRecursively();

    for (const bool product : {true, false})
        for (const bool raceFirst : {false, true})
        {
            testutil::Findings findings;
            HostRun run(product, raceFirst, races, blocksPerRace, findings);
            run.run();
            run.report();
            for (const auto& f : findings.list)
                ADD_FAILURE() << f;
        }

    defaultPresetFile().deleteFile();
    springDataFolder().deleteRecursively();
}

} // namespace BRIZZER_TEST_FILE
