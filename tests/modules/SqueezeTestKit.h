#pragma once

// Test signals and measures shared by the squeeze and punch tests.

#include <algorithm>
#include <cmath>
#include <vector>

namespace squeezekit
{
inline std::vector<float> sine(int n, double rate, double hz, double amplitude)
{
    std::vector<float> v((size_t)n);
    for (int i = 0; i < n; ++i)
        v[(size_t)i] = (float)(amplitude * std::sin(2.0 * 3.14159265358979323846 * hz * i / rate));
    return v;
}

inline double fromDb(double db)
{
    return std::pow(10.0, db / 20.0);
}

inline double rms(const std::vector<float>& v, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += (double)v[(size_t)i] * v[(size_t)i];
    return std::sqrt(sum / std::max(1, to - from));
}

inline double peak(const std::vector<float>& v, int from, int to)
{
    double p = 0.0;
    for (int i = from; i < to; ++i)
        p = std::max(p, (double)std::abs(v[(size_t)i]));
    return p;
}

// Level of out against in over the same span, in dB.
inline double gainDb(const std::vector<float>& out, const std::vector<float>& in, int from, int to)
{
    return 20.0 * std::log10(rms(out, from, to) / rms(in, from, to));
}
} // namespace squeezekit
