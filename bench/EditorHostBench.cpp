// What a host pays for the product's editor: the built VST3 loaded by JUCE's own host classes, its
// editor in a real window on an X server, animating on its own timer. Reports the CPU time of the
// whole process (every thread: the framework's timers and repaints, the plug-in's threads, the
// blits) and of the X server, per second, with the editor open against the same process with the
// editor opened once and closed. Run it through editor_host_bench.sh, which starts the X server.
// A measurement, not a test.
//
// usage: editor_host_bench [--seconds S] [--width W] [--rounds N] [--xpid PID] [--bundle PATH]
//                          [--loop block|poll]
// (the X server's pid: --xpid, else XVFB_PID as tests/host/with-display.sh sets it)
// (--bundle: another build's .vst3, for a before and after in the same conditions)
// (--loop: the message loop blocks until the next event, as a host's does (the default), or polls
//  as the framework's runDispatchLoopUntil does)

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace
{
double processSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_stime.tv_sec +
           1.0e-6 * (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// CPU seconds of another process (the X server), from /proc; 0 when it cannot be read.
double otherProcessSeconds(int pid)
{
    if (pid <= 0) return 0.0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0.0;
    // Fields after the command's closing parenthesis: state is the third field, utime the 14th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0.0, stime = 0.0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
    {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

} // namespace

namespace juce
{
// The framework's own step of its event loop (declared in its messaging code, not in a header).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
// A host's event loop sleeps until the next event. runDispatchLoopUntil instead polls, sleeping
// 1 ms whenever nothing is pending: a thousand wake-ups a second that no host pays (--loop poll
// measures with it anyway).
bool pollingLoop = false;

void pump(int ms)
{
    if (pollingLoop)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
        return;
    }
    const double end = juce::Time::getMillisecondCounterHiRes() + ms;
    while (juce::Time::getMillisecondCounterHiRes() < end)
        juce::dispatchNextMessageOnSystemQueue(false);
}

// A top-level window holding the editor, the way a host shows it; left unmanaged so that the
// window manager does not resize it.
struct HostWindow : juce::Component
{
    explicit HostWindow(juce::AudioProcessorEditor* e) : editor(e)
    {
        addAndMakeVisible(editor);
        setBounds(0, 0, editor->getWidth(), editor->getHeight());
        addToDesktop(juce::ComponentPeer::windowIsTemporary);
        setVisible(true);
    }
    ~HostWindow() override { removeChildComponent(editor); }
    void resized() override {}
    juce::AudioProcessorEditor* editor;
};

struct Sample
{
    double process = 0.0, server = 0.0;
};

Sample measure(double seconds, int xpid)
{
    const double p0 = processSeconds(), x0 = otherProcessSeconds(xpid);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    pump((int)(seconds * 1000.0));
    const double wall = (juce::Time::getMillisecondCounterHiRes() - start) * 0.001;
    return {(processSeconds() - p0) / wall * 100.0, (otherProcessSeconds(xpid) - x0) / wall * 100.0};
}
} // namespace

int main(int argc, char** argv)
{
    double seconds = 5.0;
    int width = 0, rounds = 3, xpid = 0;
    std::string bundlePath;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        if (key == "--seconds") seconds = std::atof(argv[i + 1]);
        if (key == "--width") width = std::atoi(argv[i + 1]);
        if (key == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (key == "--xpid") xpid = std::atoi(argv[i + 1]);
        if (key == "--bundle") bundlePath = argv[i + 1];
        if (key == "--loop") pollingLoop = std::string(argv[i + 1]) == "poll";
    }
    if (xpid == 0 && std::getenv("XVFB_PID") != nullptr) xpid = std::atoi(std::getenv("XVFB_PID"));
    if (std::getenv("DISPLAY") == nullptr)
    {
        std::fprintf(stderr, "needs an X display (run editor_host_bench.sh)\n");
        return 2;
    }
    // The editor keeps its width per display in the settings under the home folder.
    char pattern[] = "/tmp/brizzer-host-bench-XXXXXX";
    const char* home = mkdtemp(pattern);
    if (home == nullptr) return 2;
    setenv("HOME", home, 1);
    setenv("XDG_MUSIC_DIR", home, 1);
    int status = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        juce::VST3PluginFormat format;
        const auto bundle = !bundlePath.empty() ? juce::File(bundlePath)
                                                : juce::File(BRIZZER_ARTEFACTS)
                                                      .getChildFile("ViduBrizzer_artefacts")
                                                      .getChildFile(BRIZZER_CONFIG)
                                                      .getChildFile("VST3/Vidu Brizzer.vst3");
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile(types, bundle.getFullPathName());
        juce::String error;
        std::unique_ptr<juce::AudioPluginInstance> plugin =
            types.isEmpty() ? nullptr : format.createInstanceFromDescription(*types[0], 48000.0, 512, error);
        if (plugin == nullptr)
        {
            std::fprintf(stderr, "cannot load %s %s\n", bundle.getFullPathName().toRawUTF8(),
                         error.toRawUTF8());
            status = 1;
        }
        else
        {
            plugin->prepareToPlay(48000.0, 512);
            auto openEditor = [&]
            {
                std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->createEditor());
                auto window = std::make_unique<HostWindow>(editor.get());
                pump(500); // the display check runs and may bring the width within the display
                if (width > 0)
                {
                    editor->setSize(width, width * 900 / 1200);
                    window->setSize(editor->getWidth(), editor->getHeight());
                }
                return std::make_pair(std::move(editor), std::move(window));
            };
            // The editor opened once, then closed: what the process pays without it.
            {
                auto shown = openEditor();
                pump(1000);
                shown.second.reset();
                shown.first.reset();
            }
            Sample closedBest{1e9, 1e9}, openBest{1e9, 1e9};
            int shownWidth = 0, shownHeight = 0;
            for (int round = 0; round < rounds; ++round)
            {
                pump(500);
                const auto closed = measure(seconds, xpid);
                auto shown = openEditor();
                shownWidth = shown.first->getWidth();
                shownHeight = shown.first->getHeight();
                pump(1500); // first paints and held pictures
                const auto open = measure(seconds, xpid);
                shown.second.reset();
                shown.first.reset();
                std::printf(
                    "round %d  closed: process %5.2f %%, X server %5.2f %%   open %dx%d: process %5.2f %%, "
                    "X server %5.2f %%\n",
                    round + 1, closed.process, closed.server, shownWidth, shownHeight, open.process,
                    open.server);
                std::fflush(stdout);
                if (closed.process < closedBest.process) closedBest = closed;
                if (open.process < openBest.process) openBest = open;
            }
            std::printf("best of %d x %.0f s, editor %dx%d: process %.2f %% of a core open, %.2f %% closed, "
                        "editor %.2f %%; X server %.2f %% open, %.2f %% closed\n",
                        rounds, seconds, shownWidth, shownHeight, openBest.process, closedBest.process,
                        openBest.process - closedBest.process, openBest.server, closedBest.server);
            plugin->releaseResources();
            plugin.reset();
        }
    }
    juce::File(home).deleteRecursively();
    return status;
}
