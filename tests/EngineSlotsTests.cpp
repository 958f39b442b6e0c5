#include "../engine/SketchProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

using testutil::raw;
using testutil::setParam;

namespace
{
// An engine with a clock the test moves by hand.
struct SlotFixture : ::testing::Test
{
    SketchProcessor engine{-1, -1};
    double now = 10000.0;

    void SetUp() override
    {
        engine.setMillisecondClock([this] { return now; });
        engine.prepareToPlay(44100.0, 256);
    }

    void audioRanMsAgo(double ms) { engine.lastAudioMs = now - ms; }
    void tick() { engine.cmpTimer.fire(); }

    void setLoudness(int slot, float lufs, float seconds)
    {
        engine.slotLoudness[slot] = std::pow(10.0f, (lufs + 0.691f) / 10.0f);
        engine.slotSeconds[slot] = seconds;
    }
};
} // namespace

TEST_F(SlotFixture, MatchGainsTurnLouderSlotsDownToTheQuietest)
{
    setLoudness(0, -20.0f, 3.0f);
    setLoudness(1, -14.0f, 3.0f);
    setLoudness(2, -26.0f, 3.0f);
    setLoudness(3, -60.0f, 0.5f); // under a second: not measured
    EXPECT_NEAR(engine.slotMatchGainDb(0), -6.0f, 1e-3f);
    EXPECT_NEAR(engine.slotMatchGainDb(1), -12.0f, 1e-3f);
    EXPECT_NEAR(engine.slotMatchGainDb(2), 0.0f, 1e-3f);
    EXPECT_EQ(engine.slotMatchGainDb(3), 0.0f);
    EXPECT_EQ(engine.slotMatchGainDb(-1), 0.0f);
    EXPECT_EQ(engine.slotMatchGainDb(4), 0.0f);

    setLoudness(0, -10.0f, 3.0f);
    setLoudness(1, -40.0f, 3.0f);
    setLoudness(2, 0.0f, 0.0f);
    EXPECT_NEAR(engine.slotMatchGainDb(0), -24.0f, 1e-4f);
}

TEST_F(SlotFixture, SwitchWithoutAudioIsImmediateAndSeedsAnEmptySlot)
{
    setParam(engine.tree(), "cass_pos", 5.0f);
    setLoudness(0, -18.0f, 4.0f);
    engine.setCurrentSketch("Room", "/tmp/Room.sketch", false);
    setParam(engine.tree(), "tape_pos", 2.0f); // modified after the sketch was set

    engine.requestSlotSwitch(2);
    EXPECT_EQ(engine.activeSlot, 2);
    EXPECT_EQ(engine.pendingSlot, -1);
    EXPECT_EQ(engine.slotFadeState.load(), slotFadeIdle);
    EXPECT_FALSE(engine.cmpTimer.isTimerRunning());
    EXPECT_EQ(raw(engine.tree(), "cass_pos"), 5.0f);
    EXPECT_EQ(engine.currentName, "Room");
    EXPECT_TRUE(engine.currentModified);
    EXPECT_FALSE(engine.slots[0].empty);
    EXPECT_FALSE(engine.slots[2].empty);
    EXPECT_EQ(engine.slots[2].name, "Room");
    EXPECT_EQ(engine.slotSeconds[2].load(), 4.0f);
    EXPECT_EQ(engine.meterSlot.load(), 2);

    // Pressing the active slot with nothing pending does nothing.
    engine.requestSlotSwitch(2);
    EXPECT_EQ(engine.activeSlot, 2);
    engine.requestSlotSwitch(9);
    EXPECT_EQ(engine.activeSlot, 2);
}

TEST_F(SlotFixture, BackAndForthRestoresEachSlotButNeverTheBypass)
{
    setParam(engine.tree(), "sq_thr", -20.0f);
    engine.requestSlotSwitch(1);
    setParam(engine.tree(), "sq_thr", -40.0f);
    setParam(engine.tree(), "boom_type", 3.0f);
    engine.setCurrentSketch("B", {}, true);

    setParam(engine.tree(), "global_bypass", 1.0f);
    engine.requestSlotSwitch(0);
    EXPECT_NEAR(raw(engine.tree(), "sq_thr"), -20.0f, 1e-4f);
    EXPECT_EQ(raw(engine.tree(), "boom_type"), 0.0f);
    EXPECT_EQ(raw(engine.tree(), "global_bypass"), 1.0f);

    setParam(engine.tree(), "global_bypass", 0.0f);
    engine.requestSlotSwitch(1);
    EXPECT_NEAR(raw(engine.tree(), "sq_thr"), -40.0f, 1e-4f);
    EXPECT_EQ(raw(engine.tree(), "boom_type"), 3.0f);
    EXPECT_EQ(raw(engine.tree(), "global_bypass"), 0.0f);
    EXPECT_EQ(engine.currentName, "B");
    EXPECT_FALSE(engine.currentModified);
}

