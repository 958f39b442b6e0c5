#include "VerarudOvovor.h"

namespace
{
bool holdsFocus(juce::Component& c)
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    return focused != nullptr && (focused == &c || c.isParentOf(focused));
}
} // namespace

void VerarudOvovor::openDialog(std::unique_ptr<BrizzDialog> d)
{
    if (dialog != nullptr)
    {
        const bool hadFocus = holdsFocus(*dialog);
        removeChildComponent(dialog.get());
        dialog.reset();
        if (hadFocus) handKeyFocusBack();
    }
    lnf->menuScale = BrizzLnf::clampMenuScale(scale);
    dialog = std::move(d);
    dialog->onClose = [this] { closeDialog(); };
    addAndMakeVisible(*dialog);
    dialog->toFront(false);
    dialog->setBounds(getLocalBounds());
    // Only a dialog on screen can take the focus (not so in a headless render).
    if (dialog->isShowing())
    {
        if (dialog->textField != nullptr)
            dialog->textField->grabKeyboardFocus();
        else
            dialog->grabKeyboardFocus();
    }
    // Opened from a menu's answer, the window may get the keyboard back only after the menu has
    // gone; the dialog then takes it as soon as it can.
    juce::MessageManager::callAsync(
        [safe = juce::Component::SafePointer<BrizzDialog>(dialog.get())]
        {
            if (safe != nullptr) safe->takeFocus();
        });
}

void VerarudOvovor::closeDialog()
{
    if (dialog == nullptr) return;
    const bool hadFocus = holdsFocus(*dialog);
    removeChildComponent(dialog.get());
    dialog.reset();
    if (hadFocus) handKeyFocusBack();
}

void VerarudOvovor::showMessage(const juce::String& title, const juce::String& message)
{
    openDialog(std::make_unique<BrizzDialog>(*lnf, title, message, false, juce::String(), "OK",
                                             juce::String(), BrizzDialog::ResultHandler()));
}

void VerarudOvovor::handKeyFocusBack()
{
    if (auto* focused = juce::Component::getCurrentlyFocusedComponent()) focused->giveAwayKeyboardFocus();
    const juce::Component::SafePointer<VerarudOvovor> safe(this);
    restoreHostKeyWindow(safe);
    env.callAfterDelay(60, [safe] { restoreHostKeyWindow(safe); });
}

void VerarudOvovor::restoreHostKeyWindow(juce::Component::SafePointer<VerarudOvovor> editor)
{
    auto* e = editor.getComponent();
    if (e == nullptr || e->dialog != nullptr || e->env.keyWindows == nullptr) return;
    ::restoreHostKeyWindow(*e, *e->env.keyWindows);
}
