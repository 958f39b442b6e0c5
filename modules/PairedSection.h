#pragma once

#include "../platform/WidePath.h"
#include "Biquad.h"

// A direct-form-I biquad section's output in every lane of a vector, in StereoBiquad::process's
// order: the feed-forward taps, then the feedback. Kernels that hold several sections in the lanes
// of one register all take their arithmetic from here. It uses the vector types' own operators,
// which need no instruction set of their own, so one body serves two lanes on any path and four on
// the wide one; the build keeps every product and sum separately rounded. Vectors go by reference
// because a four-lane one by value would change the calling convention on the portable path.
template <class V>
[[gnu::always_inline]] inline void biquadLanes(const V& b0, const V& b1, const V& b2, const V& a1,
                                               const V& a2, const V& in, const V& x1, const V& x2,
                                               const V& y1, const V& y2, V& out)
{
    out = (((b0 * in + b1 * x1) + b2 * x2) - a1 * y1) - a2 * y2;
}

// biquadLanes for a section that keeps its histories itself: the output, then the histories one
// sample on.
template <class V>
[[gnu::always_inline]] inline void advanceBiquadLanes(const V& b0, const V& b1, const V& b2, const V& a1,
                                                      const V& a2, V& x1, V& x2, V& y1, V& y2, const V& in,
                                                      V& out)
{
    biquadLanes(b0, b1, b2, a1, a2, in, x1, x2, y1, y2, out);
    x2 = x1;
    x1 = in;
    y2 = y1;
    y1 = out;
}

// A transposed-direct-form-II section's step in every lane, in the order of the scalar section:
// the output, then the two states.
template <class V>
[[gnu::always_inline]] inline void transposedBiquadLanes(const V& b0, const V& b1, const V& b2, const V& a1,
                                                         const V& a2, const V& x, V& s1, V& s2, V& out)
{
    out = b0 * x + s1;
    s1 = (b1 * x - a1 * out) + s2;
    s2 = b2 * x - a2 * out;
}

// One direct-form-I biquad section with left and right side by side in two lanes, for kernels that
// keep a section's coefficients and history in registers across a run of samples.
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
        __m128d y;
        advanceBiquadLanes(b0, b1, b2, a1, a2, x1, x2, y1, y2, in, y);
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
