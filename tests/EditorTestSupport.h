#pragma once

#include "../editor/VerarudOvovor.h"
#include "../product/BrizzerProcessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace edtest
{
// Delivers what is posted (dialog results, text changes), and what that posts in turn.
void deliver();

// Everything the editor asks the machine for, under the test's control.
struct FakeMachine
{
    std::vector<EditorDisplay> displays;
    juce::Point<float> mouse;
    double now = 10.0;
    juce::File settingsFile;
    // The last menu shown, with its answer callback.
    std::unique_ptr<juce::PopupMenu> menu;
    juce::PopupMenu::Options menuOptions;
    std::function<void(int)> menuDone;
    int menusShown = 0;
    std::vector<juce::String> urls;
    std::vector<juce::File> revealed;
    // Delayed calls wait here until a test runs them.
    std::vector<std::pair<int, std::function<void()>>> delayed;
    void runDelayed();

    FakeMachine();
    // Drops the copy of the last menu (it refers to the editor's look-and-feel).
    void forgetMenu() { menu.reset(); }
    EditorEnvironment environment();
    static EditorDisplay display(int w, int h, int x = 0, int y = 0, int userInset = 0);
};

// Parameter gestures and changes as the host sees them, in order: "begin brizz", "set brizz",
// "end brizz".
struct HostLog : juce::AudioProcessorListener
{
    explicit HostLog(BrizzerProcessor& p);
    ~HostLog() override;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float) override;
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override;
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override;
    // Whether every change lies inside a begin/end pair of its own parameter and every begin ends.
    bool framed() const;
    int count(const std::string& entry) const;

    BrizzerProcessor& processor;
    std::vector<std::string> events;
    std::string nameOf(int index) const;
};

struct EditorFixture : ::testing::Test
{
    std::unique_ptr<BrizzerProcessor> processor = std::make_unique<BrizzerProcessor>();
    std::unique_ptr<VerarudOvovor> editor;
    // Declared last, so a menu it still holds goes before the editor's look-and-feel.
    FakeMachine machine;

    VerarudOvovor& open(int width = 0);
    float raw(const char* id) const;
    void set(const char* id, float plain);

    // Mouse events at a point in base units, at the editor's current scale.
    juce::MouseEvent at(juce::Point<float> base, juce::ModifierKeys mods = {}, int clicks = 1) const;
    juce::MouseEvent atPixel(juce::Point<float> pixel, juce::ModifierKeys mods = {}, int clicks = 1) const;
    void click(juce::Point<float> base, juce::ModifierKeys mods = {}, int clicks = 1);
    void wheel(juce::Point<float> base, float deltaY, juce::ModifierKeys mods = {});
    void tick(double seconds);
};
} // namespace edtest
