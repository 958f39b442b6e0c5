// Writes the seed corpora of the fuzz harnesses: files and states as the plug-ins write them.
//
// usage: FuzzSeeds <folder>   (creates <folder>/state_text, saved_state and preset_file)

#include "../../engine/SketchProcessor.h"
#include "../../product/BrizzPreset.h"
#include "../../product/BrizzerProcessor.h"
#include "../../product/FlavourTexts.h"

#include <iostream>

namespace
{
void randomise(juce::AudioProcessor& processor, int seed)
{
    juce::Random random(seed);
    for (auto* p : processor.getParameters())
        p->setValueNotifyingHost(random.nextFloat());
}

juce::MemoryBlock stateOf(juce::AudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: FuzzSeeds <folder>\n";
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI framework;
    const juce::File root = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    const auto texts = root.getChildFile("state_text");
    const auto states = root.getChildFile("saved_state");
    const auto presets = root.getChildFile("preset_file");
    for (const auto& folder : {texts, states, presets})
        if (!folder.createDirectory()) return 1;

    // State texts: a fresh engine, engines at random values, the flavours compiled in.
    {
        SketchProcessor engine(-1, -1);
        texts.getChildFile("fresh.sketch").replaceWithText(engine.createSketchText());
        for (int seed : {1, 2})
        {
            randomise(engine, seed);
            texts.getChildFile("random" + juce::String(seed) + ".sketch")
                .replaceWithText(engine.createSketchText());
        }
        for (int f = 0; f < 4; ++f)
        {
            texts.getChildFile("flavour" + juce::String(f) + ".sketch").replaceWithText(flavourPlainTexts[f]);
            texts.getChildFile("extra" + juce::String(f) + ".sketch").replaceWithText(flavourExtraTexts[f]);
        }
    }

    // Saved states of both plug-ins: fresh, at random values, and with filled compare slots.
    {
        SketchProcessor engine(-1, -1);
        states.getChildFile("engine_fresh.state")
            .replaceWithData(stateOf(engine).getData(), stateOf(engine).getSize());
        randomise(engine, 3);
        engine.setCurrentSketch("Kick Room", "/tmp/Kick Room.sketch", true);
        engine.requestSlotSwitch(2);
        randomise(engine, 4);
        const auto slots = stateOf(engine);
        states.getChildFile("engine_slots.state").replaceWithData(slots.getData(), slots.getSize());

        BrizzerProcessor product;
        const auto fresh = stateOf(product);
        states.getChildFile("product_fresh.state").replaceWithData(fresh.getData(), fresh.getSize());
        randomise(product, 5);
        product.parameters.state.setProperty("presetName", "Mine", nullptr);
        const auto random = stateOf(product);
        states.getChildFile("product_random.state").replaceWithData(random.getData(), random.getSize());
    }

    // Preset files as the writer writes them.
    {
        BrizzPreset preset;
        preset.name = "Default";
        writePresetFile(presets.getChildFile("default.bzpreset"), preset);
        preset = {juce::String(juce::CharPointer_UTF8("Kick & Snare \xc3\xa9")),
                  3,
                  0.7f,
                  true,
                  -12.0f,
                  0.5f,
                  0.25f,
                  2,
                  {}};
        writePresetFile(presets.getChildFile("charred.bzpreset"), preset);
        preset = {"Jam", 2, 1.0f, false, 3.3f, -1.75f, 1.0f, 1, {}};
        writePresetFile(presets.getChildFile("jam.bzpreset"), preset);
    }
    return 0;
}
