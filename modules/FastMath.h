#pragma once

#include "../platform/WidePath.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

// The fast transcendental functions of the per-sample paths, one family for every module:
// - double, one value at a time: exp, expm1, log and tanh, each in two builds (below);
// - float, four lanes at a time (V) or one: log2, exp2, exp, expm1 and tanh;
// - fastmath::wide, on the wide path only: the double exp and log and the float functions on
//   AVX registers;
// - fastmath::reproducible: ln and e^x whose bits do not depend on the processor.
//
// The double functions stay well inside a relative error of 1e-6 (see the bounds at each). Fma =
// true uses fused multiply-adds and may only run inside a function compiled for AVX and FMA
// (`widepath::active()` decides at run time); Fma = false is plain C++. A kernel that uses them
// is instantiated for both and wrapped once per target, so the helpers inline into each.

#define FAST_MATH_INLINE [[gnu::always_inline]] inline

namespace fastmath
{
template <bool Fma> FAST_MATH_INLINE double madd(double a, double b, double c)
{
    if constexpr (Fma)
        return __builtin_fma(a, b, c);
    else
        return a * b + c;
}

namespace detail
{
// 2^(j/64), j = 0 to 63.
inline constexpr double exp2Table[64] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0, 0x1.0874518759bc8p+0,
    0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0, 0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0,
    0x1.172b83c7d517bp+0, 0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0, 0x1.2d285a6e4030bp+0,
    0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0, 0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0, 0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0, 0x1.56f4736b527dap+0,
    0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0, 0x1.6247eb03a5585p+0, 0x1.6623882552225p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0, 0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0, 0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0,
    0x1.9c49182a3f090p+0, 0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0, 0x1.bcc1e904bc1d2p+0,
    0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0, 0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0,
    0x1.d5818dcfba487p+0, 0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0, 0x1.fa7c1819e90d8p+0,
};
// Rounded reciprocals of the centres 1 + (i + 0.5)/64 of the mantissa intervals, and the exact
// negated logarithms of those reciprocals.
inline constexpr double logInverse[64] = {
    0x1.fc07f01fc07f0p-1, 0x1.f44659e4a4271p-1, 0x1.ecc07b301ecc0p-1, 0x1.e573ac901e574p-1,
    0x1.de5d6e3f8868ap-1, 0x1.d77b654b82c34p-1, 0x1.d0cb58f6ec074p-1, 0x1.ca4b3055ee191p-1,
    0x1.c3f8f01c3f8f0p-1, 0x1.bdd2b899406f7p-1, 0x1.b7d6c3dda338bp-1, 0x1.b2036406c80d9p-1,
    0x1.ac5701ac5701bp-1, 0x1.a6d01a6d01a6dp-1, 0x1.a16d3f97a4b02p-1, 0x1.9c2d14ee4a102p-1,
    0x1.970e4f80cb872p-1, 0x1.920fb49d0e229p-1, 0x1.8d3018d3018d3p-1, 0x1.886e5f0abb04ap-1,
    0x1.83c977ab2beddp-1, 0x1.7f405fd017f40p-1, 0x1.7ad2208e0ecc3p-1, 0x1.767dce434a9b1p-1,
    0x1.724287f46debcp-1, 0x1.6e1f76b4337c7p-1, 0x1.6a13cd1537290p-1, 0x1.661ec6a5122f9p-1,
    0x1.623fa77016240p-1, 0x1.5e75bb8d015e7p-1, 0x1.5ac056b015ac0p-1, 0x1.571ed3c506b3ap-1,
    0x1.5390948f40febp-1, 0x1.5015015015015p-1, 0x1.4cab88725af6ep-1, 0x1.49539e3b2d067p-1,
    0x1.460cbc7f5cf9ap-1, 0x1.42d6625d51f87p-1, 0x1.3fb013fb013fbp-1, 0x1.3c995a47babe7p-1,
    0x1.3991c2c187f63p-1, 0x1.3698df3de0748p-1, 0x1.33ae45b57bcb2p-1, 0x1.30d190130d190p-1,
    0x1.2e025c04b8097p-1, 0x1.2b404ad012b40p-1, 0x1.288b01288b013p-1, 0x1.25e22708092f1p-1,
    0x1.23456789abcdfp-1, 0x1.20b470c67c0d9p-1, 0x1.1e2ef3b3fb874p-1, 0x1.1bb4a4046ed29p-1,
    0x1.19453808ca29cp-1, 0x1.16e0689427379p-1, 0x1.1485f0e0acd3bp-1, 0x1.12358e75d3033p-1,
    0x1.0fef010fef011p-1, 0x1.0db20a88f4696p-1, 0x1.0b7e6ec259dc8p-1, 0x1.0953f39010954p-1,
    0x1.073260a47f7c6p-1, 0x1.05197f7d73404p-1, 0x1.03091b51f5e1ap-1, 0x1.0101010101010p-1,
};
inline constexpr double logOfInverse[64] = {
    0x1.fe02a6b106799p-8, 0x1.7b91b07d5b126p-6, 0x1.39e87b9febd68p-5, 0x1.b42dd711971b9p-5,
    0x1.16536eea37ae3p-4, 0x1.51b073f06183cp-4, 0x1.8c345d6319b23p-4, 0x1.c5e548f5bc743p-4,
    0x1.fec9131dbeabcp-4, 0x1.1b72ad52f67a2p-3, 0x1.371fc201e8f75p-3, 0x1.526e5e3a1b438p-3,
    0x1.6d60fe719d21bp-3, 0x1.87fa06520c911p-3, 0x1.a23bc1fe2b561p-3, 0x1.bc286742d8cd4p-3,
    0x1.d5c216b4fbb94p-3, 0x1.ef0adcbdc5935p-3, 0x1.0402594b4d041p-2, 0x1.1058bf9ae4ad4p-2,
    0x1.1c898c16999fbp-2, 0x1.2895a13de86a4p-2, 0x1.347dd9a987d56p-2, 0x1.404308686a7e4p-2,
    0x1.4be5f957778a1p-2, 0x1.5767717455a6cp-2, 0x1.62c82f2b9c796p-2, 0x1.6e08eaa2ba1e4p-2,
    0x1.792a55fdd47a1p-2, 0x1.842d1da1e8b18p-2, 0x1.8f11e873662c8p-2, 0x1.99d958117e08ap-2,
    0x1.a484090e5bb09p-2, 0x1.af1293247786bp-2, 0x1.b9858969310fdp-2, 0x1.c3dd7a7cdad4dp-2,
    0x1.ce1af0b85f3ecp-2, 0x1.d83e7258a2f3ep-2, 0x1.e24881a7c6c26p-2, 0x1.ec399d2468cc1p-2,
    0x1.f6123fa7028adp-2, 0x1.ffd2e0857f497p-2, 0x1.04bdf9da926d2p-1, 0x1.0986f4f573521p-1,
    0x1.0e44985d1cc8cp-1, 0x1.12f719593efbdp-1, 0x1.179eabbd899a0p-1, 0x1.1c3b81f713c25p-1,
    0x1.20cdcd192ab6ep-1, 0x1.2555bce98f7cap-1, 0x1.29d37fec2b08bp-1, 0x1.2e47436e40268p-1,
    0x1.32b1339121d71p-1, 0x1.37117b54747b6p-1, 0x1.3b68449fffc23p-1, 0x1.3fb5b84d16f43p-1,
    0x1.43f9fe2f9ce67p-1, 0x1.48353d1ea88dfp-1, 0x1.4c679afccee39p-1, 0x1.50913cc01686bp-1,
    0x1.54b2467999498p-1, 0x1.58cadb5cd7989p-1, 0x1.5cdb1dc6c1765p-1, 0x1.60e32f44788d9p-1,
};

constexpr double sixtyFourOverLn2 = 0x1.71547652b82fep+6;
constexpr double ln2Over64Hi = 0x1.62e42ff000000p-7; // few bits: n times it is exact
constexpr double ln2Over64Lo = -0x1.718432a1b0e26p-41;
constexpr double ln2Hi = 0x1.62e42ff000000p-1;
constexpr double ln2Lo = -0x1.718432a1b0e26p-35;
constexpr double roundingShift = 0x1.8p52; // adding it rounds to an integer held in the low bits
constexpr double minExpArgument = -708.0;
constexpr double maxExpArgument = 709.0;

// x = (64 k + j) ln2/64 + r with |r| <= ln2/128 (a hair more for large |x|); returns 2^k 2^(j/64)
// and sets em1 = e^r - 1 (Taylor to r^4: relative error below 1e-11).
template <bool Fma> FAST_MATH_INLINE double expSplit(double x, double& em1)
{
    // Beyond these the scale's exponent field would wrap; NaN passes the hold.
    x = std::min(std::max(x, minExpArgument), maxExpArgument);
    const double shifted = madd<Fma>(x, sixtyFourOverLn2, roundingShift);
    const double n = shifted - roundingShift;
    const auto bits = std::bit_cast<std::uint64_t>(shifted);
    double r = madd<Fma>(-n, ln2Over64Hi, x);
    r = madd<Fma>(-n, ln2Over64Lo, r);
    const double r2 = r * r;
    const double q = madd<Fma>(r, 1.0 / 24.0, 1.0 / 6.0);
    em1 = madd<Fma>(r2, madd<Fma>(r, q, 0.5), r);
    // The low bits of the shifted value are n in two's complement: j in the lowest six, k above.
    const std::uint64_t scaleBits = std::bit_cast<std::uint64_t>(exp2Table[bits & 63]) + ((bits >> 6) << 52);
    return std::bit_cast<double>(scaleBits);
}
} // namespace detail

