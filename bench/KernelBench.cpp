#include "../modules/Color.h"
#include "../modules/Drive.h"
#include "../modules/EchoBuss.h"
#include "../modules/KessomEq.h"
#include "../modules/Texture.h"
#include "../modules/Width.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

// The per-sample kernels of the color, drive, echo buss, Kessom EQ, texture and width modules
// alone, at 48 kHz on blocks of 512 of drum-like noise bursts, as the flavours set them.
// "time/sample" is per stereo sample.

namespace
{
constexpr int blockSize = 512;
constexpr double rate = 48000.0;

struct Signal
{
    std::vector<float> l, r;
};

// Decaying noise bursts every 6000 samples, about -6 dBFS at their peaks.
Signal bursts(int n)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    Signal s{std::vector<float>((size_t)n), std::vector<float>((size_t)n)};
    for (int t = 0; t < n; ++t)
    {
        const float env = std::exp(-(float)(t % 6000) / 1500.0f);
        s.l[(size_t)t] = dist(rng) * env;
        s.r[(size_t)t] = dist(rng) * env;
    }
    return s;
}

template <typename Kernel> void runBlocks(benchmark::State& state, Kernel&& kernel)
{
    const Signal source = bursts(blockSize * 64);
    Signal work{std::vector<float>(blockSize), std::vector<float>(blockSize)};
    size_t offset = 0;
    for (auto _ : state)
    {
        std::copy_n(source.l.begin() + (long)offset, blockSize, work.l.begin());
        std::copy_n(source.r.begin() + (long)offset, blockSize, work.r.begin());
        kernel(work.l.data(), work.r.data(), blockSize);
        benchmark::DoNotOptimize(work.l.data());
        benchmark::ClobberMemory();
        offset = (offset + blockSize) % source.l.size();
    }
    state.counters["time/sample"] = benchmark::Counter(
        (double)state.iterations() * blockSize, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void kessomerTapeBench(benchmark::State& state)
{
    KessomerState s;
    prepareKessomer(s, rate);
    runBlocks(state, [&](float* l, float* r, int n)
              { processKessomerEq(s, l, r, n, keqTape, rate, 3.0f, -2.0f, 2.5f); });
}

void driveTapeBench(benchmark::State& state)
{
    DriveState s;
    prepareDrive(s, rate, false, false);
    const float tw[6] = {1, 1, 1, 1, 1, 1};
    runBlocks(state, [&](float* l, float* r, int n)
              { processDriveModels(s, l, r, n, driveTape, tw, (float)rate, 0.4f); });
}

void driveInflateBench(benchmark::State& state)
{
    DriveState s;
    prepareDrive(s, rate, false, false);
    const float tw[6] = {1, 1, 1, 1, 1, 1};
    runBlocks(state, [&](float* l, float* r, int n)
              { processDriveModels(s, l, r, n, driveInflate, tw, (float)rate, 0.35f); });
}

void colorNeveBench(benchmark::State& state)
{
    ColorState s;
    prepareColor(s, rate);
    runBlocks(state, [&](float* l, float* r, int n) { processColor(s, colorNeve, 0.7f, l, r, n); });
}

void textureVintageBench(benchmark::State& state)
{
    TextureState s;
    prepareTexture(s);
    setTextureAmounts(s, 0.0f, 1.6f, 1.0f);
    runBlocks(state, [&](float* l, float* r, int n) { processTexture(s, rate, l, r, n, nullptr); });
}

void textureCrushVintageBench(benchmark::State& state)
{
    TextureState s;
    prepareTexture(s);
    setTextureAmounts(s, 0.9f, 1.6f, 1.0f);
    runBlocks(state, [&](float* l, float* r, int n) { processTexture(s, rate, l, r, n, nullptr); });
}

void widthSixtiesBench(benchmark::State& state)
{
    WidthState s;
    prepareWidth(s, rate);
    setWidthAmounts(s, 0.0f, 1.6f, 0.3f, 1.0f);
    runBlocks(state, [&](float* l, float* r, int n) { processWidth(s, rate, l, r, n); });
}

void echoBussKernelBench(benchmark::State& state)
{
    EchoBussState s;
    prepareEchoBuss(s, rate, 1);
    updateEchoBuss(s, 2.0f, 1.2f, 1.0f, 0.0f, 1.0f); // no tone: the sample kernel alone
    runBlocks(state, [&](float* l, float* r, int n) { processEchoBuss(s, l, r, n); });
}
} // namespace

BENCHMARK(kessomerTapeBench);
BENCHMARK(driveTapeBench);
BENCHMARK(driveInflateBench);
BENCHMARK(colorNeveBench);
BENCHMARK(textureVintageBench);
BENCHMARK(textureCrushVintageBench);
BENCHMARK(widthSixtiesBench);
BENCHMARK(echoBussKernelBench);

BENCHMARK_MAIN();
