#pragma once

#include "FastMath.h"

#include <immintrin.h>

// Four lanes of fastmath::exp and fastmath::log in AVX2 with FMA: the same reduction, table and
// polynomial, lane by lane bit for bit the scalar Fma = true results, so the same bounds hold.
// Only for functions compiled for AVX2 and FMA behind `fastmath::fmaAvailable()`.
namespace fastmath
{
#define FAST_MATH_WIDE [[gnu::always_inline]] inline __attribute__((target("avx2,fma")))

// e^x for -700 <= x <= 700.
FAST_MATH_WIDE __m256d exp4(__m256d x)
{
    const __m256d shift = _mm256_set1_pd(detail::roundingShift);
    const __m256d shifted = _mm256_fmadd_pd(x, _mm256_set1_pd(detail::sixtyFourOverLn2), shift);
    const __m256d n = _mm256_sub_pd(shifted, shift);
    const __m256d minusN = _mm256_sub_pd(_mm256_setzero_pd(), n);
    __m256d r = _mm256_fmadd_pd(minusN, _mm256_set1_pd(detail::ln2Over64Hi), x);
    r = _mm256_fmadd_pd(minusN, _mm256_set1_pd(detail::ln2Over64Lo), r);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d q = _mm256_fmadd_pd(r, _mm256_set1_pd(1.0 / 24.0), _mm256_set1_pd(1.0 / 6.0));
    const __m256d em1 = _mm256_fmadd_pd(r2, _mm256_fmadd_pd(r, q, _mm256_set1_pd(0.5)), r);
    const __m256i bits = _mm256_castpd_si256(shifted);
    const __m256i j = _mm256_and_si256(bits, _mm256_set1_epi64x(63));
    const __m256i table = _mm256_castpd_si256(_mm256_i64gather_pd(detail::exp2Table, j, 8));
    const __m256d scale =
        _mm256_castsi256_pd(_mm256_add_epi64(table, _mm256_slli_epi64(_mm256_srli_epi64(bits, 6), 52)));
    return _mm256_fmadd_pd(scale, em1, scale);
}

// ln x for positive normal finite x; absolute error below 1e-15 + 1e-16 |ln x|.
FAST_MATH_WIDE __m256d log4(__m256d x)
{
    const __m256i bits = _mm256_castpd_si256(x);
    const __m256i i = _mm256_and_si256(_mm256_srli_epi64(bits, 46), _mm256_set1_epi64x(63));
    // The biased exponent as a double: its bits under 2^52, less 2^52.
    const __m256d two52 = _mm256_set1_pd(0x1.0p52);
    const __m256d biased = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, 52), _mm256_castpd_si256(two52))), two52);
    const __m256d k = _mm256_sub_pd(biased, _mm256_set1_pd(1023.0));
    const __m256d m =
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffffll)),
                                            _mm256_set1_epi64x(0x3ff0000000000000ll)));
    const __m256d inverse = _mm256_i64gather_pd(detail::logInverse, i, 8);
    const __m256d r = _mm256_fmadd_pd(m, inverse, _mm256_set1_pd(-1.0));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d odd = _mm256_fmadd_pd(r, _mm256_set1_pd(1.0 / 3.0), _mm256_set1_pd(-0.5));
    const __m256d even = _mm256_fmadd_pd(r, _mm256_set1_pd(0.2), _mm256_set1_pd(-0.25));
    const __m256d series = _mm256_fmadd_pd(r2, _mm256_fmadd_pd(r2, even, odd), r);
    const __m256d hi =
        _mm256_fmadd_pd(k, _mm256_set1_pd(detail::ln2Hi), _mm256_i64gather_pd(detail::logOfInverse, i, 8));
    return _mm256_add_pd(hi, _mm256_fmadd_pd(k, _mm256_set1_pd(detail::ln2Lo), series));
}

#undef FAST_MATH_WIDE
} // namespace fastmath
