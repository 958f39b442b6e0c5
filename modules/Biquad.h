#pragma once

#include "../platform/WidePath.h"

#include <cmath>
#include <initializer_list>

// One second-order section in direct form I: double-precision coefficients and history, run on
// single-precision samples. Chained sections pass each other the rounded float output.
struct BiquadCoefficients
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0; // already divided by a0
};

struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

    // A section whose coefficients jump every few samples (fast automation of a low corner at a
    // high rate) can build up its history far beyond any signal until it overflows. Such a
    // history, or a non-finite one, is cleared when the next coefficients arrive; audio never
    // gets near the bound.
    static constexpr double runawayBound = 1.0e6;

    void setCoefficients(const BiquadCoefficients& c)
    {
        if (!(std::abs(y1) < runawayBound && std::abs(y2) < runawayBound && std::abs(x1) < runawayBound &&
              std::abs(x2) < runawayBound))
            clear();
        b0 = c.b0;
        b1 = c.b1;
        b2 = c.b2;
        a1 = c.a1;
        a2 = c.a2;
    }

    void clear() { x1 = x2 = y1 = y2 = 0.0; }

    inline float process(float input)
    {
        const double x = input;
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return (float)y;
    }
};

// Two Biquads with one set of coefficients, left and right run side by side: the same arithmetic
// in the same order as two Biquads, so the results are identical, at about half the cost.
struct StereoBiquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double x1[2] = {}, x2[2] = {}, y1[2] = {}, y2[2] = {}; // [left, right]

    void setCoefficients(const BiquadCoefficients& c)
    {
        for (const double* history : {x1, x2, y1, y2})
            for (int ch = 0; ch < 2; ++ch)
                if (!(std::abs(history[ch]) < Biquad::runawayBound))
                {
                    clear();
                    break;
                }
        b0 = c.b0;
        b1 = c.b1;
        b2 = c.b2;
        a1 = c.a1;
        a2 = c.a2;
    }

    void clear()
    {
        for (double* history : {x1, x2, y1, y2})
            history[0] = history[1] = 0.0;
    }

    inline void process(float& left, float& right)
    {
        const __m128d x = _mm_set_pd((double)right, (double)left);
        const __m128d px1 = _mm_loadu_pd(x1), px2 = _mm_loadu_pd(x2);
        const __m128d py1 = _mm_loadu_pd(y1), py2 = _mm_loadu_pd(y2);
        __m128d y = _mm_mul_pd(_mm_set1_pd(b0), x);
        y = _mm_add_pd(y, _mm_mul_pd(_mm_set1_pd(b1), px1));
        y = _mm_add_pd(y, _mm_mul_pd(_mm_set1_pd(b2), px2));
        y = _mm_sub_pd(y, _mm_mul_pd(_mm_set1_pd(a1), py1));
        y = _mm_sub_pd(y, _mm_mul_pd(_mm_set1_pd(a2), py2));
        _mm_storeu_pd(x2, px1);
        _mm_storeu_pd(x1, x);
        _mm_storeu_pd(y2, py1);
        _mm_storeu_pd(y1, y);
        left = (float)_mm_cvtsd_f64(y);
        right = (float)_mm_cvtsd_f64(_mm_unpackhi_pd(y, y));
    }
};

// The design frequency actually used: the requested one below Nyquist; at or above Nyquist, where
// the designs below would put their poles on or outside the unit circle, 0.49 of the rate. Fixed
// corners and multiples of user frequencies land there in engines at 22.05 or 32 kHz.
double biquadDesignFrequency(double frequency, double sampleRate);

// Audio EQ Cookbook designs. Low- and high-pass have Q 0.7071 (alpha = sin w0 / 1.4142); the
// shelves have slope 0.9.
BiquadCoefficients designLowPass(double sampleRate, double frequency);
BiquadCoefficients designHighPass(double sampleRate, double frequency);
// Low- and high-pass with another quality: alpha = sin w0 / (2 q).
BiquadCoefficients designLowPass(double sampleRate, double frequency, double q);
BiquadCoefficients designHighPass(double sampleRate, double frequency, double q);
BiquadCoefficients designPeaking(double sampleRate, double frequency, double gainDb, double q);
BiquadCoefficients designLowShelf(double sampleRate, double frequency, double gainDb);
BiquadCoefficients designHighShelf(double sampleRate, double frequency, double gainDb);

// The magnitude of a section's response at a frequency.
double biquadMagnitude(const BiquadCoefficients& c, double sampleRate, double frequency);