// e^x for -708 <= x <= 709; relative error below 1e-13. Arguments beyond are held to those ends
// (so -Inf gives e^-708, about 3e-308, and +Inf e^709); NaN stays NaN.
template <bool Fma> FAST_MATH_INLINE double exp(double x)
{
    double em1;
    const double scale = detail::expSplit<Fma>(x, em1);
    return madd<Fma>(scale, em1, scale);
}

// e^x - 1 for -708 <= x <= 709, relative to e^x - 1 itself (so also near 0): below 1e-11. Held
// like exp beyond.
template <bool Fma> FAST_MATH_INLINE double expm1(double x)
{
    double em1;
    const double scale = detail::expSplit<Fma>(x, em1);
    // For |x| below ln2 the scale lies in [0.5, 2] and scale - 1 is exact.
    return madd<Fma>(scale, em1, scale - 1.0);
}

// e^x - 1 for |x| <= 1/2 alone, relative error below 1e-13: its Taylor series to x^12 in Estrin's
// order, four multiply-adds deep where expm1 waits on a reduction, a table and a series in turn.
template <bool Fma> FAST_MATH_INLINE double expm1Near0(double x)
{
    constexpr double c[12] = {1.0,          1.0 / 2,       1.0 / 6,        1.0 / 24,
                              1.0 / 120,    1.0 / 720,     1.0 / 5040,     1.0 / 40320,
                              1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600};
    const double x2 = x * x, x4 = x2 * x2, x8 = x4 * x4;
    const double a0 = madd<Fma>(c[1], x, c[0]), a1 = madd<Fma>(c[3], x, c[2]), a2 = madd<Fma>(c[5], x, c[4]);
    const double a3 = madd<Fma>(c[7], x, c[6]), a4 = madd<Fma>(c[9], x, c[8]),
                 a5 = madd<Fma>(c[11], x, c[10]);
    const double b0 = madd<Fma>(a1, x2, a0), b1 = madd<Fma>(a3, x2, a2), b2 = madd<Fma>(a5, x2, a4);
    return x * madd<Fma>(b2, x8, madd<Fma>(b1, x4, b0));
}

