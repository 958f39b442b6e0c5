#pragma once

#include "../platform/KeyWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

// One connected display in logical pixels.
struct EditorDisplay
{
    juce::Rectangle<int> totalArea;
    juce::Rectangle<int> userArea;
};

// What the product editor takes from the machine. The system version asks JUCE; tests hand in
// their own displays, clock, mouse, settings file and menu and browser stand-ins.
struct EditorEnvironment
{
    std::function<std::vector<EditorDisplay>()> displays;
    std::function<juce::Point<float>()> mousePosition;
    std::function<double()> nowSeconds; // monotonic
    std::function<juce::File()> settingsFile;
    // Shows a menu asynchronously; the callback gets the chosen id, 0 when dismissed.
    std::function<void(const juce::PopupMenu&, const juce::PopupMenu::Options&, std::function<void(int)>)>
        showMenu;
    std::function<void(const juce::URL&)> openUrl;
    std::function<void(const juce::File&)> revealFolder;
    KeyWindowAccess* keyWindows = &KeyWindowAccess::system();
    // Runs a function on the message thread after a delay. Left empty by system(): the editor then
    // runs it on a timer of its own, which stops with the editor.
    std::function<void(int milliseconds, std::function<void()>)> callAfterDelay;

    static EditorEnvironment system();
};

// The settings file's options and where it lives: the user's application-data folder (XDG on
// Linux), "Ostrel" / "Vidu Brizzer.settings".
juce::PropertiesFile::Options editorSettingsOptions();
juce::File editorSettingsFile();

// The settings at the file. The framework reads whatever the file holds, unbounded (in its binary
// form even through a decompressor), and parses XML without our guards; a file it cannot read
// safely holds no settings of ours, so it goes first and the next change writes a fresh one.
std::unique_ptr<juce::PropertiesFile> openEditorSettings(const juce::File& file);

// The settings file holds a width per display; anything far larger is not one.
constexpr juce::int64 maxEditorSettingsBytes = 65536;
