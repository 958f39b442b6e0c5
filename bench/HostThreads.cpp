// Threads of a host process with our plug-ins loaded, prepared and playing, against the host
// alone: what a plug-in adds to every host it is loaded in. Loads the built VST3 bundles through
// the framework's own hosting classes; prints each thread by name.
//
//   build/bench/host_threads [rate]

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace
{
std::map<juce::String, int> threadsByName()
{
    std::map<juce::String, int> names;
    for (const auto& task : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false))
        ++names[task.getChildFile("comm").loadFileAsString().trim()];
    return names;
}

int count(const std::map<juce::String, int>& names)
{
    int n = 0;
    for (const auto& [name, k] : names)
        n += k;
    return n;
}

void print(const char* what, const std::map<juce::String, int>& names)
{
    std::printf("%-44s %3d:", what, count(names));
    for (const auto& [name, k] : names)
        std::printf(" %s%s", name.toRawUTF8(), k > 1 ? (" x" + juce::String(k)).toRawUTF8() : "");
    std::printf("\n");
}

std::unique_ptr<juce::AudioPluginInstance> load(const char* product, double rate, int block)
{
    static juce::VST3PluginFormat format;
    const juce::String target = juce::String(product).removeCharacters(" ");
    const auto bundle = juce::File(BRIZZER_ARTEFACTS)
                            .getChildFile(target + "_artefacts")
                            .getChildFile(BRIZZER_CONFIG)
                            .getChildFile("VST3")
                            .getChildFile(juce::String(product) + ".vst3");
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, bundle.getFullPathName());
    if (types.isEmpty()) return nullptr;
    juce::String error;
    return format.createInstanceFromDescription(*types[0], rate, block, error);
}

// Prepares, plays three seconds of noise in blocks and lets the message loop run, so that every
// thread the plug-in starts while playing (and its file poll) has started.
void play(juce::AudioPluginInstance& p, double rate, int block)
{
    p.setPlayConfigDetails(2, 2, rate, block);
    p.prepareToPlay(rate, block);
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    juce::Random random(1);
    for (int done = 0; done < (int)(3.0 * rate); done += block)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block; ++i)
                buffer.setSample(c, i, 0.2f * (random.nextFloat() - 0.5f));
        p.processBlock(buffer, midi);
    }
    juce::MessageManager::getInstance()->runDispatchLoopUntil(3000);
}
} // namespace

// Every framework host runs a timer of its own (hosting a VST3 starts one): it is counted as
// the host's.
struct HostTimer : juce::Timer
{
    void timerCallback() override {}
};

int main(int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI framework;
    HostTimer hostTimer;
    hostTimer.startTimer(1000);
    const double rate = argc > 1 ? std::atof(argv[1]) : 48000.0;
    const int block = 512;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
    const auto alone = threadsByName();
    print("host alone", alone);
    for (const char* product : {"Tessarin", "Vidu Brizzer"})
    {
        auto plugin = load(product, rate, block);
        if (plugin == nullptr)
        {
            std::printf("%s: not built\n", product);
            return 1;
        }
        play(*plugin, rate, block);
        const auto with = threadsByName();
        print((juce::String(product) + " loaded and playing").toRawUTF8(), with);
        std::printf("%-44s %+3d\n", "  over the host alone", count(with) - count(alone));
        plugin.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(500);
    }
    return 0;
}