// ln x for positive normal x (at least 2.2e-308, finite); absolute error below 1e-15 + 2.5e-16 |ln x|
// (the second term is the rounding of the result itself).
// Absolute, not relative: near x = 1 nothing can promise more, and as an exponent (x^p =
// e^(p ln x)) the absolute error is the power's relative error.
template <bool Fma> FAST_MATH_INLINE double log(double x)
{
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const int i = (int)((bits >> 46) & 63);
    const double k = (double)((int)(bits >> 52) - 1023);
    const double m = std::bit_cast<double>((bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
    const double r = madd<Fma>(m, detail::logInverse[i], -1.0); // |r| <= 1/128
    // ln(1 + r) to r^7 (error below 2e-18, which near x = 1 is what the result is made of), in
    // Estrin order for a short chain.
    const double r2 = r * r;
    const double second = madd<Fma>(r, 1.0 / 3.0, -0.5);
    const double fourth = madd<Fma>(r, 0.2, -0.25);
    const double sixth = madd<Fma>(r, 1.0 / 7.0, -1.0 / 6.0);
    const double series = madd<Fma>(r2, madd<Fma>(r2, madd<Fma>(r2, sixth, fourth), second), r);
    const double hi = madd<Fma>(k, detail::ln2Hi, detail::logOfInverse[i]);
    return hi + madd<Fma>(k, detail::ln2Lo, series);
}

// tanh of x held within +-limit (a limit from 0 to 20); relative error below 1e-11. NaN passes
// through. The hold costs nothing: |x| is bounded anyway.
template <bool Fma> FAST_MATH_INLINE double tanhWithin(double x, double limit)
{
    // tanh |x| = (e^2|x| - 1)/(e^2|x| + 1).
    const double a = std::min(std::abs(x), limit);
    const double e = expm1<Fma>(2.0 * a);
    const double t = e / (e + 2.0);
    return x < 0.0 ? -t : (x >= 0.0 ? t : x);
}

// tanh x, the same way; beyond 20 it rounds to 1.
template <bool Fma> FAST_MATH_INLINE double tanh(double x)
{
    return tanhWithin<Fma>(x, 20.0);
}

// --- float, four lanes at a time -------------------------------------------------------------
// Single-precision log2, exp2, exp and tanh for the per-sample kernels, four lanes at a time in
// plain SSE2 (the baseline x86-64), so that both channels, or four samples, share one evaluation.
// Each stays within 1e-6 of the exact value, relative, over the range its kernels use; the tests
// measure the worst case. No table and no branch: the library's calls cost more than the whole
// polynomial here.
using V = __m128;

inline V splat(float x)
{
    return _mm_set1_ps(x);
}

inline V mulAdd(V a, V b, V c)
{
    return _mm_add_ps(_mm_mul_ps(a, b), c);
}

// 2^k for integer lanes k in [-127, 127]; -127 gives 0.
inline V powerOfTwo(__m128i k)
{
    return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(k, _mm_set1_epi32(127)), 23));
}

