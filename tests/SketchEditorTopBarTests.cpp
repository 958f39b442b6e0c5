/*
 * Drives the sketch editor's top bar (Init, Copy, Paste, Save, Load, stepping, compare slots)
 * through its methods and button clicks, then checks both the engine's parameters and what the
 * editor shows. Most tests use the SketchEditorActions fixture, where clipboard, chosen, requests
 * and delayed take the place of the system clipboard, the dialog's answer, the dialogs asked for
 * and the timed callbacks, so a test sets the input, calls the editor and runs a timer by hand.
 * The SketchEditorOnDisplay tests use a real window, focus and clipboard instead, and skip without
 * a display. Order matters within a test: a sketch is named first and modified afterwards, because
 * naming it with false clears the modified flag that a later parameter change sets again.
 */
#include "SketchEditorFixture.h"

#include <map>

namespace BRIZZER_TEST_FILE
{
using testutil::raw;

namespace
{
// Raw values of every parameter but the ones named.
std::map<juce::String, float> rawValuesExcept(SketchProcessor& engine,
                                              std::function<bool(const juce::String&)> skip)
{
    // Comparing whole maps catches a stray write to a parameter that the test does not name.
    std::map<juce::String, float> values;
    for (auto* p : engine.getParameters())
    {
        // The cast result is used at once, so the engine's parameters must all derive from
        // juce::RangedAudioParameter.
        const auto id = dynamic_cast<juce::RangedAudioParameter*>(p)->paramID;
        if (!skip(id)) values[id] = raw(engine.tree(), id);
    }
    return values;
}

std::map<juce::String, float> allRawValues(SketchProcessor& engine)
{
    return rawValuesExcept(engine, [](const juce::String&) { return false; });
}
} // namespace

// --- Init -------------------------------------------------------------------------------------

TEST_F(SketchEditorActions, InitAsksOnceThenSwitchesEverythingOff)
{
    // Each value that Init resets is first moved off its reset value, so that a skipped reset
    // shows and the writes can be counted at the end.
    allModulesOn();
    set("boom_solo", 1.0f);
    set("out_gain", -6.0f);
    set("mix", 0.3f);
    set("tape_drive", 7.0f);
    engine.setCurrentSketch("Room", folder.getChildFile("Room.sketch").getFullPathName(), false);
    set("harm_drive", 3.0f);
    // Taken after the last change, so it holds harm_drive = 3 and tape_drive = 7, which Init must
    // leave alone.
    const auto before = allRawValues(engine);

    // The first click only arms: the caption changes and one callback is queued for 2000 ms later,
    // but no parameter moves until a second click.
    editor->initClicked();
    EXPECT_TRUE(editor->initArmed);
    EXPECT_EQ(editor->initButton.getButtonText(), "Sure?");
    EXPECT_EQ(allRawValues(engine), before);
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0].first, 2000);

    // The listener is attached for the confirming click only, so the log holds none of the setup
    // writes.
    GestureLog log;
    engine.addListener(&log);
    editor->initClicked();
    engine.removeListener(&log);

    EXPECT_FALSE(editor->initArmed);
    EXPECT_EQ(editor->initButton.getButtonText(), "Init");
    // Splits the parameters in two: those matched here must reach their reset value, the rest must
    // keep the value in before.
    auto isReset = [](const juce::String& id)
    { return id.endsWith("_on") || id.endsWith("_solo") || id == "out_gain" || id == "mix"; };
    for (auto* p : engine.getParameters())
    {
        const auto id = dynamic_cast<juce::RangedAudioParameter*>(p)->paramID;
        if (id.endsWith("_on") || id.endsWith("_solo"))
        {
            EXPECT_EQ(raw(engine.tree(), id), 0.0f) << id;
        }
    }
    EXPECT_EQ(raw(engine.tree(), "out_gain"), 0.0f);
    EXPECT_EQ(raw(engine.tree(), "mix"), 1.0f);
    // Drops the reset parameters from the earlier snapshot. erase returns the next iterator, so
    // the loop advances only through its assignment. What stays, such as harm_drive = 3, must
    // equal the current values exactly.
    auto untouched = before;
    for (auto it = untouched.begin(); it != untouched.end();)
        it = isReset(it->first) ? untouched.erase(it) : std::next(it);
    EXPECT_EQ(rawValuesExcept(engine, isReset), untouched);

    EXPECT_EQ(currentName(), "Init");
    EXPECT_EQ(currentFile(), "");
    EXPECT_FALSE(engine.isSketchModified());
    EXPECT_EQ(editor->nameTag->name, "Init");

    // The sum is 26 writes: a parameter that already holds its reset value adds none, and a second
    // write to the same one would make the count too high.
    std::vector<int> written;
    EXPECT_TRUE(log.framedWrites(written));
    EXPECT_EQ(written.size(), 23u + 1u + 2u); // every "_on", "boom_solo", "out_gain", "mix"
}

TEST_F(SketchEditorActions, InitDisarmsAfterTwoSecondsEvenAfterALaterArming)
{
    // The fixture never waits: running delayed[0] by hand stands for the two seconds passing.
    editor->initClicked();
    delayed[0].second();
    EXPECT_FALSE(editor->initArmed);
    EXPECT_EQ(editor->initButton.getButtonText(), "Init");

    // Arm, confirm, arm again: the first arming's callback ends the second arming early.
    delayed.clear();
    editor->initClicked();
    editor->initClicked();
    editor->initClicked();
    EXPECT_TRUE(editor->initArmed);
    // Only arming queues a callback, so arm, confirm, arm leaves two. The first is not cancelled
    // by the confirm, which is why it can still end the second arming.
    ASSERT_EQ(delayed.size(), 2u);
    delayed[0].second();
    EXPECT_FALSE(editor->initArmed);
    EXPECT_EQ(editor->initButton.getButtonText(), "Init");

    // A callback that fires after the editor has gone does nothing.
    editor->initClicked();
    // The function is copied out first, then run after the editor is destroyed, so it must notice
    // by itself that its editor has gone.
    auto late = delayed.back().second;
    editor.reset();
    late();
}

