// Writes the echo buss's stored tone impulse response (modules/EchoBussTables.h) as a C++ source.
//
// Usage: EchoBussTableGenerator <output.cpp>
//
// 1024 taps at 44.1 kHz from the model in ToneImpulseModel.h: the first six taps are fixed, the
// one-pole shelf (corner about 1.6 kHz) carries the +3.5 dB body below a few hundred hertz and
// the +1 dB top, and the tail cuts the lows below about 20 Hz, leaving a DC gain of 0.0457.

#include "ToneImpulseModel.h"

using namespace tone_model;

int main(int argc, char** argv)
{
    generatorName = "EchoBussTableGenerator";
    const ImpulseModel model{.length = 1024,
                             .head = {1.1582284, 0.07052, 0.0551, 0.04291, 0.03327, 0.02565},
                             .dcGain = 0.0457,
                             .a = 0.09331953972,
                             .r = 0.7901773149,
                             .d = 0.0,
                             .rho = 0.0,
                             .tau = 886.0116062,
                             .sigma = 899.1440112,
                             .fadeLength = 60};
    const auto taps = buildCheckedImpulse(model);

    double energy = 0.0;
    for (float t : taps)
        energy += (double)t * t;
    const double share = (double)taps[0] * taps[0] / energy;
    require(share > 0.9885 && share < 0.9895, "the first tap misses its share of the energy");
    for (int n = 1; n < 12; ++n)
        require(taps[(size_t)n] < taps[(size_t)n - 1], "the early taps do not decay");
    require(std::abs(taps[1023]) > 1e-7 && std::abs(taps[1023]) < 1e-5,
            "the last tap is not a few millionths");

    std::vector<ResponsePoint> response = {{5, -9.5, -8.5},    {10, -3.6, -3.0},   {20, 1.3, 1.9},
                                           {1500, 2.45, 2.75}, {3000, 1.55, 1.85}, {6000, 1.05, 1.35}};
    for (double hz = 30.0; hz <= 700.0; hz += 2.0)
        response.push_back({hz, 3.25, 3.75});
    for (double hz = 10000.0; hz <= 22050.0; hz += 50.0)
        response.push_back({hz, 0.85, 1.15});
    requireResponse(taps, response);
    if (failed) return 1;

    FILE* out = openTableSource(argc, argv, "EchoBussTables.h");
    if (out == nullptr) return 1;
    writeFloats(out, "const float echoBussToneImpulse[echoBussImpulseLength]", taps);
    return std::fclose(out) == 0 ? 0 : 1;
}
