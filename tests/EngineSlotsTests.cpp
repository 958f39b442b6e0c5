#include "../engine/SketchProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace BRIZZER_TEST_FILE
{
using testutil::raw;
using testutil::setParam;
using testutil::Stereo;

// An engine with a clock the test moves by hand. It has every parameter but no module, so its
// output is its input: a switch's fade shows sample for sample.
struct SlotFixture : ::testing::Test
{
    SketchProcessor engine{0, 0};
    double now = 10000.0;

    void SetUp() override
    {
        engine.setMillisecondClock([this] { return now; });
        engine.prepareToPlay(44100.0, 256);
    }

    // A short block (the fade of a switch needs 221 samples) played `ms` before now.
    void audioRanMsAgo(double ms)
    {
        const double at = now;
        now -= ms;
        testutil::playBlock(engine, 32);
        now = at;
    }
    // Plays a block long enough for a switch's fade out to reach silence.
    Stereo fadeOut() { return testutil::playBlock(engine, 256); }
    void tick() { engine.pollSlotSwitch(); }
    int active() { return engine.sketchView().activeSlot; }
    int pending() { return engine.sketchView().pendingSlot; }
    // Sound after a switch: true when the output holds silence for 10 ms, then fades back in.
    bool holdsThenFadesIn()
    {
        const auto out = testutil::playBlock(engine, 1024, 0.5f);
        return out.l[440] == 0.0f && out.l[441] > 0.0f && out.l[700] == 0.5f;
    }
};

TEST_F(SlotFixture, MatchGainsTurnLouderSlotsDownToTheQuietest)
{
    auto setLoudness = [this](int slot, float db, double seconds)
    { testutil::meterSlot(engine, now, slot, db, seconds); };
    setLoudness(0, -20.0f, 1.5);
    setLoudness(1, -14.0f, 1.5);
    setLoudness(2, -26.0f, 1.5);
    setLoudness(3, -60.0f, 0.5); // under a second: not measured
    EXPECT_NEAR(engine.slotMatchGainDb(0), -6.0f, 1e-3f);
    EXPECT_NEAR(engine.slotMatchGainDb(1), -12.0f, 1e-3f);
    EXPECT_NEAR(engine.slotMatchGainDb(2), 0.0f, 1e-3f);
    EXPECT_EQ(engine.slotMatchGainDb(3), 0.0f);
    EXPECT_EQ(engine.slotMatchGainDb(-1), 0.0f);
    EXPECT_EQ(engine.slotMatchGainDb(4), 0.0f);

    setLoudness(0, -10.0f, 1.5);
    setLoudness(1, -40.0f, 1.5);
    setLoudness(2, 0.0f, 0.0);
    EXPECT_EQ(engine.slotMeteredSeconds(2), 0.0f);
    EXPECT_NEAR(engine.slotMatchGainDb(0), -24.0f, 1e-4f);
}

TEST_F(SlotFixture, SwitchWithoutAudioIsImmediateAndSeedsAnEmptySlot)
{
    setParam(engine.tree(), "cass_pos", 5.0f);
    testutil::meterSlot(engine, now, 0, -18.0f, 1.5);
    engine.setCurrentSketch("Room", "/tmp/Room.sketch", false);
    setParam(engine.tree(), "tape_pos", 2.0f); // modified after the sketch was set

    now += 1000.0;
    engine.requestSlotSwitch(2);
    auto view = engine.sketchView();
    EXPECT_EQ(view.activeSlot, 2);
    EXPECT_EQ(view.pendingSlot, -1);
    EXPECT_FALSE(engine.slotSwitchPollRunning());
    EXPECT_EQ(raw(engine.tree(), "cass_pos"), 5.0f);
    EXPECT_EQ(view.name, "Room");
    EXPECT_TRUE(view.modified);
    EXPECT_FALSE(view.slotEmpty[0]);
    EXPECT_FALSE(view.slotEmpty[2]);
    EXPECT_EQ(engine.slotContents(2).name, "Room");
    EXPECT_EQ(engine.slotMeteredSeconds(2), engine.slotMeteredSeconds(0));
    EXPECT_EQ(engine.slotLoudnessLufs(2), engine.slotLoudnessLufs(0));

    // No fade: the next block passes at full level, and its loudness goes to the new slot.
    const float seconds = engine.slotMeteredSeconds(0);
    EXPECT_EQ(testutil::playBlock(engine, 256).l[0], 0.5f);
    EXPECT_GT(engine.slotMeteredSeconds(2), seconds);
    EXPECT_EQ(engine.slotMeteredSeconds(0), seconds);

    // Pressing the active slot with nothing pending does nothing.
    engine.requestSlotSwitch(2);
    EXPECT_EQ(active(), 2);
    engine.requestSlotSwitch(9);
    EXPECT_EQ(active(), 2);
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
    EXPECT_EQ(engine.sketchView().name, "B");
    EXPECT_FALSE(engine.sketchView().modified);
}

TEST_F(SlotFixture, SwitchWhileAudioRunsFadesThroughSilence)
{
    setParam(engine.tree(), "cass_pos", 3.0f);
    engine.requestSlotSwitch(1); // seeds slot 1 at once (no audio yet)
    setParam(engine.tree(), "cass_pos", 7.0f);

    audioRanMsAgo(5.0);
    engine.requestSlotSwitch(0);
    EXPECT_EQ(pending(), 0);
    EXPECT_TRUE(engine.slotSwitchPollRunning());
    EXPECT_EQ(active(), 1);

    // Still fading out: the timer waits.
    now += 5.0;
    audioRanMsAgo(1.0);
    tick();
    EXPECT_EQ(active(), 1);

    // The audio thread reaches silence: the switch happens.
    const auto down = fadeOut();
    EXPECT_GT(down.l[0], 0.0f);
    EXPECT_LT(down.l[0], 0.5f);
    EXPECT_EQ(down.l[255], 0.0f);
    tick();
    EXPECT_EQ(active(), 0);
    EXPECT_EQ(raw(engine.tree(), "cass_pos"), 3.0f);
    EXPECT_FALSE(engine.slotSwitchPollRunning());

    // The output stage then holds 441 silent samples (10 ms) and fades back in for good.
    EXPECT_TRUE(holdsThenFadesIn());
    EXPECT_EQ(testutil::playBlock(engine, 256).l[0], 0.5f);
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
    EXPECT_EQ(active(), 0);
    now += 51.0;
    audioRanMsAgo(1.0);
    tick();
    EXPECT_EQ(active(), 1);

    // Audio stopped during the fade: more than 100 ms without a block switches.
    audioRanMsAgo(1.0);
    engine.requestSlotSwitch(0);
    now += 50.0;
    tick();
    EXPECT_EQ(active(), 1);
    now += 51.0;
    tick();
    EXPECT_EQ(active(), 0);
    EXPECT_TRUE(holdsThenFadesIn());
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
    fadeOut();
    tick();
    EXPECT_EQ(active(), 2);
    EXPECT_TRUE(holdsThenFadesIn());

    audioRanMsAgo(1.0);
    engine.requestSlotSwitch(0);
    engine.requestSlotSwitch(2); // the active slot while a switch is pending: cancel it
    EXPECT_EQ(fadeOut().l[255], 0.0f);
    tick();
    EXPECT_EQ(active(), 2);
    EXPECT_TRUE(holdsThenFadesIn());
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
    testutil::meterSlot(engine, now, 0, -20.0f, 0.5);
    setParam(engine.tree(), "wid_amt", 1.25f);
    engine.copyCurrentToSlot(0); // the active slot: nothing
    EXPECT_TRUE(engine.sketchView().slotEmpty[0]);
    engine.copyCurrentToSlot(3);
    EXPECT_FALSE(engine.sketchView().slotEmpty[3]);
    EXPECT_EQ(engine.slotMeteredSeconds(3), engine.slotMeteredSeconds(0));
    EXPECT_EQ(engine.slotLoudnessLufs(3), engine.slotLoudnessLufs(0));
    setParam(engine.tree(), "wid_amt", 0.5f);
    engine.requestSlotSwitch(3);
    EXPECT_NEAR(raw(engine.tree(), "wid_amt"), 1.25f, 1e-5f);
}

} // namespace BRIZZER_TEST_FILE
