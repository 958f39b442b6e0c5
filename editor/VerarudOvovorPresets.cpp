/*
 * Reads presets from disk, lists them with the factory ones, shows them in a menu and carries out
 * what the user picks. A menu result is either an entry, whose values go to the parameters, or an
 * action, which may open a dialog and then write or delete a file. The link to the current preset
 * is its name, kept in the processor's "presetName" property and looked up in the presets list.
 * Indices and menu ids are only good for the list they were made from, so the list is rebuilt
 * before each menu is built. Dialog and menu callbacks hold the editor through a safe pointer
 * because it may be gone when they run.
 */
#include "../engine/OutsideData.h"
#include "../platform/OutsideFile.h"
#include "../product/BrizzerProcessor.h"
#include "EditorLayout.h"
#include "VerarudOvovor.h"

#include <cmath>

namespace
{
const char* const factoryKeys[] = {"BUTTER", "HONEY", "JAM", "CHARRED"};

using SafeEditor = juce::Component::SafePointer<VerarudOvovor>;

// A decimal attribute read leniently: the leading number, or the fallback when there is none.
// A text such as "nan" reads as no number at all; "1e999" is infinite and clamps like any value
// out of range. (The framework's reading overflows on long exponents.)
double leadingNumber(const juce::XmlElement& xml, const char* name, double fallback, double min, double max)
{
    if (!xml.hasAttribute(name)) return fallback;
    const double v = readLeadingNumber(xml.getStringAttribute(name));
    // NaN must go before the clamp: every comparison with it is false, so jlimit would pass it
    // through.
    if (std::isnan(v)) return fallback;
    return juce::jlimit(min, max, v);
}

// White space, an optional sign, then digits up to the first other character, clamped to 0..max.
// Counted here rather than by the framework, whose reading wraps around on long digit strings and
// takes no plus sign.
int leadingInteger(const juce::XmlElement& xml, const char* name, int max)
{
    auto c = xml.getStringAttribute(name).getCharPointer().findEndOfWhitespace();
    const bool negative = *c == '-';
    if (*c == '-' || *c == '+') ++c;
    int value = 0;
    // Clamping at each digit keeps value at or below max, so the multiplication cannot overflow
    // however long the text is. With max 3, "12" gives 1, then 12 cut to 3; further digits leave
    // it at 3.
    for (; *c >= '0' && *c <= '9'; ++c)
        value = juce::jmin(max, value * 10 + (int)(*c - '0'));
    return negative ? 0 : value;
}

// Ignores letter case, so two spellings that a case-blind file system treats as one file count as
// the same.
bool sameFile(const juce::File& a, const juce::String& b)
{
    return a.getFullPathName().equalsIgnoreCase(b);
}
} // namespace

// Returns false, with out untouched, when the file can't be read within maxPresetBytes, isn't XML
// or has another root tag. Beyond that nothing is refused: missing or odd attributes get defaults
// and numbers are clamped to their range.
bool readPresetLeniently(const juce::File& file, BrizzPreset& out)
{
    juce::MemoryBlock bytes;
    if (!readOutsideFile(file, maxPresetBytes, bytes)) return false;
    const auto xml = parseOutsideXml(textFromBytes(bytes.getData(), bytes.getSize()));
    if (xml == nullptr || !xml->getTagName().equalsIgnoreCase(presetRootTag)) return false;

    BrizzPreset p;
    p.name = xml->hasAttribute("name") ? xml->getStringAttribute("name") : file.getFileNameWithoutExtension();
    p.flavor = leadingInteger(*xml, "flavor", 3);
    p.lever = (float)leadingNumber(*xml, "lever", 0.0, 0.0, 1.0);
    const auto extra = xml->getStringAttribute("extra").trimStart();
    // Only the first character counts, so "1", "true" and "Yes" switch it on, while "0", "on" or
    // an empty text leave it off.
    p.extra = extra.isNotEmpty() && juce::String("1tTyY").containsChar(extra[0]);
    p.input = (float)leadingNumber(*xml, "input", 0.0, -12.0, 12.0);
    p.output = (float)leadingNumber(*xml, "output", 0.0, -12.0, 12.0);
    // Unlike the other numbers, a missing mix falls back to the top of its range, not to 0.
    p.mix = (float)leadingNumber(*xml, "mix", 1.0, 0.0, 1.0);
    p.os = leadingInteger(*xml, "os", 2);
    p.file = file.getFullPathName();
    out = p;
    return true;
}