// --- state text through the clipboard ---------------------------------------------------------

TEST_F(SketchEditorActions, CopyAndPasteRoundTripTheState)
{
    set("tape_on", 1.0f);
    set("tape_drive", -4.25f);
    set("sq_type", 8.0f);
    editor->copyStateToClipboard();
    EXPECT_EQ(clipboard, engine.createSketchText());

    // Kept as the reference text, since the next lines move all three parameters away from it.
    const auto copied = engine.createSketchText();
    set("tape_drive", 11.0f);
    set("sq_type", 2.0f);
    set("tape_on", 0.0f);
    // Gives slot 0 some metered time; without it the check for zero seconds after the paste would
    // hold even if nothing were reset.
    prepare();
    meter(0, -20.0f, 0.1);
    ASSERT_GT(engine.slotMeteredSeconds(0), 0.0f);
    // The sketch gets a name and a file so that the paste visibly replaces the first with "Paste"
    // and clears the second.
    engine.setCurrentSketch("Room", folder.getChildFile("Room.sketch").getFullPathName(), false);

    editor->pasteStateFromClipboard();
    EXPECT_EQ(engine.createSketchText(), copied);
    EXPECT_EQ(raw(engine.tree(), "tape_drive"), -4.25f);
    EXPECT_EQ(currentName(), "Paste");
    EXPECT_EQ(currentFile(), "");
    EXPECT_FALSE(engine.isSketchModified());
    EXPECT_EQ(engine.slotMeteredSeconds(0), 0.0f); // measurement restarts
}

// Parameters missing from pasted text keep their values, unlike those missing from a loaded file,
// which return to their defaults.
TEST_F(SketchEditorActions, PastingPartOfAStateChangesOnlyWhatItNames)
{
    set("tape_drive", 3.0f);
    const auto before = allRawValues(engine);
    // Mixes two things the reader must accept: CR LF line ends, and a value with text after the
    // number, "1 ms", which ends as raw value 1.
    clipboard = "tape_drive = -2.5\r\nsq_look = 1 ms\r\n";
    editor->pasteStateFromClipboard();
    auto expected = before;
    expected["tape_drive"] = -2.5f;
    expected["sq_look"] = 1.0f;
    EXPECT_EQ(allRawValues(engine), expected);
    EXPECT_EQ(currentName(), "Paste");
}

TEST_F(SketchEditorActions, ClipboardWithoutAStateChangesNoParameterButStartsAPasteSketch)
{
    // Loading a real file gives the sketch a path, so the empty path after each paste is a change
    // and not the starting state.
    const auto file = write("Room.sketch", engine.createSketchText());
    ASSERT_TRUE(editor->loadSketch(file));
    prepare();
    meter(0, -20.0f, 0.05);
    set("tape_drive", 5.0f); // a modification the user has not saved
    const auto before = allRawValues(engine);

    // 17 characters times 70000 makes 1,190,000 characters of otherwise valid lines, so it is the
    // length that gets the text refused. If it were read, tape_drive would go from 5 to 1.
    const auto huge = juce::String::repeatedString("tape_drive = 1.0\n", 70000);
    // Besides blank and free text, the cases hold a header with no values, global_bypass, which is
    // a parameter but is not taken from state text, and ids that differ in case or do not exist.
    const juce::String cases[] = {"",
                                  "   \n\n",
                                  "hello world",
                                  "# Tessarin state\n",
                                  "global_bypass = 1\n",
                                  "Tape_Drive = 3\nnot_a_param = 2\n",
                                  huge};
    for (const auto& text : cases)
    {
        // Cut to 40 characters so that a failure on the huge case does not print the whole text.
        SCOPED_TRACE(text.substring(0, 40));
        clipboard = text;
        editor->pasteStateFromClipboard();
        EXPECT_EQ(allRawValues(engine), before);
        EXPECT_EQ(currentName(), "Paste");
        EXPECT_EQ(currentFile(), "");
        EXPECT_FALSE(engine.isSketchModified());
        EXPECT_EQ(engine.slotMeteredSeconds(0), 0.0f);
        // Puts back the name, the file, some metered time and an unsaved change, because each
        // paste clears them and the next case would otherwise pass without testing anything.
        engine.setCurrentSketch("Room", file.getFullPathName(), false);
        meter(0, -20.0f, 0.05);
        set("tape_drive", 5.0f);
    }
}

