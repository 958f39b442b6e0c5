#pragma once

#include "FastMathFloat.h"

// tanh over a run of samples, four lanes at a time (within 2e-7 of the exact value, relative; see
// the float approximations' table test), for the saturators that feed nothing back and so can
// run between the recursive passes of their kernels.
inline void tanhRun(float* x, int n)
{
    int t = 0;
    for (; t + 4 <= n; t += 4)
        _mm_storeu_ps(x + t, fastf::tanh(_mm_loadu_ps(x + t)));
    if (t < n)
    {
        alignas(16) float rest[4] = {};
        for (int i = t; i < n; ++i)
            rest[i - t] = x[i];
        _mm_store_ps(rest, fastf::tanh(_mm_load_ps(rest)));
        for (int i = t; i < n; ++i)
            x[i] = rest[i - t];
    }
}
