/*
 * Finds a built plug-in bundle on disk and turns it into a running instance through JUCE's VST3 or
 * LV2 host. A Target gives the names to look for, artefacts builds the folder, and the two format
 * loaders end in the shared load. A failed load records a test failure or returns null, so callers
 * must check the pointer.
 */
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <memory>

// Loading our built bundles through JUCE's own hosting classes.
namespace hosttest
{
struct Target
{
    const char* product; // bundle name
    const char* lv2Uri;
    // The plug-in's own count, without the port JUCE's LV2 wrapper adds.
    int numParameters;
};

inline const Target tessarin{"Tessarin", "https://plugins.ostrel.example/tessarin", 271};
inline const Target brizzer{"Vidu Brizzer", "https://plugins.ostrel.example/vidu-brizzer", 9};

inline juce::File artefacts(const Target& t, const char* format)
{
    // The space goes from the folder name only: "Vidu Brizzer" is looked up under
    // ViduBrizzer_artefacts, but its bundle keeps the space.
    const juce::String target = juce::String(t.product).removeCharacters(" ");
    return juce::File(BRIZZER_ARTEFACTS)
        .getChildFile(target + "_artefacts")
        .getChildFile(BRIZZER_CONFIG)
        .getChildFile(format);
}

inline std::unique_ptr<juce::AudioPluginInstance> load(juce::AudioPluginFormat& format,
                                                       const juce::String& identifier, double rate, int block)
{
    // Owns the descriptions found; the first one is used.
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, identifier);
    if (types.isEmpty()) return nullptr;
    juce::String error;
    auto instance = format.createInstanceFromDescription(*types[0], rate, block, error);
    EXPECT_TRUE(error.isEmpty()) << error;
    return instance;
}

inline std::unique_ptr<juce::AudioPluginInstance> loadVst3(const Target& t, double rate = 44100.0,
                                                           int block = 512)
{
    // Static, so the format object outlives the instances it creates.
    static juce::VST3PluginFormat format;
    const auto bundle = artefacts(t, "VST3").getChildFile(juce::String(t.product) + ".vst3");
    EXPECT_TRUE(bundle.isDirectory()) << bundle.getFullPathName();
    return load(format, bundle.getFullPathName(), rate, block);
}

inline std::unique_ptr<juce::AudioPluginInstance> loadLv2(const Target& t, double rate = 44100.0,
                                                          int block = 512)
{
    static juce::LV2PluginFormat format;
    // An absolute folder: the bundled lilv cannot take a relative one.
    const auto folder = artefacts(t, "LV2");
    EXPECT_TRUE(folder.isDirectory()) << folder.getFullPathName();
    // LV2 plug-ins are found by URI, not by path, so the folder must be scanned before load can
    // look the URI up.
    format.searchPathsForPlugins(juce::FileSearchPath(folder.getFullPathName()), true, false);
    return load(format, t.lv2Uri, rate, block);
}
} // namespace hosttest
