/*
 * Lays out, paints and runs a dialog that ends once. The buttons, the keys and the text field's
 * callbacks all lead to finish(), where a validator may refuse an OK; otherwise finished is set
 * and closing and reporting are posted to the message queue. paint() and resized() both start from
 * panelBounds(), whose height depends on message, so a changed message needs a new layout as well
 * as a repaint. A desktop-wide focus listener, held from constructor to destructor, brings the
 * keyboard back.
 */
#include "BrizzDialog.h"

#include "EditorLayout.h"

using namespace brizz;

// An empty cancelText leaves the cancel button out, but Escape still finishes with false. onClose
// and validator are not parameters: the caller sets them on the finished object.
BrizzDialog::BrizzDialog(BrizzLnf& l, juce::String t, juce::String m, bool withTextField,
                         const juce::String& initialText, const juce::String& okText,
                         const juce::String& cancelText, ResultHandler handler)
    : lnf(l), title(std::move(t)), message(std::move(m)), onResult(std::move(handler)), okButton(okText)
{
    // Return and Escape reach the dialog only when no field takes them.
    setWantsKeyboardFocus(!withTextField);
    setMouseClickGrabsKeyboardFocus(false);

    // BrizzLnf::drawButtonBackground reads this property and fills the button amber.
    okButton.getProperties().set("primary", true);
    for (auto* b : {&okButton, &cancelButton})
    {
        b->setLookAndFeel(&lnf);
        // Buttons refuse the focus so that clicking one leaves the keyboard with the name field.
        b->setWantsKeyboardFocus(false);
        b->setMouseClickGrabsKeyboardFocus(false);
        b->setMouseCursor(juce::MouseCursor::PointingHandCursor);
    }
    okButton.onClick = [this] { finish(true); };
    cancelButton.onClick = [this] { finish(false); };

    addAndMakeVisible(okButton);
    if (cancelText.isNotEmpty())
    {
        cancelButton.setButtonText(cancelText);
        addAndMakeVisible(cancelButton);
    }

    if (withTextField)
    {
        textField = std::make_unique<juce::TextEditor>("name");
        textField->setLookAndFeel(&lnf);
        textField->setText(initialText, false);
        textField->setSelectAllWhenFocused(true);
        textField->setJustification(juce::Justification::centredLeft);
        textField->setInputRestrictions(64);
        textField->onReturnKey = [this] { finish(true); };
        textField->onEscapeKey = [this] { finish(false); };
        textField->onTextChange = [this] { textChanged(); };
        addAndMakeVisible(*textField);
        // The initial text was set without a change notification, so the button's first state has
        // to be worked out here.
        okButton.setEnabled(isUsableName(textField.get()));
    }
    juce::Desktop::getInstance().addFocusChangeListener(this);
}

// The desktop keeps a plain pointer to its focus listeners, so the dialog must be unregistered
// before it goes.
BrizzDialog::~BrizzDialog()
{
    juce::Desktop::getInstance().removeFocusChangeListener(this);
    okButton.setLookAndFeel(nullptr);
    cancelButton.setLookAndFeel(nullptr);
    if (textField != nullptr) textField->setLookAndFeel(nullptr);
}

void BrizzDialog::takeFocus()
{
    // Never pull the keyboard away from another window: only within our own.
    auto* peer = getPeer();
    if (finished || !isShowing() || peer == nullptr || !peer->isFocused()) return;
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    // Focus already inside the dialog is left alone. This also ends the loop in which grabbing the
    // focus calls globalFocusChanged, which calls back here.
    if (focused != nullptr && (focused == this || isParentOf(focused))) return;
    if (textField != nullptr)
        textField->grabKeyboardFocus();
    else
        grabKeyboardFocus();
}

void BrizzDialog::globalFocusChanged(juce::Component* focused)
{
    // Null means that no component has the focus now; takeFocus then checks that the window itself
    // still has it.
    if (focused == nullptr || focused->getTopLevelComponent() == getTopLevelComponent()) takeFocus();
}