// log2 x for x >= 0 (0 gives -127; denormals are read as if normal). The mantissa is folded into
// [sqrt 1/2, sqrt 2) and log2 m = 2/ln 2 atanh s with s = (m - 1)/(m + 1), |s| <= 0.1716: four
// terms of the series leave 1e-7.
inline V log2(V x)
{
    const __m128i bits = _mm_castps_si128(x);
    __m128i e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127));
    V m = _mm_castsi128_ps(
        _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f800000)));
    const V high = _mm_cmpge_ps(m, splat(1.41421356f));
    m = _mm_or_ps(_mm_and_ps(high, _mm_mul_ps(m, splat(0.5f))), _mm_andnot_ps(high, m));
    e = _mm_sub_epi32(e, _mm_castps_si128(high)); // the mask is -1 where halved
    const V s = _mm_div_ps(_mm_sub_ps(m, splat(1.0f)), _mm_add_ps(m, splat(1.0f)));
    const V s2 = _mm_mul_ps(s, s);
    V p = mulAdd(s2, splat(0.41219858311113244f), splat(0.5770780163555853f));
    p = mulAdd(p, s2, splat(0.9617966939259757f));
    p = mulAdd(p, s2, splat(2.8853900817779268f));
    return mulAdd(p, s, _mm_cvtepi32_ps(e));
}

// 2^y; y is held to [-127, 127], below -126.5 the result is 0, NaN stays NaN. y = k + f with |f| <= 1/2 and a
// degree-6 series for 2^f.
inline V exp2(V y)
{
    y = _mm_min_ps(splat(127.0f), _mm_max_ps(splat(-127.0f), y)); // NaN stays NaN
    const __m128i k = _mm_cvtps_epi32(y);                         // nearest
    const V f = _mm_sub_ps(y, _mm_cvtepi32_ps(k));
    V p = mulAdd(f, splat(1.5403530393381606e-4f), splat(1.3333558146428441e-3f));
    p = mulAdd(p, f, splat(9.618129107628477e-3f));
    p = mulAdd(p, f, splat(5.5504108664821576e-2f));
    p = mulAdd(p, f, splat(0.2402265069591007f));
    p = mulAdd(p, f, splat(0.6931471805599453f));
    p = mulAdd(p, f, splat(1.0f));
    return _mm_mul_ps(p, powerOfTwo(k));
}

// e^r - 1 for |r| <= ln 2 / 2, degree 7.
inline V expm1Reduced(V r)
{
    V p = mulAdd(r, splat(1.984126984126984e-4f), splat(1.388888888888889e-3f));
    p = mulAdd(p, r, splat(8.333333333333333e-3f));
    p = mulAdd(p, r, splat(4.1666666666666664e-2f));
    p = mulAdd(p, r, splat(0.16666666666666666f));
    p = mulAdd(p, r, splat(0.5f));
    return mulAdd(_mm_mul_ps(p, r), r, r);
}

// x = k ln 2 + r, |r| <= ln 2 / 2, with ln 2 split so that k ln2hi is exact.
inline V reduceExp(V x, __m128i& k)
{
    x = _mm_min_ps(splat(88.0f), _mm_max_ps(splat(-87.0f), x)); // NaN stays NaN
    k = _mm_cvtps_epi32(_mm_mul_ps(x, splat(1.44269504f)));
    const V kf = _mm_cvtepi32_ps(k);
    const V r = _mm_sub_ps(x, _mm_mul_ps(kf, splat(0.693359375f)));
    return _mm_sub_ps(r, _mm_mul_ps(kf, splat(-2.12194440e-4f)));
}

// e^x for x in [-87, 88] (held there).
inline V exp(V x)
{
    __m128i k;
    const V r = reduceExp(x, k);
    return _mm_mul_ps(_mm_add_ps(expm1Reduced(r), splat(1.0f)), powerOfTwo(k));
}

// e^x - 1, also accurate near 0: 2^k (e^r - 1) + (2^k - 1).
inline V expm1(V x)
{
    __m128i k;
    const V r = reduceExp(x, k);
    const V scale = powerOfTwo(k);
    return _mm_add_ps(_mm_mul_ps(expm1Reduced(r), scale), _mm_sub_ps(scale, splat(1.0f)));
}

// tanh x = t / (t + 2) with t = e^(2|x|) - 1, sign restored; beyond 9 it is +-1 in float.
inline V tanh(V x)
{
    const V sign = _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32((int)0x80000000u)));
    const V a = _mm_min_ps(splat(9.0f), _mm_andnot_ps(sign, x));
    const V t = expm1(_mm_add_ps(a, a));
    return _mm_or_ps(_mm_div_ps(t, _mm_add_ps(t, splat(2.0f))), sign);
}

