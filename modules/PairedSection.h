#pragma once

#include "../platform/WidePath.h"
#include "Biquad.h"

// One direct-form-I biquad section with left and right side by side in two lanes, each lane the
// arithmetic of StereoBiquad::process in the same order, for kernels that keep a section's
// coefficients and history in registers across a run of samples.
struct PairedSection
{
    __m128d b0, b1, b2, a1, a2, x1, x2, y1, y2;

    // The histories as [left, right] pairs.
    PairedSection(double kb0, double kb1, double kb2, double ka1, double ka2, __m128d px1, __m128d px2,
                  __m128d py1, __m128d py2)
        : b0(_mm_set1_pd(kb0)), b1(_mm_set1_pd(kb1)), b2(_mm_set1_pd(kb2)), a1(_mm_set1_pd(ka1)),
          a2(_mm_set1_pd(ka2)), x1(px1), x2(px2), y1(py1), y2(py2)
    {
    }

    __m128d run(__m128d in)
    {
        __m128d y = _mm_mul_pd(b0, in);
        y = _mm_add_pd(y, _mm_mul_pd(b1, x1));
        y = _mm_add_pd(y, _mm_mul_pd(b2, x2));
        y = _mm_sub_pd(y, _mm_mul_pd(a1, y1));
        y = _mm_sub_pd(y, _mm_mul_pd(a2, y2));
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// A StereoBiquad's coefficients and history in registers, and back; chained sections pass each
// other the rounded float output, as StereoBiquads do.
struct StereoSection : PairedSection
{
    explicit StereoSection(const StereoBiquad& s)
        : PairedSection(s.b0, s.b1, s.b2, s.a1, s.a2, _mm_loadu_pd(s.x1), _mm_loadu_pd(s.x2),
                        _mm_loadu_pd(s.y1), _mm_loadu_pd(s.y2))
    {
    }

    void storeTo(StereoBiquad& s) const
    {
        _mm_storeu_pd(s.x1, x1);
        _mm_storeu_pd(s.x2, x2);
        _mm_storeu_pd(s.y1, y1);
        _mm_storeu_pd(s.y2, y2);
    }

    // Input and output are float values held in doubles.
    __m128d step(__m128d x) { return _mm_cvtps_pd(_mm_cvtpd_ps(run(x))); }
};
