// Realtime factor of the product (audio seconds per CPU second of processBlock alone) for every
// flavour, Extra and oversampling mode at 44.1 and 48 kHz with blocks of 64 and 512, on a fixed
// drum-like stereo signal; and of one engine with every module on. A measurement, not a test.

#include "../product/BrizzerProcessor.h"

#include <juce_events/juce_events.h>

#include "BenchCommon.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace bench;

namespace
{
// One configuration for a profiler: brizzer_bench <flavour 0-3> <extra 0/1> <os 0-2> [rate] [block]
// [seconds of audio] [file]. With a file: one pass, its output written there as raw interleaved
// floats, for comparing builds.
int runOne(char** argv, int argc)
{
    const int flavour = std::atoi(argv[1]), extra = std::atoi(argv[2]), os = std::atoi(argv[3]);
    // Omitted arguments fall back to 48 kHz, blocks of 512 and 20 s, which is 960000 samples or
    // 1875 whole blocks.
    const double rate = argc > 4 ? std::atof(argv[4]) : 48000.0;
    const int block = argc > 5 ? std::atoi(argv[5]) : 512;
    const double seconds = argc > 6 ? std::atof(argv[6]) : 20.0;
    BrizzerProcessor p;
    setParam(p.tree(), "flavor", (float)flavour);
    setParam(p.tree(), "extra", (float)extra);
    setParam(p.tree(), "os", (float)os);
    // The base class keeps this rate and block size for getSampleRate() and getBlockSize();
    // prepareToPlay then gets the same pair.
    p.setRateAndBufferSizeDetails(rate, block);
    p.prepareToPlay(rate, block);
    const auto loop = drumLoop(rate, seconds);
    if (argc <= 7)
    {
        std::printf("realtime factor %.1f\n", realtimeFactor(p, loop, rate, block));
        return 0;
    }

    FILE* out = std::fopen(argv[7], "wb");
    if (out == nullptr) return 1;
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    // One block of stereo frames: channel c of sample i goes to 2 * i + c, so a block of 512 fills
    // 1024 floats, alternating between the channels.
    std::vector<float> frames((size_t)block * 2);
    // Whole blocks only, as in processSeconds; a remainder is dropped. Unlike there, no warm-up
    // pass comes first, so the written output begins with the processor's first block after
    // prepareToPlay.
    for (int start = 0; start + block <= loop.getNumSamples(); start += block)
    {
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom(c, 0, loop, c, start, block);
        p.processBlock(buffer, midi);
        for (int i = 0; i < block; ++i)
            for (int c = 0; c < 2; ++c)
                frames[(size_t)(2 * i + c)] = buffer.getSample(c, i);
        std::fwrite(frames.data(), sizeof(float), frames.size(), out);
    }
    std::fclose(out);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    // Declared before any processor so that it is destroyed after them: JUCE's message manager has
    // to exist for as long as the objects that rely on it.
    juce::ScopedJuceInitialiser_GUI juce;
    if (argc >= 4) return runOne(argv, argc);
    const char* flavours[] = {"Butter", "Honey", "Jam", "Charred"};
    const char* modes[] = {"Off", "2x", "4x"};

    std::printf("Latency in host samples per oversampling mode (rows) and flavour (columns):\n");
    for (double rate : {44100.0, 48000.0})
    {
        BrizzerProcessor p;
        p.prepareToPlay(rate, 512);
        std::printf("  %.1f kHz, reported %d\n", rate / 1000.0, p.getLatencySamples());
        // Indexed by oversampling mode first and flavour second. The table covers every
        // combination, while the reported figure above is for the parameters as they stand in a
        // new processor.
        const auto& latency = p.renderState().configLatency;
        for (int os = 0; os < 3; ++os)
            std::printf("    %-3s %5d %5d %5d %5d\n", modes[os], latency[os][0], latency[os][1],
                        latency[os][2], latency[os][3]);
    }
    std::printf("\n");

    std::printf("Vidu Brizzer realtime factor (audio seconds per CPU second of processBlock), %u cores\n\n",
                std::thread::hardware_concurrency());
    std::printf("%-8s %-5s %-4s | %12s %12s | %12s %12s\n", "flavour", "extra", "os", "44.1k/64", "44.1k/512",
                "48k/64", "48k/512");

    const double rates[] = {44100.0, 48000.0};
    const int blocks[] = {64, 512};
    // Built once per rate, outside the table, because the drum period is a quarter of a second:
    // 11025 samples at 44.1 kHz, 12000 at 48 kHz. The index matches that of rates.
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
                        // A new processor per cell, so no state carries over from the previous
                        // configuration.
                        BrizzerProcessor p;
                        setParam(p.tree(), "flavor", (float)f);
                        setParam(p.tree(), "extra", (float)extra);
                        setParam(p.tree(), "os", (float)os);
                        p.setRateAndBufferSizeDetails(rates[r], blocks[b]);
                        p.prepareToPlay(rates[r], blocks[b]);
                        // A result of 50 means 50 s of audio per CPU second, or 2 % of one core in
                        // real time.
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
            // The joined parameter name is a temporary String that lives until setParam returns,
            // so the raw pointer stays valid during the call.
            for (int m = 0; m < numModules; ++m)
                setParam(engine.tree(), (juce::String(modulePrefixes[m]) + "_on").toRawUTF8(), 1.0f);
            engine.prepareToPlay(rates[r], blocks[b]);
            std::printf("  %5.1f kHz, block %3d: %10.1f\n", rates[r] / 1000.0, blocks[b],
                        realtimeFactor(engine, loops[r], rates[r], blocks[b]));
        }
    return 0;
}
