#pragma once

// Small helpers shared by the drive, color and clip tests.

#include "../TestHelpers.h"

#include <cmath>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace drivekit
{
using Settings = std::initializer_list<std::pair<const char*, float>>;

// An engine holding one module (switched on), with the given parameters set before it is
// prepared, so that the intensity starts where it is set.
inline std::unique_ptr<SketchProcessor> makeEngine(int module, int typeMask, Settings settings,
                                                   double rate = 48000.0, int block = 512)
{
    auto e = std::make_unique<SketchProcessor>(1 << module, typeMask);
    testutil::setParam(e->tree(), juce::String(modulePrefixes[module]) + "_on", 1.0f);
    for (const auto& [id, value] : settings)
        testutil::setParam(e->tree(), id, value);
    e->prepareToPlay(rate, block);
    return e;
}

inline testutil::Stereo drums(int n, double rate = 48000.0, unsigned seed = 7, float gain = 1.0f)
{
    testutil::Stereo s{testutil::drumSignal(n, rate, seed, 0), testutil::drumSignal(n, rate, seed, 1)};
    for (auto* ch : {&s.l, &s.r})
        for (auto& v : *ch)
            v *= gain;
    return s;
}

inline testutil::Stereo constant(int n, float value)
{
    return {std::vector<float>((size_t)n, value), std::vector<float>((size_t)n, value)};
}

// The largest magnitude; NaN when any sample is NaN.
inline float peak(const std::vector<float>& x, size_t from = 0)
{
    float p = 0.0f;
    for (size_t i = from; i < x.size(); ++i)
    {
        if (std::isnan(x[i])) return x[i];
        p = std::max(p, std::abs(x[i]));
    }
    return p;
}

// The input delayed by d samples (zeros first).
inline std::vector<float> delayed(const std::vector<float>& x, int d)
{
    std::vector<float> y(x.size(), 0.0f);
    for (size_t i = (size_t)d; i < x.size(); ++i)
        y[i] = x[i - (size_t)d];
    return y;
}
} // namespace drivekit
