#pragma once

#include "../engine/SketchProcessor.h"
#include "../engine_editor/SketchEditor.h"
#include "MessageWaits.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace juce
{
inline void PrintTo(const Point<int>& p, std::ostream* os)
{
    *os << "(" << p.toString() << ")";
}
} // namespace juce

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

    void set(const juce::String& id, float realValue) { testutil::setParam(engine.tree(), id, realValue); }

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
        for (int m : engine.processingState().chainOrder)
            prefixes.emplace_back(modulePrefixes[m]);
        return prefixes;
    }

    // Delivers the layouts and clicks posted so far.
    static void pump() { ASSERT_TRUE(testutil::deliverPosted()); }

    // A synthetic mouse event at a point of a component.
    static juce::MouseEvent mouseEvent(juce::Component& c, juce::Point<float> p, bool dragged = false)
    {
        const auto time = juce::Time::getCurrentTime();
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), p, {}, 0.0f, 0.0f, 0.0f,
                                0.0f, 0.0f, &c, &c, time, p, time, 1, dragged);
    }
};

// Records the change gestures and value changes the engine reports to its host.
struct GestureLog : juce::AudioProcessorListener
{
    struct Event
    {
        char kind; // 'b' begin, 'v' value, 'e' end
        int index;
    };
    std::vector<Event> events;

    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float) override
    {
        events.push_back({'v', index});
    }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override
    {
        events.push_back({'b', index});
    }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override
    {
        events.push_back({'e', index});
    }

    // Indices written, when every write is one begin, value, end triple; otherwise a failure.
    ::testing::AssertionResult framedWrites(std::vector<int>& written) const
    {
        written.clear();
        if (events.size() % 3 != 0) return ::testing::AssertionFailure() << events.size() << " events";
        for (size_t i = 0; i < events.size(); i += 3)
        {
            const int index = events[i].index;
            if (events[i].kind != 'b' || events[i + 1].kind != 'v' || events[i + 2].kind != 'e' ||
                events[i + 1].index != index || events[i + 2].index != index)
                return ::testing::AssertionFailure()
                       << "write " << i / 3 << " of parameter " << index << " is not framed by a gesture";
            written.push_back(index);
        }
        return ::testing::AssertionSuccess();
    }
};

// An editor whose file dialog, delayed calls and clipboard are the test's.
struct SketchEditorActions : SketchEditorFixture
{
    juce::File chosen; // what the next dialog returns; none = cancelled
    std::vector<SketchEditor::ChooserRequest> requests;
    std::vector<std::pair<int, std::function<void()>>> delayed;
    juce::String clipboard;
    double now = 50000.0;
    juce::TemporaryFile folderHolder;
    juce::File folder;

    SketchEditorActions()
    {
        folder = folderHolder.getFile();
        folder.createDirectory();
        engine.setMillisecondClock([this] { return now; });
        editor->services.chooseFile = [this](const SketchEditor::ChooserRequest& r, auto done)
        {
            requests.push_back(r);
            done(chosen);
        };
        editor->services.callAfterDelay = [this](int ms, std::function<void()> f)
        { delayed.emplace_back(ms, f); };
        editor->services.copyText = [this](const juce::String& text) { clipboard = text; };
        editor->services.pasteText = [this] { return clipboard; };
    }
    ~SketchEditorActions() override { folder.deleteRecursively(); }

    juce::File write(const juce::String& name, const juce::String& text)
    {
        auto f = folder.getChildFile(name);
        f.replaceWithText(text);
        return f;
    }

    juce::String currentName() { return engine.sketchView().name; }
    juce::String currentFile() { return engine.sketchView().file; }
    // Prepares the engine as a host does before its first block.
    void prepare() { engine.prepareToPlay(44100.0, 512); }
    // Meters the slot at `db` over `seconds` (see testutil::meterSlot).
    void meter(int slot, float db, double seconds) { testutil::meterSlot(engine, now, slot, db, seconds); }
    // Audio ran `ms` before now: a slot switch then waits for its fade.
    void audioRanMsAgo(double ms)
    {
        const double at = now;
        now -= ms;
        testutil::playBlock(engine, 32);
        now = at;
    }
};
