// Time of one full paint of the product editor with JUCE's software renderer into an image, at
// 1200x900 and 2344x1758, with the lever high enough for glow and steam and a hit lighting the lever.
// The first paint also brings the background and logo to the pixel size; later paints reuse them.
// Then the frames of a corner drag (each new size painted whole, as the window does), and the
// cost of the 30 Hz animation when each tick paints what it asks to repaint.
// A measurement, not a test.

#include "../editor/VerarudOvovor.h"
#include "../product/BrizzerProcessor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

// One whole paint into the top left of a picture painted before. A new picture's memory is
// mapped in on its first writes, which on a virtual machine can cost more than the paint itself
// (70-150 ms for 12 MB here): a drag's frames are timed without that.
double paintWholeInto(VerarudOvovor& editor, juce::Image& canvas)
{
    auto image = canvas.getClippedImage(editor.getLocalBounds());
    const auto start = std::chrono::steady_clock::now();
    juce::Graphics g(image);
    editor.paintEntireComponent(g, true);
    return millisecondsSince(start);
}

// A corner drag from one width to another in steps of 8 pixels, each frame painted whole; then
// the frame after the release. Each frame's time is the best of three drags, so other work on the
// machine counts less.
void resizeFrames(BrizzerProcessor& processor, const juce::File& home, int from, int to)
{
    std::vector<double> best;
    double settle = 1.0e9;
    for (int round = 0; round < 3; ++round)
    {
        VerarudOvovor editor(processor, benchEnvironment(home));
        editor.setSize(from, from * 900 / 1200);
        juce::Image canvas(juce::Image::ARGB, to, to * 900 / 1200, true, juce::SoftwareImageType());
        canvas.clear(canvas.getBounds(), juce::Colours::black); // maps its memory in
        paintWholeInto(editor, canvas);
        editor.getSizeConstrainer().resizeStart();
        size_t frame = 0;
        for (int w = from + 8; w <= to; w += 8, ++frame)
        {
            editor.setSize(w, w * 900 / 1200);
            const double ms = paintWholeInto(editor, canvas);
            if (best.size() <= frame) best.push_back(ms);
            best[frame] = std::min(best[frame], ms);
        }
        editor.getSizeConstrainer().resizeEnd();
        editor.timerCallback();
        settle = std::min(settle, paintWholeInto(editor, canvas));
    }
    double worst = 0.0, sum = 0.0;
    int worstWidth = from;
    for (size_t i = 0; i < best.size(); ++i)
    {
        if (best[i] > worst) worstWidth = from + 8 * (int)(i + 1);
        worst = std::max(worst, best[i]);
        sum += best[i];
    }
    std::printf("drag %4d -> %4d  %zu frames: mean %6.2f ms, worst %6.2f ms (at %d); first frame after "
                "release %6.2f ms\n",
                from, to, best.size(), sum / (double)best.size(), worst, worstWidth, settle);
}

// Three seconds of the 30 Hz animation with the steam rising, each tick painting what it asked
// to repaint (as a window does, in one paint clipped to that area), against a whole-view paint
// per tick. The share of one core is the paint time per second of animation.
void animationCost(BrizzerProcessor& processor, const juce::File& home, int width)
{
    double clock = 100.0;
    auto env = benchEnvironment(home);
    env.nowSeconds = [&clock] { return clock; };
    VerarudOvovor editor(processor, env);
    editor.setSize(width, width * 900 / 1200);
    juce::Image image(juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true,
                      juce::SoftwareImageType());
    {
        juce::Graphics g(image);
        editor.paintEntireComponent(g, true);
    }
    const int ticks = 90;
    double partial = 1.0e9, whole = 1.0e9, covered = 0.0;
    for (int round = 0; round < 3; ++round)
    {
        double partialMs = 0.0, wholeMs = 0.0, pixels = 0.0;
        for (int t = 0; t < ticks; ++t)
        {
            clock += 1.0 / 30.0;
            editor.timerCallback();
            const auto& area = editor.lastTickRepaintArea();
            for (const auto& r : area)
                pixels += (double)r.getWidth() * r.getHeight();
            auto start = std::chrono::steady_clock::now();
            {
                juce::Graphics g(image);
                g.reduceClipRegion(area);
                editor.paintEntireComponent(g, true);
            }
            partialMs += millisecondsSince(start);
            start = std::chrono::steady_clock::now();
            {
                juce::Graphics g(image);
                editor.paintEntireComponent(g, true);
            }
            wholeMs += millisecondsSince(start);
        }
        partial = std::min(partial, partialMs);
        whole = std::min(whole, wholeMs);
        covered = pixels / ticks / (editor.getWidth() * editor.getHeight());
    }
    const double seconds = ticks / 30.0;
    std::printf("animation %4dx%-4d  tick areas %5.2f ms per tick, %4.1f%% of a core (%.0f%% of the view); "
                "whole view %5.2f ms per tick, %4.1f%% of a core\n",
                editor.getWidth(), editor.getHeight(), partial / ticks, partial / seconds / 10.0,
                covered * 100.0, whole / ticks, whole / seconds / 10.0);
}
} // namespace

int main(int argc, char** argv)
{
    // An optional argument runs one part alone: "paint", "animation" or "drag".
    const juce::String only = argc > 1 ? argv[1] : "";
    auto runs = [&only](const char* part) { return only.isEmpty() || only == part; };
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
            auto* p = processor.tree().getParameter(id);
            p->setValueNotifyingHost(p->convertTo0to1(plain));
        };
        set("brizz", 0.9f);
        set("flavor", 1.0f);
        set("extra", 1.0f);

        for (int width : {1200, 2344})
        {
            if (!runs("paint")) break;
            VerarudOvovor editor(processor, benchEnvironment(juce::File(home)));
            editor.setSize(width, width * 900 / 1200);
            processor.showHit(1.0f);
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

        // The default set-up animates: steam and glow from brizz 0.5, the untouched lever pulsing.
        set("brizz", 0.5f);
        set("flavor", 0.0f);
        set("extra", 0.0f);
        processor.tree().state.setProperty("leverTouched", "0", nullptr);
        for (int width : {1120, 1200, 1680, 2344})
            if (runs("animation")) animationCost(processor, juce::File(home), width);

        if (runs("drag"))
        {
            resizeFrames(processor, juce::File(home), 1120, 1440);
            resizeFrames(processor, juce::File(home), 2000, 2344);
        }
    }
    juce::File(home).deleteRecursively();
    return 0;
}
