#pragma once

#include <juce_events/juce_events.h>

// Keeps the message thread out of the framework's timer callbacks for a short stretch of work on
// another thread: a parameter tree's construction, from the framework starting the tree's flush
// timer to our stopping it (ParameterTree). The fence posts a message that parks the message
// thread until the fence goes, and waits a few milliseconds for it to be picked up. A message
// thread that does not pick it up in time (blocked in a wait for this very thread, or busy in a
// modal loop) is not waited for: the work goes on, and the message, still queued ahead of any
// timer message posted after it, parks the thread when it gets there if the work is not done yet.
// Once one fence found the message thread stalled, later fences do not wait again until it has
// served a fence's message.
//
// A fence opened on a thread that already holds one does nothing: the open one covers whatever
// the thread builds meanwhile, so an owner of several trees opens a single fence around them all.
//
// Acquiring never throws and never waits longer than the bound; on the message thread itself, or
// without a message manager, the fence does nothing. A fence never keeps the message thread parked
// for more than a second, whatever its owner does.
class TimerFence
{
public:
    static constexpr int waitBoundMs = 10;
    static constexpr int parkBoundMs = 1000;

    TimerFence() noexcept;
    ~TimerFence();
    TimerFence(const TimerFence&) = delete;
    TimerFence& operator=(const TimerFence&) = delete;

    // Opens the fence anew, letting the message thread go; further calls do nothing.
    void release() noexcept;

    // Whether the message thread was parked for this fence when the constructor returned.
    bool holds() const noexcept { return held; }

    // Whether the constructor waited for the message thread to pick the fence up; it does not
    // while an earlier fence's message is still unserved.
    bool waited() const noexcept { return waitedForIt; }

    // Fences acquired and not yet released, in the whole process.
    static int open() noexcept;

    // Fence messages posted to the message thread since the process began: each one costs that
    // thread a round trip.
    static int posted() noexcept;

private:
    class Park;
    juce::ReferenceCountedObjectPtr<Park> park;
    bool held = false;
    bool waitedForIt = false;
};
