#pragma once

#include "ConstructionFaults.h"
#include "TimerFence.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

// A tree's parameters, made before the tree.
using ParameterList = std::vector<std::unique_ptr<juce::RangedAudioParameter>>;

// The framework's parameter tree without its flush timer. The tree starts that timer in its
// constructor, on the message thread's behalf, and its callback walks the parameters. So the tree is
// built empty (which only starts the timer), the timer is stopped in the very next statement, and
// only then are the parameters and the state added: the timer is never due while they are. The
// fence (a default argument, so it lives from before the tree's construction to the end of it)
// keeps a serving message thread out of even that short window. Nothing of the tree then runs on
// the message thread, and tearing it down needs no fence. What the timer did, copying changed
// parameter values into the state tree, copyState() does itself before every save.
class ParameterTree : public juce::AudioProcessorValueTreeState
{
public:
    ParameterTree(juce::AudioProcessor& processor, const juce::Identifier& type, ParameterList parameters,
                  TimerFence&& fence = TimerFence())
        : juce::AudioProcessorValueTreeState(processor, nullptr)
    {
        flushTimer().stopTimer();
        for (auto& parameter : parameters)
            createAndAddParameter(std::move(parameter));
        state = juce::ValueTree(type);
        construction_faults::checkpoint();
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