void BrizzDialog::textChanged()
{
    okButton.setEnabled(isUsableName(textField.get()));
    // The first edit after a refusal removes the error. The panel becomes 66 base units lower and
    // stays centred, so the children have to be placed again.
    if (errorShown)
    {
        errorShown = false;
        message = {};
        resized();
        repaint();
    }
}

// Tests what would be left as a file name: illegal characters are removed, then leading dots and
// spaces, so "..." or "/" is refused and "..a" passes. The cleaned name is dropped; finish() hands
// on the text as typed, trimmed.
bool BrizzDialog::isUsableName(const juce::TextEditor* field)
{
    if (field == nullptr) return false;
    auto name = juce::File::createLegalFileName(field->getText().trim());
    while (name.startsWithChar('.') || name.startsWithChar(' '))
        name = name.substring(1);
    return name.isNotEmpty();
}

void BrizzDialog::finish(bool ok)
{
    // Return reaches this without going through the button, so a disabled OK has to be refused
    // here too.
    if (finished || (ok && !okButton.isEnabled())) return;
    const auto text = textField != nullptr ? textField->getText().trim() : juce::String();
    // An empty string from the validator means accepted. It also runs for a dialog without a
    // field, on an empty text.
    if (ok && validator)
    {
        const auto error = validator(text);
        if (error.isNotEmpty())
        {
            message = error;
            errorShown = true;
            resized();
            repaint();
            if (textField != nullptr && textField->isShowing())
            {
                textField->grabKeyboardFocus();
                textField->selectAll();
            }
            return;
        }
    }
    // Set before posting, so a second click or key press while the message is queued does nothing.
    finished = true;
    // Closing is deferred because finish() runs inside a callback of a button or text field that
    // closing destroys. If the dialog is gone by the time the message arrives, the handler is not
    // called.
    juce::MessageManager::callAsync(
        [safe = juce::Component::SafePointer<BrizzDialog>(this), ok, text]
        {
            auto* dialog = safe.getComponent();
            if (dialog == nullptr) return;
            // Copied out first, since onClose destroys the dialog and its onResult with it.
            auto handler = dialog->onResult;
            if (dialog->onClose) dialog->onClose(); // deletes the dialog
            if (handler) handler(ok, text);
        });
}

bool BrizzDialog::keyPressed(const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    // Combinations with a modifier are passed on, so Shift+Return does not confirm.
    if (mods.isShiftDown() || mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown()) return false;
    if (key.isKeyCode(juce::KeyPress::escapeKey))
    {
        finish(false);
        return true;
    }
    if (key.isKeyCode(juce::KeyPress::returnKey))
    {
        finish(true);
        return true;
    }
    return false;
}

// Stacks the strips that resized() cuts: 64 for margin and title, 66 for the message, 68 for gap
// and field, then 28 gap, 42 buttons and 30 bottom margin. A height changed in one place must
// change in the other.
float BrizzDialog::baseHeight() const
{
    return 64.0f + (message.isNotEmpty() ? 66.0f : 0.0f) + (textField != nullptr ? 68.0f : 0.0f) + 28.0f +
           42.0f + 30.0f;
}

juce::Rectangle<float> BrizzDialog::panelBounds() const
{
    const float m = lnf.menuScale;
    const float pw = 468.0f * m, ph = baseHeight() * m;
    return {((float)getWidth() - pw) / 2.0f, ((float)getHeight() - ph) / 2.0f, pw, ph};
}

