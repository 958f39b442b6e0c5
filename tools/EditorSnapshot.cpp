// Renders the product editor to PNG files for a reviewer to look at: 720, 1200 and 2344 pixels wide,
// each with a flavour selected and a drum hit lighting the lever; then with a dialog open and with
// the preset menu open. Runs headless, with a private home folder, no display and a fixed clock. A
// menu cannot open without a display, so it is drawn here item by item with the editor's own
// look-and-feel, where JUCE would place it.
//
// Usage: EditorSnapshot <output folder>

#include "../editor/VerarudOvovor.h"
#include "../product/BrizzerProcessor.h"

#include <cstdlib>
#include <iostream>

namespace
{
// Filled by the showMenu hook of snapshotEnvironment and read back by render. The menu pointer
// stays null until a menu is asked for, so it has to be tested before drawing.
struct CapturedMenu
{
    std::unique_ptr<juce::PopupMenu> menu;
    juce::PopupMenu::Options options;
};

// The hooks keep `captured` as a plain pointer, so the struct it points to must outlive the editor
// that holds this environment. With null, menu requests are dropped.
EditorEnvironment snapshotEnvironment(const juce::File& home, CapturedMenu* captured = nullptr)
{
    EditorEnvironment env;
    env.displays = [] { return std::vector<EditorDisplay>{}; };
    env.mousePosition = [] { return juce::Point<float>(); };
    env.nowSeconds = [] { return 100.0; };
    env.settingsFile = [home] { return home.getChildFile("snapshot.settings"); };
    env.showMenu =
        [captured](const juce::PopupMenu& m, const juce::PopupMenu::Options& o, std::function<void(int)>)
    {
        if (captured != nullptr)
        {
            // The menu arrives by reference but is drawn only after this call has returned, hence
            // the copy. The result callback is ignored, so no item is ever chosen.
            captured->menu = std::make_unique<juce::PopupMenu>(m);
            captured->options = o;
        }
    };
    env.openUrl = [](const juce::URL&) {};
    env.revealFolder = [](const juce::File&) {};
    return env;
}

// Takes the value in the parameter's own units, such as -4.5 for "output", and converts it to the
// 0 to 1 range that setValueNotifyingHost expects. The id must exist: the pointer is used
// unchecked.
void set(BrizzerProcessor& p, const char* id, float plain)
{
    auto* q = p.tree().getParameter(id);
    q->setValueNotifyingHost(q->convertTo0to1(plain));
}

enum class Overlay
{
    none,
    saveDialog,
    replaceDialog,
    nameError,
    presetMenu
};

struct Shot
{
    const char* name;
    int width;
    int flavour;
    float brizz;
    bool extra;
    int os;
    Overlay overlay = Overlay::none;
};

// The menu as JUCE lays it out: a column of items under the target area, the border around it.
void drawMenu(juce::Graphics& g, BrizzLnf& lnf, const juce::PopupMenu& menu,
              const juce::PopupMenu::Options& options, int highlightedId)
{
    struct Row
    {
        const juce::PopupMenu::Item* item;
        int height;
    };
    std::vector<Row> rows;
    // The options' minimum is the starting width, and the widest item can only enlarge it.
    int width = options.getMinimumWidth();
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    {
        const auto& item = it.getItem();
        int w = 0, h = 0;
        if (auto* header = dynamic_cast<BrizzLnf::SectionHeader*>(item.customComponent.get()))
            header->getIdealSize(w, h);
        else
            lnf.getIdealPopupMenuItemSizeWithOptions(item.text, item.isSeparator, -1, w, h, options);
        width = std::max(width, w);
        // Rows point at items inside `menu`, which must therefore stay unchanged until the drawing
        // below is done.
        rows.push_back({&item, h});
    }
    const int border = lnf.getPopupMenuBorderSizeWithOptions(options);
    // With a border of 4 and rows of 20 and 24, the height is 8 + 44 = 52 and the rows start at y
    // = 4 and y = 24.
    int height = 2 * border;
    for (const auto& r : rows)
        height += r.height;
    const auto target = options.getTargetScreenArea();
    juce::Graphics::ScopedSaveState save(g);
    // The target area is in screen coordinates but is used as image coordinates. The two agree
    // because the editor is never placed anywhere, so its top left stays at 0, 0.
    g.setOrigin(target.getX(), target.getBottom());
    lnf.drawPopupMenuBackgroundWithOptions(g, width + 2 * border, height, options);
    int y = border;
    for (const auto& r : rows)
    {
        const juce::Rectangle<int> area{border, y, width, r.height};
        if (dynamic_cast<BrizzLnf::SectionHeader*>(r.item->customComponent.get()) != nullptr)
            lnf.drawPopupMenuSectionHeaderWithOptions(g, area, r.item->text, options);
        else
            lnf.drawPopupMenuItemWithOptions(g, area, r.item->itemID == highlightedId, *r.item, options);
        y += r.height;
    }
}

void writeUserPresets()
{
    BrizzPreset kick;
    kick.name = "Kick Room";
    kick.flavor = 1;
    kick.lever = 0.6f;
    writePresetFile(presetsFolder().getChildFile("Kick Room.bzpreset"), kick);
    // The same object is reused, so the second preset also has the lever at 0.6.
    kick.name = "Snare Crunch";
    kick.flavor = 3;
    writePresetFile(presetsFolder().getChildFile("Snare Crunch.bzpreset"), kick);
}

// Builds a new processor and editor for each shot, while `home` is shared between shots. Returns
// false when the PNG cannot be opened or encoded.
bool render(const Shot& shot, const juce::File& folder, const juce::File& home)
{
    BrizzerProcessor processor;
    set(processor, "flavor", (float)shot.flavour);
    set(processor, "brizz", shot.brizz);
    set(processor, "extra", shot.extra ? 1.0f : 0.0f);
    set(processor, "os", (float)shot.os);
    set(processor, "input", 3.0f);
    set(processor, "output", -4.5f);
    set(processor, "mix", 0.8f);
    processor.setStateProperty("leverTouched", "1");

    // Declared before the editor so that it is destroyed after it, as the editor's showMenu hook
    // points here.
    CapturedMenu captured;
    VerarudOvovor editor(processor, snapshotEnvironment(home, &captured));
    // Keeps a 4:3 shape in whole pixels: 720 gives 540 and 2344 gives 1758. Multiplying first
    // matters, since 900 / 1200 alone is 0 in integers.
    editor.setSize(shot.width, shot.width * 900 / 1200);
    // A hit, then one animation tick: the lamp lights and the knob pointers reach their values.
    for (int i = 0; i < 40; ++i)
        editor.timerCallback();
    processor.showHit(1.0f);
    editor.timerCallback();

    switch (shot.overlay)
    {
    case Overlay::saveDialog:
        editor.promptSaveAs("Kick Room Wide");
        break;
    case Overlay::replaceDialog:
        editor.confirmReplace("Kick Room", {});
        break;
    case Overlay::nameError:
        editor.promptSaveAs("butter+");
        editor.getDialog()->finish(true);
        break;
    case Overlay::presetMenu:
        // Set before the menu is requested, so the name is already in place when the editor builds
        // it.
        processor.setStateProperty("presetName", "Kick Room");
        editor.showPresetMenu();
        break;
    case Overlay::none:
        break;
    }

    auto image = editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f);
    if (shot.overlay == Overlay::presetMenu && captured.menu != nullptr)
    {
        juce::Graphics g(image);
        drawMenu(g, editor.getLnf(), *captured.menu, captured.options, 6);
    }
    captured.menu.reset(); // it refers to the editor's look-and-feel
    const auto file = folder.getChildFile(juce::String(shot.name) + ".png");
    // FileOutputStream appends to an existing file, so a picture left by an earlier run has to go
    // first.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    const bool ok = out.openedOk() && png.writeImageToStream(image, out);
    std::cout << (ok ? "wrote " : "FAILED ") << file.getFullPathName() << "\n";
    return ok;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: EditorSnapshot <output folder>\n";
        return 2;
    }
    // mkdtemp replaces the X's in place, so this must be a writable array, and `home` points into
    // it.
    char pattern[] = "/tmp/brizzer-snapshot-XXXXXX";
    const char* home = mkdtemp(pattern);
    if (home == nullptr) return 2;
    // The environment is changed before JUCE starts and before writeUserPresets runs, so that both
    // see the temporary folder and no display.
    setenv("HOME", home, 1);
    setenv("XDG_CONFIG_HOME", home, 1);
    setenv("XDG_MUSIC_DIR", home, 1);
    unsetenv("DISPLAY");

    bool ok = true;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
        folder.createDirectory();
        writeUserPresets();
        const Shot shots[] = {{"editor-720", 720, 0, 0.5f, false, 0},
                              {"editor-1200", 1200, 2, 0.8f, false, 1},
                              {"editor-2344", 2344, 3, 1.0f, true, 2},
                              {"dialog-save-1200", 1200, 1, 0.6f, false, 0, Overlay::saveDialog},
                              {"dialog-replace-720", 720, 1, 0.6f, false, 0, Overlay::replaceDialog},
                              {"dialog-error-2344", 2344, 2, 0.9f, false, 0, Overlay::nameError},
                              {"menu-presets-1200", 1200, 1, 0.6f, false, 0, Overlay::presetMenu},
                              {"menu-presets-2344", 2344, 1, 0.6f, false, 0, Overlay::presetMenu}};
        // render stands left of &&, so a failed shot does not stop the later ones, yet `ok` stays
        // false and the exit code becomes 1.
        for (const auto& shot : shots)
            ok = render(shot, folder, juce::File(home)) && ok;
    }
    juce::File(home).deleteRecursively();
    return ok ? 0 : 1;
}
