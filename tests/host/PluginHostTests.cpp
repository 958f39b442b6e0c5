#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <memory>

namespace
{
struct Target
{
    const char* product;  // bundle name
    const char* lv2Uri;
    int numParameters;
};

const Target tessarin{"Tessarin", "https://plugins.ostrel.example/tessarin", 271};
const Target brizzer{"Vidu Brizzer", "https://plugins.ostrel.example/vidu-brizzer", 9};

juce::File artefacts(const Target& t, const char* format)
{
    const juce::String target = juce::String(t.product).removeCharacters(" ");
    return juce::File(BRIZZER_ARTEFACTS).getChildFile(target + "_artefacts").getChildFile(BRIZZER_CONFIG).getChildFile(format);
}

std::unique_ptr<juce::AudioPluginInstance> load(juce::AudioPluginFormat& format, const juce::String& identifier,
                                                double rate, int block)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, identifier);
    if (types.isEmpty())
        return nullptr;
    juce::String error;
    auto instance = format.createInstanceFromDescription(*types[0], rate, block, error);
    EXPECT_TRUE(error.isEmpty()) << error;
    return instance;
}

std::unique_ptr<juce::AudioPluginInstance> loadVst3(const Target& t, double rate = 44100.0, int block = 512)
{
    static juce::VST3PluginFormat format;
    const auto bundle = artefacts(t, "VST3").getChildFile(juce::String(t.product) + ".vst3");
    EXPECT_TRUE(bundle.isDirectory()) << bundle.getFullPathName();
    return load(format, bundle.getFullPathName(), rate, block);
}

std::unique_ptr<juce::AudioPluginInstance> loadLv2(const Target& t, double rate = 44100.0, int block = 512)
{
    static juce::LV2PluginFormat format;
    // An absolute folder: the bundled lilv cannot take a relative one.
    const auto folder = artefacts(t, "LV2");
    EXPECT_TRUE(folder.isDirectory()) << folder.getFullPathName();
    format.searchPathsForPlugins(juce::FileSearchPath(folder.getFullPathName()), true, false);
    return load(format, t.lv2Uri, rate, block);
}

// JUCE's LV2 wrapper adds an "enabled" port, which JUCE's LV2 host shows as one more
// parameter next to the plug-in's own.
int lv2ParameterCount(int pluginParameters) { return pluginParameters + 1; }

// A hosted JUCE plug-in reports latency changes asynchronously: let both message queues run.
void settle() { juce::MessageManager::getInstance()->runDispatchLoopUntil(200); }

void processSilence(juce::AudioPluginInstance& p, int block, double rate = 44100.0)
{
    p.setPlayConfigDetails(2, 2, rate, block);
    p.prepareToPlay(rate, block);
    settle();
    juce::AudioBuffer<float> buffer(2, block);
    buffer.clear();
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < block; ++i)
            ASSERT_TRUE(std::isfinite(buffer.getSample(c, i)));
    p.releaseResources();
}
} // namespace

TEST(HostedTessarin, Vst3LoadsWithAllParameters)
{
    auto plugin = loadVst3(tessarin);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Tessarin");
    EXPECT_EQ(plugin->getParameters().size(), tessarin.numParameters);
    processSilence(*plugin, 512);
    EXPECT_EQ(plugin->getLatencySamples(), 446);
}

TEST(HostedTessarin, Lv2LoadsWithAllParameters)
{
    auto plugin = loadLv2(tessarin);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Tessarin");
    EXPECT_EQ(plugin->getParameters().size(), lv2ParameterCount(tessarin.numParameters));
    processSilence(*plugin, 512);
    EXPECT_EQ(plugin->getLatencySamples(), 446);
}

TEST(HostedBrizzer, Vst3LoadsWithNineParametersAndItsLatency)
{
    auto plugin = loadVst3(brizzer);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Vidu Brizzer");
    EXPECT_EQ(plugin->getParameters().size(), brizzer.numParameters);
    processSilence(*plugin, 512);
    EXPECT_GT(plugin->getLatencySamples(), 0);
    std::cout << "Vidu Brizzer VST3 latency at 44.1 kHz: " << plugin->getLatencySamples() << "\n";
}

TEST(HostedBrizzer, Lv2LoadsWithNineParametersAndItsLatency)
{
    auto plugin = loadLv2(brizzer);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Vidu Brizzer");
    EXPECT_EQ(plugin->getParameters().size(), lv2ParameterCount(brizzer.numParameters));
    processSilence(*plugin, 512);
    EXPECT_GT(plugin->getLatencySamples(), 0);
    std::cout << "Vidu Brizzer LV2 latency at 44.1 kHz: " << plugin->getLatencySamples() << "\n";
}

TEST(HostedPlugins, OurPluginsShareAHostProcess)
{
    // Hidden symbols keep each bundle's copy of the framework to itself.
    auto a = loadVst3(tessarin);
    auto b = loadVst3(brizzer);
    auto c = loadLv2(brizzer);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    for (auto* p : {a.get(), b.get(), c.get()})
        processSilence(*p, 256);
    EXPECT_EQ(b->getLatencySamples(), c->getLatencySamples());
}
