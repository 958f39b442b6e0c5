#pragma once

// The measurement shared by the benchmarks: a fixed drum loop and the CPU time of processBlock
// alone on the calling thread.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <ctime>

namespace bench
{
inline double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

// Kick on the beat, a snare on the off-beat, a little noise in between.
inline juce::AudioBuffer<float> drumLoop(double rate, double seconds)
{
    const int n = (int)(rate * seconds);
    juce::AudioBuffer<float> loop(2, n);
    juce::Random random(1234);
    const int period = (int)(rate * 0.25);
    for (int i = 0; i < n; ++i)
    {
        const double t = (i % period) / rate;
        const bool snare = (i / period) % 2 == 1;
        const double kick =
            std::sin(2.0 * juce::MathConstants<double>::pi * (55.0 + 90.0 * std::exp(-t * 30.0)) * t) *
            std::exp(-t * 9.0);
        for (int c = 0; c < 2; ++c)
        {
            const double hiss = (2.0 * random.nextDouble() - 1.0) * std::exp(-t * (snare ? 14.0 : 60.0));
            loop.setSample(c, i, (float)(0.6 * kick + (snare ? 0.35 : 0.08) * hiss));
        }
    }
    return loop;
}

// CPU seconds of processBlock for the whole loop in blocks, after one pass that warms caches and
// settles fades.
inline double processSeconds(juce::AudioProcessor& p, const juce::AudioBuffer<float>& loop, int block,
                             int passes = 2)
{
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    double cpu = 0.0;
    const int n = loop.getNumSamples();
    for (int pass = 0; pass < passes; ++pass)
    {
        cpu = 0.0;
        for (int start = 0; start + block <= n; start += block)
        {
            for (int c = 0; c < 2; ++c)
                buffer.copyFrom(c, 0, loop, c, start, block);
            const double t0 = threadSeconds();
            p.processBlock(buffer, midi);
            cpu += threadSeconds() - t0;
        }
    }
    return cpu;
}

// Audio seconds per CPU second of processBlock.
inline double realtimeFactor(juce::AudioProcessor& p, const juce::AudioBuffer<float>& loop, double rate,
                             int block)
{
    const double cpu = processSeconds(p, loop, block);
    const int n = loop.getNumSamples();
    return (double)(n / block * block) / rate / std::max(cpu, 1e-9);
}

inline void setParam(juce::AudioProcessorValueTreeState& tree, const char* id, float value)
{
    auto* p = tree.getParameter(id);
    p->setValueNotifyingHost(p->convertTo0to1(value));
}
} // namespace bench
