// One convolver's cost per input sample for a given block and levels, to choose where its levels
// start: ns per sample (best of the rounds), with every response loaded and every input played in
// calls of the given length.
//
//   convolver_level_bench outputs taps inputs call rounds block [level ...]
//   e.g. convolver_level_bench 3 1111 2 512 20 64 256

#include "../modules/PartitionedConvolver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 7)
    {
        std::fprintf(stderr, "usage: %s outputs taps inputs call rounds block [level ...]\n", argv[0]);
        return 1;
    }
    const int outputs = std::atoi(argv[1]), taps = std::atoi(argv[2]), inputs = std::atoi(argv[3]);
    const int call = std::max(std::atoi(argv[4]), 1), rounds = std::max(std::atoi(argv[5]), 1);
    const int block = std::atoi(argv[6]);
    std::vector<int> levels;
    for (int i = 7; i < argc; ++i)
        levels.push_back(std::atoi(argv[i]));

    PartitionedConvolver conv;
    if (levels.empty() && block == 0)
        conv.prepare(convolverBlockFor(taps), outputs, taps, inputs);
    else
        conv.prepareLevels(block, levels, outputs, taps, inputs);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (int j = 0; j < outputs; ++j)
    {
        std::vector<double> h((size_t)taps);
        for (int i = 0; i < taps; ++i)
            h[(size_t)i] = dist(rng) * std::exp(-4.0 * i / taps);
        conv.loadImpulse(j, h.data(), taps);
    }
    std::vector<float> input((size_t)call);
    for (auto& x : input)
        x = (float)dist(rng);
    std::vector<std::vector<double>> outs((size_t)outputs, std::vector<double>((size_t)call));
    std::vector<double*> pointers;
    for (auto& o : outs)
        pointers.push_back(o.data());

    const int samplesPerRound = 1 << 16;
    double best = 1e30, sink = 0.0;
    for (int r = 0; r < rounds; ++r)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int done = 0; done < samplesPerRound; done += call)
            for (int c = 0; c < inputs; ++c)
                conv.process(c, input.data(), call, pointers.data());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, seconds);
        sink += outs[0][0];
    }
    std::printf("%.2f ns/sample (%d levels, longest block %d)%s\n", best * 1e9 / samplesPerRound / inputs,
                (int)levels.size(), conv.longestBlock(), sink == 12345.0 ? " " : "");
    return 0;
}