TEST(SketchEditorHeadless, CopyAndPasteFailQuietlyWithoutADisplay)
{
    if (!juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        GTEST_SKIP() << "a display is present";
    SketchProcessor engine(-1, -1);
    SketchEditor editor(engine);
    // A name other than "Paste", so that the rename at the end can be seen.
    engine.setCurrentSketch("Room", {}, false);
    const auto before = engine.createSketchText();
    editor.copyStateToClipboard();
    editor.pasteStateFromClipboard();
    // No clipboard reads as an empty one: nothing changes but the sketch's name.
    EXPECT_EQ(engine.createSketchText(), before);
    EXPECT_EQ(engine.sketchView().name, "Paste");
}

// Runs on a display only (ctest provides a virtual one).
struct SketchEditorOnDisplay : ::testing::Test
{
    void SetUp() override
    {
        // A skip in SetUp also skips the test body, so the tests may use editor without a null
        // check. The editor is built only once a display is known to exist.
        if (juce::Desktop::getInstance().getDisplays().displays.isEmpty()) GTEST_SKIP() << "no display";
        editor = std::make_unique<SketchEditor>(engine);
    }
    juce::String currentName() { return engine.sketchView().name; }
    // Shows the editor in a window of its own and waits until the window manager gave it the
    // keyboard, as a host's window has it.
    void showFocused()
    {
        editor->addToDesktop(0);
        editor->setVisible(true);
        // Focus is granted by the window manager some time after the window appears, so messages
        // are served until it arrives instead of checking once.
        ASSERT_TRUE(testutil::serveUntil(
            [this] { return editor->getPeer() != nullptr && editor->getPeer()->isFocused(); }));
    }

    // Declared before editor so that it is destroyed after it: members go in reverse order, and
    // the editor is built on a reference to this engine.
    SketchProcessor engine{-1, -1};
    std::unique_ptr<SketchEditor> editor;
};

TEST_F(SketchEditorOnDisplay, SystemClipboardRoundTrip)
{
    // 6.5 is copied, then overwritten with -1, so finding 6.5 again shows that the value travelled
    // through the system clipboard.
    testutil::setParam(engine.tree(), "tape_drive", 6.5f);
    editor->copyStateToClipboard();
    testutil::setParam(engine.tree(), "tape_drive", -1.0f);
    editor->pasteStateFromClipboard();
    EXPECT_EQ(raw(engine.tree(), "tape_drive"), 6.5f);
    EXPECT_EQ(currentName(), "Paste");
}

TEST_F(SketchEditorOnDisplay, ClosingTheEditorClosesAnOpenFileDialog)
{
    editor->openLoadDialog();
    // Posted messages have to be delivered before the dialog can be expected to be up.
    ASSERT_TRUE(testutil::deliverPosted());
    EXPECT_NE(editor->chooser, nullptr);
    // Destroys the editor while its dialog is open. The delivery that follows lets messages still
    // in the queue arrive, and they must not touch the dead editor or load anything, so the name
    // stays "Init".
    editor.reset();
    ASSERT_TRUE(testutil::deliverPosted());
    EXPECT_EQ(currentName(), "Init");
}

TEST_F(SketchEditorOnDisplay, RefreshTakesTheKeyboardFromEverythingButAnOpenValueBox)
{
    showFocused();

    auto& button = editor->slotButtons[1];
    // A component takes the focus from grabKeyboardFocus only if it wants it, so the button is
    // made to, giving the refresh something to take away.
    button.setWantsKeyboardFocus(true);
    button.grabKeyboardFocus();
    ASSERT_TRUE(button.hasKeyboardFocus(false));
    editor->refreshFromProcessor();
    EXPECT_FALSE(button.hasKeyboardFocus(false));

    // A value box being typed into keeps it.
    auto* slider = editor->outputSection->rows.front()->slider.get();
    slider->showTextBox();
    // The test waits until the focused component really is a TextEditor, because the refresh
    // decides by what holds the focus at that moment.
    ASSERT_TRUE(testutil::serveUntil(
        [] {
            return dynamic_cast<juce::TextEditor*>(juce::Component::getCurrentlyFocusedComponent()) !=
                   nullptr;
        }));
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    editor->refreshFromProcessor();
    EXPECT_EQ(juce::Component::getCurrentlyFocusedComponent(), focused);
    // Passing true discards the typed text, so closing the box changes no parameter.
    slider->hideTextBox(true);
    editor->removeFromDesktop();
}

TEST_F(SketchEditorOnDisplay, ValueBoxesBeingTypedIntoKeepTheLookAndShowWholeDigits)
{
    testutil::setParam(engine.tree(), "sq_on", 1.0f); // its card open, so its knobs show
    showFocused();
    // Checks two sliders: the first of the output section, and the one for sq_amt, found by
    // searching the rows of all sections. The cast on nullptr gives both returns the same type,
    // and a missing row then fails on the first assertion of the loop.
    for (auto* slider : {editor->outputSection->rows.front()->slider.get(), [this]
                         {
                             for (auto& s : editor->sections)
                                 for (auto& r : s->rows)
                                     if (r->paramID == "sq_amt") return r->slider.get();
                             return (juce::Slider*)nullptr;
                         }()})
    {
        ASSERT_NE(slider, nullptr);
        SCOPED_TRACE(slider->getName());
        slider->showTextBox();
        ASSERT_TRUE(testutil::deliverPosted());
        juce::Label* box = nullptr;
        // The slider's value box is a juce::Label child and is reachable only through the child
        // list.
        for (auto* child : slider->getChildren())
            if (auto* label = dynamic_cast<juce::Label*>(child)) box = label;
        ASSERT_NE(box, nullptr);
        // A label has a text editor only while it is being edited, so this is null unless
        // showTextBox took effect.
        auto* typing = box->getCurrentTextEditor();
        ASSERT_NE(typing, nullptr);
        EXPECT_EQ(typing->findColour(juce::TextEditor::backgroundColourId), juce::Colour(0xff212126));
        EXPECT_EQ(typing->findColour(juce::TextEditor::focusedOutlineColourId), juce::Colour(0xff2e2e34));
        EXPECT_EQ(typing->findColour(juce::TextEditor::textColourId), juce::Colour(SketchEditor::sketchText));
        EXPECT_FLOAT_EQ(typing->getFont().getHeight(), SketchEditor::valueFont().getHeight());
        EXPECT_EQ(typing->getJustificationType().getOnlyHorizontalFlags(),
                  box->getJustificationType().getOnlyHorizontalFlags());
        // The whole line of digits fits inside the box.
        const auto border = typing->getBorder();
        // Adds top border, top indent, font height and bottom border. The font height is rounded
        // up, so 13.2 counts as 14 pixels, and a box that cuts off part of a pixel row fails.
        EXPECT_LE(border.getTop() + typing->getTopIndent() + (int)std::ceil(typing->getFont().getHeight()) +
                      border.getBottom(),
                  typing->getHeight());
        slider->hideTextBox(true);
    }
    editor->removeFromDesktop();
}

TEST_F(SketchEditorOnDisplay, CopyToMenuShowsTheEditorsPalette)
{
    showFocused();
    const int before = juce::Desktop::getInstance().getNumComponents();
    editor->showCopyToMenu();
    // The menu's window exists as soon as it is shown, before it may close on a virtual display.
    juce::Component* window = nullptr;
    // The menu opens as a desktop window of its own, so the window is found as the last desktop
    // component that is not the editor. The count taken before guards against a menu that never
    // opened.
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        if (auto* c = juce::Desktop::getInstance().getComponent(i); c != editor.get()) window = c;
    ASSERT_GT(juce::Desktop::getInstance().getNumComponents(), before);
    ASSERT_NE(window, nullptr);
    // Compares addresses: the menu must use the editor's own look-and-feel object, not merely an
    // equal one.
    EXPECT_EQ(&window->getLookAndFeel(), editor->lnf.get());
    EXPECT_EQ(window->findColour(juce::PopupMenu::backgroundColourId), juce::Colour(0xff1f1f23));
    EXPECT_EQ(window->findColour(juce::PopupMenu::textColourId), juce::Colour(0xffe6e4e0));
    EXPECT_EQ(window->findColour(juce::PopupMenu::highlightedBackgroundColourId), juce::Colour(0xff3a3a41));
    // The menu is dismissed and its messages are delivered while the editor still exists, because
    // the menu draws with the editor's look-and-feel.
    juce::PopupMenu::dismissAllActiveMenus();
    ASSERT_TRUE(testutil::deliverPosted());
    editor->removeFromDesktop();
}

// --- sketch files -----------------------------------------------------------------------------

TEST_F(SketchEditorActions, SaveWritesTheStateTextWithCrLfAndNamesTheSketch)
{
    prepare();
    meter(0, -20.0f, 0.1);
    const float seconds = engine.slotMeteredSeconds(0);
    set("tape_drive", 2.0f);
    // The target already exists with other text. The byte comparison below fails if any of it is
    // left behind, so saving must replace the file and not append to it.
    chosen = write("Kick Room.sketch", "old contents that are much longer than nothing at all\n");

    editor->saveSketchAs();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, "Save sketch");
    EXPECT_EQ(requests[0].start, SketchEditor::defaultSketchFolder()); // no current file yet
    EXPECT_TRUE(requests[0].flags & juce::FileBrowserComponent::saveMode);
    EXPECT_FALSE(requests[0].flags & juce::FileBrowserComponent::warnAboutOverwriting);

    // Read as raw bytes so that the line ends are compared as written: the engine's text uses LF,
    // the file must hold CR LF.
    juce::MemoryBlock bytes;
    ASSERT_TRUE(chosen.loadFileAsData(bytes));
    EXPECT_EQ(bytes.toString(), engine.createSketchText().replace("\n", "\r\n"));
    EXPECT_EQ(currentName(), "Kick Room");
    EXPECT_EQ(currentFile(), chosen.getFullPathName());
    EXPECT_EQ(editor->nameTag->name, "Kick Room");
    EXPECT_EQ(engine.slotMeteredSeconds(0), seconds); // measurement continues

    // The next dialog starts at that file; a cancelled one writes nothing.
    const auto saved = chosen.loadFileAsString();
    set("tape_drive", 9.0f);
    // An empty juce::File is what a cancelled dialog hands back. tape_drive has moved to 9 since
    // the save, so an unwanted write would change the file's text.
    chosen = juce::File();
    editor->saveSketchAs();
    EXPECT_EQ(requests.back().start, folder.getChildFile("Kick Room.sketch"));
    EXPECT_EQ(folder.getChildFile("Kick Room.sketch").loadFileAsString(), saved);
    EXPECT_EQ(currentName(), "Kick Room");

    // A write that fails keeps the name and file.
    chosen = folder.getChildFile("missing folder").getChildFile("Other.sketch");
    // The parent folder does not exist and is not created, so the write fails. Name and file must
    // change only after a successful write.
    editor->saveSketchAs();
    EXPECT_FALSE(chosen.exists());
    EXPECT_EQ(currentName(), "Kick Room");
    EXPECT_EQ(currentFile(), folder.getChildFile("Kick Room.sketch").getFullPathName());
}

