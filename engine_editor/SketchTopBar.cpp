#include "SketchEditor.h"

#include "../engine/OutsideData.h"
#include "../engine/SketchProcessor.h"
#include "../platform/OutsideFile.h"

#include <algorithm>
#include <charconv>

namespace
{
// With no display (a headless machine) the X11 clipboard has nothing to talk to.
bool hasDisplay()
{
    return !juce::Desktop::getInstance().getDisplays().displays.isEmpty();
}

juce::String oneDecimal(float value)
{
    char buffer[48];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 1);
    return result.ec == std::errc() ? juce::String(buffer, (size_t)(result.ptr - buffer)) : juce::String();
}

// Writes 8-bit text with CR LF line ends through a temporary file that then replaces the target,
// so a failed write never leaves half a file behind.
bool writeTextFile(const juce::File& target, const juce::String& text)
{
    juce::TemporaryFile temp(target);
    {
        juce::FileOutputStream out(temp.getFile());
        if (!out.openedOk() || !out.writeText(text, false, false, "\r\n")) return false;
        out.flush();
        if (out.getStatus().failed()) return false;
    }
    return temp.overwriteTargetFileWithTemporary();
}

void giveAwayFocus()
{
    if (auto* focused = juce::Component::getCurrentlyFocusedComponent()) focused->giveAwayKeyboardFocus();
}

// The periodic refresh leaves an open value box alone: the user is typing into it.
void giveAwayFocusWithin(juce::Component& root)
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (focused == nullptr || (focused != &root && !root.isParentOf(focused))) return;
    if (dynamic_cast<juce::TextEditor*>(focused) == nullptr) focused->giveAwayKeyboardFocus();
}
} // namespace

SketchEditor::Services SketchEditor::platformServices()
{
    Services s;
    // The chooser lives in the editor, so deleting the editor closes the dialog and its callback
    // never runs.
    s.chooseFile = [this](const ChooserRequest& request, std::function<void(const juce::File&)> done)
    {
        chooser = std::make_unique<juce::FileChooser>(request.title, request.start, "*.sketch");
        chooser->launchAsync(request.flags, [done](const juce::FileChooser& fc) { done(fc.getResult()); });
    };
    s.callAfterDelay = [this](int ms, std::function<void()> f) { delays.callAfterDelay(ms, std::move(f)); };
    s.copyText = [](const juce::String& text)
    {
        if (hasDisplay()) juce::SystemClipboard::copyTextToClipboard(text);
    };
    s.pasteText = []
    { return hasDisplay() ? juce::SystemClipboard::getTextFromClipboard() : juce::String(); };
    return s;
}

void SketchEditor::writeWithGesture(juce::RangedAudioParameter& p, float normalised)
{
    p.beginChangeGesture();
    p.setValueNotifyingHost(normalised);
    p.endChangeGesture();
}

juce::File SketchEditor::defaultSketchFolder()
{
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("Tessarin Sketches");
}

juce::File SketchEditor::sketchFolderForDialog()
{
    // A dialog started at a path that does not exist opens in its parent with the folder's name
    // filled in as the file name, and one click would save a file there. Where something else
    // already holds the name, the dialog starts in the home folder instead.
    auto folder = defaultSketchFolder();
    if (!folder.isDirectory()) folder.createDirectory();
    return folder.isDirectory() ? folder : folder.getParentDirectory();
}

juce::File SketchEditor::sketchSaveTarget(const juce::File& chosen)
{
    if (chosen == juce::File() || chosen.isDirectory()) return {};
    // Load and stepping list only ".sketch" files.
    const auto target =
        chosen.hasFileExtension("sketch") ? chosen : chosen.getSiblingFile(chosen.getFileName() + ".sketch");
    return target.isDirectory() ? juce::File() : target;
}

juce::File SketchEditor::currentSketchFile()
{
    const auto path = engine.sketchView().file;
    return juce::File::isAbsolutePath(path) ? juce::File(path) : juce::File();
}

// --- refresh ----------------------------------------------------------------------------------

void SketchEditor::pollTick()
{
    showParameterChanges();
    refreshFromProcessor();
}

void SketchEditor::showParameterChanges()
{
    for (const auto& s : sections)
    {
        if (s->onAttachment != nullptr) s->onAttachment->update();
        for (const auto& r : s->rows)
        {
            if (r->sliderAttachment != nullptr) r->sliderAttachment->update();
            if (r->buttonAttachment != nullptr) r->buttonAttachment->update();
            if (r->comboAttachment != nullptr) r->comboAttachment->update();
        }
    }
    if (layoutStale.exchange(false)) layoutCards();
}

