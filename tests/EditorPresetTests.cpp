// The preset list, menu, prompts and file actions of the product editor, against a private
// presets folder.

#include "../editor/EditorLayout.h"
#include "EditorTestSupport.h"
#include "TestHelpers.h"

namespace BRIZZER_TEST_FILE
{
using namespace edtest;

// Drives the editor the way a user would and checks what ends up on disk, in the processor state
// and in the parameters. A test usually writes XML files into the presets folder, has the editor
// rebuild its list, picks a menu item by its text and then answers the dialog that opens. The
// current preset is known only by name, in the "presetName" state property, and the editor looks
// it up in its list. Answers arrive in two steps, first a result and then its delivery, so
// `choose` has to come before `answer`. The folder and its parent are removed before and after a
// test, so nothing carries over.
struct Presets : EditorFixture
{
    juce::File folder = presetsFolder();

    void SetUp() override
    {
        // The parent goes too, because tests also put files beside the presets folder. This comes
        // before `open` so that the editor starts with factory entries only, even after an aborted
        // run.
        folder.getParentDirectory().deleteRecursively();
        open(1200);
    }
    void TearDown() override { folder.getParentDirectory().deleteRecursively(); }

    // Makes the folder on demand rather than in `SetUp`, since some tests check that the editor
    // itself did or did not create it. An existing file of the same name is replaced.
    juce::File write(const juce::String& fileName, const juce::String& xml)
    {
        folder.createDirectory();
        auto f = folder.getChildFile(fileName);
        EXPECT_TRUE(f.replaceWithText(xml));
        return f;
    }
    juce::File preset(const juce::String& fileName, const juce::String& attributes)
    {
        return write(fileName, "<RozeZidirurOrevev " + attributes + "/>");
    }

    // The editor holds its list between rebuilds, so files written since the last one show up only
    // after `rebuildPresetList`.
    std::vector<juce::String> names()
    {
        editor->rebuildPresetList();
        std::vector<juce::String> list;
        for (const auto& p : editor->presetList())
            list.push_back(p.name);
        return list;
    }
    // Gives the first entry with exactly this name, case included, or -1. User presets start at 9,
    // after the nine factory entries.
    int indexOf(const juce::String& name)
    {
        editor->rebuildPresetList();
        for (size_t i = 0; i < editor->presetList().size(); ++i)
            if (editor->presetList()[i].name == name) return (int)i;
        return -1;
    }
    // Sets the name alone and applies no values, so a test can have a current preset whose stored
    // values differ from the parameters.
    void makeCurrent(const juce::String& name) { processor->setStateProperty("presetName", name); }

