#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// Prepares a restored parameter tree for AudioProcessorValueTreeState::replaceState so that a
// parameter whose entry is missing, or whose stored value is not a finite number, keeps its
// current value. (JUCE 7 would give a missing entry its default, and a "nan" entry would reach
// the parameter.)
void keepCurrentValuesWhereEntriesAreMissing(juce::ValueTree& tree, juce::AudioProcessorValueTreeState& state);

// Reads a stored number; false for a missing value, text that is not a number, and inf or nan.
bool readFiniteNumber(const juce::var& value, double& out);