// Single values through lane 0.
inline float log2(float x)
{
    return _mm_cvtss_f32(log2(_mm_set_ss(x)));
}
inline float exp2(float y)
{
    return _mm_cvtss_f32(exp2(_mm_set_ss(y)));
}
inline float exp(float x)
{
    return _mm_cvtss_f32(exp(_mm_set_ss(x)));
}
inline float tanh(float x)
{
    return _mm_cvtss_f32(tanh(_mm_set_ss(x)));
}
// A double belongs to the double functions: here it would be narrowed without a word.
float log2(double) = delete;
float exp2(double) = delete;
float exp(double) = delete;
float tanh(double) = delete;
} // namespace fastmath

// --- the wide path -----------------------------------------------------------------------------
// Callers are compiled for AVX2 and FMA and run only where `widepath::active()`.
#if BRIZZER_X86
namespace fastmath::wide
{
// Four table entries by plain loads: on the processors we measured, a gather takes longer to
// deliver and issues no fewer operations.
BRIZZER_WIDE_INLINE __m256d lookup(const double* table, __m256i index)
{
    const __m128i low = _mm256_castsi256_si128(index), high = _mm256_extracti128_si256(index, 1);
    const __m128d a =
        _mm_loadh_pd(_mm_load_sd(table + _mm_cvtsi128_si64(low)), table + _mm_extract_epi64(low, 1));
    const __m128d b =
        _mm_loadh_pd(_mm_load_sd(table + _mm_cvtsi128_si64(high)), table + _mm_extract_epi64(high, 1));
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(a), b, 1);
}

// The double exp and log four lanes at a time, the same operations in the same order as the scalar
// build with Fma = true, so each lane equals it bit for bit.
BRIZZER_WIDE_INLINE __m256d exp(__m256d x)
{
    const __m256d shift = _mm256_set1_pd(detail::roundingShift);
    // As std::max then std::min in the scalar build: NaN lanes stay NaN.
    x = _mm256_min_pd(_mm256_set1_pd(detail::maxExpArgument),
                      _mm256_max_pd(_mm256_set1_pd(detail::minExpArgument), x));
    const __m256d shifted = _mm256_fmadd_pd(x, _mm256_set1_pd(detail::sixtyFourOverLn2), shift);
    const __m256d n = _mm256_sub_pd(shifted, shift);
    const __m256i bits = _mm256_castpd_si256(shifted);
    __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(detail::ln2Over64Hi), x);
    r = _mm256_fnmadd_pd(n, _mm256_set1_pd(detail::ln2Over64Lo), r);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d q = _mm256_fmadd_pd(r, _mm256_set1_pd(1.0 / 24.0), _mm256_set1_pd(1.0 / 6.0));
    const __m256d em1 = _mm256_fmadd_pd(r2, _mm256_fmadd_pd(r, q, _mm256_set1_pd(0.5)), r);
    const __m256i j = _mm256_and_si256(bits, _mm256_set1_epi64x(63));
    const __m256i table = _mm256_castpd_si256(lookup(detail::exp2Table, j));
    const __m256d scale =
        _mm256_castsi256_pd(_mm256_add_epi64(table, _mm256_slli_epi64(_mm256_srli_epi64(bits, 6), 52)));
    return _mm256_fmadd_pd(scale, em1, scale);
}

// For positive normal finite lanes, as the scalar log.
BRIZZER_WIDE_INLINE __m256d log(__m256d x)
{
    const __m256i bits = _mm256_castpd_si256(x);
    const __m256i i = _mm256_and_si256(_mm256_srli_epi64(bits, 46), _mm256_set1_epi64x(63));
    // The biased exponent as a double, exactly: its bits below those of 2^52.
    const __m256i twoTo52 = _mm256_set1_epi64x(0x4330000000000000ll);
    const __m256d biased =
        _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, 52), twoTo52)),
                      _mm256_castsi256_pd(twoTo52));
    const __m256d k = _mm256_sub_pd(biased, _mm256_set1_pd(1023.0));
    const __m256d m =
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffffll)),
                                            _mm256_set1_epi64x(0x3ff0000000000000ll)));
    const __m256d r = _mm256_fmadd_pd(m, lookup(detail::logInverse, i), _mm256_set1_pd(-1.0));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d second = _mm256_fmadd_pd(r, _mm256_set1_pd(1.0 / 3.0), _mm256_set1_pd(-0.5));
    const __m256d fourth = _mm256_fmadd_pd(r, _mm256_set1_pd(0.2), _mm256_set1_pd(-0.25));
    const __m256d sixth = _mm256_fmadd_pd(r, _mm256_set1_pd(1.0 / 7.0), _mm256_set1_pd(-1.0 / 6.0));
    const __m256d series =
        _mm256_fmadd_pd(r2, _mm256_fmadd_pd(r2, _mm256_fmadd_pd(r2, sixth, fourth), second), r);
    const __m256d hi = _mm256_fmadd_pd(k, _mm256_set1_pd(detail::ln2Hi), lookup(detail::logOfInverse, i));
    return _mm256_add_pd(hi, _mm256_fmadd_pd(k, _mm256_set1_pd(detail::ln2Lo), series));
}

