#pragma once

#include <cmath>

// Decibel conversions of the squeeze and punch detectors, evaluated through the base-2
// functions, which cost a fraction of log10 and pow(10, x) here and agree with them to within
// a few units in the last place.
constexpr float dbPerLog2 = 6.020599913279624f;   // 20 log10(2)
constexpr float log2PerDb = 0.16609640474436813f; // log2(10) / 20
constexpr double dbPerLog2d = 6.020599913279624;
constexpr double log2PerDbd = 0.16609640474436813;

// 20 log10(v) for v > 0.
inline float levelDb(float v)
{
    return dbPerLog2 * std::log2(v);
}
inline double levelDb(double v)
{
    return dbPerLog2d * std::log2(v);
}
// 10^(d/20).
inline float dbGain(float d)
{
    return std::exp2(d * log2PerDb);
}
inline double dbGain(double d)
{
    return std::exp2(d * log2PerDbd);
}
