/*
 * Turns a corner frequency, gain and quality into the coefficients of a second-order filter
 * section, and measures the response of a finished one. A design takes the cosine and sine of its
 * corner angle from angleOf, which first pulls down corners that are too high, then builds six raw
 * terms for normalise to divide by a0. Both shelves share shelfTerms. No state is kept here: a
 * design takes effect once its result reaches setCoefficients.
 */
#include "Biquad.h"

#include <cmath>

namespace
{
constexpr double twoPi = 6.283185307179586;

// At and above Nyquist the cookbook designs have no damping left (sin w0 reaches 0 there and turns
// negative beyond, making alpha negative and the section unstable). Such corners move here.
constexpr double nyquistFallbackFraction = 0.49;

struct Angle
{
    double c, s;
};

Angle angleOf(double sampleRate, double frequency)
{
    const double w0 = twoPi * biquadDesignFrequency(frequency, sampleRate) / sampleRate;
    return {std::cos(w0), std::sin(w0)};
}

// Dividing here fixes the leading feedback term at 1, which the filter loop and biquadMagnitude
// rely on. a0 must not be zero.
BiquadCoefficients normalise(double b0, double b1, double b2, double a0, double a1, double a2)
{
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}
} // namespace

double biquadDesignFrequency(double frequency, double sampleRate)
{
    // Corners below Nyquist are designed as asked, however close they come.
    if (frequency < 0.5 * sampleRate) return frequency;
    // A NaN frequency fails the comparison above and lands here too. At 44100 Hz, 22050 Hz becomes
    // 21609 Hz.
    return nyquistFallbackFraction * sampleRate;
}

// At 48000 Hz, a 12000 Hz corner with q 0.5 gives c = 0 and alpha = 1, so b becomes 0.25, 0.5,
// 0.25 and both a terms 0. The gain at DC is 1. q must not be zero.
BiquadCoefficients designLowPass(double sampleRate, double frequency, double q)
{
    const auto [c, s] = angleOf(sampleRate, frequency);
    const double alpha = s / (2.0 * q);
    return normalise((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

BiquadCoefficients designHighPass(double sampleRate, double frequency, double q)
{
    const auto [c, s] = angleOf(sampleRate, frequency);
    const double alpha = s / (2.0 * q);
    return normalise((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

// 2 x 0.7071 is exactly the 1.4142 of the fixed-quality designs.
BiquadCoefficients designLowPass(double sampleRate, double frequency)
{
    return designLowPass(sampleRate, frequency, 0.7071);
}

BiquadCoefficients designHighPass(double sampleRate, double frequency)
{
    return designHighPass(sampleRate, frequency, 0.7071);
}

BiquadCoefficients designPeaking(double sampleRate, double frequency, double gainDb, double q)
{
    const auto [c, s] = angleOf(sampleRate, frequency);
    // The square root of the linear gain, since the response at the centre is (alpha * a) / (alpha
    // / a). At +12 dB a is about 2 and the peak about 4; at 0 dB the signal passes unchanged.
    const double a = std::pow(10.0, gainDb / 40.0);
    const double alpha = s / (2.0 * q);
    return normalise(1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c, 1.0 - alpha / a);
}

namespace
{
struct ShelfTerms
{
    double a, c, k;
};

ShelfTerms shelfTerms(double sampleRate, double frequency, double gainDb)
{
    const auto [c, s] = angleOf(sampleRate, frequency);
    const double a = std::pow(10.0, gainDb / 40.0);
    // The long constant is 1 / 0.9 - 1, from the shelf slope of 0.9.
    const double alpha = (s / 2.0) * std::sqrt((a + 1.0 / a) * 0.11111111111111116 + 2.0);
    return {a, c, 2.0 * std::sqrt(a) * alpha};
}
} // namespace

BiquadCoefficients designLowShelf(double sampleRate, double frequency, double gainDb)
{
    const auto [a, c, k] = shelfTerms(sampleRate, frequency, gainDb);
    return normalise(a * ((a + 1.0) - (a - 1.0) * c + k), 2.0 * a * ((a - 1.0) - (a + 1.0) * c),
                     a * ((a + 1.0) - (a - 1.0) * c - k), (a + 1.0) + (a - 1.0) * c + k,
                     -2.0 * ((a - 1.0) + (a + 1.0) * c), (a + 1.0) + (a - 1.0) * c - k);
}

BiquadCoefficients designHighShelf(double sampleRate, double frequency, double gainDb)
{
    const auto [a, c, k] = shelfTerms(sampleRate, frequency, gainDb);
    return normalise(a * ((a + 1.0) + (a - 1.0) * c + k), -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                     a * ((a + 1.0) + (a - 1.0) * c - k), (a + 1.0) - (a - 1.0) * c + k,
                     2.0 * ((a - 1.0) - (a + 1.0) * c), (a + 1.0) - (a - 1.0) * c - k);
}

double biquadMagnitude(const BiquadCoefficients& c, double sampleRate, double frequency)
{
    const double w = twoPi * frequency / sampleRate;
    const double c1 = std::cos(w), s1 = std::sin(w), c2 = std::cos(2.0 * w), s2 = std::sin(2.0 * w);
    // z^-1 = cos w - j sin w
    const double numRe = c.b0 + c.b1 * c1 + c.b2 * c2, numIm = -(c.b1 * s1 + c.b2 * s2);
    const double denRe = 1.0 + c.a1 * c1 + c.a2 * c2, denIm = -(c.a1 * s1 + c.a2 * s2);
    return std::sqrt((numRe * numRe + numIm * numIm) / (denRe * denRe + denIm * denIm));
}
