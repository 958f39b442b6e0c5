// Realtime factor of the product (audio seconds per CPU second of processBlock alone) for every
// flavour, Extra and oversampling mode at 44.1 and 48 kHz with blocks of 64 and 512, on a fixed
// drum-like stereo signal; and of one engine with every module on. A measurement, not a test.

#include "../product/BrizzerProcessor.h"

#include <juce_events/juce_events.h>

#include "BenchCommon.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace bench;

namespace
{
// One configuration for a profiler: brizzer_bench <flavour 0-3> <extra 0/1> <os 0-2> [rate] [block]
// [seconds of audio].
int runOne(char** argv, int argc)
{
    const int flavour = std::atoi(argv[1]), extra = std::atoi(argv[2]), os = std::atoi(argv[3]);
    const double rate = argc > 4 ? std::atof(argv[4]) : 48000.0;
    const int block = argc > 5 ? std::atoi(argv[5]) : 512;
    const double seconds = argc > 6 ? std::atof(argv[6]) : 20.0;
    BrizzerProcessor p;
    setParam(p.parameters, "flavor", (float) flavour);
    setParam(p.parameters, "extra", (float) extra);
    setParam(p.parameters, "os", (float) os);
    p.setRateAndBufferSizeDetails(rate, block);
    p.prepareToPlay(rate, block);
    std::printf("realtime factor %.1f\n", realtimeFactor(p, drumLoop(rate, seconds), rate, block));
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    if (argc >= 4)
        return runOne(argv, argc);
    const char* flavours[] = {"Butter", "Honey", "Jam", "Charred"};
    const char* modes[] = {"Off", "2x", "4x"};

    std::printf("Latency in host samples per oversampling mode (rows) and flavour (columns):\n");
    for (double rate : {44100.0, 48000.0})
    {
        BrizzerProcessor p;
        p.prepareToPlay(rate, 512);
        std::printf("  %.1f kHz, reported %d\n", rate / 1000.0, p.getLatencySamples());
        for (int os = 0; os < 3; ++os)
            std::printf("    %-3s %5d %5d %5d %5d\n", modes[os], p.configLatency[os][0],
                        p.configLatency[os][1], p.configLatency[os][2], p.configLatency[os][3]);
    }
    std::printf("\n");

    std::printf("Vidu Brizzer realtime factor (audio seconds per CPU second of processBlock), %u cores\n\n",
                std::thread::hardware_concurrency());
    std::printf("%-8s %-5s %-4s | %12s %12s | %12s %12s\n", "flavour", "extra", "os", "44.1k/64", "44.1k/512",
                "48k/64", "48k/512");

    const double rates[] = {44100.0, 48000.0};
    const int blocks[] = {64, 512};
    juce::AudioBuffer<float> loops[2] = {drumLoop(44100.0, 5.0), drumLoop(48000.0, 5.0)};

    for (int f = 0; f < 4; ++f)
        for (int extra = 0; extra < 2; ++extra)
            for (int os = 0; os < 3; ++os)
            {
                std::printf("%-8s %-5s %-4s |", flavours[f], extra ? "on" : "off", modes[os]);
                for (int r = 0; r < 2; ++r)
                {
                    for (int b = 0; b < 2; ++b)
                    {
                        BrizzerProcessor p;
                        setParam(p.parameters, "flavor", (float)f);
                        setParam(p.parameters, "extra", (float)extra);
                        setParam(p.parameters, "os", (float)os);
                        p.setRateAndBufferSizeDetails(rates[r], blocks[b]);
                        p.prepareToPlay(rates[r], blocks[b]);
                        std::printf(" %12.1f", realtimeFactor(p, loops[r], rates[r], blocks[b]));
                    }
                    std::printf(r == 0 ? " |" : "\n");
                }
                std::fflush(stdout);
            }

    std::printf("\nOne engine with every module on (all sub-types built):\n");
    for (int r = 0; r < 2; ++r)
        for (int b = 0; b < 2; ++b)
        {
            SketchProcessor engine(-1, -1);
            for (int m = 0; m < numModules; ++m)
                setParam(engine.parameters, (juce::String(modulePrefixes[m]) + "_on").toRawUTF8(), 1.0f);
            engine.prepareToPlay(rates[r], blocks[b]);
            std::printf("  %5.1f kHz, block %3d: %10.1f\n", rates[r] / 1000.0, blocks[b],
                        realtimeFactor(engine, loops[r], rates[r], blocks[b]));
        }
    return 0;
}
