#pragma once

// Helpers shared by the echo buss and vulf tests.

#include "../TestHelpers.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace tone_kit
{
constexpr double pi = 3.141592653589793;

// Response at hz of taps spaced at the rate.
inline std::complex<double> responseAt(const std::vector<float>& h, double hz, double rate)
{
    std::complex<double> sum = 0.0;
    for (size_t n = 0; n < h.size(); ++n)
        sum += (double)h[n] * std::polar(1.0, -2.0 * pi * hz * (double)n / rate);
    return sum;
}

inline double magnitudeDb(const std::vector<float>& h, double hz, double rate)
{
    return 20.0 * std::log10(std::abs(responseAt(h, hz, rate)));
}

inline double phaseDegrees(const std::vector<float>& h, double hz, double rate)
{
    return std::arg(responseAt(h, hz, rate)) * 180.0 / pi;
}

// The largest deviation in dB of h at its rate from the stored taps at 44.1 kHz, from 20 Hz to
// 0.4 times the rate, on a grid of 1 % steps.
inline double worstDeviationDb(const std::vector<float>& h, double rate, const std::vector<float>& stored)
{
    double worst = 0.0;
    for (double hz = 20.0; hz < 0.4 * rate; hz *= 1.01)
    {
        const double e = magnitudeDb(h, hz, rate) - magnitudeDb(stored, hz, 44100.0);
        if (std::abs(e) > std::abs(worst)) worst = e;
    }
    return worst;
}

// Both channels through a module's block kernel, process(state, left, right, n), in blocks.
template <typename State, typename Process>
testutil::Stereo runInBlocks(State& s, testutil::Stereo in, int block, Process process)
{
    const int n = (int)in.l.size();
    for (int start = 0; start < n; start += block)
        process(s, in.l.data() + start, in.r.data() + start, std::min(block, n - start));
    return in;
}
} // namespace tone_kit