// Gives nine entries: DEFAULT first, then a plain and a "+" version of each flavor. DEFAULT must
// stay at index 0, because rebuildPresetList puts the user's saved default there.
std::vector<BrizzPreset> VerarudOvovor::makeFactoryPresets()
{
    std::vector<BrizzPreset> list;
    BrizzPreset plain;
    plain.name = "DEFAULT";
    list.push_back(plain);
    for (int f = 0; f < 4; ++f)
    {
        BrizzPreset p;
        p.flavor = f;
        p.name = factoryKeys[f];
        p.lever = 0.8f;
        list.push_back(p);
        // The same p is reused for the "+" version; this is fine because push_back has already
        // stored a copy, and it carries the flavor over.
        p.name = juce::String(factoryKeys[f]) + "+";
        p.lever = 1.0f;
        p.extra = true;
        list.push_back(p);
    }
    return list;
}

// Replaces the whole list, so earlier indices and references into it no longer hold. Factory
// entries come first and user presets follow, sorted by name without regard to case. Files that
// don't read as presets are left out silently, and subfolders aren't searched.
void VerarudOvovor::rebuildPresetList()
{
    presets = makeFactoryPresets();
    BrizzPreset fromDefault;
    if (loadDefaultPreset(fromDefault)) presets[0] = fromDefault;

    std::vector<BrizzPreset> user;
    for (const auto& file : presetsFolder().findChildFiles(juce::File::findFiles, false, "*.bzpreset"))
    {
        BrizzPreset p;
        if (readPresetLeniently(file, p)) user.push_back(p);
    }
    std::sort(user.begin(), user.end(),
              [](const BrizzPreset& a, const BrizzPreset& b)
              { return a.name.compareIgnoreCase(b.name) < 0; });
    presets.insert(presets.end(), user.begin(), user.end());
}

// Matches by exact name and returns the first hit, so a factory preset wins over a user preset of
// the same name. Returns -1 when no entry has the stored name.
int VerarudOvovor::currentPresetIndex() const
{
    const auto name = presetNameProperty(processor);
    for (size_t i = 0; i < presets.size(); ++i)
        if (presets[i].name == name) return (int)i;
    return -1;
}

void VerarudOvovor::applyPreset(const BrizzPreset& preset)
{
    // The preset's lever drives the parameter called "brizz". os is not in this table, so picking
    // a preset doesn't set it.
    const std::pair<const char*, float> values[] = {
        {"flavor", (float)preset.flavor}, {"brizz", preset.lever},   {"extra", preset.extra ? 1.0f : 0.0f},
        {"input", preset.input},          {"output", preset.output}, {"mix", preset.mix}};
    for (const auto& [id, plain] : values)
        if (auto* p = param(id))
        {
            // The gesture pair lets the host record each change as one complete edit. The host
            // takes normalized values, hence the conversion from the plain one.
            p->beginChangeGesture();
            p->setValueNotifyingHost(p->convertTo0to1(plain));
            p->endChangeGesture();
        }
    processor.setStateProperty("presetName", preset.name);
    repaint();
}

// The file path is not filled in here; the callers choose the file to write to.
BrizzPreset VerarudOvovor::currentSettingsAsPreset(const juce::String& name) const
{
    BrizzPreset p;
    p.name = name;
    p.flavor = (int)rawValue("flavor");
    p.lever = rawValue("brizz");
    p.extra = rawValue("extra") > 0.5f;
    p.input = rawValue("input");
    p.output = rawValue("output");
    p.mix = rawValue("mix");
    p.os = (int)rawValue("os");
    return p;
}

// --- the preset menu --------------------------------------------------------------------------

// Entries take ids 1 to n; the actions keep their ids 1001 to 1006 up to 1000 entries and move
// above the list beyond that, so that no action ever collides with an entry.
int VerarudOvovor::presetActionId(int action) const
{
    // With 1200 presets the shift is 200, so action 1001 gets id 1201, just past the last entry.
    // The shift depends on the list size, so the size must be the same when the result is decoded.
    return action + juce::jmax(0, (int)presets.size() - 1000);
}

juce::PopupMenu VerarudOvovor::buildPresetMenu(int current)
{
    // Only a preset that came from a file can be renamed or deleted. The test for -1 comes first,
    // so the list is never indexed with it.
    const bool modifiable = current >= 0 && presets[(size_t)current].file.isNotEmpty();
    juce::PopupMenu menu;
    lnf->addSectionHeader(menu, "Factory");
    bool userHeader = false;
    for (size_t i = 0; i < presets.size(); ++i)
    {
        // Put in once, before the first entry that has a file; this relies on the user presets
        // standing together after the factory ones.
        if (!userHeader && presets[i].file.isNotEmpty())
        {
            lnf->addSectionHeader(menu, "User");
            userHeader = true;
        }
        menu.addItem((int)i + 1, presets[i].name, true, (int)i == current);
    }
    menu.addSeparator();
    menu.addItem(presetActionId(saveAsAction), "Save As...", true, false);
    menu.addItem(presetActionId(renameAction), "Rename...", modifiable, false);
    menu.addItem(presetActionId(deleteAction), "Delete", modifiable, false);
    menu.addItem(presetActionId(saveDefaultAction), "Save as Default", true, false);
    menu.addItem(presetActionId(resetDefaultAction), "Reset Default", defaultPresetFile().existsAsFile(),
                 false);
    menu.addItem(presetActionId(showFolderAction), "Show Presets Folder", true, false);
    return menu;
}

