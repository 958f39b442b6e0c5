// The editor's in-view dialog, its results through the message queue, and the key-window hand-back.

#include "../platform/KeyWindow.h"
#include "EditorTestSupport.h"
#include "MessageWaits.h"

namespace BRIZZER_TEST_FILE
{
using namespace edtest;

// Collects the answers of dialogs opened through prompt(). The callback runs from the message
// queue, so tests read this after deliver(); an empty list there means that no callback ran.
struct Results
{
    std::vector<std::pair<bool, juce::String>> got;
    // Combined with each answer by "and", so one callback that still finds a dialog open leaves it
    // false. With no answer at all it stays true, so it needs a check of got beside it.
    bool dialogGoneWhenCalled = true;
};

struct Dialogs : EditorFixture
{
    Results results;

    // Hands the dialog over to the editor and returns a reference to the one the editor now holds.
    // Don't use the reference once that dialog has been closed or replaced. The callback captures
    // the fixture and goes through its editor pointer, so it may run only while both exist.
    BrizzDialog& prompt(bool field, const juce::String& message = {}, const juce::String& initial = {})
    {
        editor->openDialog(std::make_unique<BrizzDialog>(
            editor->getLnf(), "Save Preset", message, field, initial, "Save", "Cancel",
            [this](bool ok, juce::String text)
            {
                // Has to be read inside the callback: afterwards nothing would tell whether the
                // dialog went before or after its answer.
                results.dialogGoneWhenCalled = results.dialogGoneWhenCalled && editor->getDialog() == nullptr;
                results.got.emplace_back(ok, text);
            }));
        return *editor->getDialog();
    }
    // setText with true posts the change notice to the message queue instead of calling listeners
    // at once, so deliver() must run before the OK state and message reflect the new text.
    void type(BrizzDialog& d, const juce::String& text)
    {
        d.textField->setText(text, true);
        deliver();
    }
};

// Windows handed out by the fake: the editor's own window and the host's main window.
struct FakeWindows : KeyWindowAccess
{
    // The pointers serve as identities and are not dereferenced here; null stands for a window
    // that does not exist.
    void* own = nullptr;
    void* main = nullptr;
    // One entry per request, in order, so the size tells how often the key window was asked for.
    std::vector<void*> madeKey;
    int asked = 0;
    void* mainWindow() override { return main; }
    void* windowOf(juce::Component&) override
    {
        ++asked;
        return own;
    }
    void makeKeyWindow(void* w) override { madeKey.push_back(w); }
};

TEST_F(Dialogs, PanelHeightFollowsItsParts)
{
    open(1200);
    // The parts add up: 164 bare, 66 more for a message, 68 more for the field, and 164 + 66 + 68
    // = 298 with both. At width 1200 the scale is one, so base height and panel height agree.
    const std::tuple<bool, const char*, float> cases[] = {
        {false, "", 164.0f}, {false, "A message", 230.0f}, {true, "", 232.0f}, {true, "A message", 298.0f}};
    for (const auto& [field, message, height] : cases)
    {
        // Each round opens over the dialog of the round before, which is replaced without being
        // answered.
        auto& d = prompt(field, message);
        EXPECT_FLOAT_EQ(d.baseHeight(), height);
        EXPECT_FLOAT_EQ(d.panelBounds().getWidth(), 468.0f);
        EXPECT_FLOAT_EQ(d.panelBounds().getHeight(), height);
        // The dialog component covers the whole editor; the panel is a smaller rectangle inside
        // it.
        EXPECT_EQ(d.getBounds(), editor->getLocalBounds());
        // Buttons sit inside the panel, OK on the right.
        EXPECT_TRUE(d.panelBounds().toNearestInt().contains(d.okButton.getBounds()));
        EXPECT_GT(d.okButton.getX(), d.cancelButton.getX());
        EXPECT_EQ(d.okButton.getHeight(), 42);
    }
}

TEST_F(Dialogs, MessageDialogClosesOnReturnOrEscape)
{
    open(1200);
    editor->showMessage("Could Not Save", "The preset could not be written to the presets folder.");
    auto* d = editor->getDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_FLOAT_EQ(d->panelBounds().getHeight(), 230.0f);
    EXPECT_FALSE(d->cancelButton.isVisible());
    // Return with shift must be reported as unhandled and leave the dialog open, or the plain
    // Return after it would have nothing to close.
    EXPECT_FALSE(
        d->keyPressed(juce::KeyPress(juce::KeyPress::returnKey, juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_TRUE(d->keyPressed(juce::KeyPress(juce::KeyPress::returnKey)));
    EXPECT_NE(editor->getDialog(), nullptr); // closed by the message queue, not inside the key
    deliver();
    EXPECT_EQ(editor->getDialog(), nullptr);

    editor->showMessage("Could Not Reset", "x");
    EXPECT_TRUE(editor->getDialog()->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    deliver();
    EXPECT_EQ(editor->getDialog(), nullptr);
}

TEST_F(Dialogs, NameFieldEnablesOkOnlyForUsableNames)
{
    open(1200);
    auto& d = prompt(true);
    EXPECT_FALSE(d.okButton.isEnabled()); // empty
    // Texts made up of blanks, dots or this punctuation leave OK disabled. Outer blanks or a
    // leading dot do no harm once there are letters.
    for (const auto& [text, usable] :
         {std::pair{"   ", false}, std::pair{"///", false}, std::pair{"..  .", false},
          std::pair{"?:*", false}, std::pair{" Kick ", true}, std::pair{".hidden", true}})
    {
        type(d, text);
        EXPECT_EQ(d.okButton.isEnabled(), usable) << text;
    }
    // Return with an unusable name does nothing.
    type(d, "   ");
    // Calling finish directly goes round the disabled button, so this holds only if finish checks
    // the name itself.
    d.finish(true);
    deliver();
    EXPECT_TRUE(results.got.empty());

    // A 65th character is refused.
    type(d, {});
    // insertTextAtCaret passes through the editor's input filter, which setText skips, so the
    // limit has to be tried this way. The field was emptied first: of 70 characters 64 remain.
    d.textField->insertTextAtCaret(juce::String::repeatedString("k", 70));
    EXPECT_EQ(d.textField->getText().length(), 64);

    type(d, "  Kick  ");
    d.finish(true);
    d.finish(true); // once only
    deliver();
    // Two calls to finish before the queue ran yield a single answer, and its text has lost the
    // blanks on both sides.
    ASSERT_EQ(results.got.size(), 1u);
    EXPECT_TRUE(results.got[0].first);
    EXPECT_EQ(results.got[0].second, "Kick");
    EXPECT_TRUE(results.dialogGoneWhenCalled);
}

TEST_F(Dialogs, ValidatorErrorReplacesTheMessageUntilTheNextKeystroke)
{
    open(1200);
    auto& d = prompt(true);
    // A default-constructed string means the name is accepted; anything else is the error to
    // display.
    d.validator = [](const juce::String& t)
    { return t == "BUTTER" ? juce::String("Taken.") : juce::String(); };
    type(d, "BUTTER");
    // The refused name queues no answer and keeps the dialog open. Its error takes the message's
    // place, so the panel grows from 232 to 298, the height of a prompt with both parts.
    d.finish(true);
    deliver();
    EXPECT_TRUE(results.got.empty());
    EXPECT_EQ(d.message, "Taken.");
    EXPECT_FLOAT_EQ(d.panelBounds().getHeight(), 298.0f);
    // The error has to go on the change of text itself, without another finish, and the panel
    // shrinks back with it.
    type(d, "BUTTERY");
    EXPECT_EQ(d.message, "");
    EXPECT_FLOAT_EQ(d.panelBounds().getHeight(), 232.0f);
    d.finish(false); // cancel always works
    deliver();
    ASSERT_EQ(results.got.size(), 1u);
    EXPECT_FALSE(results.got[0].first);
}

TEST_F(Dialogs, OneAtATimeAndAReplacedDialogNeverAnswers)
{
    open(1200);
    auto& first = prompt(false, "first");
    // The answer is queued but not yet delivered when the next dialog takes over. From then on the
    // reference must not be used, and the queued answer has to be dropped.
    first.finish(true); // on its way
    editor->showMessage("Second", "replaces the first");
    deliver();
    EXPECT_TRUE(results.got.empty());
    ASSERT_NE(editor->getDialog(), nullptr);
    EXPECT_EQ(editor->getDialog()->title, "Second");
    EXPECT_EQ(editor->getNumChildComponents(), 2); // the corner resizer and one dialog
}

TEST_F(Dialogs, ScaleIsClampedAndFollowsTheEditor)
{
    open(900);
    auto& d = prompt(true);
    // Width 900 is 0.75 of the base width 1200, which the lower limit lifts to 0.8.
    EXPECT_FLOAT_EQ(editor->getLnf().menuScale, 0.8f);
    EXPECT_EQ(d.getBounds(), editor->getLocalBounds());
    editor->setSize(2000, 1500);
    // 2000 / 1200 is about 1.67, cut to the upper limit of 1.5. The open dialog must follow: its
    // panel becomes 702 wide and its buttons 42 * 1.5 = 63 high.
    EXPECT_FLOAT_EQ(editor->getLnf().menuScale, 1.5f);
    EXPECT_EQ(d.getBounds(), editor->getLocalBounds());
    EXPECT_FLOAT_EQ(d.panelBounds().getWidth(), 468.0f * 1.5f);
    EXPECT_EQ(d.okButton.getHeight(), 63);
}

TEST_F(Dialogs, ClosingTheEditorDropsTheDialogAndItsAnswer)
{
    open(1200);
    auto& d = prompt(false, "pending");
    d.finish(true);
    // Destroys the editor with the answer still queued. If the callback ran now it would go
    // through a null editor pointer, so deliver() has to find nothing left to call.
    editor.reset();
    deliver();
    EXPECT_TRUE(results.got.empty());
}

TEST(KeyWindow, HostMainWindowBecomesKeyOnlyWhenItIsAnother)
{
    // Not added to the desktop, so it has no native window of its own; the fake ignores it and
    // returns the window set in each case.
    juce::Component c;
    // Their values are not read; they supply two distinct addresses to act as windows.
    int a = 0, b = 0;
    struct Case
    {
        void* own;
        void* main;
        bool made;
    };
    // Key status moves only when both windows exist and differ. The same window twice, no main
    // window, or no window for the component each mean no request and a false result.
    for (const auto& k :
         {Case{&a, &b, true}, Case{&a, &a, false}, Case{&a, nullptr, false}, Case{nullptr, &b, false}})
    {
        FakeWindows w;
        w.own = k.own;
        w.main = k.main;
        EXPECT_EQ(restoreHostKeyWindow(c, w), k.made);
        EXPECT_EQ(w.madeKey.size(), k.made ? 1u : 0u);
        if (k.made)
        {
            EXPECT_EQ(w.madeKey[0], &b);
        }
    }
    // Without a native window the system version does nothing.
    EXPECT_FALSE(restoreHostKeyWindow(c));
}

TEST_F(Dialogs, FocusHandBackRunsNowAndAgainLater)
{
    FakeWindows w;
    int a = 0, b = 0;
    w.own = &a;
    w.main = &b;
    // The environment keeps a plain pointer to the fake, which therefore has to outlive the editor
    // built from it; the test resets that editor before it ends.
    auto env = machine.environment();
    env.keyWindows = &w;
    editor = std::make_unique<VerarudOvovor>(*processor, env);

    editor->handKeyFocusBack();
    EXPECT_EQ(w.madeKey.size(), 1u);
    // The first request has been made already; exactly one later step is queued, with a delay of
    // 60, and running it makes the second.
    ASSERT_EQ(machine.delayed.size(), 1u);
    EXPECT_EQ(machine.delayed[0].first, 60);
    machine.runDelayed();
    EXPECT_EQ(w.madeKey.size(), 2u);

    // Not while a dialog is open.
    editor->showMessage("Open", "still open");
    editor->handKeyFocusBack();
    // Runs whatever may have been queued, so the unchanged count covers both the immediate request
    // and the later one.
    machine.runDelayed();
    EXPECT_EQ(w.madeKey.size(), 2u);

    // The later step does nothing once the editor is gone.
    editor->getDialog()->finish(true);
    deliver();
    editor->handKeyFocusBack();
    // Up from 2 by exactly one, so closing the message had not made a request of its own by this
    // point.
    EXPECT_EQ(w.madeKey.size(), 3u);
    editor.reset();
    machine.runDelayed();
    EXPECT_EQ(w.madeKey.size(), 3u);
}

// The editor in a window of its own beside a button that can hold the keyboard, as in the
// stand-alone application; runs on a display only (ctest provides a virtual one).
struct DialogsOnDisplay : Dialogs
{
    struct Window : juce::DocumentWindow
    {
        Window() : juce::DocumentWindow("Vidu Brizzer", juce::Colours::black, 0) {}
        // Overridden because the base class version asserts.
        void closeButtonPressed() override {}
    };
    std::unique_ptr<Window> window;
    juce::Component content;
    juce::TextButton options{"Options"};

    void SetUp() override
    {
        // A skip here keeps the test body from running, but TearDown is still called, with no
        // window made.
        if (juce::Desktop::getInstance().getDisplays().displays.isEmpty()) GTEST_SKIP() << "no display";
        open(960);
        // The extra 30 units hold the options button above the editor, which is moved down by the
        // same amount.
        content.setSize(editor->getWidth(), editor->getHeight() + 30);
        options.setBounds(0, 0, 80, 30);
        editor->setTopLeftPosition(0, 30);
        content.addAndMakeVisible(options);
        content.addAndMakeVisible(*editor);
        window = std::make_unique<Window>();
        window->setUsingNativeTitleBar(true);
        // The content is a member of the fixture, so the window must not own it; true makes the
        // window take the content's size.
        window->setContentNonOwned(&content, true);
        window->setTopLeftPosition(20, 20);
        window->setVisible(true);
        window->toFront(true);
        // Window systems grant focus some time after the request, so the test body must not start
        // before it has arrived.
        ASSERT_TRUE(
            waitFor([this] { return window->getPeer() != nullptr && window->getPeer()->isFocused(); }));
    }
    void TearDown() override
    {
        if (window == nullptr) return;
        // Closes a dialog left open by a failed test and lets its answer arrive while the editor
        // still exists.
        if (editor != nullptr && editor->getDialog() != nullptr) editor->getDialog()->finish(false);
        deliver();
        // The button and the editor belong to the fixture, so they are detached, not deleted,
        // before the window goes.
        content.removeAllChildren();
        window.reset();
    }
    static bool waitFor(std::function<bool()> condition) { return testutil::serveUntil(condition); }
    // Focus may sit on the dialog itself or on a child such as the name field, so both count.
    bool dialogHasFocus()
    {
        auto* focused = juce::Component::getCurrentlyFocusedComponent();
        auto* d = editor->getDialog();
        return d != nullptr && focused != nullptr && (focused == d || d->isParentOf(focused));
    }
};

// A window that takes the keyboard while it is open, as a popup menu does.
struct FocusThief : juce::Component
{
    FocusThief()
    {
        setWantsKeyboardFocus(true);
        setBounds(300, 300, 120, 80);
        // Gives the component a native window of its own, so that the keyboard leaves the editor's
        // window altogether. Destroying the component removes that window again.
        addToDesktop(juce::ComponentPeer::windowIsTemporary);
        setVisible(true);
        toFront(true);
    }
};

TEST_F(DialogsOnDisplay, PromptsOpenedWhileAMenuHasTheKeyboardTakeItOnceTheWindowGetsItBack)
{
    for (int kind = 0; kind < 3; ++kind) // a prompt with a name field, a confirmation, a message
    {
        SCOPED_TRACE(kind);
        options.setWantsKeyboardFocus(true);
        // Puts the focus on a neighbour of the editor first, so the dialog must win it from
        // another component when the window is active again, not just find it free.
        options.grabKeyboardFocus();
        ASSERT_TRUE(waitFor([this] { return options.hasKeyboardFocus(false); }));

        auto thief = std::make_unique<FocusThief>();
        ASSERT_TRUE(waitFor([&] { return thief->getPeer()->isFocused(); }));
        // The menu's answer arrives while the menu window still has the keyboard.
        if (kind == 0)
            editor->promptSaveAs("Kick");
        else if (kind == 1)
            prompt(false, "Delete it?");
        else
            editor->showMessage("Failed", "could not write");
        thief.reset();
        window->getPeer()->grabFocus(); // the window manager hands the keyboard back
        EXPECT_TRUE(waitFor([this] { return dialogHasFocus(); }));

        // And again whenever the window comes back to the front.
        thief = std::make_unique<FocusThief>();
        ASSERT_TRUE(waitFor([&] { return thief->getPeer()->isFocused(); }));
        thief.reset();
        window->getPeer()->grabFocus();
        EXPECT_TRUE(waitFor([this] { return dialogHasFocus(); }));

        // The next kind has to start with no dialog open, or the options button could not be
        // relied on to hold the focus.
        editor->getDialog()->finish(false);
        deliver();
    }
}

} // namespace BRIZZER_TEST_FILE