void BrizzDialog::paint(juce::Graphics& g)
{
    const float m = lnf.menuScale;
    const auto panel = panelBounds();
    const float px = panel.getX(), py = panel.getY(), pw = panel.getWidth(), ph = panel.getHeight();

    g.fillAll(creamColour.withAlpha((juce::uint8)0x8c));

    const float t = 2.49f * m;
    const juce::Rectangle<float> box{px + t / 2.0f, py + t / 2.0f, juce::jmax(pw - t, 0.0f),
                                     juce::jmax(ph - t, 0.0f)};
    g.setColour(creamColour);
    g.fillRoundedRectangle(box, 16.0f * m);
    g.setColour(inkColour);
    g.drawRoundedRectangle(box, 16.0f * m, t);

    // Height left below the top margin; title and message take at most what remains of it, so a
    // small panel squeezes them to nothing instead of giving negative sizes.
    const float r = juce::jmax(ph - 34.0f * m, 0.0f);
    const juce::Rectangle<float> titleArea{px + 34.0f * m, py + 34.0f * m, juce::jmax(pw - 68.0f * m, 0.0f),
                                           juce::jmin(r, 30.0f * m)};
    // Letter spacing is given as a share of the font height, 3.6 / 20 = 0.18, so the scale cancels
    // out.
    g.setFont(jostRegularKerned(20.0f * m, (3.6f * m) / (20.0f * m)));
    g.drawText(title.toUpperCase(), titleArea, juce::Justification::centredLeft, true);

    if (message.isNotEmpty())
    {
        g.setColour(inkColour.withAlpha((juce::uint8)0xd1));
        g.setFont(jostRegularKerned(17.0f * m, (0.4f * m) / (17.0f * m)));
        const float rest = r - titleArea.getHeight();
        const float gap = juce::jmin(rest, 14.0f * m);
        const juce::Rectangle<float> area{titleArea.getX(), titleArea.getBottom() + gap, titleArea.getWidth(),
                                          juce::jmin(rest - gap, 52.0f * m)};
        const auto whole = juce::Rectangle<int>::leftTopRightBottom(
            juce::roundToInt(area.getX()), juce::roundToInt(area.getY()), juce::roundToInt(area.getRight()),
            juce::roundToInt(area.getBottom()));
        g.drawFittedText(message, whole, juce::Justification::topLeft, 2, 0.85f);
    }
}

void BrizzDialog::resized()
{
    const float m = lnf.menuScale;
    const auto panel = panelBounds();
    juce::Rectangle<float> content{panel.getX() + 34.0f * m, panel.getY() + 64.0f * m,
                                   juce::jmax(panel.getWidth() - 68.0f * m, 0.0f),
                                   juce::jmax(panel.getHeight() - 64.0f * m, 0.0f)};
    // Cuts a strip off the top of what is left, never more than there is, so the order of the
    // calls is the order on screen.
    auto take = [&content](float h) { return content.removeFromTop(juce::jmin(content.getHeight(), h)); };
    auto whole = [](juce::Rectangle<float> r)
    {
        return juce::Rectangle<int>::leftTopRightBottom(
            juce::roundToInt(r.getX()), juce::roundToInt(r.getY()), juce::roundToInt(r.getRight()),
            juce::roundToInt(r.getBottom()));
    };

    if (message.isNotEmpty()) take(66.0f * m);

    if (textField != nullptr)
    {
        take(20.0f * m);
        textField->setBounds(whole(take(48.0f * m)));
        textField->setIndents(juce::roundToInt(22.0f * m), 0);
        textField->setBorder({});
        const auto font = jostRegularKerned(19.0f * m, (0.8f * m) / (19.0f * m));
        textField->applyFontToAllText(font, true);
        textField->setTextToShowWhenEmpty("NAME", inkColour.withAlpha((juce::uint8)0x61));
    }

    take(28.0f * m);
    auto row = take(42.0f * m);
    // The row fills from the right: OK 136, gap 14, cancel 136, or 286 of the 400 units inside the
    // margins.
    const auto ok = row.removeFromRight(juce::jmin(row.getWidth(), 136.0f * m));
    row.removeFromRight(juce::jmin(row.getWidth(), 14.0f * m));
    const auto cancel = row.removeFromRight(juce::jmin(row.getWidth(), 136.0f * m));
    okButton.setBounds(whole(ok));
    cancelButton.setBounds(whole(cancel));
}
