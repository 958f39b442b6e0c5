#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class SketchProcessor;

// The engine's own editor. It works on its engine only through the engine's parameters, state
// text and compare-slot operations; the engine keeps no pointer to it.
class SketchEditor : public juce::AudioProcessorEditor
{
public:
    explicit SketchEditor(SketchProcessor& engine);
    ~SketchEditor() override;

    void paint(juce::Graphics& g) override;

private:
    SketchProcessor& engine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SketchEditor)
};
