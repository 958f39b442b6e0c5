#pragma once

#include <juce_core/juce_core.h>

// One preset as the product editor lists it.
struct BrizzPreset
{
    juce::String name;
    int flavor = 0;     // 0 Butter, 1 Honey, 2 Jam, 3 Charred
    float lever = 0.5f; // the macro amount ("brizz")
    bool extra = false;
    float input = 0.0f;  // dB
    float output = 0.0f; // dB
    float mix = 1.0f;
    int os = 0;        // 0 Off, 1 2x, 2 4x
    juce::String file; // empty for built-in presets and for the default preset read here
};

// Music / Ostrel / Vidu Brizzer / Presets; not created here.
juce::File presetsFolder();
juce::File defaultPresetFile();

// Writes the preset as XML, creating missing folders; false when nothing was written.
bool writePresetFile(const juce::File& file, const BrizzPreset& preset);

// The strict reader of the user's default preset: true, with out filled, only when every value
// is present and valid; otherwise false and out untouched.
bool loadDefaultPreset(BrizzPreset& out);

// The strict number rule: the attribute exists, holds only "0123456789+-.eE", and reads as a
// finite number within [min, max]. value receives what was read even when it is refused.
bool readPresetNumber(const juce::XmlElement& attributes, const juce::String& name, double& value, double min,
                      double max);

constexpr const char* presetRootTag = "RozeZidirurOrevev";
// A preset file is a few hundred bytes; anything far larger is not one and is not read.
constexpr juce::int64 maxPresetBytes = 65536;