// The float functions eight lanes at a time with fused multiply-adds. The fused roundings make
// them differ from the four-lane ones in the last bits, within the same bounds.
using W = __m256;

BRIZZER_WIDE_INLINE W splat(float x)
{
    return _mm256_set1_ps(x);
}

BRIZZER_WIDE_INLINE W mulAdd(W a, W b, W c)
{
    return _mm256_fmadd_ps(a, b, c);
}

BRIZZER_WIDE_INLINE W select(W mask, W a, W b)
{
    return _mm256_blendv_ps(b, a, mask);
}

BRIZZER_WIDE_INLINE W powerOfTwo(__m256i k)
{
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k, _mm256_set1_epi32(127)), 23));
}

BRIZZER_WIDE_INLINE W log2(W x)
{
    const __m256i bits = _mm256_castps_si256(x);
    __m256i e = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127));
    W m = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)),
                                              _mm256_set1_epi32(0x3f800000)));
    const W high = _mm256_cmp_ps(m, splat(1.41421356f), _CMP_GE_OQ);
    m = select(high, _mm256_mul_ps(m, splat(0.5f)), m);
    e = _mm256_sub_epi32(e, _mm256_castps_si256(high));
    const W s = _mm256_div_ps(_mm256_sub_ps(m, splat(1.0f)), _mm256_add_ps(m, splat(1.0f)));
    const W s2 = _mm256_mul_ps(s, s);
    W p = mulAdd(s2, splat(0.41219858311113244f), splat(0.5770780163555853f));
    p = mulAdd(p, s2, splat(0.9617966939259757f));
    p = mulAdd(p, s2, splat(2.8853900817779268f));
    return mulAdd(p, s, _mm256_cvtepi32_ps(e));
}

BRIZZER_WIDE_INLINE W exp2(W y)
{
    y = _mm256_min_ps(splat(127.0f), _mm256_max_ps(splat(-127.0f), y));
    const __m256i k = _mm256_cvtps_epi32(y);
    const W f = _mm256_sub_ps(y, _mm256_cvtepi32_ps(k));
    W p = mulAdd(f, splat(1.5403530393381606e-4f), splat(1.3333558146428441e-3f));
    p = mulAdd(p, f, splat(9.618129107628477e-3f));
    p = mulAdd(p, f, splat(5.5504108664821576e-2f));
    p = mulAdd(p, f, splat(0.2402265069591007f));
    p = mulAdd(p, f, splat(0.6931471805599453f));
    p = mulAdd(p, f, splat(1.0f));
    return _mm256_mul_ps(p, powerOfTwo(k));
}

BRIZZER_WIDE_INLINE W expm1Reduced(W r)
{
    W p = mulAdd(r, splat(1.984126984126984e-4f), splat(1.388888888888889e-3f));
    p = mulAdd(p, r, splat(8.333333333333333e-3f));
    p = mulAdd(p, r, splat(4.1666666666666664e-2f));
    p = mulAdd(p, r, splat(0.16666666666666666f));
    p = mulAdd(p, r, splat(0.5f));
    return mulAdd(_mm256_mul_ps(p, r), r, r);
}

BRIZZER_WIDE_INLINE W reduceExp(W x, __m256i& k)
{
    x = _mm256_min_ps(splat(88.0f), _mm256_max_ps(splat(-87.0f), x));
    k = _mm256_cvtps_epi32(_mm256_mul_ps(x, splat(1.44269504f)));
    const W kf = _mm256_cvtepi32_ps(k);
    const W r = _mm256_fnmadd_ps(kf, splat(0.693359375f), x);
    return _mm256_fnmadd_ps(kf, splat(-2.12194440e-4f), r);
}

BRIZZER_WIDE_INLINE W exp(W x)
{
    __m256i k;
    const W r = reduceExp(x, k);
    return _mm256_mul_ps(_mm256_add_ps(expm1Reduced(r), splat(1.0f)), powerOfTwo(k));
}

BRIZZER_WIDE_INLINE W expm1(W x)
{
    __m256i k;
    const W r = reduceExp(x, k);
    const W scale = powerOfTwo(k);
    return mulAdd(expm1Reduced(r), scale, _mm256_sub_ps(scale, splat(1.0f)));
}

BRIZZER_WIDE_INLINE W tanh(W x)
{
    const W sign = _mm256_and_ps(x, splat(-0.0f));
    const W a = _mm256_min_ps(splat(9.0f), _mm256_andnot_ps(sign, x));
    const W t = expm1(_mm256_add_ps(a, a));
    return _mm256_or_ps(_mm256_div_ps(t, _mm256_add_ps(t, splat(2.0f))), sign);
}