TEST_F(SketchEditorActions, SavedNamesGetTheSketchExtensionAndFoldersAreNeverWritten)
{
    struct Case
    {
        const char* typed;
        const char* written; // nothing written when empty
    };
    // The extension is compared without regard to case, so "Snare.SKETCH" stays as typed. Another
    // extension counts as part of the name: "take.v2" gets ".sketch" appended, not ".v2" replaced.
    const Case cases[] = {
        {"kick", "kick.sketch"},
        {"kick.sketch", "kick.sketch"},
        {"Snare.SKETCH", "Snare.SKETCH"},
        {"take.v2", "take.v2.sketch"},
        {"sub", ""}, // a folder of that name
    };
    folder.getChildFile("sub").createDirectory();
    for (const auto& c : cases)
    {
        // The files of the previous case are deleted first so that exactly one is expected. The
        // search lists files only, so the folder "sub" survives for the last case.
        SCOPED_TRACE(c.typed);
        for (const auto& f : folder.findChildFiles(juce::File::findFiles, false))
            f.deleteFile();
        chosen = folder.getChildFile(c.typed);
        editor->saveSketchAs();
        const auto files = folder.findChildFiles(juce::File::findFiles, false);
        if (*c.written == 0)
        {
            EXPECT_TRUE(files.isEmpty());
            EXPECT_TRUE(folder.getChildFile("sub").isDirectory());
            continue;
        }
        ASSERT_EQ(files.size(), 1);
        EXPECT_EQ(files[0].getFileName(), c.written);
        EXPECT_EQ(currentFile(), files[0].getFullPathName());
        EXPECT_EQ(currentName(), files[0].getFileNameWithoutExtension());
    }

    // What was saved without an extension is found by stepping.
    for (const auto& f : folder.findChildFiles(juce::File::findFiles, false))
        f.deleteFile();
    set("tape_drive", 3.0f);
    chosen = folder.getChildFile("kick");
    editor->saveSketchAs();
    set("tape_drive", -3.0f);
    // Detaches the engine from the saved file and leaves tape_drive at -3, so the 3 read at the
    // end can only come from kick.sketch, the name that "kick" was saved under.
    engine.setCurrentSketch("Init", {}, true);
    chosen = folder.getChildFile("kick.sketch");
    editor->openLoadDialog();
    EXPECT_EQ(raw(engine.tree(), "tape_drive"), 3.0f);
}

