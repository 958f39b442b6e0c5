// Renders the product editor to PNG files for a reviewer to look at: 720, 1200 and 2344 pixels wide,
// each with a flavour selected and a drum hit lighting the lever. Runs headless, with a private home
// folder, no display and a fixed clock.
//
// Usage: EditorSnapshot <output folder>

#include "../editor/VerarudOvovor.h"
#include "../product/BrizzerProcessor.h"

#include <cstdlib>
#include <iostream>

namespace
{
EditorEnvironment snapshotEnvironment(const juce::File& home)
{
    EditorEnvironment env;
    env.displays = [] { return std::vector<EditorDisplay>{}; };
    env.mousePosition = [] { return juce::Point<float>(); };
    env.nowSeconds = [] { return 100.0; };
    env.settingsFile = [home] { return home.getChildFile("snapshot.settings"); };
    env.showMenu = [](const juce::PopupMenu&, const juce::PopupMenu::Options&, std::function<void(int)>) {};
    env.openUrl = [](const juce::URL&) {};
    env.revealFolder = [](const juce::File&) {};
    return env;
}

void set(BrizzerProcessor& p, const char* id, float plain)
{
    auto* q = p.parameters.getParameter(id);
    q->setValueNotifyingHost(q->convertTo0to1(plain));
}

struct Shot
{
    const char* name;
    int width;
    int flavour;
    float brizz;
    bool extra;
    int os;
};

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
    processor.parameters.state.setProperty("leverTouched", "1", nullptr);

    VerarudOvovor editor(processor, snapshotEnvironment(home));
    editor.setSize(shot.width, shot.width * 900 / 1200);
    // A hit, then one animation tick: the lamp lights and the knob pointers reach their values.
    for (int i = 0; i < 40; ++i)
        editor.timerCallback();
    processor.hitLevel = 1.0f;
    editor.timerCallback();

    const auto image = editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f);
    const auto file = folder.getChildFile(juce::String(shot.name) + ".png");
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
    char pattern[] = "/tmp/brizzer-snapshot-XXXXXX";
    const char* home = mkdtemp(pattern);
    if (home == nullptr) return 2;
    setenv("HOME", home, 1);
    setenv("XDG_CONFIG_HOME", home, 1);
    setenv("XDG_MUSIC_DIR", home, 1);
    unsetenv("DISPLAY");

    bool ok = true;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
        folder.createDirectory();
        const Shot shots[] = {{"editor-720", 720, 0, 0.5f, false, 0},
                              {"editor-1200", 1200, 2, 0.8f, false, 1},
                              {"editor-2344", 2344, 3, 1.0f, true, 2}};
        for (const auto& shot : shots)
            ok = render(shot, folder, juce::File(home)) && ok;
    }
    juce::File(home).deleteRecursively();
    return ok ? 0 : 1;
}