    // Opens the preset menu and picks an item by its text; the answer arrives like the real one.
    void choose(const juce::String& itemText)
    {
        editor->showPresetMenu();
        // 0 serves as "not found" because JUCE keeps that ID for a menu closed without a choice.
        int id = 0;
        for (juce::PopupMenu::MenuItemIterator it(*machine.menu); it.next();)
            if (it.getItem().text == itemText) id = it.getItem().itemID;
        // A failed ASSERT leaves only this helper, not the calling test; the menu is then left
        // unanswered.
        ASSERT_NE(id, 0) << itemText;
        machine.menuDone(id);
    }
    // Types into the open dialog's field and confirms or cancels.
    void answer(bool ok, const juce::String& text = {})
    {
        // `text` matters only when the dialog has a field. Cancelling without a text therefore
        // empties the field first.
        auto* d = editor->getDialog();
        ASSERT_NE(d, nullptr);
        if (d->textField != nullptr)
        {
            d->textField->setText(text, true);
            // The text change is delivered before the dialog finishes, so it is not still waiting
            // when the result is taken.
            deliver();
        }
        d->finish(ok);
        // `finish` only sends the result on its way; what the editor does with it, such as opening
        // a second dialog, has happened once this returns.
        deliver();
    }
    juce::String dialogTitle() const { return editor->getDialog() ? editor->getDialog()->title : "<none>"; }
    juce::String dialogMessage() const
    {
        return editor->getDialog() ? editor->getDialog()->message : "<none>";
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
    // read the caller still gets a preset, but not a meaningful one.
    BrizzPreset read(const juce::File& f)
    {
        BrizzPreset p;
        EXPECT_TRUE(readPresetLeniently(f, p)) << f.getFullPathName();
        return p;
    }
};

// The result points into `menu`, so it must not be kept longer than that menu. It is null when no
// item has the text.
const juce::PopupMenu::Item* itemWithText(const juce::PopupMenu& menu, const juce::String& text)
{
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        if (it.getItem().text == text) return &it.getItem();
    return nullptr;
}

// --- the list ----------------------------------------------------------------------------------

TEST_F(Presets, FactoryEntriesThenUserPresetsInCaseInsensitiveOrder)
{
    const std::vector<juce::String> factory{"DEFAULT", "BUTTER", "BUTTER+", "HONEY",   "HONEY+",
                                            "JAM",     "JAM+",   "CHARRED", "CHARRED+"};
    EXPECT_EQ(names(), factory);
    // Index 6 is JAM+, which shares flavor 2 with JAM and has the lever fully up and `extra` on.
    EXPECT_EQ(editor->presetList()[6].flavor, 2);
    EXPECT_FLOAT_EQ(editor->presetList()[6].lever, 1.0f);
    EXPECT_TRUE(editor->presetList()[6].extra);

    preset("b.bzpreset", "name=\"beta\"");
    preset("a.bzpreset", "name=\"Alpha\"");
    preset("g.bzpreset", "name=\"gamma\"");
    // A valid preset with the wrong extension, and below it a folder with the right one: neither
    // may be listed.
    write("notes.txt", "<RozeZidirurOrevev name=\"ignored\"/>");
    folder.getChildFile("sub.bzpreset").createDirectory();
    auto expected = factory;
    expected.insert(expected.end(), {"Alpha", "beta", "gamma"});
    EXPECT_EQ(names(), expected);
    // An empty path is what marks a factory entry; the three user presets at 9 to 11 carry the
    // path of their file.
    for (size_t i = 0; i < editor->presetList().size(); ++i)
        EXPECT_EQ(editor->presetList()[i].file.isEmpty(), i < 9);
}

TEST_F(Presets, LenientReaderFillsAndClampsWhatItCan)
{
    // One file's attributes and the values expected from them. A missing attribute gives 0 or
    // false, except `mix`, which gives 1, and `name`, which gives the file name without its
    // extension.
    struct Case
    {
        const char* attributes;
        const char* name;
        int flavor;
        float lever;
        bool extra;
        float input, output, mix;
        int os;
    };
    // Ranges are 0 to 3 for flavor, 0 to 2 for os, 0 to 1 for lever and mix, and -12 to 12 for
    // input and output. Numbers are read up to the first character that does not fit: flavor "2.9"
    // gives 2, os "1e3" gives 1 and lever " 0.25xyz" gives 0.25. In the last row, mix is 0.5 times
    // ten, so 5, which clamps to 1.
    const Case cases[] = {
        {"", "Kick", 0, 0.0f, false, 0.0f, 0.0f, 1.0f, 0},
        {"name=\"\"", "", 0, 0.0f, false, 0.0f, 0.0f, 1.0f, 0},
        {"name=\"A\" flavor=\"7\" os=\"5\" lever=\"1.5\" input=\"-30\"", "A", 3, 1.0f, false, -12.0f, 0.0f,
         1.0f, 2},
        {"name=\"B\" flavor=\"-1\" os=\"-3\" lever=\"-2\" output=\"40\" mix=\"-1\"", "B", 0, 0.0f, false,
         0.0f, 12.0f, 0.0f, 0},
        {"name=\"C\" flavor=\"2.9\" lever=\" 0.25xyz\" extra=\"yes\"", "C", 2, 0.25f, true, 0.0f, 0.0f, 1.0f,
         0},
        {"name=\"D\" extra=\"True\" flavor=\"abc\"", "D", 0, 0.0f, true, 0.0f, 0.0f, 1.0f, 0},
        {"name=\"E\" extra=\" 1\"", "E", 0, 0.0f, true, 0.0f, 0.0f, 1.0f, 0},
        {"name=\"F\" extra=\"on\"", "F", 0, 0.0f, false, 0.0f, 0.0f, 1.0f, 0},
        {"name=\"G\" extra=\"no\" os=\"1\"", "G", 0, 0.0f, false, 0.0f, 0.0f, 1.0f, 1},
        // Not-a-number takes the value of a missing attribute; infinities clamp like any value.
        {"name=\"H\" lever=\"nan\" mix=\"NaN\" input=\"inf\" output=\"-1e999\"", "H", 0, 0.0f, false, 12.0f,
         -12.0f, 1.0f, 0},
        {"name=\"I\" lever=\"1e999\" mix=\"-inf\" input=\"-nan\"", "I", 0, 1.0f, false, 0.0f, 0.0f, 0.0f, 0},
        {"name=\"J\" flavor=\"99999999999999999999\" os=\"1e3\"", "J", 3, 0.0f, false, 0.0f, 0.0f, 1.0f, 1},
        // Digit strings beyond any integer type saturate rather than wrap; a plus sign is a sign.
        {"name=\"K\" flavor=\"18446744073709551617\" os=\"+1\"", "K", 3, 0.0f, false, 0.0f, 0.0f, 1.0f, 1},
        {"name=\"L\" flavor=\"-9223372036854775808\" os=\" +99999999999999999999999\"", "L", 0, 0.0f, false,
         0.0f, 0.0f, 1.0f, 2},
        // An exponent beyond int's range.
        {"name=\"M\" lever=\"1e99999999999\" input=\"-5e-99999999999\" mix=\"0.5e+0000000000001\"", "M", 0,
         1.0f, false, -0.0f, 0.0f, 1.0f, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.attributes);
        // The same file is rewritten for each row, which is why the row without a name expects
        // "Kick". An empty name attribute is present and so stays empty.
        const auto f = preset("Kick.bzpreset", c.attributes);
        BrizzPreset p;
        ASSERT_TRUE(readPresetLeniently(f, p));
        EXPECT_EQ(p.name, c.name);
        EXPECT_EQ(p.flavor, c.flavor);
        EXPECT_FLOAT_EQ(p.lever, c.lever);
        EXPECT_EQ(p.extra, c.extra);
        EXPECT_FLOAT_EQ(p.input, c.input);
        EXPECT_FLOAT_EQ(p.output, c.output);
        EXPECT_FLOAT_EQ(p.mix, c.mix);
        EXPECT_EQ(p.os, c.os);
        EXPECT_EQ(p.file, f.getFullPathName());
    }
}

TEST_F(Presets, FilesThatAreNotPresetsAreSkipped)
{
    // The root tag is compared without regard to case but has to match in full: one missing letter
    // at the end is enough to refuse the file.
    const std::pair<const char*, bool> files[] = {
        {"<rozezidirurorevev name=\"lower\"/>", true},
        {"<Preset name=\"other\"/>", false},
        {"<RozeZidirurOreve name=\"close\"/>", false},
        {"this is not xml", false},
        {"", false},
        {"<RozeZidirurOrevev name=\"cut", false},
    };
    for (const auto& [text, accepted] : files)
    {
        SCOPED_TRACE(text);
        BrizzPreset p;
        EXPECT_EQ(readPresetLeniently(write("x.bzpreset", text), p), accepted);
        // The list has to agree with the reader: nine factory entries, plus one only if the file
        // was accepted.
        EXPECT_EQ(names().size(), accepted ? 10u : 9u);
    }
}

TEST_F(Presets, HostileFilesNeitherHangNorCrashEitherReader)
{
    const auto documents = testutil::hostileDocuments(presetRootTag);
    for (size_t i = 0; i < documents.size(); ++i)
    {
        SCOPED_TRACE(i);
        const auto& bytes = documents[i];
        auto f = folder.getChildFile("x.bzpreset");
        ASSERT_TRUE(folder.createDirectory().wasOk());
        ASSERT_TRUE(f.replaceWithData(bytes.data(), bytes.size()));
        // Only the complete documents with stray bytes read, as Windows-1252 text.
        BrizzPreset p;
        // The indices rely on the order in which `hostileDocuments` returns its documents, so a
        // change there has to be followed here.
        EXPECT_EQ(readPresetLeniently(f, p), i == 1 || i == 2);
        ASSERT_TRUE(f.moveFileTo(defaultPresetFile()));
        // The strict reader turns down all of them, including the two that the lenient one has
        // just read.
        EXPECT_FALSE(loadDefaultPreset(p));
        defaultPresetFile().deleteFile();
    }
}

TEST_F(Presets, DefaultFileFeedsEntryZeroOnlyWhenStrictlyValid)
{
    preset("Default.bzpreset",
           "name=\"User Default\" version=\"v1.0.1\" flavor=\"2\" lever=\"0.3\" extra=\"0\" "
           "input=\"1.0\" output=\"0.0\" mix=\"1.0\" os=\"2\"");
    // Rebuilds first, then takes a copy, so `list` keeps these entries while the editor's own list
    // is rebuilt further down.
    auto list = (editor->rebuildPresetList(), editor->presetList());
    // The default file counts twice: it supplies the values of entry 0 and is also listed as a
    // user preset at index 9.
    ASSERT_EQ(list.size(), 10u);
    // The name inside the file does not rename entry 0.
    EXPECT_EQ(list[0].name, "DEFAULT");
    EXPECT_EQ(list[0].flavor, 2);
    EXPECT_FLOAT_EQ(list[0].lever, 0.3f);
    EXPECT_EQ(list[0].os, 2);
    EXPECT_TRUE(list[0].file.isEmpty());
    EXPECT_EQ(list[9].name, "User Default");

    // Entry 0 is not a user preset: no rename or delete; the user entry of the same file is.
    set("os", 1);
    editor->applyPreset(list[0]);
    EXPECT_EQ(raw("flavor"), 2.0f);
    EXPECT_FLOAT_EQ(raw("brizz"), 0.3f);
    EXPECT_EQ(raw("os"), 1.0f); // never written by a preset
    editor->showPresetMenu();
    EXPECT_FALSE(itemWithText(*machine.menu, "Rename...")->isEnabled);
    EXPECT_TRUE(itemWithText(*machine.menu, "Reset Default")->isEnabled);
    makeCurrent("User Default");
    editor->showPresetMenu();
    EXPECT_TRUE(itemWithText(*machine.menu, "Rename...")->isEnabled);
    EXPECT_TRUE(itemWithText(*machine.menu, "Delete")->isEnabled);

    // Out of range for the strict reader, clamped by the lenient one.
    preset("Default.bzpreset",
           "flavor=\"1\" lever=\"1.5\" extra=\"0\" input=\"0\" output=\"0\" mix=\"1\" os=\"0\"");
    editor->rebuildPresetList();
    // One value out of range makes the strict reader refuse the whole file, so entry 0 goes back
    // to a lever of 0.5 rather than taking 1.5 clamped to 1. Entry 9 comes from the same file
    // through the lenient reader, and with no name attribute it is called after the file.
    EXPECT_FLOAT_EQ(editor->presetList()[0].lever, 0.5f);
    EXPECT_FLOAT_EQ(editor->presetList()[9].lever, 1.0f);
    EXPECT_EQ(editor->presetList()[9].name, "Default");
}

TEST_F(Presets, MenuTicksTheCurrentEntryAndSeparatesUserPresets)
{
    editor->showPresetMenu();
    const auto* factoryMenu = machine.menu.get();
    int items = 0, headers = 0, ticked = 0;
    for (juce::PopupMenu::MenuItemIterator it(*factoryMenu); it.next();)
    {
        const auto& item = it.getItem();
        // Section headers are known by their component type. Entries have their list index plus
        // one as ID, so the nine factory entries are 1 to 9 and the actions fall outside that
        // range.
        if (dynamic_cast<BrizzLnf::SectionHeader*>(item.customComponent.get()) != nullptr)
            ++headers;
        else if (item.itemID >= 1 && item.itemID <= 9)
            ++items;
        // Counts ticks over the whole menu, so a tick on an action or header would fail the test
        // as well.
        ticked += item.isTicked ? 1 : 0;
    }
    EXPECT_EQ(items, 9);
    EXPECT_EQ(headers, 1); // "Factory" only
    EXPECT_EQ(ticked, 1);
    EXPECT_TRUE(itemWithText(*factoryMenu, "DEFAULT")->isTicked); // no "presetName": entry 0
    EXPECT_FALSE(itemWithText(*factoryMenu, "Rename...")->isEnabled);
    EXPECT_FALSE(itemWithText(*factoryMenu, "Delete")->isEnabled);
    EXPECT_FALSE(itemWithText(*factoryMenu, "Reset Default")->isEnabled);
    EXPECT_TRUE(itemWithText(*factoryMenu, "Save As...")->isEnabled);
    EXPECT_EQ(itemWithText(*factoryMenu, "Save As...")->itemID, 1001);
    EXPECT_EQ(itemWithText(*factoryMenu, "Show Presets Folder")->itemID, 1004);

    // Two files may carry the same name. Entries 9 and 10 then both match the current name, and
    // only the first of them is ticked.
    preset("one.bzpreset", "name=\"Twin\" lever=\"0.1\"");
    preset("two.bzpreset", "name=\"Twin\" lever=\"0.2\"");
    makeCurrent("Twin");
    editor->showPresetMenu();
    ticked = 0;
    for (juce::PopupMenu::MenuItemIterator it(*machine.menu); it.next();)
        ticked += it.getItem().isTicked ? 1 : 0;
    EXPECT_EQ(ticked, 1);
    EXPECT_EQ(editor->currentPresetIndex(), 9);
    // The "User" header appears only now that there are user presets; the first menu had a single
    // header.
    EXPECT_NE(itemWithText(*machine.menu, "User"), nullptr);

    // Choosing an entry applies it.
    machine.menuDone(6); // JAM
    EXPECT_EQ(presetNameProperty(*processor), "JAM");
    EXPECT_EQ(raw("flavor"), 2.0f);
}

TEST_F(Presets, ArrowsWrapAndStartFromTheFirstEntry)
{
    preset("z.bzpreset", "name=\"Zed\"");
    // Clicks the arrow where it is drawn, so the layout and the mouse handling are tested along
    // with the stepping.
    auto press = [this](bool next)
    {
        const auto area = next ? brizz::presetNextArea : brizz::presetPrevArea;
        click(area.toFloat().getCentre());
        return presetNameProperty(*processor);
    };
    EXPECT_EQ(press(false), "Zed");    // from DEFAULT back to the last entry
    EXPECT_EQ(press(true), "DEFAULT"); // and round again
    EXPECT_EQ(press(true), "BUTTER");
    // A name that matches no entry leaves no place to step from, so both arrows go to entry 0, not
    // to 1 or 9. It is set again before the second press because the first one made DEFAULT
    // current.
    makeCurrent("gone");
    EXPECT_EQ(press(true), "DEFAULT"); // nothing current: entry 0
    makeCurrent("gone");
    EXPECT_EQ(press(false), "DEFAULT");
}

TEST_F(Presets, ApplyAndCaptureRoundTrip)
{
    BrizzPreset p;
    p.name = "Round";
    p.flavor = 3;
    p.lever = 0.7f;
    p.extra = true;
    p.input = -3.5f;
    p.output = 4.25f;
    p.mix = 0.6f;
    p.os = 2;
    // Created before the preset is applied so that it sees the whole change. The os of 2 in the
    // preset differs from the current 0, so a write to it would show up both here and in the
    // captured preset.
    HostLog log(*processor);
    editor->applyPreset(p);
    EXPECT_TRUE(log.framed());
    EXPECT_EQ(log.count("begin os"), 0);
    const auto captured = editor->currentSettingsAsPreset("Round");
    EXPECT_EQ(captured.flavor, 3);
    EXPECT_FLOAT_EQ(captured.lever, 0.7f);
    EXPECT_TRUE(captured.extra);
    EXPECT_FLOAT_EQ(captured.input, -3.5f);
    EXPECT_FLOAT_EQ(captured.output, 4.25f);
    EXPECT_FLOAT_EQ(captured.mix, 0.6f);
    EXPECT_EQ(captured.os, 0); // the preset's os was not applied
    // Applying a preset moves the lever's value but does not count as the user touching the lever.
    EXPECT_EQ(processor->tree().state.getProperty("leverTouched").toString(), "0");

    ASSERT_TRUE(writePresetFile(VerarudOvovor::presetFileFor("Round"), captured));
    const auto back = read(VerarudOvovor::presetFileFor("Round"));
    EXPECT_EQ(back.name, "Round");
    EXPECT_FLOAT_EQ(back.lever, captured.lever);
    EXPECT_FLOAT_EQ(back.output, captured.output);
}

// --- prompts and file actions ------------------------------------------------------------------

TEST_F(Presets, SaveAsWritesTheSettingsAndMakesTheNameCurrent)
{
    set("brizz", 0.65f);
    set("os", 1);
    choose("Save As...");
    ASSERT_EQ(dialogTitle(), "Save Preset");
    EXPECT_EQ(editor->getDialog()->textField->getText(), ""); // a factory preset is current
    // The spaces around the name are trimmed for the file name and for the stored name alike.
    answer(true, "  Kick Bus  ");
    EXPECT_EQ(editor->getDialog(), nullptr);
    const auto file = folder.getChildFile("Kick Bus.bzpreset");
    ASSERT_TRUE(file.existsAsFile());
    EXPECT_FLOAT_EQ(read(file).lever, 0.65f);
    // The os setting is written to the file even though applying a preset never changes it.
    EXPECT_EQ(read(file).os, 1);
    EXPECT_EQ(presetNameProperty(*processor), "Kick Bus");
    EXPECT_EQ(indexOf("Kick Bus"), 9);

    // A user preset is current: the field starts with its name.
    choose("Save As...");
    EXPECT_EQ(editor->getDialog()->textField->getText(), "Kick Bus");
    answer(false);

    // Characters a file name cannot hold are left out of the file name only.
    choose("Save As...");
    answer(true, "Snare: wet/dry?");
    // The colon, slash and question mark are dropped from the file name, while the name attribute
    // keeps them. The list shows that attribute, so the user sees the name as typed.
    EXPECT_EQ(read(folder.getChildFile("Snare wetdry.bzpreset")).name, "Snare: wet/dry?");
    EXPECT_GE(indexOf("Snare: wet/dry?"), 9);
}

TEST_F(Presets, FactoryNamesAndTheDefaultFileAreRefused)
{
    // Names are compared trimmed and without regard to case. The last three differ from "Default"
    // only by a character that a file name drops, so they would land on the default file itself.
    for (const auto* name :
         {"butter+", "  Butter+ ", "default", "DEFAULT", "Default?", "default/", "Default:"})
    {
        SCOPED_TRACE(name);
        choose("Save As...");
        answer(true, name);
        ASSERT_NE(editor->getDialog(), nullptr); // stays open with the error
        EXPECT_TRUE(editor->getDialog()->errorShown);
        EXPECT_TRUE(dialogMessage().endsWith(" is taken by a factory preset. Pick another name."));
        answer(false);
    }
    EXPECT_FALSE(defaultPresetFile().exists());
    // A refusal comes before anything is written: not even the folder is made.
    EXPECT_FALSE(folder.exists());
    // The message gives the factory spelling, not the typed one. An empty string means that there
    // is no clash.
    EXPECT_EQ(VerarudOvovor::factoryNameClash("butter+"),
              "\"BUTTER+\" is taken by a factory preset. Pick another name.");
    EXPECT_EQ(VerarudOvovor::factoryNameClash("User Default"), "");
}

TEST_F(Presets, SavingOverAnExistingFileAsksFirst)
{
    preset("Kick.bzpreset", "name=\"Kick\" lever=\"0.1\"");
    set("brizz", 0.9f);
    choose("Save As...");
    answer(true, "Kick");
    ASSERT_EQ(dialogTitle(), "Replace Preset");
    EXPECT_EQ(dialogMessage(), "\"Kick\" already exists. Replace it?");
    // Declining leaves both sides alone: the old file keeps its lever of 0.1 and no preset becomes
    // current.
    answer(false);
    EXPECT_FLOAT_EQ(read(folder.getChildFile("Kick.bzpreset")).lever, 0.1f);
    EXPECT_FALSE(processor->tree().state.hasProperty("presetName"));

    choose("Save As...");
    answer(true, "Kick");
    set("brizz", 0.95f); // the values of the moment of confirmation are written
    answer(true);
    EXPECT_FLOAT_EQ(read(folder.getChildFile("Kick.bzpreset")).lever, 0.95f);
    EXPECT_EQ(presetNameProperty(*processor), "Kick");
}

TEST_F(Presets, RenameWritesTheStoredValuesAndRemovesTheOldFile)
{
    preset("Kick.bzpreset", "name=\"Kick\" lever=\"0.2\"");
    preset("Snare.bzpreset", "name=\"Snare\" lever=\"0.4\"");
    makeCurrent("Kick");
    set("brizz", 1.0f); // changed since applied: the rename keeps the stored 0.2

    // The identical name does nothing at all.
    choose("Rename...");
    EXPECT_EQ(editor->getDialog()->textField->getText(), "Kick");
    answer(true, "Kick");
    // Nine factory entries and the two files: no copy was made and none was lost.
    EXPECT_EQ(names().size(), 11u);

    choose("Rename...");
    answer(true, "Kick Deep");
    EXPECT_FALSE(folder.getChildFile("Kick.bzpreset").exists());
    EXPECT_FLOAT_EQ(read(folder.getChildFile("Kick Deep.bzpreset")).lever, 0.2f);
    EXPECT_EQ(presetNameProperty(*processor), "Kick Deep");

    // Onto another preset's name: asked first, then that file holds this preset.
    choose("Rename...");
    answer(true, "Snare");
    ASSERT_EQ(dialogTitle(), "Replace Preset");
    answer(true);
    EXPECT_FALSE(folder.getChildFile("Kick Deep.bzpreset").exists());
    EXPECT_FLOAT_EQ(read(folder.getChildFile("Snare.bzpreset")).lever, 0.2f);
    // One fewer than before, because the renamed preset took the place of the old Snare.
    EXPECT_EQ(names().size(), 10u);
}

TEST_F(Presets, RenameThatOnlyChangesLetterCaseKeepsOneFile)
{
    preset("Kick.bzpreset", "name=\"Kick\" lever=\"0.3\"");
    makeCurrent("Kick");
    choose("Rename...");
    // Where the file system ignores case, the old and the new path are the same file. Treating it
    // as another preset would ask to replace it, and removing the old path after writing would
    // delete the result.
    answer(true, "KICK");
    EXPECT_EQ(editor->getDialog(), nullptr); // neither refused nor asked
    EXPECT_EQ(presetNameProperty(*processor), "KICK");
    // Counts files on disk as well as list entries, since a leftover second file would be the sign
    // of a rename that wrote without removing.
    const auto files = folder.findChildFiles(juce::File::findFiles, false, "*.bzpreset");
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(read(files[0]).name, "KICK");
    EXPECT_FLOAT_EQ(read(files[0]).lever, 0.3f);
    EXPECT_EQ(names().back(), "KICK");
    EXPECT_EQ(names().size(), 10u);
}

TEST_F(Presets, DeleteRemovesTheFileAndTheCurrentName)
{
    const auto kick = preset("Kick.bzpreset", "name=\"Kick\"");
    makeCurrent("Kick");
    set("brizz", 0.77f);
    choose("Delete");
    EXPECT_EQ(dialogMessage(), "Delete \"Kick\"? This can't be undone.");
    answer(false);
    EXPECT_TRUE(kick.exists());
    choose("Delete");
    answer(true);
    EXPECT_FALSE(kick.exists());
    // Without the property, entry 0 counts as current again.
    EXPECT_FALSE(processor->tree().state.hasProperty("presetName"));
    EXPECT_FLOAT_EQ(raw("brizz"), 0.77f); // the sound stays

    // A file removed behind our back counts as deleted.
    const auto snare = preset("Snare.bzpreset", "name=\"Snare\"");
    makeCurrent("Snare");
    choose("Delete");
    // The file disappears while the question is open, so the confirmed delete finds nothing to
    // remove and must not report an error.
    snare.deleteFile();
    answer(true);
    EXPECT_EQ(editor->getDialog(), nullptr);
}

TEST_F(Presets, DefaultFileActionsAndTheFolder)
{
    set("flavor", 1);
    set("os", 2);
    makeCurrent("JAM");
    choose("Save as Default");
    EXPECT_EQ(editor->getDialog(), nullptr);
    BrizzPreset strict;
    // Read with the strict reader, because entry 0 takes its values from this file only if that
    // reader accepts it.
    ASSERT_TRUE(loadDefaultPreset(strict));
    EXPECT_EQ(strict.flavor, 1);
    EXPECT_EQ(strict.os, 2);
    EXPECT_EQ(read(defaultPresetFile()).name, "User Default");
    // Saving the default stores a file under its own name and leaves the current preset as it was.
    EXPECT_EQ(presetNameProperty(*processor), "JAM");

    choose("Reset Default");
    EXPECT_FALSE(defaultPresetFile().exists());
    editor->showPresetMenu();
    EXPECT_FALSE(itemWithText(*machine.menu, "Reset Default")->isEnabled);

    // Showing the folder has to create it first if it is gone.
    folder.deleteRecursively();
    choose("Show Presets Folder");
    EXPECT_TRUE(folder.isDirectory());
    ASSERT_EQ(machine.revealed.size(), 1u);
    EXPECT_EQ(machine.revealed[0], folder);
}

TEST_F(Presets, EveryFailedFileActionSaysSoAndLosesNothing)
{
    // The presets folder cannot be made: something else has its name.
    const auto kick = preset("Kick.bzpreset", "name=\"Kick\" lever=\"0.3\"");
    // Moved beside the presets folder so that it survives the deletion of that folder.
    const auto kept = folder.getSiblingFile("kept.bzpreset");
    ASSERT_TRUE(kick.moveFileTo(kept));
    folder.deleteRecursively();
    // A plain file in the folder's place makes writing fail without depending on file permissions.
    ASSERT_TRUE(folder.replaceWithText("not a folder"));

    choose("Save As...");
    answer(true, "Tom");
    EXPECT_EQ(dialogTitle(), "Could Not Save");
    EXPECT_EQ(dialogMessage(), "The preset could not be written to the presets folder.");
    answer(true);

    choose("Save as Default");
    EXPECT_EQ(dialogTitle(), "Could Not Save");
    EXPECT_EQ(dialogMessage(), "The default could not be written to the Vidu Brizzer folder.");
    answer(true);

    // Renaming an entry whose folder turned into a file keeps the old file.
    BrizzPreset entry = read(kept);
    makeCurrent("Kick");
    // Called directly because the menu cannot offer this entry: its file lies outside the presets
    // folder.
    editor->promptRename(entry);
    answer(true, "Kick 2");
    EXPECT_EQ(dialogTitle(), "Could Not Rename");
    EXPECT_TRUE(kept.existsAsFile());
    answer(true);

    // Files that cannot be removed.
    folder.deleteFile();
    const auto stuck = folder.getChildFile("Stuck.bzpreset");
    // A folder that is not empty cannot be removed by a plain file deletion. The list skips
    // folders, so the entry for it is built by hand below.
    ASSERT_TRUE(stuck.getChildFile("inside").create().wasOk()); // a non-empty folder by that name
    BrizzPreset ghost;
    ghost.name = "Stuck";
    ghost.file = stuck.getFullPathName();
    editor->promptDelete(ghost);
    answer(true);
    EXPECT_EQ(dialogTitle(), "Could Not Delete");
    EXPECT_EQ(dialogMessage(), "The preset file could not be removed.");
    answer(true);

    ASSERT_TRUE(defaultPresetFile().getChildFile("inside").create().wasOk());
    editor->resetDefault();
    EXPECT_EQ(dialogTitle(), "Could Not Reset");
    EXPECT_EQ(dialogMessage(), "The default file could not be removed.");
    answer(true);
    EXPECT_EQ(editor->getDialog(), nullptr);
}

TEST_F(Presets, ManyEntriesNeverCollideWithTheActions)
{
    folder.createDirectory();
    // With the nine factory entries this makes 1014, so the entry IDs run past 1001, the ID that
    // "Save As..." has in a short list. The actions have to move above the last entry.
    for (int i = 0; i < 1005; ++i)
        folder.getChildFile("p" + juce::String(i) + ".bzpreset")
            .replaceWithText("<RozeZidirurOrevev name=\"P" + juce::String(i).paddedLeft('0', 4) + "\"/>");
    editor->showPresetMenu();
    const auto* saveAs = itemWithText(*machine.menu, "Save As...");
    ASSERT_NE(saveAs, nullptr);
    EXPECT_GT(saveAs->itemID, (int)editor->presetList().size());
    machine.menuDone(1001); // an entry now, not an action
    EXPECT_EQ(editor->getDialog(), nullptr);
    // ID 1001 is index 1000, by the same rule of index plus one.
    EXPECT_EQ(presetNameProperty(*processor), editor->presetList()[1000].name);
    machine.menuDone(saveAs->itemID);
    EXPECT_EQ(dialogTitle(), "Save Preset");
}

TEST_F(Presets, AnswersAfterTheEditorIsGoneDoNothing)
{
    preset("Kick.bzpreset", "name=\"Kick\"");
    makeCurrent("Kick");
    editor->showPresetMenu();
    // The callback is copied so that it can still be called after the menu and the editor are
    // gone.
    auto done = machine.menuDone;
    machine.forgetMenu();

    // A dialog whose result is already on its way when the editor closes.
    choose("Delete");
    // `answer` is not used here because it would deliver the result at once; it has to be pending
    // when the editor is destroyed.
    editor->getDialog()->finish(true);
    machine.forgetMenu();
    editor.reset();
    deliver();
    // The second late answer, this time from the menu. Both arrive without an editor, and neither
    // may touch it or the file.
    done(1003);
    EXPECT_TRUE(folder.getChildFile("Kick.bzpreset").exists());
}

} // namespace BRIZZER_TEST_FILE