TEST_F(SketchEditorActions, DialogsOpenInsideTheDefaultFolderWhichTheyCreate)
{
    const auto sketches = SketchEditor::defaultSketchFolder();
    std::vector<bool> folderExisted;
    // Replaces the fixture's chooser with one that notes whether the folder exists at the moment
    // the dialog opens, then answers as if cancelled. Checking after the call could not tell when
    // the folder was made.
    editor->services.chooseFile = [&](const SketchEditor::ChooserRequest& r, auto done)
    {
        requests.push_back(r);
        folderExisted.push_back(sketches.isDirectory());
        done(juce::File());
    };
    for (int load = 0; load < 2; ++load)
    {
        SCOPED_TRACE(load);
        // Removed before each round, so that save (0) and load (1) must each create it on their
        // own.
        sketches.deleteRecursively();
        ASSERT_FALSE(sketches.exists());
        if (load == 1)
            editor->openLoadDialog();
        else
            editor->saveSketchAs();
        ASSERT_EQ(folderExisted.size(), (size_t)load + 1);
        EXPECT_TRUE(folderExisted.back());
        EXPECT_EQ(requests.back().start, sketches);
    }

    // One click on Save in the dialog as it opens (the folder itself chosen) writes nothing.
    editor->services.chooseFile = [&](const SketchEditor::ChooserRequest& r, auto done)
    {
        requests.push_back(r);
        // Answers with the start folder itself. Had the extension been added to it, a file would
        // appear beside the folder, which the sibling check below looks for.
        done(r.start);
    };
    editor->saveSketchAs();
    EXPECT_TRUE(sketches.isDirectory());
    EXPECT_TRUE(sketches.findChildFiles(juce::File::findFiles, false).isEmpty());
    EXPECT_FALSE(sketches.getSiblingFile("Tessarin Sketches.sketch").exists());

    // A file already holding the folder's name is left alone; the dialog starts beside it.
    sketches.deleteRecursively();
    // With a file under that name the folder cannot be created, so the dialog falls back to the
    // parent folder.
    ASSERT_TRUE(sketches.replaceWithText("not a folder"));
    editor->saveSketchAs();
    EXPECT_EQ(requests.back().start, sketches.getParentDirectory());
    EXPECT_EQ(sketches.loadFileAsString(), "not a folder");
    sketches.deleteFile();
}

TEST_F(SketchEditorActions, LoadReadsASketchFileAsTheNewCurrentSketch)
{
    set("tape_drive", 2.0f);
    // The name holds two dots and only the last extension is removed, giving "Snare.Tight". The
    // text leaves out tape_drive, so its 2 must fall back to 0, and "Tight" is a choice read by
    // its label, raw value 2.
    const auto file = write("Snare.Tight.sketch", "# Tessarin state\nsq_amt = 0.25\nboom_type = Tight\n");
    chosen = file;
    editor->openLoadDialog();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, "Load sketch");
    EXPECT_EQ(requests[0].start, SketchEditor::defaultSketchFolder());
    EXPECT_TRUE(requests[0].flags & juce::FileBrowserComponent::openMode);

    EXPECT_FLOAT_EQ(raw(engine.tree(), "sq_amt"), 0.25f);
    EXPECT_EQ(raw(engine.tree(), "boom_type"), 2.0f);
    EXPECT_EQ(raw(engine.tree(), "tape_drive"), 0.0f); // back to its default
    EXPECT_EQ(currentName(), "Snare.Tight");
    EXPECT_EQ(currentFile(), file.getFullPathName());
    EXPECT_FALSE(engine.isSketchModified());
    EXPECT_EQ(editor->nameTag->name, "Snare.Tight");

    // The name tag opens the same dialog, in the folder of the current sketch.
    chosen = juce::File();
    editor->nameTag->onClick();
    EXPECT_EQ(requests.back().start, folder);
}

