#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// Prepares a restored parameter tree for AudioProcessorValueTreeState::replaceState so that a
// parameter whose entry is missing, or whose stored value is not a finite number, keeps its
// current value. (JUCE 7 would give a missing entry its default, and a "nan" entry would reach
// the parameter.)
void keepCurrentValuesWhereEntriesAreMissing(juce::ValueTree& tree,
                                             juce::AudioProcessorValueTreeState& state);

// Reads a stored number; false for a missing value, text that is not a number, and inf or nan.
bool readFiniteNumber(const juce::var& value, double& out);

// The normalised value that gives back exactly this plain value through the parameter's mapping,
// so that a plain value read from a saved state is written again unchanged; the mapping's own
// normalised value when no normalised value gives it back.
float normalisedForExactPlain(const juce::RangedAudioParameter& parameter, float plain);

// AudioProcessorValueTreeState::replaceState, after which every parameter reports exactly the plain
// value stored in the tree where the parameter can hold it. (The framework passes a stored value
// through its normalised form and may come back one float step off, so that a state saved right
// after a restore would differ from the one restored.)
void replaceStateKeepingPlainValues(juce::AudioProcessorValueTreeState& state, const juce::ValueTree& tree);
