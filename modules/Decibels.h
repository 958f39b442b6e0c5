#pragma once

#include <cmath>

// Decibels to a linear gain, with everything at or below -100 dB taken as silence.
inline float gainFromDecibels(float db)
{
    return db <= -100.0f ? 0.0f : std::pow(10.0f, db / 20.0f);
}
inline double gainFromDecibels(double db)
{
    return db <= -100.0 ? 0.0 : std::pow(10.0, db / 20.0);
}