TEST_F(SketchEditorActions, FilesThatAreNoSketchLeaveTheStateAsItWas)
{
    // A good load followed by a change gives a known name and a modified flag, both of which a
    // refused load must keep.
    const auto good = write("Good.sketch", "tape_drive = 4\n");
    ASSERT_TRUE(editor->loadSketch(good));
    set("tape_drive", 6.0f);
    const auto before = allRawValues(engine);

    // The lines are valid, so only the length can get the file refused; a load would turn
    // tape_drive from 6 into 1.
    const auto huge = juce::String::repeatedString("tape_drive = 1.0\n", 70000);
    const std::pair<const char*, juce::String> files[] = {
        {"Empty.sketch", ""}, {"Words.sketch", "just some notes\nabout a kick\n"}, {"Huge.sketch", huge}};
    std::vector<juce::File> candidates;
    for (const auto& [name, text] : files)
        candidates.push_back(write(name, text));
    // After the unreadable contents come a file that does not exist, a folder, and the empty file
    // of a cancelled dialog.
    candidates.push_back(folder.getChildFile("Gone.sketch"));
    candidates.push_back(folder);
    candidates.push_back(juce::File());

    for (const auto& f : candidates)
    {
        SCOPED_TRACE(f.getFileName());
        chosen = f;
        editor->openLoadDialog();
        EXPECT_EQ(allRawValues(engine), before);
        EXPECT_EQ(currentName(), "Good");
        EXPECT_TRUE(engine.isSketchModified());
    }
}

TEST_F(SketchEditorActions, SteppingWalksTheFolderInNaturalOrderAndWraps)
{
    const auto sketches = SketchEditor::defaultSketchFolder();
    ASSERT_TRUE(sketches.createDirectory());
    // Natural order compares 2 and 10 as numbers, giving Alpha, kick 2, kick 10. Plain text order
    // would put "kick 10" before "kick 2".
    const char* names[] = {"kick 10.sketch", "kick 2.sketch", "Alpha.sketch"};
    for (const char* name : names)
        sketches.getChildFile(name).replaceWithText("# " + juce::String(name) + "\ntape_drive = 1\n");
    // Neither may turn up while stepping: notes.txt has the wrong extension, and Aardvark, which
    // would sort before Alpha, lies in a subfolder.
    sketches.getChildFile("notes.txt").replaceWithText("tape_drive = 3\n");
    sketches.getChildFile("sub").createDirectory();
    sketches.getChildFile("sub").getChildFile("Aardvark.sketch").replaceWithText("tape_drive = 3\n");

    auto stepAndName = [this](int step)
    {
        editor->stepSketch(step);
        return currentName();
    };

    // From a sketch without a file: ">" the first, "<" the last.
    EXPECT_EQ(stepAndName(1), "Alpha");
    // Two clicks arm and confirm Init, which drops the current file, so the next step again starts
    // from a sketch without one.
    editor->initClicked();
    editor->initClicked();
    EXPECT_EQ(stepAndName(-1), "kick 10");

    editor->initClicked();
    editor->initClicked();
    // From no file the steps give Alpha, kick 2, kick 10, then wrap to Alpha and reach kick 2,
    // where the backward run begins.
    const char* forward[] = {"Alpha", "kick 2", "kick 10", "Alpha", "kick 2"};
    for (const char* expected : forward)
        EXPECT_EQ(stepAndName(1), expected);
    // From kick 2 back to Alpha, round to the last file, kick 10, and down through kick 2 to Alpha
    // again.
    const char* backward[] = {"Alpha", "kick 10", "kick 2", "Alpha"};
    for (const char* expected : backward)
        EXPECT_EQ(stepAndName(-1), expected);
    EXPECT_EQ(currentFile(), sketches.getChildFile("Alpha.sketch").getFullPathName());
    EXPECT_EQ(editor->nameTag->name, "Alpha");

    // Files that vanish or hold no state are passed over.
    sketches.getChildFile("kick 2.sketch").replaceWithText("not a sketch");
    // The current sketch is Alpha. Its neighbour kick 2 no longer holds a state, so a single step
    // goes on to kick 10.
    EXPECT_EQ(stepAndName(1), "kick 10");
    sketches.getChildFile("Alpha.sketch").deleteFile();
    // Alpha was the first file and is gone, so the step wraps to kick 2, passes it over and comes
    // back to where it started.
    EXPECT_EQ(stepAndName(1), "kick 10"); // kick 2 is passed over again and kick 10 reloads

    // One file: both directions reload it.
    sketches.getChildFile("kick 2.sketch").deleteFile();
    set("tape_drive", 8.0f);
    EXPECT_EQ(stepAndName(-1), "kick 10");
    // The file holds 1 and the parameter was at 8, so this tells a real reload from a step that
    // did nothing; the name alone would be the same.
    EXPECT_EQ(raw(engine.tree(), "tape_drive"), 1.0f);

    // No sketches at all: nothing happens.
    sketches.getChildFile("kick 10.sketch").deleteFile();
    set("tape_drive", 8.0f);
    editor->stepSketch(1);
    EXPECT_EQ(raw(engine.tree(), "tape_drive"), 8.0f);
    EXPECT_EQ(currentName(), "kick 10");
}

TEST_F(SketchEditorActions, ChooserCallbacksHandTheKeyboardBack)
{
    chosen = juce::File();
    editor->openLoadDialog();
    // Once at once, once 60 ms later, also for a cancelled dialog and after the editor has gone.
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0].first, 60);
    // Copied out before the editor is destroyed, so that the late call runs with no editor behind
    // it.
    auto later = delayed[0].second;
    editor.reset();
    later();
}

// --- compare slots ----------------------------------------------------------------------------