TEST_F(SlotFixture, SwitchWhileAudioRunsFadesThroughSilence)
{
    setParam(engine.tree(), "cass_pos", 3.0f);
    engine.requestSlotSwitch(1); // seeds slot 1 at once (no audio yet)
    setParam(engine.tree(), "cass_pos", 7.0f);

    audioRanMsAgo(5.0);
    engine.requestSlotSwitch(0);
    EXPECT_EQ(engine.pendingSlot, 0);
    EXPECT_EQ(engine.slotFadeState.load(), slotFadeOut);
    EXPECT_TRUE(engine.cmpTimer.isTimerRunning());
    EXPECT_EQ(engine.activeSlot, 1);

    // Still fading out: the timer waits.
    now += 5.0;
    audioRanMsAgo(1.0);
    tick();
    EXPECT_EQ(engine.activeSlot, 1);

    // The audio thread reached silence: the switch happens and a 10 ms hold is scheduled.
    engine.slotFadeState = slotFadeSilent;
    tick();
    EXPECT_EQ(engine.activeSlot, 0);
    EXPECT_EQ(raw(engine.tree(), "cass_pos"), 3.0f);
    EXPECT_EQ(engine.slotFadeState.load(), slotFadeIn);
    EXPECT_EQ(engine.fadeHoldSamples.load(), 441);
    EXPECT_FALSE(engine.cmpTimer.isTimerRunning());

    // The output stage then holds 441 silent samples and fades back in.
    juce::AudioBuffer<float> buffer(2, 256);
    juce::MidiBuffer midi;
    for (int block = 0; block < 4; ++block)
    {
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.5f, 256);
        engine.processBlock(buffer, midi);
    }
    EXPECT_EQ(engine.slotFadeState.load(), slotFadeIdle);
}

TEST_F(SlotFixture, TimerGivesUpWaitingForSilence)
{
    engine.requestSlotSwitch(1);
    engine.requestSlotSwitch(0);

    // 200 ms after the request the switch happens anyway.
    audioRanMsAgo(1.0);
    engine.requestSlotSwitch(1);
    now += 150.0;
    audioRanMsAgo(1.0);
    tick();
    EXPECT_EQ(engine.activeSlot, 0);
    now += 51.0;
    audioRanMsAgo(1.0);
    tick();
    EXPECT_EQ(engine.activeSlot, 1);

    // Audio stopped during the fade: more than 100 ms without a block switches.
    audioRanMsAgo(1.0);
    engine.requestSlotSwitch(0);
    now += 50.0;
    tick();
    EXPECT_EQ(engine.activeSlot, 1);
    now += 51.0;
    tick();
    EXPECT_EQ(engine.activeSlot, 0);
    EXPECT_EQ(engine.slotFadeState.load(), slotFadeIn);
}

TEST_F(SlotFixture, LaterRequestsReplaceEarlierOnesAndTheActiveSlotCancels)
{
    engine.requestSlotSwitch(1);
    engine.requestSlotSwitch(2);
    engine.requestSlotSwitch(0);
    setParam(engine.tree(), "cass_pos", 9.0f);

    audioRanMsAgo(1.0);
    engine.requestSlotSwitch(1);
    engine.requestSlotSwitch(2);
    engine.slotFadeState = slotFadeSilent;
    tick();
    EXPECT_EQ(engine.activeSlot, 2);

    audioRanMsAgo(1.0);
    engine.requestSlotSwitch(0);
    engine.requestSlotSwitch(2); // the active slot while a switch is pending: cancel it
    engine.slotFadeState = slotFadeSilent;
    tick();
    EXPECT_EQ(engine.activeSlot, 2);
    EXPECT_EQ(engine.slotFadeState.load(), slotFadeIn);
    EXPECT_EQ(engine.performSlotSwitch(), 0); // nothing pending any more
}

TEST_F(SlotFixture, ModifiedFlagHasATolerance)
{
    engine.setCurrentSketch("A", {}, true);
    auto* p = engine.tree().getParameter("sq_amt");
    p->setValueNotifyingHost(p->getValue() + 5e-7f);
    EXPECT_FALSE(engine.isSketchModified());
    setParam(engine.tree(), "global_bypass", 1.0f);
    EXPECT_FALSE(engine.isSketchModified());

    p->setValueNotifyingHost(p->getValue() + 1e-3f);
    EXPECT_TRUE(engine.isSketchModified());
    p->setValueNotifyingHost(p->getValue() - 1e-3f);
    EXPECT_TRUE(engine.isSketchModified()); // sticky until a new sketch is set
    engine.setCurrentSketch("A", {}, false);
    EXPECT_FALSE(engine.isSketchModified());
}

TEST_F(SlotFixture, CopyToSlot)
{
    setLoudness(0, -20.0f, 2.0f);
    setParam(engine.tree(), "wid_amt", 1.25f);
    engine.copyCurrentToSlot(0); // the active slot: nothing
    EXPECT_TRUE(engine.slots[0].empty);
    engine.copyCurrentToSlot(3);
    EXPECT_FALSE(engine.slots[3].empty);
    EXPECT_EQ(engine.slotSeconds[3].load(), 2.0f);
    setParam(engine.tree(), "wid_amt", 0.5f);
    engine.requestSlotSwitch(3);
    EXPECT_NEAR(raw(engine.tree(), "wid_amt"), 1.25f, 1e-5f);
}
