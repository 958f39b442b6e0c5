#pragma once

#include "../platform/ParameterTree.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <string>
#include <vector>

// The engine's 271 parameters as one declarative table. The parameter layout, the state text,
// the compare slots and the tests all read this table; nothing else lists parameters.

enum class ParamKind
{
    Switch, // juce::AudioParameterBool
    Number, // juce::AudioParameterFloat
    Choice  // juce::AudioParameterChoice
};

struct ParamSpec
{
    std::string id;
    std::string name;
    ParamKind kind;
    float start = 0.0f;
    float end = 1.0f;
    float step = 0.0f;
    float skew = 1.0f;
    float defaultValue = 0.0f; // real value; index for a choice; 0 or 1 for a switch
    std::vector<std::string> choices;
};

constexpr int numEngineParameters = 271;

// Index of the first global parameter ("in_gain"); "global_bypass" is the last entry.
constexpr int firstGlobalParameter = 265;

const std::vector<ParamSpec>& engineParameterTable();

// Index of an ID in the table, or -1.
int engineParameterIndex(const juce::String& id);

// The parameters built from the table, every one with version hint 0.
ParameterList createParameterLayout();