void VerarudOvovor::showPresetMenu()
{
    // Must come before the index and the menu are made, as both refer to positions in this list.
    // It also picks up files added or removed since the last time.
    rebuildPresetList();
    const int current = currentPresetIndex();
    auto menu = buildPresetMenu(current);
    lnf->menuScale = BrizzLnf::clampMenuScale(scale);
    menu.setLookAndFeel(lnf.get());
    const auto area = brizz::presetNameArea.toFloat();
    const juce::Rectangle<int> target{
        juce::roundToInt(area.getX() * scale), juce::roundToInt(area.getY() * scale),
        juce::roundToInt(area.getWidth() * scale), juce::roundToInt(area.getHeight() * scale)};
    env.showMenu(
        menu,
        juce::PopupMenu::Options().withTargetComponent(this).withTargetScreenArea(localAreaToGlobal(target)),
        [safe = SafeEditor(this), current](int result)
        {
            if (auto* editor = safe.getComponent()) editor->handlePresetMenuResult(result, current);
        });
}

void VerarudOvovor::handlePresetMenuResult(int result, int current)
{
    // Zero is what the framework reports when a menu is dismissed without a choice.
    if (result == 0) return;
    if (result >= 1 && result <= (int)presets.size())
    {
        applyPreset(presets[(size_t)(result - 1)]);
        return;
    }
    // presetActionId(0) is the bare shift, so subtracting it gives back the original action: with
    // 1200 presets, 1201 - 200 = 1001.
    runPresetAction(result - presetActionId(0), current);
}

void VerarudOvovor::runPresetAction(int action, int current)
{
    // Checked again here because current was worked out when the menu opened.
    const bool haveCurrent = current >= 0 && current < (int)presets.size();
    switch (action)
    {
    case saveAsAction:
        // A user preset's name is offered as the starting text; for a factory preset the field
        // starts empty, since factoryNameClash would refuse that name anyway.
        promptSaveAs(haveCurrent && presets[(size_t)current].file.isNotEmpty() ? presetNameProperty(processor)
                                                                               : juce::String());
        break;
    case renameAction:
        if (haveCurrent) promptRename(presets[(size_t)current]);
        break;
    case deleteAction:
        if (haveCurrent) promptDelete(presets[(size_t)current]);
        break;
    case showFolderAction:
        showPresetsFolder();
        break;
    case saveDefaultAction:
        saveAsDefault();
        break;
    case resetDefaultAction:
        resetDefault();
        break;
    default:
        break;
    }
}

// --- prompts ----------------------------------------------------------------------------------

juce::File VerarudOvovor::presetFileFor(const juce::String& name)
{
    // Characters not allowed in file names are dropped, so different names can lead to one file.
    // Checks for an existing preset must therefore compare this file, not the name.
    return presetsFolder().getChildFile(juce::File::createLegalFileName(name) + ".bzpreset");
}

// Used as the validator of both name dialogs: an empty result accepts the name, any other text
// says why not. " butter " clashes with BUTTER, since outer spaces and case are ignored.
juce::String VerarudOvovor::factoryNameClash(const juce::String& text)
{
    const auto name = text.trim();
    auto taken = [](const juce::String& factory)
    { return "\"" + factory + "\" is taken by a factory preset. Pick another name."; };
    // Goes through a fresh factory list, because entry 0 of presets may have been replaced by the
    // user's default.
    for (const auto& p : makeFactoryPresets())
        if (p.name.equalsIgnoreCase(name)) return taken(p.name);
    // A name whose file is the default preset's file ("Default?" loses its "?") would silently
    // replace the default.
    if (sameFile(presetFileFor(name), defaultPresetFile().getFullPathName())) return taken("DEFAULT");
    return {};
}

void VerarudOvovor::promptSaveAs(const juce::String& initialText)
{
    auto d = std::make_unique<BrizzDialog>(
        *lnf, "Save Preset", juce::String(), true, initialText, "Save", "Cancel",
        [safe = SafeEditor(this)](bool ok, juce::String name)
        {
            auto* editor = safe.getComponent();
            if (!ok || editor == nullptr) return;
            if (presetFileFor(name).existsAsFile())
                editor->confirmReplace(name,
                                       [safe, name]
                                       {
                                           // The confirmation is a second dialog, so the editor
                                           // has to be checked again when it is answered.
                                           if (auto* e = safe.getComponent()) e->saveCurrentAs(name);
                                       });
            else
                editor->saveCurrentAs(name);
        });
    d->validator = factoryNameClash;
    openDialog(std::move(d));
}

