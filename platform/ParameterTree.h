#pragma once

#include "ConstructionFaults.h"
#include "TimerFence.h"

#include <juce_audio_processors/juce_audio_processors.h>

// The framework's parameter tree, built behind a timer fence and without its flush timer. The
// tree starts that timer before it has its parameters, and the timer's callback on the message
// thread would walk them while they are being added; the fence (a default argument, so it lives
// from before the tree's construction to the end of it) keeps the message thread out meanwhile.
// Once built, the timer is stopped for good, so nothing of the tree runs on the message thread
// and tearing it down needs no fence. What the timer did, copying changed parameter values into
// the state tree, copyState() does itself before every save.
class ParameterTree : public juce::AudioProcessorValueTreeState
{
public:
    ParameterTree(juce::AudioProcessor& processor, const juce::Identifier& type, ParameterLayout layout,
                  TimerFence&& fence = TimerFence())
        : juce::AudioProcessorValueTreeState(processor, nullptr, type, std::move(layout))
    {
        construction_faults::checkpoint();
        flushTimer().stopTimer();
        juce::ignoreUnused(fence);
    }

    bool flushTimerRunning() const { return flushTimer().isTimerRunning(); }

private:
    // The timer is a private base of the framework's tree: a C-style cast reaches it.
    juce::Timer& flushTimer() { return (juce::Timer&)(juce::AudioProcessorValueTreeState&)*this; }
    const juce::Timer& flushTimer() const
    {
        return (const juce::Timer&)(const juce::AudioProcessorValueTreeState&)*this;
    }
};
