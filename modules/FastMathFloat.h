#pragma once

#include "../platform/WidePath.h"

// Single-precision log2, exp2, exp and tanh for the per-sample kernels, four lanes at a time in
// plain SSE2 (the baseline x86-64), so that both channels, or four samples, share one evaluation.
// Each stays within 1e-6 of the exact value, relative, over the range its kernels use; the tests
// measure the worst case. No table and no branch: the library's calls cost more than the whole
// polynomial here.
namespace fastf
{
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
} // namespace fastf

// The same functions eight lanes at a time with fused multiply-adds, for kernels compiled for
// AVX2 and FMA and chosen at run time (widepath::active()); only such code may call them.
// The fused roundings make them differ from the four-lane ones in the last bits, within the same
// bounds.
#if BRIZZER_X86
namespace fastf::wide
{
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
} // namespace fastf::wide
#endif