void SketchEditor::refreshFromProcessor()
{
    // One copy of the engine's sketch and slots: a host's restore on another thread may replace
    // them at any moment.
    const auto view = engine.sketchView();
    const bool modified = view.modified;
    if (nameTag != nullptr && (nameTag->name != view.name || nameTag->modified != modified))
    {
        nameTag->name = view.name;
        nameTag->modified = modified;
        nameTag->repaint();
    }

    if (auto* bypass = engine.tree().getRawParameterValue("global_bypass");
        bypass != nullptr && titleTag != nullptr)
    {
        const bool b = bypass->load() > 0.5f;
        if (b != titleTag->bypassed)
        {
            titleTag->bypassed = b;
            titleTag->repaint();
        }
    }

    const int active = view.activeSlot;
    const bool loudMatch = engine.loudMatchOn();
    for (int k = 0; k < 4; ++k)
    {
        auto& button = slotButtons[(size_t)k];
        const bool empty = view.slotEmpty[k];
        const bool storedModified = view.slotModified[k];
        const bool isActive = k == active;
        const bool slotModified = isActive ? modified : (!empty && storedModified);

        juce::String text = juce::String::charToString((juce::juce_wchar)('A' + k));
        if (slotModified) text << "*";
        if (loudMatch && (isActive || !empty))
        {
            if (engine.slotMeteredSeconds(k) < 1.0f)
                text << " --";
            else
                text << " " << oneDecimal(engine.slotMatchGainDb(k));
        }
        if (button.getButtonText() != text)
        {
            button.setButtonText(text);
            button.repaint();
        }

        const bool dim = !isActive && empty;
        if ((bool)button.getProperties().getWithDefault("dim", false) != dim)
        {
            button.getProperties().set("dim", dim);
            button.repaint();
        }
        button.setToggleState(isActive, juce::dontSendNotification);
    }

    if (loudMatchButton.getToggleState() != loudMatch)
        loudMatchButton.setToggleState(loudMatch, juce::dontSendNotification);

    giveAwayFocusWithin(*this);
}

// --- Init -------------------------------------------------------------------------------------

void SketchEditor::initClicked()
{
    if (!initArmed)
    {
        initArmed = true;
        initButton.setButtonText("Sure?");
        // Never cancelled: any arming's callback disarms, even a later arming.
        services.callAfterDelay(2000,
                                [safe = juce::Component::SafePointer<SketchEditor>(this)]
                                {
                                    if (safe == nullptr) return;
                                    safe->initArmed = false;
                                    safe->initButton.setButtonText("Init");
                                });
        return;
    }

    initArmed = false;
    initButton.setButtonText("Init");

    auto setReal = [](juce::RangedAudioParameter& p, float real)
    { writeWithGesture(p, p.convertTo0to1(real)); };
    for (auto* parameter : engine.getParameters())
        if (auto* p = dynamic_cast<juce::RangedAudioParameter*>(parameter))
            if (p->paramID.endsWith("_on") || p->paramID.endsWith("_solo")) setReal(*p, 0.0f);
    if (auto* p = engine.tree().getParameter("out_gain")) setReal(*p, 0.0f);
    if (auto* p = engine.tree().getParameter("mix")) setReal(*p, 1.0f);

    engine.setCurrentSketch("Init", {}, true);
    refreshFromProcessor();
}

// --- state text through the clipboard ---------------------------------------------------------

bool SketchEditor::isStateText(const juce::String& text) const
{
    if (text.getNumBytesAsUTF8() > (size_t)maxStateTextBytes) return false;
    juce::StringArray lines;
    lines.addLines(text);
    for (const auto& line : lines)
    {
        const auto content = line.upToFirstOccurrenceOf("#", false, false);
        if (!content.containsChar('=')) continue;
        const auto key = content.upToFirstOccurrenceOf("=", false, false).trim();
        if (key != "global_bypass" && engine.tree().getParameter(key) != nullptr) return true;
    }
    return false;
}

void SketchEditor::copyStateToClipboard()
{
    services.copyText(engine.createSketchText());
}

void SketchEditor::pasteStateFromClipboard()
{
    // Text without a state (an empty clipboard, foreign text) changes no parameter but still
    // starts a "Paste" sketch; text beyond any state's size is read as no text rather than parsed
    // on the message thread.
    auto text = services.pasteText();
    if (text.getNumBytesAsUTF8() > (size_t)maxStateTextBytes) text = {};
    engine.applySketchText(text);
    engine.setCurrentSketch("Paste", {}, true);
}

// --- sketch files -----------------------------------------------------------------------------

bool SketchEditor::loadSketch(const juce::File& file)
{
    // Read once: the file may change or vanish between our look and the engine's.
    juce::MemoryBlock bytes;
    if (file == juce::File() || !readOutsideFile(file, maxStateTextBytes, bytes)) return false;
    const auto text = textFromBytes(bytes.getData(), bytes.getSize());
    if (!isStateText(text)) return false;

    engine.loadSketchText(text);
    auto name = file.getFileName();
    if (const int dot = name.lastIndexOfChar('.'); dot >= 0) name = name.substring(0, dot);
    engine.setCurrentSketch(name, file.getFullPathName(), true);
    return true;
}

