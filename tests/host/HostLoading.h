#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

// Loading our built bundles through JUCE's own hosting classes.
namespace hosting
{
struct Target
{
    const char* product; // bundle name
    const char* lv2Uri;
    int numParameters;
};

extern const Target tessarin;
extern const Target brizzer;

std::unique_ptr<juce::AudioPluginInstance> loadVst3(const Target& t, double rate = 44100.0, int block = 512);
std::unique_ptr<juce::AudioPluginInstance> loadLv2(const Target& t, double rate = 44100.0, int block = 512);

// A hosted JUCE plug-in reports latency changes asynchronously: let both message queues run.
void settle();
} // namespace hosting
