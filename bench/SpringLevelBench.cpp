// The spring's wet level across sample rates: for every tank, the gain of the synthesised response
// as the spring plays it (shaped, normalised and scaled for the rate) in octave bands around 300 Hz,
// 1 kHz and 3 kHz, against 48 kHz's. Once for the recipe's own noise, and averaged over other
// seeds of the same recipe, which is what the recipe gives a band on average: the synthesis draws
// fresh noise at every rate, so one draw's band gains scatter by several tenths of a decibel
// around that. A measurement, not a test.
//
//   spring_level_bench [seeds] [octaves] [first seed]   defaults: 32 seeds, bands one octave wide, 1

#include "../modules/ResponseShaping.h"
#include "../modules/Spring.h"
#include "../modules/SpringImpulse.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
// Seeds far apart: seeds of a linear congruential generator that differ by a small step give
// streams that are shifted copies of one another.
std::uint64_t spread(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

constexpr double centres[] = {300.0, 1000.0, 3000.0};
constexpr int bands = 3;

// Mean power per bin of each band of the response as the spring plays it at the rate.
void bandPowers(const juce::AudioBuffer<float>& synthesised, double rate, double octaves, double out[bands])
{
    const auto shaped = shapeResponse(synthesised.getReadPointer(0), synthesised.getNumSamples(), rate, rate);
    const int length = shaped.getNumSamples();
    int order = 1;
    while ((1 << order) < length)
        ++order;
    const int n = 1 << order;
    juce::dsp::FFT fft(order);
    std::vector<float> spectrum(2 * (size_t)n, 0.0f);
    const auto level = (float)springRateLevel(rate);
    for (int i = 0; i < length; ++i)
        spectrum[(size_t)i] = shaped.getSample(0, i) * level;
    fft.performFrequencyOnlyForwardTransform(spectrum.data(), true);
    for (int b = 0; b < bands; ++b)
    {
        double sum = 0.0;
        int count = 0;
        for (int k = 1; k < n / 2; ++k)
            if (std::abs(std::log2(k * rate / n / centres[b])) <= 0.5 * octaves)
            {
                sum += (double)spectrum[(size_t)k] * spectrum[(size_t)k];
                ++count;
            }
        out[b] = sum / std::max(count, 1);
    }
}
} // namespace

int main(int argc, char** argv)
{
    const int seeds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 32;
    const double octaves = argc > 2 ? std::atof(argv[2]) : 1.0;
    const int first = argc > 3 ? std::atoi(argv[3]) : 1;
    const double rates[] = {48000.0, 44100.0, 88200.0, 96000.0, 176400.0, 192000.0};
    std::printf("dB against 48 kHz in bands of %.2f octave at 300 Hz, 1 kHz, 3 kHz: the recipe's noise | "
                "mean over %d draws\n",
                octaves, seeds);
    for (int tank = 0; tank < springTanks; ++tank)
    {
        double own48[bands] = {}, mean48[bands] = {};
        for (double rate : rates)
        {
            double own[bands] = {}, mean[bands] = {};
            for (int s = 0; s < seeds; ++s)
            {
                const auto seed = s == 0 ? springSeed : spread((std::uint64_t)(first + s));
                double p[bands];
                bandPowers(synthesiseSpringResponse({tank}, defaultSpringTrims(), rate, seed), rate, octaves,
                           p);
                for (int b = 0; b < bands; ++b)
                {
                    if (s == 0) own[b] = p[b];
                    mean[b] += p[b] / seeds;
                }
            }
            if (rate == 48000.0)
                for (int b = 0; b < bands; ++b)
                {
                    own48[b] = own[b];
                    mean48[b] = mean[b];
                }
            std::printf("tank %d %6.1f kHz:", tank, rate / 1000.0);
            for (int b = 0; b < bands; ++b)
                std::printf(" %+5.2f", 10.0 * std::log10(own[b] / own48[b]));
            std::printf("  |");
            for (int b = 0; b < bands; ++b)
                std::printf(" %+5.2f", 10.0 * std::log10(mean[b] / mean48[b]));
            std::printf("\n");
        }
    }
    return 0;
}