TEST_F(SketchEditorActions, SlotSwitchIsImmediateWithoutAudioAndFadedWithIt)
{
    set("tape_drive", 3.0f);
    prepare();
    // Audio last ran 500 ms ago, which counts as stopped. There is nothing to fade, so the switch
    // is done inside the call and no slot is left pending.
    audioRanMsAgo(500.0);
    editor->selectSlot(1);
    auto view = engine.sketchView();
    EXPECT_EQ(view.activeSlot, 1);
    EXPECT_EQ(view.pendingSlot, -1);
    EXPECT_FALSE(engine.slotSwitchPollRunning());
    EXPECT_TRUE(editor->slotButtons[1].getToggleState());
    EXPECT_FALSE(editor->slotButtons[0].getToggleState());

    // Audio ran 50 ms ago: the switch waits for the engine to fade out, or at most 200 ms.
    set("tape_drive", 7.0f);
    audioRanMsAgo(50.0);
    editor->selectSlot(0);
    view = engine.sketchView();
    EXPECT_EQ(view.activeSlot, 1);
    EXPECT_EQ(view.pendingSlot, 0);
    EXPECT_TRUE(engine.slotSwitchPollRunning());
    // 199 ms is just short of the limit and audio is marked as still running, so this poll must go
    // on waiting.
    now += 199.0;
    audioRanMsAgo(1.0);
    engine.pollSlotSwitch();
    EXPECT_EQ(engine.sketchView().activeSlot, 1);

    // The block is long enough for the fade to end at silence. The switch still needs the next
    // poll, which then finds the output faded out and recalls slot 0 with its own 3.0, not the 7.0
    // set in slot 1.
    EXPECT_EQ(testutil::playBlock(engine, 256).l[255], 0.0f); // faded out
    engine.pollSlotSwitch();
    EXPECT_EQ(engine.sketchView().activeSlot, 0);
    EXPECT_EQ(raw(engine.tree(), "tape_drive"), 3.0f);
    editor->refreshFromProcessor();
    EXPECT_TRUE(editor->slotButtons[0].getToggleState());

    // The active slot with nothing pending: nothing changes, and the output comes back in.
    testutil::playBlock(engine, 1024);
    // Audio counts as running again, so a needless switch would show up as a pending slot or as a
    // faded last sample instead of 0.5.
    audioRanMsAgo(50.0);
    editor->selectSlot(0);
    EXPECT_EQ(engine.sketchView().pendingSlot, -1);
    EXPECT_EQ(testutil::playBlock(engine, 64).l[63], 0.5f);
}

TEST_F(SketchEditorActions, SlotButtonsShowMarksDimmingAndMatchGains)
{
    // Slot B is left modified, D is filled but measured under a second, C stays empty; each
    // metering starts the slot's sketch afresh.
    prepare();
    meter(1, -16.8f, 1.2);
    set("tape_drive", 5.0f);
    meter(3, -30.0f, 0.5);
    // Slot A is metered last so that it ends up as the active one.
    meter(0, -20.0f, 1.2);
    set("tape_drive", 2.0f); // the active slot is modified now

    struct Case
    {
        bool loudMatch;
        const char* texts[4];
    };
    // A star marks a modified slot. With loud match on, each metered slot adds its gain relative
    // to A: A is 0.0, B is -20 - (-16.8) = -3.2. D was metered for 0.5 s only, too short for a
    // gain, so it shows "--", and the empty C shows no figure at all.
    const Case cases[] = {{false, {"A*", "B*", "C", "D"}}, {true, {"A* 0.0", "B* -3.2", "C", "D --"}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.loudMatch);
        engine.setLoudMatch(c.loudMatch);
        editor->refreshFromProcessor();
        EXPECT_EQ(editor->loudMatchButton.getToggleState(), c.loudMatch);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(editor->slotButtons[(size_t)k].getButtonText(), c.texts[k]) << k;
    }
    // Only the empty slot is dimmed; a slot that is filled but measured too briefly is not.
    const bool dims[] = {false, false, true, false};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ((bool)editor->slotButtons[(size_t)k].getProperties()["dim"], dims[k]) << k;
}

TEST_F(SketchEditorActions, CopyToMenuFillsAnotherSlotWithTheCurrentState)
{
    engine.setCurrentSketch("Room", "", false);
    prepare();
    meter(0, -20.0f, 0.5);
    set("tape_drive", 4.0f);

    const auto menu = editor->createCopyToMenu();
    std::vector<std::pair<juce::String, bool>> items;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        items.emplace_back(it.getItem().text, it.getItem().isEnabled);
    const std::vector<std::pair<juce::String, bool>> expected = {
        {"Copy A to A", false}, {"Copy A to B", true}, {"Copy A to C", true}, {"Copy A to D", true}};
    EXPECT_EQ(items, expected);

    // Menu ids are the slot index plus one, because 0 means that the menu was dismissed. So 1 is
    // slot A and 3 below is slot C, index 2.
    editor->copyToMenuChosen(0); // dismissed
    editor->copyToMenuChosen(1); // the active slot itself
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(engine.sketchView().slotEmpty[k]) << k;

    editor->copyToMenuChosen(3);
    const auto copy = engine.slotContents(2);
    EXPECT_FALSE(copy.empty);
    EXPECT_EQ(copy.name, "Room");
    EXPECT_TRUE(copy.modified);
    EXPECT_EQ(copy.values, engine.snapshotParameterValues());
    // The copy takes the measurement along with the values, so the new slot does not have to be
    // metered again.
    EXPECT_EQ(engine.slotMeteredSeconds(2), engine.slotMeteredSeconds(0));
    EXPECT_EQ(engine.slotLoudnessLufs(2), engine.slotLoudnessLufs(0));
    EXPECT_EQ(editor->slotButtons[2].getButtonText(), "C*");
    EXPECT_FALSE((bool)editor->slotButtons[2].getProperties()["dim"]);

    // Switching to it recalls the copy.
    set("tape_drive", -9.0f);
    // tape_drive was moved to -9 after the copy, so 4 shows that the slot kept its own values and
    // does not follow the active one.
    editor->selectSlot(2);
    EXPECT_EQ(raw(engine.tree(), "tape_drive"), 4.0f);
}

