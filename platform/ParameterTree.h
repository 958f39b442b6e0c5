#pragma once

#include "ConstructionFaults.h"
#include "TimerFence.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <type_traits>
#include <vector>

// A tree's parameters, made before the tree.
using ParameterList = std::vector<std::unique_ptr<juce::RangedAudioParameter>>;

// The framework's parameter tree without its flush timer. The tree starts that timer in its
// constructor, on the message thread's behalf, and its callback walks the parameters. So the tree is
// built empty (which only starts the timer) and the timer is stopped in the very next statement;
// the fence (a default argument, so it lives from before the tree's construction to the end of it)
// keeps a serving message thread out of that short window. Only then, outside the fence, does
// adopt() add the parameters and the state: the timer is never due while they are. Nothing of the
// tree then runs on the message thread, and tearing it down needs no fence. What the timer did,
// copying changed parameter values into the state tree, copyState() does itself before every save.
class ParameterTree : public juce::AudioProcessorValueTreeState
{
public:
    explicit ParameterTree(juce::AudioProcessor& processor, TimerFence&& fence = TimerFence())
        : juce::AudioProcessorValueTreeState(processor, nullptr)
    {
        flushTimer().stopTimer();
        juce::ignoreUnused(fence);
        construction_faults::checkpoint();
    }

    // The parameters, then the state of the given type; once, before anything reads the tree.
    void adopt(const juce::Identifier& type, ParameterList parameters)
    {
        for (auto& parameter : parameters)
            createAndAddParameter(std::move(parameter));
        state = juce::ValueTree(type);
        construction_faults::checkpoint();
    }

    bool flushTimerRunning() const { return flushTimer().isTimerRunning(); }

private:
    // The timer is a private base of the framework's tree, reached by a C-style cast, which would
    // silently reinterpret the tree if that base ever went.
    static_assert(std::is_base_of_v<juce::Timer, juce::AudioProcessorValueTreeState>);
    juce::Timer& flushTimer() { return (juce::Timer&)(juce::AudioProcessorValueTreeState&)*this; }
    const juce::Timer& flushTimer() const
    {
        return (const juce::Timer&)(const juce::AudioProcessorValueTreeState&)*this;
    }
};