// Two lanes of exp, expm1 and log (one per channel of a stereo recursion), as the four-lane ones.
// A recursion waits on each result, so the tables are read with two plain loads: a gather takes
// several times as long to deliver.
BRIZZER_WIDE_INLINE __m128d lookup(const double* table, __m128i index)
{
    return _mm_loadh_pd(_mm_load_sd(table + _mm_cvtsi128_si64(index)), table + _mm_extract_epi64(index, 1));
}

BRIZZER_WIDE_INLINE __m128d expSplit(__m128d x, __m128d& em1)
{
    const __m128d shift = _mm_set1_pd(detail::roundingShift);
    x = _mm_min_pd(_mm_set1_pd(detail::maxExpArgument), _mm_max_pd(_mm_set1_pd(detail::minExpArgument), x));
    const __m128d shifted = _mm_fmadd_pd(x, _mm_set1_pd(detail::sixtyFourOverLn2), shift);
    const __m128d n = _mm_sub_pd(shifted, shift);
    const __m128i bits = _mm_castpd_si128(shifted);
    __m128d r = _mm_fnmadd_pd(n, _mm_set1_pd(detail::ln2Over64Hi), x);
    r = _mm_fnmadd_pd(n, _mm_set1_pd(detail::ln2Over64Lo), r);
    const __m128d r2 = _mm_mul_pd(r, r);
    const __m128d q = _mm_fmadd_pd(r, _mm_set1_pd(1.0 / 24.0), _mm_set1_pd(1.0 / 6.0));
    em1 = _mm_fmadd_pd(r2, _mm_fmadd_pd(r, q, _mm_set1_pd(0.5)), r);
    const __m128i j = _mm_and_si128(bits, _mm_set1_epi64x(63));
    const __m128i table = _mm_castpd_si128(lookup(detail::exp2Table, j));
    return _mm_castsi128_pd(_mm_add_epi64(table, _mm_slli_epi64(_mm_srli_epi64(bits, 6), 52)));
}

BRIZZER_WIDE_INLINE __m128d exp(__m128d x)
{
    __m128d em1;
    const __m128d scale = expSplit(x, em1);
    return _mm_fmadd_pd(scale, em1, scale);
}

BRIZZER_WIDE_INLINE __m128d expm1(__m128d x)
{
    __m128d em1;
    const __m128d scale = expSplit(x, em1);
    return _mm_fmadd_pd(scale, em1, _mm_sub_pd(scale, _mm_set1_pd(1.0)));
}

BRIZZER_WIDE_INLINE __m128d expm1Near0(__m128d x)
{
    auto c = [](double v) { return _mm_set1_pd(v); };
    const __m128d x2 = _mm_mul_pd(x, x), x4 = _mm_mul_pd(x2, x2), x8 = _mm_mul_pd(x4, x4);
    const __m128d a0 = _mm_fmadd_pd(c(1.0 / 2), x, c(1.0)), a1 = _mm_fmadd_pd(c(1.0 / 24), x, c(1.0 / 6));
    const __m128d a2 = _mm_fmadd_pd(c(1.0 / 720), x, c(1.0 / 120));
    const __m128d a3 = _mm_fmadd_pd(c(1.0 / 40320), x, c(1.0 / 5040));
    const __m128d a4 = _mm_fmadd_pd(c(1.0 / 3628800), x, c(1.0 / 362880));
    const __m128d a5 = _mm_fmadd_pd(c(1.0 / 479001600), x, c(1.0 / 39916800));
    const __m128d b0 = _mm_fmadd_pd(a1, x2, a0), b1 = _mm_fmadd_pd(a3, x2, a2), b2 = _mm_fmadd_pd(a5, x2, a4);
    return _mm_mul_pd(x, _mm_fmadd_pd(b2, x8, _mm_fmadd_pd(b1, x4, b0)));
}

