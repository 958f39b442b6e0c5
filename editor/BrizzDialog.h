#pragma once

#include "BrizzLnf.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

// The editor's in-view dialog: a cream veil over the whole editor with a centred panel holding a
// title, an optional message, an optional name field and one or two buttons. The result reaches
// the caller through the message queue after the dialog has gone.
class BrizzDialog : public juce::Component, private juce::FocusChangeListener
{
public:
    using ResultHandler = std::function<void(bool ok, juce::String text)>;

    BrizzDialog(BrizzLnf& lnf, juce::String title, juce::String message, bool withTextField,
                const juce::String& initialText, const juce::String& okText, const juce::String& cancelText,
                ResultHandler onResult);
    ~BrizzDialog() override;

    void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override {}
    void paint(juce::Graphics&) override;
    bool keyPressed(const juce::KeyPress&) override;
    void resized() override;

    void finish(bool ok);
    // Gives the keyboard to the name field, or to the dialog without one, while the dialog is open
    // and its window has the keyboard.
    void takeFocus();
    static bool isUsableName(const juce::TextEditor* field);

    // The panel's size in base units before menuScale: 164, 230, 232 or 298 high, 468 wide.
    float baseHeight() const;
    juce::Rectangle<float> panelBounds() const;

    BrizzLnf& lnf;
    juce::String title;
    juce::String message;
    ResultHandler onResult;
    std::function<void()> onClose;
    juce::TextButton okButton;
    juce::TextButton cancelButton{"Cancel"};
    std::unique_ptr<juce::TextEditor> textField;
    bool finished = false;
    std::function<juce::String(const juce::String&)> validator;
    bool errorShown = false;

private:
    void textChanged();
    // A window that gets the keyboard back hands it to the component that last had it, which
    // is not the dialog when the dialog opened while another window (a menu) had the keyboard.
    void globalFocusChanged(juce::Component* focused) override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BrizzDialog)
};
