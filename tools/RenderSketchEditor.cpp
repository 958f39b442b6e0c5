// Renders the Tessarin editor to PNG files for review: the default size, a narrow width with
// the two-row top bar, and a card drag in progress with its drop line.
//
//   RenderSketchEditor <output folder>

#include "../engine/SketchProcessor.h"
#include "../engine_editor/SketchEditor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>

namespace
{
bool writePng(juce::Component& c, const juce::File& file)
{
    const auto image = c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (!out.openedOk() || !juce::PNGImageFormat().writeImageToStream(image, out))
    {
        std::cerr << "cannot write " << file.getFullPathName() << "\n";
        return false;
    }
    std::cout << file.getFullPathName() << "\n";
    return true;
}

// A part of the editor enlarged, for looking at small things such as a value box.
bool writeZoomedPng(juce::Component& c, juce::Rectangle<int> area, const juce::File& file)
{
    const auto image = c.createComponentSnapshot(area.getIntersection(c.getLocalBounds()), true, 4.0f);
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (!out.openedOk() || !juce::PNGImageFormat().writeImageToStream(image, out))
    {
        std::cerr << "cannot write " << file.getFullPathName() << "\n";
        return false;
    }
    std::cout << file.getFullPathName() << "\n";
    return true;
}

juce::Slider* sliderFor(SketchEditor& editor, const juce::String& id)
{
    for (auto& s : editor.sections)
        for (auto& r : s->rows)
            if (r->paramID == id) return r->slider.get();
    return nullptr;
}

void set(SketchProcessor& engine, const juce::String& id, float value)
{
    auto* p = engine.tree().getParameter(id);
    p->setValueNotifyingHost(p->convertTo0to1(value));
}

// A session as a user might leave it: some modules on, one closed, a named and modified sketch.
void setUpSession(SketchProcessor& engine)
{
    for (const char* prefix :
         {"cass", "harm", "tone", "tape", "glue", "col", "drv", "sq", "wid", "keq", "clip"})
        set(engine, juce::String(prefix) + "_on", 1.0f);
    set(engine, "tape_drive", 4.5f);
    set(engine, "sq_type", 8.0f); // Omnipressor
    set(engine, "out_gain", -1.5f);
    set(engine, "global_bypass", 0.0f);
    engine.setCurrentSketch("Kick Room", {}, true);
    set(engine, "harm_drive", 2.0f);
}

void settle()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
}

juce::MouseEvent mouseAt(juce::Component& c, juce::Point<float> p, bool dragged)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), p, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                            0.0f, &c, &c, now, p, now, 1, dragged);
}

// Presses a card's header and moves the pointer onto the right half of another card.
void startDrag(SketchEditor& editor, const juce::String& from, const juce::String& onto)
{
    SketchEditor::Card* source = nullptr;
    SketchEditor::Card* target = nullptr;
    for (auto& s : editor.sections)
    {
        if (s->title == from) source = s->card.get();
        if (s->title == onto) target = s->card.get();
    }
    if (source == nullptr || target == nullptr) return;
    source->mouseDown(mouseAt(*source, {60.0f, 15.0f}, false));
    const auto point = juce::Point<int>(target->getRight() - 40, target->getY() + 12);
    source->mouseDrag(mouseAt(*source, source->getLocalPoint(&editor.content, point).toFloat(), true));
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: RenderSketchEditor <output folder>\n";
        return 2;
    }
    const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    if (!folder.createDirectory()) return 1;

    juce::ScopedJuceInitialiser_GUI gui;
    bool ok = true;
    {
        SketchProcessor engine(allModulesMask, allTypesMask);
        setUpSession(engine);
        SketchEditor editor(engine);
        settle();
        editor.refreshFromProcessor();

        ok &= writePng(editor, folder.getChildFile("sketch-editor-default.png"));

        // Value boxes while typing, one beside a top-bar knob and one under a card knob: typing
        // takes the keyboard focus, which needs the editor in a window on a display.
        if (!juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        {
            editor.addToDesktop(0);
            editor.setVisible(true);
            settle();
            for (const char* id : {"out_gain", "tape_drive"})
                if (auto* slider = sliderFor(editor, id))
                {
                    slider->showTextBox();
                    const auto area = editor.getLocalArea(slider, slider->getLocalBounds()).expanded(30, 12);
                    ok &= writeZoomedPng(
                        editor, area,
                        folder.getChildFile(juce::String("sketch-editor-typing-") + id + ".png"));
                    slider->hideTextBox(true);
                }

            // The "Copy to" menu, caught before a virtual display's focus rules close it.
            editor.showCopyToMenu();
            auto& desktop = juce::Desktop::getInstance();
            for (int i = 0; i < desktop.getNumComponents(); ++i)
                if (auto* window = desktop.getComponent(i); window != &editor)
                    ok &= writeZoomedPng(*window, window->getLocalBounds(),
                                         folder.getChildFile("sketch-editor-copy-to-menu.png"));
            juce::PopupMenu::dismissAllActiveMenus();
            settle();
            editor.removeFromDesktop();
        }

        startDrag(editor, "LIMITER", "TONE");
        ok &= writePng(editor, folder.getChildFile("sketch-editor-drag.png"));
        editor.finishDrag();
        for (auto& s : editor.sections)
            if (s->card != nullptr) s->card->dragging = false;

        editor.setSize(960, 840);
        settle();
        ok &= writePng(editor, folder.getChildFile("sketch-editor-narrow.png"));
    }
    return ok ? 0 : 1;
}
