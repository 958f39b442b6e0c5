// Time of one full paint of the product editor with JUCE's software renderer into an image, at
// 1200x900 and 2344x1758, with the lever high enough for glow and steam and a hit lighting the lever.
// The first paint also brings the background and logo to the pixel size; later paints reuse them.
// A measurement, not a test.

#include "../editor/VerarudOvovor.h"
#include "../product/BrizzerProcessor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace
{
EditorEnvironment benchEnvironment(const juce::File& folder)
{
    EditorEnvironment env = EditorEnvironment::system();
    env.displays = [] { return std::vector<EditorDisplay>{}; };
    env.settingsFile = [folder] { return folder.getChildFile("bench.settings"); };
    return env;
}

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

int main()
{
    char pattern[] = "/tmp/brizzer-bench-XXXXXX";
    const char* home = mkdtemp(pattern);
    if (home == nullptr) return 2;
    setenv("HOME", home, 1);
    setenv("XDG_MUSIC_DIR", home, 1);
    unsetenv("DISPLAY");
    {
        juce::ScopedJuceInitialiser_GUI juce;
        BrizzerProcessor processor;
        auto set = [&](const char* id, float plain)
        {
            auto* p = processor.parameters.getParameter(id);
            p->setValueNotifyingHost(p->convertTo0to1(plain));
        };
        set("brizz", 0.9f);
        set("flavor", 1.0f);
        set("extra", 1.0f);

        for (int width : {1200, 2344})
        {
            VerarudOvovor editor(processor, benchEnvironment(juce::File(home)));
            editor.setSize(width, width * 900 / 1200);
            processor.hitLevel = 1.0f;
            editor.timerCallback();
            juce::Image image(juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true,
                              juce::SoftwareImageType());

            auto start = std::chrono::steady_clock::now();
            {
                juce::Graphics g(image);
                editor.paintEntireComponent(g, true);
            }
            const double first = millisecondsSince(start);

            // The best of three rounds, so other work on the machine counts less.
            const int frames = width > 1500 ? 60 : 120;
            double each = 1.0e9;
            for (int round = 0; round < 3; ++round)
            {
                start = std::chrono::steady_clock::now();
                for (int i = 0; i < frames; ++i)
                {
                    editor.timerCallback(); // moves the glow flicker and steam like the real timer
                    juce::Graphics g(image);
                    editor.paintEntireComponent(g, true);
                }
                each = std::min(each, millisecondsSince(start) / frames);
            }
            std::printf(
                "paint %4dx%-4d  first %7.2f ms   then %6.2f ms per frame (best of 3 x %d; %.0f%% of a "
                "60 Hz frame)\n",
                editor.getWidth(), editor.getHeight(), first, each, frames, each / (1000.0 / 60.0) * 100.0);
        }
    }
    juce::File(home).deleteRecursively();
    return 0;
}
