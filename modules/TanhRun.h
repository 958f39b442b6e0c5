#pragma once

#include "DriveMath.h"
#include "FastMath.h"

// tanh over a run of samples, four lanes at a time (within 2e-7 of the exact value, relative; see
// the float approximations' table test), for the saturators that feed nothing back and so can
// run between the recursive passes of their kernels.
inline void tanhRun(float* x, int n)
{
    int t = 0;
    for (; t + 4 <= n; t += 4)
        _mm_storeu_ps(x + t, fastmath::tanh(_mm_loadu_ps(x + t)));
    if (t < n)
    {
        alignas(16) float rest[4] = {};
        for (int i = t; i < n; ++i)
            rest[i - t] = x[i];
        _mm_store_ps(rest, fastmath::tanh(_mm_load_ps(rest)));
        for (int i = t; i < n; ++i)
            x[i] = rest[i - t];
    }
}

#if BRIZZER_X86
// tanh over a run as `saturate` computes it (from one double exponential, within an ulp of the
// exact value), four lanes at a time where AVX2 and FMA are available: for curves whose output
// reaches a quantiser, where the four-lane float tanh's last bits would show. The lanes' exponential
// is not the library's, so they round to the other neighbour of `saturate` on a few inputs (under
// one in 100 000 of the floats it saturates); the tests bound them to one ulp of it.
BRIZZER_WIDE_INLINE __m128 saturateLanes(__m128 v)
{
    const __m128 signBit = _mm_set1_ps(-0.0f);
    const __m128 a = _mm_andnot_ps(signBit, v);
    const __m256d wide = _mm256_cvtps_pd(_mm_min_ps(_mm_set1_ps(20.0f), a)); // NaN stays NaN
    const __m256d e = fastmath::wide::exp(_mm256_add_pd(wide, wide));
    const __m256d one = _mm256_set1_pd(1.0);
    const __m128 th = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_sub_pd(e, one), _mm256_add_pd(e, one)));
    const __m128 withSign = _mm_or_ps(th, _mm_and_ps(signBit, v));
    const __m128 small = _mm_cmplt_ps(a, _mm_set1_ps(4.0e-4f));
    return _mm_or_ps(_mm_and_ps(small, v), _mm_andnot_ps(small, withSign));
}

BRIZZER_WIDE inline void saturateRunWide(float* x, int n)
{
    int t = 0;
    for (; t + 4 <= n; t += 4)
        _mm_storeu_ps(x + t, saturateLanes(_mm_loadu_ps(x + t)));
    if (t < n)
    {
        // Through the lanes as well, so that every sample of a run takes the same arithmetic.
        alignas(16) float rest[4] = {};
        for (int i = t; i < n; ++i)
            rest[i - t] = x[i];
        _mm_store_ps(rest, saturateLanes(_mm_load_ps(rest)));
        for (int i = t; i < n; ++i)
            x[i] = rest[i - t];
    }
}
#endif

inline void saturateRun(float* x, int n)
{
#if BRIZZER_X86
    if (widepath::active()) return saturateRunWide(x, n);
#endif
    for (int t = 0; t < n; ++t)
        x[t] = saturate(x[t]);
}
