// A host restores the engine's state on a thread of its own while the user switches compare slots
// in the editor on the message thread. The restore wins: a switch decided before it never lands on
// the state it restored. Also part of the sanitizer stress binary (tools/stress.sh).

#include "../engine/SketchProcessor.h"
#include "../engine_editor/SketchEditor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace BRIZZER_TEST_FILE
{
using testutil::setParam;

namespace
{
// A saved state with slot `active` live and the other three filled, "sq_amt" differing per slot.
juce::MemoryBlock savedState(int active, float base, const juce::String& name)
{
    SketchProcessor e(0, 0); // no audio ever ran: every switch happens at once
    for (int k = 0; k < 4; ++k)
    {
        e.requestSlotSwitch(k);
        setParam(e.tree(), "sq_amt", base + 0.1f * (float)k);
        setParam(e.tree(), "out_gain", -2.0f * (float)k);
    }
    e.requestSlotSwitch(active);
    e.setCurrentSketch(name, {}, false);
    juce::MemoryBlock bytes;
    e.getStateInformation(bytes);
    return bytes;
}

void restore(SketchProcessor& e, const juce::MemoryBlock& bytes)
{
    e.setStateInformation(bytes.getData(), (int)bytes.getSize());
}

juce::MemoryBlock saved(SketchProcessor& e)
{
    juce::MemoryBlock bytes;
    e.getStateInformation(bytes);
    return bytes;
}

// What an engine that never saw anything but this state saves.
juce::MemoryBlock restoredAlone(const juce::MemoryBlock& state)
{
    SketchProcessor fresh(0, 0);
    restore(fresh, state);
    return saved(fresh);
}

// Calls a function once, from inside the first write of a parameter (as the parameter tree hears
// it, so the tree already holds the value written).
struct OnFirstWrite : juce::AudioProcessorValueTreeState::Listener
{
    OnFirstWrite(juce::AudioProcessorValueTreeState& t, juce::String parameterID, std::function<void()> f)
        : tree(t), id(std::move(parameterID)), action(std::move(f))
    {
        tree.addParameterListener(id, this);
    }
    ~OnFirstWrite() override { tree.removeParameterListener(id, this); }
    void parameterChanged(const juce::String&, float) override
    {
        if (auto f = std::exchange(action, nullptr)) f();
    }

    juce::AudioProcessorValueTreeState& tree;
    juce::String id;
    std::function<void()> action;
};
} // namespace

TEST(EngineSlotRace, ARestoreDropsAPendingSwitchAndTheOutputFadesBackIn)
{
    SketchProcessor engine(0, 0);
    double now = 1.0e4;
    engine.setMillisecondClock([&now] { return now; });
    engine.prepareToPlay(48000.0, 64);
    const auto state = savedState(2, 0.2f, "Restored");

    engine.requestSlotSwitch(1); // no audio yet: at once
    setParam(engine.tree(), "sq_amt", 0.9f);
    testutil::playBlock(engine, 64);
    ASSERT_TRUE(testutil::switchWaits(engine, 0));
    ASSERT_TRUE(engine.slotSwitchPollRunning());
    // The audio thread fades out.
    ASSERT_EQ(testutil::playBlock(engine, 256).l[255], 0.0f);

    restore(engine, state);
    EXPECT_EQ(engine.sketchView().pendingSlot, -1);
    // Left silent, the output would stay muted for good: it holds 10 ms, then fades back in.
    const auto out = testutil::playBlock(engine, 1024, 1.0f);
    EXPECT_EQ(out.l[479], 0.0f);
    EXPECT_GT(out.l[480], 0.0f);
    EXPECT_GT(out.l[1023], 0.5f);

    now += 500.0; // long past any deadline of the dropped switch
    engine.pollSlotSwitch();
    EXPECT_FALSE(engine.slotSwitchPollRunning());
    EXPECT_EQ(engine.sketchView().activeSlot, 2);
    EXPECT_EQ(saved(engine), restoredAlone(state));
}

TEST(EngineSlotRace, ARestoreThatBeginsDuringASwitchKeepsEveryValueItRestores)
{
    SketchProcessor engine(0, 0);
    const auto state = savedState(1, 0.1f, "Restored");

    // Slot 1 differs from slot 0 in several parameters.
    engine.requestSlotSwitch(1);
    for (const char* id : {"cass_amt", "sq_amt", "out_gain", "tape_drive", "vulf_mix"})
    {
        auto* p = engine.tree().getParameter(id);
        p->setValueNotifyingHost(p->getValue() > 0.5f ? 0.1f : 0.9f);
    }
    engine.requestSlotSwitch(0);

    // The host's restore begins right after the switch's first write.
    const auto live = engine.snapshotParameterValues();
    const auto recalled = engine.slotContents(1).values;
    size_t first = 0;
    while (first < live.size() && live[first] == recalled[first])
        ++first;
    ASSERT_LT(first, live.size());
    auto* firstWritten = dynamic_cast<juce::RangedAudioParameter*>(engine.getParameters()[(int)first]);
    ASSERT_NE(firstWritten, nullptr);
    OnFirstWrite hook(engine.tree(), firstWritten->paramID, [&] { restore(engine, state); });

    engine.requestSlotSwitch(1);
    EXPECT_FALSE(hook.action);
    EXPECT_EQ(saved(engine), restoredAlone(state));
}

TEST(EngineSlotRace, RestoresOnAHostThreadWhileTheEditorSwitchesSlots)
{
    constexpr int cycles = 120;
    SketchProcessor engine(0, 0);
    std::atomic<double> clock{1.0e4};
    engine.setMillisecondClock([&clock] { return clock.load(); });
    engine.prepareToPlay(44100.0, 64);
    auto editor = std::make_unique<SketchEditor>(engine);
    editor->poll.stopTimer(); // ticked below
    // Audio runs once, before the host's threads start; the clock then moves between 5 ms after it
    // (a switch fades and waits) and 150 ms after it (a switch happens at once).
    const double audio = clock.load();
    testutil::playBlock(engine, 64);

    std::vector<juce::MemoryBlock> states{savedState(0, 0.1f, "A"), savedState(3, 0.5f, "B"),
                                          savedState(1, 0.3f, "C")};
    states.emplace_back(states[1].getData(), states[1].getSize() / 2); // cut short
    states.emplace_back(std::string(300, 'x').data(), 300);            // not a state

    std::atomic<bool> done{false};
    std::thread host(
        [&]
        {
            for (int i = 0; i < cycles; ++i)
            {
                restore(engine, states[(size_t)i % states.size()]);
                if (i % 3 == 0) saved(engine);
            }
            done = true;
        });
    // No audio runs in this test, so a host may prepare on yet another thread meanwhile.
    std::thread preparing(
        [&]
        {
            for (int i = 0; !done.load(); ++i)
                engine.prepareToPlay(i % 2 == 0 ? 48000.0 : 96000.0, 64);
        });

    // The message thread, for as long as the host restores.
    for (int k = 0; !done.load(); ++k)
    {
        clock = audio + (k % 2 == 0 ? 5.0 : 150.0);
        editor->selectSlot(k % 4);
        engine.pollSlotSwitch();
        if (k % 3 == 0) editor->copyToMenuChosen(1 + (k / 3) % 4);
        editor->poll.timerCallback();
        const auto view = engine.sketchView();
        ASSERT_GE(view.activeSlot, 0);
        ASSERT_LE(view.activeSlot, 3);
    }
    host.join();
    preparing.join();

    // A switch still pending when the last restore comes is dropped by it.
    clock = audio + 5.0;
    editor->selectSlot((engine.sketchView().activeSlot + 1) % 4);
    std::thread([&] { restore(engine, states[1]); }).join();
    for (int i = 0; i < 3; ++i)
    {
        clock = clock.load() + 300.0;
        engine.pollSlotSwitch();
        editor->poll.timerCallback();
    }
    EXPECT_EQ(saved(engine), restoredAlone(states[1]));
    EXPECT_EQ(editor->nameTag->name, "B");
    EXPECT_TRUE(editor->slotButtons[3].getToggleState());
}

} // namespace BRIZZER_TEST_FILE