void VerarudOvovor::promptRename(const BrizzPreset& preset)
{
    // The callback keeps its own copy of the preset, since the caller's reference points into a
    // list that may be rebuilt while the dialog is open.
    auto d = std::make_unique<BrizzDialog>(
        *lnf, "Rename Preset", juce::String(), true, preset.name, "Rename", "Cancel",
        [safe = SafeEditor(this), preset](bool ok, juce::String name)
        {
            auto* editor = safe.getComponent();
            if (!ok || editor == nullptr || name == preset.name) return;
            const auto target = presetFileFor(name);
            // The file system decides whether the new name is another file: on one that tells letter
            // case apart, "Kick" and "KICK" are two files.
            if (!target.exists() || target.isDirectory() || target == juce::File(preset.file))
                renamePreset(safe, preset, name);
            else
                editor->confirmReplace(name, [safe, preset, name] { renamePreset(safe, preset, name); });
        });
    d->validator = factoryNameClash;
    openDialog(std::move(d));
}

void VerarudOvovor::promptDelete(const BrizzPreset& preset)
{
    openDialog(std::make_unique<BrizzDialog>(
        *lnf, "Delete Preset", "Delete \"" + preset.name + "\"? This can't be undone.", false, juce::String(),
        "Delete", "Cancel",
        [safe = SafeEditor(this), preset](bool ok, juce::String)
        {
            auto* editor = safe.getComponent();
            if (!ok || editor == nullptr) return;
            const juce::File file(preset.file);
            // A file that has already vanished counts as deleted, so the stale name is still
            // cleared.
            if (!file.exists() || file.deleteFile())
            {
                // The stored name is dropped only if it belongs to the deleted preset; the
                // parameters keep their values.
                if (presetNameProperty(editor->processor) == preset.name)
                    editor->processor.removeStateProperty("presetName");
            }
            else
                editor->showMessage("Could Not Delete", "The preset file could not be removed.");
            editor->rebuildPresetList();
            editor->repaint();
        }));
}

void VerarudOvovor::confirmReplace(const juce::String& name, std::function<void()> followUp)
{
    openDialog(std::make_unique<BrizzDialog>(*lnf, "Replace Preset",
                                             "\"" + name + "\" already exists. Replace it?", false,
                                             juce::String(), "Replace", "Cancel",
                                             [followUp = std::move(followUp)](bool ok, juce::String)
                                             {
                                                 if (ok && followUp) followUp();
                                             }));
}

// --- file actions -----------------------------------------------------------------------------

void VerarudOvovor::saveCurrentAs(const juce::String& name)
{
    // The stored name changes only after a successful write, so a failed save leaves the current
    // preset as it was.
    if (writePresetFile(presetFileFor(name), currentSettingsAsPreset(name)))
        processor.setStateProperty("presetName", name);
    else
        showMessage("Could Not Save", "The preset could not be written to the presets folder.");
    rebuildPresetList();
    repaint();
}

// Takes the safe pointer instead of running on an editor, as it is called from dialog callbacks.
// The new file gets the values held in the preset, not the current parameter settings.
void VerarudOvovor::renamePreset(SafeEditor safe, const BrizzPreset& preset, const juce::String& name)
{
    auto* editor = safe.getComponent();
    if (editor == nullptr) return;
    auto renamed = preset;
    renamed.name = name;
    const auto target = presetFileFor(name);
    // The new file is complete before the old one goes, so a failure loses nothing.
    if (writePresetFile(target, renamed))
    {
        // When only the letter case changes, both paths can mean one file; deleting the old one
        // would then remove what was just written.
        if (target != juce::File(preset.file)) juce::File(preset.file).deleteFile();
        if (presetNameProperty(editor->processor) == preset.name)
            editor->processor.setStateProperty("presetName", name);
    }
    else
        editor->showMessage("Could Not Rename", "The preset could not be written to the presets folder.");
    editor->rebuildPresetList();
    editor->repaint();
}

// Replaces an earlier default without asking. The list is not rebuilt here; the next opening of
// the menu does that.
void VerarudOvovor::saveAsDefault()
{
    if (!writePresetFile(defaultPresetFile(), currentSettingsAsPreset("User Default")))
        showMessage("Could Not Save", "The default could not be written to the Vidu Brizzer folder.");
}

void VerarudOvovor::resetDefault()
{
    const auto file = defaultPresetFile();
    // With no default file there is nothing to do, and that is no error.
    if (file.exists() && !file.deleteFile())
        showMessage("Could Not Reset", "The default file could not be removed.");
}

void VerarudOvovor::showPresetsFolder()
{
    const auto folder = presetsFolder();
    // Created first so that there is a folder to show even before any preset has been saved.
    folder.createDirectory();
    env.revealFolder(folder);
}