void SketchEditor::saveSketchAs()
{
    const auto current = currentSketchFile();
    const auto start = current.existsAsFile() ? current : sketchFolderForDialog();
    const int flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles;
    services.chooseFile({"Save sketch", start, flags},
                        [this](const juce::File& chosen)
                        {
                            const auto file = sketchSaveTarget(chosen);
                            if (file != juce::File() && writeTextFile(file, engine.createSketchText()))
                                engine.setCurrentSketch(file.getFileNameWithoutExtension(),
                                                        file.getFullPathName(), false);
                            refreshFromProcessor();
                            afterChooser();
                        });
}

void SketchEditor::openLoadDialog()
{
    const auto current = currentSketchFile();
    const auto start = current.existsAsFile() ? current.getParentDirectory() : sketchFolderForDialog();
    const int flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    services.chooseFile({"Load sketch", start, flags},
                        [this](const juce::File& file)
                        {
                            loadSketch(file);
                            refreshFromProcessor();
                            afterChooser();
                        });
}

void SketchEditor::stepSketch(int step)
{
    const auto current = currentSketchFile();
    const auto folder = current.existsAsFile() ? current.getParentDirectory() : defaultSketchFolder();

    auto files = folder.findChildFiles(juce::File::findFiles, false, "*.sketch");
    if (files.isEmpty()) return;
    std::sort(files.begin(), files.end(),
              [](const juce::File& a, const juce::File& b)
              {
                  const int natural = a.getFileName().compareNatural(b.getFileName());
                  return natural != 0 ? natural < 0 : a.getFullPathName() < b.getFullPathName();
              });

    const int n = files.size();
    int f = step > 0 ? -1 : n;
    for (int i = 0; i < n; ++i)
        if (files[i].getFullPathName().equalsIgnoreCase(current.getFullPathName()))
        {
            f = i;
            break;
        }
    // A file that vanished or holds no state text is passed over, so stepping never sticks on it.
    for (int tries = 0; tries < n; ++tries)
    {
        f = ((step + n + f) % n + n) % n;
        if (loadSketch(files[f])) break;
    }
    refreshFromProcessor();
}

void SketchEditor::afterChooser()
{
    giveAwayFocus();
    juce::Component::SafePointer<SketchEditor> safe(this);
    focusHostWindow(safe);
    services.callAfterDelay(60, [safe] { focusHostWindow(safe); });
}

void SketchEditor::focusHostWindow(juce::Component::SafePointer<SketchEditor> editor)
{
    if (editor == nullptr) return;
    auto* top = editor->getTopLevelComponent();
    if (top == nullptr || top->getPeer() == nullptr) return;
    // Only macOS has an application main window a plug-in can make key; elsewhere the host gets
    // the keyboard back once our components have given the focus away.
}

// --- compare slots ----------------------------------------------------------------------------

void SketchEditor::selectSlot(int slot)
{
    engine.requestSlotSwitch(slot);
    refreshFromProcessor();
}

juce::PopupMenu SketchEditor::createCopyToMenu() const
{
    const int active = engine.sketchView().activeSlot;
    const auto letter = [](int k) { return juce::String::charToString((juce::juce_wchar)('A' + k)); };
    juce::PopupMenu menu;
    // A menu draws with the look it is given, not with its target's: without this it would show
    // the framework's default colours.
    menu.setLookAndFeel(lnf.get());
    for (int k = 0; k < 4; ++k)
        menu.addItem(k + 1, "Copy " + letter(active) + " to " + letter(k), k != active, false);
    return menu;
}

void SketchEditor::showCopyToMenu()
{
    createCopyToMenu().showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&copyToButton),
                                     [safe = juce::Component::SafePointer<SketchEditor>(this)](int result)
                                     {
                                         if (safe != nullptr) safe->copyToMenuChosen(result);
                                     });
}

void SketchEditor::copyToMenuChosen(int result)
{
    if (result >= 1 && result <= 4) engine.copyCurrentToSlot(result - 1); // ignores the active slot
    giveAwayFocus();
    refreshFromProcessor();
}

void SketchEditor::setLoudMatch()
{
    engine.setLoudMatch(loudMatchButton.getToggleState());
    refreshFromProcessor();
}

void SketchEditor::toggleGlobalBypass()
{
    if (auto* p = engine.tree().getParameter("global_bypass"))
        writeWithGesture(*p, p->getValue() > 0.5f ? 0.0f : 1.0f);
    refreshFromProcessor();
}
