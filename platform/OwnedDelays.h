#pragma once

#include <juce_events/juce_events.h>

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

// Delayed calls on the message thread that belong to one owner: they run on the owner's timer and
// are dropped with it, so none outlives the editor that asked for it (the framework's own
// Timer::callAfterDelay keeps a timer of its own running, even past the unloading of the library).
class OwnedDelays : private juce::Timer
{
public:
    ~OwnedDelays() override { stopTimer(); }

    void callAfterDelay(int milliseconds, std::function<void()> f)
    {
        calls.push_back(
            {juce::Time::getMillisecondCounterHiRes() + juce::jmax(0, milliseconds), std::move(f)});
        schedule();
    }

    bool pending() const { return !calls.empty(); }

private:
    struct Call
    {
        double dueMs;
        std::function<void()> f;
    };

    void schedule()
    {
        if (calls.empty())
        {
            stopTimer();
            return;
        }
        double first = calls.front().dueMs;
        for (const auto& c : calls)
            first = juce::jmin(first, c.dueMs);
        const double wait = first - juce::Time::getMillisecondCounterHiRes();
        startTimer(juce::jmax(1, (int)std::ceil(wait)));
    }

    void timerCallback() override
    {
        const double now = juce::Time::getMillisecondCounterHiRes();
        std::vector<std::function<void()>> due;
        for (auto it = calls.begin(); it != calls.end();)
            if (it->dueMs <= now)
            {
                due.push_back(std::move(it->f));
                it = calls.erase(it);
            }
            else
                ++it;
        schedule();
        // A call may delete the owner, and this object with it: nothing of it is touched after.
        for (auto& f : due)
            f();
    }

    std::vector<Call> calls;
};
