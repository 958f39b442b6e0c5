/*
 * Sets the saturator's curve from the amount and applies it in place to runs of stereo samples,
 * four per channel at a time. updateGlue must come before processGlueRun, which only reads the
 * state.
 */
#include "Glue.h"

#include "FastMath.h"

void updateGlue(GlueState& s, float amount)
{
    // For amounts from 0 up, the 0.4 keeps the tanh below from being zero as a divisor; amount 0.2
    // gives 0.92.
    s.hardness = amount * 2.6f + 0.4f;
    s.normaliser = 1.0f / std::tanh(s.hardness);
}

namespace
{
// The run, compiled twice by widepath::twin.
[[gnu::always_inline]] inline void glueRunBody(const GlueState& s, const float* intensity, float* left,
                                               float* right, int n)
{
    using namespace fastmath;
    const V k = splat(s.hardness), normaliser = splat(s.normaliser), one = splat(1.0f);
    auto four = [&](const float* I4, float* x4)
    {
        const V x = _mm_loadu_ps(x4), I = _mm_loadu_ps(I4);
        const V y = _mm_mul_ps(tanh(_mm_mul_ps(k, x)), normaliser);
        const V blended = _mm_add_ps(x, _mm_mul_ps(_mm_sub_ps(y, x), I));
        // Despite its name, set where the intensity is below 1; the other lanes take y itself,
        // free of the blend's rounding.
        const V full = _mm_cmplt_ps(I, one);
        _mm_storeu_ps(x4, _mm_or_ps(_mm_and_ps(full, blended), _mm_andnot_ps(full, y)));
    };
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        four(intensity + i, left + i);
        four(intensity + i, right + i);
    }
    // One to three samples remain; the padded copies avoid reading or writing past the arrays.
    if (i < n)
    {
        float I4[4] = {1.0f, 1.0f, 1.0f, 1.0f}, l4[4] = {}, r4[4] = {};
        for (int j = 0; j < n - i; ++j)
        {
            I4[j] = intensity[i + j];
            l4[j] = left[i + j];
            r4[j] = right[i + j];
        }
        four(I4, l4);
        four(I4, r4);
        for (int j = 0; j < n - i; ++j)
        {
            left[i + j] = l4[j];
            right[i + j] = r4[j];
        }
    }
}
} // namespace

void processGlueRun(const GlueState& s, const float* intensity, float* left, float* right, int n)
{
    widepath::twin<glueRunBody>(s, intensity, left, right, n);
}