TEST_F(SketchEditorActions, LoudMatchAndTitleClicksDriveTheEngine)
{
    editor->loudMatchButton.triggerClick();
    // triggerClick only posts the click, so the messages must be pumped before its effect can be
    // checked.
    pump();
    EXPECT_TRUE(editor->loudMatchButton.getToggleState());
    EXPECT_TRUE(engine.loudMatchOn());
    editor->loudMatchButton.triggerClick();
    pump();
    EXPECT_FALSE(engine.loudMatchOn());

    GestureLog log;
    engine.addListener(&log);
    auto& title = *editor->titleTag;
    for (const float expected : {1.0f, 0.0f})
    {
        title.mouseUp(mouseEvent(title, {5.0f, 5.0f}));
        EXPECT_EQ(raw(engine.tree(), "global_bypass"), expected);
        EXPECT_EQ(title.bypassed, expected > 0.5f);
    }
    // A release outside the title is no click.
    title.mouseUp(mouseEvent(title, {-3.0f, 5.0f}));
    // A y equal to the height is already outside: the last row inside is height - 1.
    title.mouseUp(mouseEvent(title, {5.0f, (float)title.getHeight()}));
    EXPECT_EQ(raw(engine.tree(), "global_bypass"), 0.0f);
    engine.removeListener(&log);
    std::vector<int> written;
    EXPECT_TRUE(log.framedWrites(written));
    // Two entries for the two clicks inside the title, both for the same parameter; the two
    // releases outside add none.
    EXPECT_EQ(written, (std::vector<int>{270, 270}));
}

TEST_F(SketchEditorActions, RefreshMirrorsChangesMadeOutsideTheEditor)
{
    engine.setCurrentSketch("Outside", "", false);
    editor->refreshFromProcessor();
    EXPECT_EQ(editor->nameTag->name, "Outside");
    EXPECT_FALSE(editor->nameTag->modified);

    set("tape_drive", 1.0f);
    set("global_bypass", 1.0f);
    engine.setLoudMatch(true);
    // Asked of the engine directly, so the editor learns of the new slot only through the refresh.
    engine.requestSlotSwitch(3);
    editor->refreshFromProcessor();
    EXPECT_TRUE(editor->titleTag->bypassed);
    EXPECT_TRUE(editor->loudMatchButton.getToggleState());
    EXPECT_TRUE(editor->slotButtons[3].getToggleState());
    // Slot D was empty and takes over the current state, so it shows the modified mark as A does.
    // Neither slot has been metered, hence "--" on both.
    EXPECT_EQ(editor->slotButtons[3].getButtonText(), "D* --");
    EXPECT_EQ(editor->slotButtons[0].getButtonText(), "A* --");

    // The poll does the same every 200 ms.
    engine.setCurrentSketch("Later", "", false);
    // Here nobody calls refreshFromProcessor; the editor's own timer has to pick up the name while
    // messages are served.
    EXPECT_TRUE(testutil::serveUntil([this] { return editor->nameTag->name == "Later"; }));
}

TEST_F(SketchEditorActions, ButtonsAreWiredToTheirActions)
{
    const auto file = write("One.sketch", "tape_drive = 2\n");
    chosen = file;
    editor->loadButton.triggerClick();
    pump();
    EXPECT_EQ(currentName(), "One");

    // The saved file lands in the same folder as One, which gives the step buttons two files to
    // walk between.
    chosen = folder.getChildFile("Two.sketch");
    editor->saveButton.triggerClick();
    pump();
    EXPECT_EQ(currentName(), "Two");
    EXPECT_TRUE(chosen.existsAsFile());

    // From Two, the last file, next wraps to One, and prev from there wraps back to Two, so each
    // button is seen to act.
    editor->nextButton.triggerClick(); // folder order: One, Two
    pump();
    EXPECT_EQ(currentName(), "One");
    editor->prevButton.triggerClick();
    pump();
    EXPECT_EQ(currentName(), "Two");

    editor->copyStateButton.triggerClick();
    pump();
    EXPECT_EQ(clipboard, engine.createSketchText());
    editor->pasteStateButton.triggerClick();
    pump();
    EXPECT_EQ(currentName(), "Paste");

    editor->slotButtons[2].triggerClick();
    pump();
    EXPECT_EQ(engine.sketchView().activeSlot, 2);

    // A single click must only arm Init, so the wiring is checked without resetting anything.
    editor->initButton.triggerClick();
    pump();
    EXPECT_TRUE(editor->initArmed);
}

TEST_F(SketchEditorActions, SketchFilesAreDecodedWithinTheirBytes)
{
    // Windows-1252 text, UTF-16, and bytes after a zero byte that are no UTF-8 (a reader that
    // decodes past the zero reads beyond the file's bytes).
    const std::pair<std::string, float> files[] = {
        {"# caf\xe9\ntape_drive = 5\n", 5.0f},
        {std::string("\xff\xfet\0a\0p\0e\0_\0d\0r\0i\0v\0e\0=\0\x37\0", 26), 7.0f},
        {std::string("tape_drive = 3\n\0\xe4\x80", 18), 3.0f},
    };
    // The two strings with zero bytes carry explicit lengths, since a plain literal would end at
    // the first zero. UTF-16: 2 bytes of byte order mark plus 12 characters of 2 bytes are 26. The
    // last: 15 characters, a zero and 2 bytes of an unfinished UTF-8 sequence are 18. The 7 is
    // written \x37 because "\0" followed by "7" would be read as the single octal escape \07.
    for (const auto& [bytes, drive] : files)
    {
        SCOPED_TRACE(drive);
        auto f = folder.getChildFile("Bytes.sketch");
        // The size is passed along so that the zero bytes, and those after them, reach the file.
        ASSERT_TRUE(f.replaceWithData(bytes.data(), bytes.size()));
        ASSERT_TRUE(editor->loadSketch(f));
        EXPECT_EQ(raw(engine.tree(), "tape_drive"), drive);
    }
}

} // namespace BRIZZER_TEST_FILE
