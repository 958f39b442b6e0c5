// Cost of each module (and each of its types, sources and modes) alone in an engine, and of the
// engine with every module on: CPU time of processBlock per block, net of the same engine with
// every module off, and the share of one core that it takes in real time. A measurement, not a
// test.
//
//   module_bench [rate] [block] [case name prefix] [rate factor] [passes]
//   defaults: 48000 512, every case, 1, 2 passes over a 4 s loop (the first one only warms up; more
//   passes make a profile in which preparation does not count)
//
// A rate factor of 2 or 4 measures the engines that the product runs oversampled: rate and block
// are then the oversampled ones (192000 2048 for 4x at 48 kHz).

#include "../engine/SketchProcessor.h"
#include "../tests/ModuleCases.h"
#include "BenchCommon.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace bench;

namespace
{
// Mean CPU microseconds per block of an engine with the given settings.
double microsecondsPerBlock(const ModuleCase* c, double rate, int block, int rateFactor,
                            const juce::AudioBuffer<float>& loop, int passes)
{
    SketchProcessor engine(-1, -1);
    auto settings = engine.currentSettings();
    settings.rateFactor = rateFactor;
    engine.setSettings(settings);
    if (c != nullptr)
        for (const auto& s : c->settings)
            setParam(engine.tree(), s.id.c_str(), s.value);
    engine.prepareToPlay(rate, block);
    const double cpu = processSeconds(engine, loop, block, passes);
    return 1.0e6 * cpu / (double)(loop.getNumSamples() / block);
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const double rate = argc > 1 ? std::atof(argv[1]) : 48000.0;
    const int block = argc > 2 ? std::atoi(argv[2]) : 512;
    const std::string filter = argc > 3 ? argv[3] : "";
    const int rateFactor = argc > 4 ? std::atoi(argv[4]) : 1;
    const int passes = argc > 5 ? std::max(2, std::atoi(argv[5])) : 2;
    const auto loop = drumLoop(rate, 4.0);
    const double blockMicroseconds = 1.0e6 * block / rate;

    const double base = microsecondsPerBlock(nullptr, rate, block, rateFactor, loop, passes);
    std::printf("Module cost at %.1f kHz (rate factor %d), blocks of %d (%.0f us of audio each); engine with "
                "every module off: %.1f us per block\n\n",
                rate / 1000.0, rateFactor, block, blockMicroseconds, base);
    std::printf("%-34s %12s %10s\n", "module / case", "us/block", "% of core");
    // The spring's cost grows with its response: the longest is the BX20 tank at the longest decay.
    auto cases = moduleCases();
    cases.push_back(
        {"spr_longest_response", {{"spr_on", 1.0f}, {"spr_tank", 0.0f}, {"spr_decay", 2.2f}}, modSpring});
    // Decap E's tone filter is a unit impulse only at tone 0.5.
    for (float tone : {0.0f, 0.3f, 1.0f})
        cases.push_back({"drv_type_Decap_E_tone_" + std::to_string(tone).substr(0, 3),
                         {{"drv_on", 1.0f}, {"drv_type", (float)driveDecap}, {"drv_tone", tone}},
                         modDrive});
    for (const auto& c : cases)
    {
        if (!filter.empty() && c.name.rfind(filter, 0) != 0) continue;
        const double net =
            std::max(0.0, microsecondsPerBlock(&c, rate, block, rateFactor, loop, passes) - base);
        std::printf("%-34s %12.1f %10.2f\n", c.name.c_str(), net, 100.0 * net / blockMicroseconds);
        std::fflush(stdout);
    }
    return 0;
}
