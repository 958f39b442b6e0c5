#include "SketchEditor.h"

#include "../engine/SketchProcessor.h"

SketchEditor::SketchEditor(SketchProcessor& e) : juce::AudioProcessorEditor(e), engine(e)
{
    setSize(960, 640);
}

SketchEditor::~SketchEditor() = default;

void SketchEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff1b1d21));
    g.setColour(juce::Colours::white.withAlpha(0.8f));
    g.setFont(18.0f);
    g.drawText(engine.getName(), getLocalBounds().reduced(16), juce::Justification::topLeft);
}
