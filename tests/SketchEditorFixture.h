#pragma once

#include "../engine/SketchProcessor.h"
#include "../engine_editor/SketchEditor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// An engine with every module and its editor, as the Tessarin plug-in builds them.
struct SketchEditorFixture : ::testing::Test
{
    SketchProcessor engine{-1, -1};
    std::unique_ptr<SketchEditor> editor = std::make_unique<SketchEditor>(engine);

    SketchEditor::Section& section(const juce::String& title)
    {
        for (auto& s : editor->sections)
            if (s->title == title) return *s;
        ADD_FAILURE() << "no section " << title;
        return *editor->sections.front();
    }

    SketchEditor::ParamRow& row(const juce::String& id)
    {
        for (auto& s : editor->sections)
            for (auto& r : s->rows)
                if (r->paramID == id) return *r;
        ADD_FAILURE() << "no row " << id;
        return *editor->sections.front()->rows.front();
    }

    void set(const juce::String& id, float realValue)
    {
        testutil::setParam(engine.parameters, id, realValue);
    }

    void allModulesOn()
    {
        for (int m = 0; m < numModules; ++m)
            set(juce::String(modulePrefixes[m]) + "_on", 1.0f);
    }

    // Prefixes of the cards in grid order.
    std::vector<juce::String> cardOrder()
    {
        std::vector<juce::String> prefixes;
        for (int s : editor->visibleModuleOrder())
            prefixes.push_back(editor->sections[(size_t)s]->prefix);
        return prefixes;
    }

    // Prefixes in the order the engine runs its chain after one block.
    std::vector<juce::String> engineChainOrder()
    {
        engine.prepareToPlay(44100.0, 64);
        juce::AudioBuffer<float> buffer(2, 64);
        buffer.clear();
        juce::MidiBuffer midi;
        engine.processBlock(buffer, midi);
        std::vector<juce::String> prefixes;
        for (int m : engine.chainOrder)
            prefixes.emplace_back(modulePrefixes[m]);
        return prefixes;
    }

    static void pump(int ms = 20) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }
};
