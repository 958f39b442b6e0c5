#pragma once

#include <bit>
#include <cfloat>
#include <cstdint>

// Inline powers, exponentials, logarithms and tanh for the per-sample kernels. Each evaluates a
// polynomial in double precision after reducing its argument with bit operations, so it needs no
// library call, no table and no branch, and the same code runs on one double or on a pair of them
// (left and right side by side in one SSE2 register). Worst relative errors over the ranges the
// kernels use are measured in the tests (a few 1e-12 at most); the float overloads round the
// double result once.
namespace fast
{
using Double2 = double __attribute__((vector_size(16)));
using Bits2 = unsigned long long __attribute__((vector_size(16)));

namespace detail
{
inline std::uint64_t bitsOf(double x)
{
    return std::bit_cast<std::uint64_t>(x);
}
inline double fromBits(std::uint64_t b)
{
    return std::bit_cast<double>(b);
}
inline Bits2 bitsOf(Double2 x)
{
    return (Bits2)x;
}
inline Double2 fromBits(Bits2 b)
{
    return (Double2)b;
}
template <class T> inline T splat(double c)
{
    return T{} + c;
}
template <class T> inline T minOf(T a, T b)
{
    return a < b ? a : b;
}
template <class T> inline T maxOf(T a, T b)
{
    return a > b ? a : b;
}

constexpr double log2e = 1.4426950408889634;
constexpr double ln2 = 0.6931471805599453;
constexpr double log10of2 = 0.30102999566398120;
constexpr std::uint64_t signBit = 0x8000000000000000ULL;
} // namespace detail

// 2^x. Arguments below -1022 give 2^-1022 and above 1023 give 2^1023.
template <class T> inline T exp2(T x)
{
    using namespace detail;
    x = maxOf(x, splat<T>(-1022.0));
    x = minOf(x, splat<T>(1023.0));
    // Adding 1.5 * 2^52 rounds to the nearest integer k and leaves k in the low bits.
    constexpr double shifter = 6755399441055744.0;
    const T t = x + shifter;
    const T k = t - shifter;
    const T f = x - k; // within [-0.5, 0.5]
    // Taylor series of 2^f to degree 10: truncation below 2e-13.
    T p = splat<T>(7.054911620801121e-09);
    p = p * f + 1.0178086009239696e-07;
    p = p * f + 1.3215486790144305e-06;
    p = p * f + 1.5252733804059838e-05;
    p = p * f + 1.5403530393381606e-04;
    p = p * f + 1.3333558146428441e-03;
    p = p * f + 9.6181291076284770e-03;
    p = p * f + 5.5504108664821576e-02;
    p = p * f + 2.4022650695910070e-01;
    p = p * f + 6.9314718055994531e-01;
    p = p * f + 1.0;
    const auto scale = (bitsOf(t) - bitsOf(splat<T>(shifter)) + 1023) << 52;
    return p * fromBits(scale);
}

// log2(x) for x > 0; zero and subnormal arguments give -1022.
template <class T> inline T log2(T x)
{
    using namespace detail;
    x = maxOf(x, splat<T>(DBL_MIN));
    const auto b = bitsOf(x);
    const auto biased = b >> 52; // the sign is clear: the biased exponent
    T m = fromBits((b & 0x000FFFFFFFFFFFFFULL) | 0x3FF0000000000000ULL); // [1, 2)
    T e = fromBits(biased | 0x4330000000000000ULL) - (4503599627370496.0 + 1023.0);
    const auto high = m > 1.4142135623730951;
    m = high ? m * 0.5 : m;
    e = high ? e + 1.0 : e;
    // ln m = 2 atanh(t) with |t| <= 0.172: the series to t^15 leaves about 3e-14.
    const T t = (m - 1.0) / (m + 1.0);
    const T s = t * t;
    T p = splat<T>(1.0 / 15.0);
    p = p * s + 1.0 / 13.0;
    p = p * s + 1.0 / 11.0;
    p = p * s + 1.0 / 9.0;
    p = p * s + 1.0 / 7.0;
    p = p * s + 1.0 / 5.0;
    p = p * s + 1.0 / 3.0;
    p = p * s + 1.0;
    return e + (2.0 * log2e) * (t * p);
}

// x^y for x > 0 (x = 0 gives about 2^(-1022 y)).
template <class T> inline T pow(T x, T y)
{
    return fast::exp2(y * fast::log2(x));
}

template <class T> inline T exp(T x)
{
    return fast::exp2(x * detail::log2e);
}

template <class T> inline T log(T x)
{
    return fast::log2(x) * detail::ln2;
}

template <class T> inline T log10(T x)
{
    return fast::log2(x) * detail::log10of2;
}

// tanh x: its odd series to x^11 below 0.125, 1 - 2 / (e^2|x| + 1) beyond, the sign put back.
template <class T> inline T tanh(T x)
{
    using namespace detail;
    const auto signOf = bitsOf(x) & signBit;
    const T a = fromBits(bitsOf(x) & ~signBit);
    const T s = a * a;
    T p = splat<T>(-1382.0 / 155925.0);
    p = p * s + 62.0 / 2835.0;
    p = p * s - 17.0 / 315.0;
    p = p * s + 2.0 / 15.0;
    p = p * s - 1.0 / 3.0;
    p = p * s + 1.0;
    const T nearZero = a * p;
    const T beyond = 1.0 - 2.0 / (fast::exp2(a * (2.0 * log2e)) + 1.0);
    const T r = a < 0.125 ? nearZero : beyond;
    return fromBits(bitsOf(r) | signOf);
}

// Single-precision callers: the double result rounded once.
inline float exp2(float x)
{
    return (float)fast::exp2((double)x);
}
inline float log2(float x)
{
    return (float)fast::log2((double)x);
}
inline float pow(float x, float y)
{
    return (float)fast::pow((double)x, (double)y);
}
inline float exp(float x)
{
    return (float)fast::exp((double)x);
}
inline float log(float x)
{
    return (float)fast::log((double)x);
}
inline float log10(float x)
{
    return (float)fast::log10((double)x);
}
inline float tanh(float x)
{
    return (float)fast::tanh((double)x);
}
} // namespace fast
