#pragma once

#include <cmath>

// The largest magnitude a module lets into its recursive arithmetic: 1e18 (about +360 dBFS)
// keeps squares and products of samples finite in single precision, so finite input always gives
// finite output. Nothing a module is fed from upstream may stick in its memories either: a
// non-finite sample counts as silence.
constexpr float headroomLimit = 1.0e18f;

inline float withinHeadroom(float x)
{
    if (std::abs(x) <= headroomLimit) return x;
    return std::isnan(x) ? 0.0f : std::copysign(headroomLimit, x);
}

inline void limitToHeadroom(float* x, int n)
{
    for (int t = 0; t < n; ++t)
        x[t] = withinHeadroom(x[t]);
}