BRIZZER_WIDE_INLINE __m128d log(__m128d x)
{
    const __m128i bits = _mm_castpd_si128(x);
    const __m128i i = _mm_and_si128(_mm_srli_epi64(bits, 46), _mm_set1_epi64x(63));
    const __m128i twoTo52 = _mm_set1_epi64x(0x4330000000000000ll);
    const __m128d biased = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_srli_epi64(bits, 52), twoTo52)),
                                      _mm_castsi128_pd(twoTo52));
    const __m128d k = _mm_sub_pd(biased, _mm_set1_pd(1023.0));
    const __m128d m = _mm_castsi128_pd(_mm_or_si128(
        _mm_and_si128(bits, _mm_set1_epi64x(0x000fffffffffffffll)), _mm_set1_epi64x(0x3ff0000000000000ll)));
    const __m128d r = _mm_fmadd_pd(m, lookup(detail::logInverse, i), _mm_set1_pd(-1.0));
    const __m128d r2 = _mm_mul_pd(r, r);
    const __m128d second = _mm_fmadd_pd(r, _mm_set1_pd(1.0 / 3.0), _mm_set1_pd(-0.5));
    const __m128d fourth = _mm_fmadd_pd(r, _mm_set1_pd(0.2), _mm_set1_pd(-0.25));
    const __m128d sixth = _mm_fmadd_pd(r, _mm_set1_pd(1.0 / 7.0), _mm_set1_pd(-1.0 / 6.0));
    const __m128d series = _mm_fmadd_pd(r2, _mm_fmadd_pd(r2, _mm_fmadd_pd(r2, sixth, fourth), second), r);
    const __m128d hi = _mm_fmadd_pd(k, _mm_set1_pd(detail::ln2Hi), lookup(detail::logOfInverse, i));
    return _mm_add_pd(hi, _mm_fmadd_pd(k, _mm_set1_pd(detail::ln2Lo), series));
}
} // namespace fastmath::wide
#endif

// --- reproducible ----------------------------------------------------------------------------
// ln x and e^x within 2 and 1 units in the last place, of plain multiplies, adds and one divide:
// no table, branch or fused multiply-add, so every build and every lane gives the same bits and a
// loop over them vectorises as written (with multiply-adds left unfused, as the build compiles
// everything). For a law whose output must not depend on the processor. log takes positive normal
// x; exp takes |x| < 700.
namespace fastmath::reproducible
{
namespace detail
{
FAST_MATH_INLINE double fromBits(std::uint64_t bits)
{
    return std::bit_cast<double>(bits);
}
FAST_MATH_INLINE std::uint64_t bitsOf(double d)
{
    return std::bit_cast<std::uint64_t>(d);
}
constexpr double ln2Hi = 6.93147180369123816490e-01; // ln 2 in two parts; k x ln2Hi is exact
constexpr double ln2Lo = 1.90821492927058770002e-10;

// p = p x + c(i) for i = n - 1 down to 0, unrolled at compile time.
template <int n, typename C> FAST_MATH_INLINE double horner(double p, double x, C c)
{
    if constexpr (n == 0)
        return p;
    else
        return horner<n - 1>(p * x + c(n - 1), x, c);
}

// ln x as below with the series of atanh cut after the term in s^(2 terms + 1).
template <int terms> FAST_MATH_INLINE double logSeries(double x)
{
    // x = 2^k z with z in [sqrt(1/2), sqrt(2)); ln z = 2 atanh(s), s = (z - 1) / (z + 1).
    const std::uint64_t ix = bitsOf(x);
    const std::uint64_t offset = ix - 0x3fe6a09e667f3bcdULL;
    const std::uint64_t kBiased = (offset + 0x4000000000000000ULL) >> 52; // k + 1024
    const double z = fromBits(ix - (offset & 0xfff0000000000000ULL));
    const double k = fromBits(kBiased | 0x4330000000000000ULL) - (4503599627370496.0 + 1024.0);
    const double s = (z - 1.0) / (z + 1.0); // |s| < 0.172
    const double s2 = s * s;
    // Unrolled at compile time, so that a loop over a chunk has no inner loops and vectorises.
    const double q = horner<terms - 1>(
        2.0 / (2 * terms + 1), s2, [](int i) constexpr { return 2.0 / (2 * i + 3); });
    return k * ln2Hi + (k * ln2Lo + (2.0 * s + s * s2 * q));
}

// e^x as below with Taylor's series of e^r to r^degree.
template <int degree> FAST_MATH_INLINE double expSeries(double x)
{
    // x = k ln 2 + r with |r| <= ln 2 / 2.
    constexpr double shifter = 6755399441055744.0; // 1.5 x 2^52: adding it rounds to an integer
    const double t = x * 1.4426950408889634 + shifter;
    const double k = t - shifter;
    const double r = (x - k * ln2Hi) - k * ln2Lo;
    constexpr auto inverseFactorial = [](int n) constexpr
    {
        double f = 1.0;
        for (int i = 2; i <= n; ++i)
            f *= i;
        return 1.0 / f;
    };
    const double p = horner<degree>(inverseFactorial(degree), r, inverseFactorial);
    return p * fromBits((bitsOf(t) - bitsOf(shifter) + 1023) << 52);
}
} // namespace detail

FAST_MATH_INLINE double log(double x)
{
    return detail::logSeries<11>(x);
}

FAST_MATH_INLINE double exp(double x)
{
    return detail::expSeries<13>(x);
}

// The same to within 2e-11 (ln x absolutely, e^x relatively), with half the series: for a law
// whose result is rounded to float.
FAST_MATH_INLINE double logShort(double x)
{
    return detail::logSeries<5>(x);
}

FAST_MATH_INLINE double expShort(double x)
{
    return detail::expSeries<9>(x);
}
} // namespace fastmath::reproducible
