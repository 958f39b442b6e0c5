#include "SplitFft.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>

#include "WidePath.h"

// With M = N/2, the real signal x is taken as the complex one z[n] = x[2n] + i x[2n+1] (which is
// what the packed split layout already holds). Forward: Z = DFT_M(z), then for 0 < k < M
//   2 X[k] = (Z[k] + conj Z[M-k]) - i w^k (Z[k] - conj Z[M-k]),  w = e^(-2 pi i / N),
// and 2 X[0], 2 X[N/2] = 2 (Re Z[0] +- Im Z[0]). The inverse undoes that step with conj w and runs
// the same forward DFT with real and imaginary parts exchanged, which conjugates it.
//
// The complex DFT is a Stockham one (decimation in frequency, natural order in and out), radix 4
// with a radix-2 stage where the size is an odd power of two. A radix-2 stage of span s reads x[j]
// and x[j + M/2] and writes their sum to y[j + p s] and their twiddled difference to
// y[j + p s + s], p = j / s; radix 4 likewise with four inputs M/4 apart and outputs s apart
// from y[j + 3 p s]. Where s >= 8 a vector of eight j shares p; at spans 1, 2 and 4 it spans
// several p and the results are interleaved in registers.
// M = 64, the convolver's size, has a kernel of its own that keeps all 64 points in registers;
// M = 128 to 512 run several of it joined by one radix-2, 4 or 8 pass.

namespace splitfft
{
namespace
{
// The lane order of the 64-point kernel's deinterleaved rows and interleaved results.
constexpr int shuffled[8] = {0, 1, 4, 5, 2, 3, 6, 7};

#if BRIZZER_X86
// Lambdas take no target from the function they sit in.
#define BRIZZER_WIDE_LAMBDA __attribute__((always_inline, target("avx2,fma")))

struct V
{
    __m256 re, im;
};

BRIZZER_WIDE inline V load(const float* re, const float* im, int at)
{
    return {_mm256_loadu_ps(re + at), _mm256_loadu_ps(im + at)};
}

BRIZZER_WIDE inline void store(float* re, float* im, int at, V v)
{
    _mm256_storeu_ps(re + at, v.re);
    _mm256_storeu_ps(im + at, v.im);
}

BRIZZER_WIDE inline __m256 reversed(__m256 v)
{
    return _mm256_permute_ps(_mm256_permute2f128_ps(v, v, 1), 0x1B);
}

BRIZZER_WIDE inline V loadReversed(const float* re, const float* im, int at)
{
    return {reversed(_mm256_loadu_ps(re + at)), reversed(_mm256_loadu_ps(im + at))};
}

// d w, complex.
BRIZZER_WIDE inline V times(V d, __m256 wr, __m256 wi)
{
    return {_mm256_fmsub_ps(d.re, wr, _mm256_mul_ps(d.im, wi)),
            _mm256_fmadd_ps(d.re, wi, _mm256_mul_ps(d.im, wr))};
}

// Writes sum and difference of eight j into the sixteen y from 2 j on, for spans 1, 2 and 4.
template <int Span> BRIZZER_WIDE inline void interleave(__m256 sum, __m256 diff, float* y)
{
    __m256 lo, hi;
    if constexpr (Span == 1)
    {
        lo = _mm256_unpacklo_ps(sum, diff);
        hi = _mm256_unpackhi_ps(sum, diff);
    }
    else if constexpr (Span == 2)
    {
        lo = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(sum), _mm256_castps_pd(diff)));
        hi = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(sum), _mm256_castps_pd(diff)));
    }
    else
    {
        lo = sum;
        hi = diff;
    }
    _mm256_storeu_ps(y, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(y + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

template <int Span>
BRIZZER_WIDE void narrowStage(const float* xr, const float* xi, float* yr, float* yi, int half,
                              const float* wRe, const float* wIm)
{
    for (int j = 0; j < half; j += 8)
    {
        const V a = load(xr, xi, j), b = load(xr, xi, j + half);
        const V sum{_mm256_add_ps(a.re, b.re), _mm256_add_ps(a.im, b.im)};
        const V diff = times({_mm256_sub_ps(a.re, b.re), _mm256_sub_ps(a.im, b.im)}, _mm256_loadu_ps(wRe + j),
                             _mm256_loadu_ps(wIm + j));
        interleave<Span>(sum.re, diff.re, yr + 2 * j);
        interleave<Span>(sum.im, diff.im, yi + 2 * j);
    }
}

BRIZZER_WIDE void wideStage(const float* xr, const float* xi, float* yr, float* yi, int half, int span,
                            const float* rootRe, const float* rootIm)
{
    if (span == half) // one p, twiddle 1
    {
        for (int j = 0; j < half; j += 8)
        {
            const V a = load(xr, xi, j), b = load(xr, xi, j + half);
            store(yr, yi, j, {_mm256_add_ps(a.re, b.re), _mm256_add_ps(a.im, b.im)});
            store(yr, yi, j + half, {_mm256_sub_ps(a.re, b.re), _mm256_sub_ps(a.im, b.im)});
        }
        return;
    }
    for (int base = 0; base < half; base += span)
    {
        const __m256 wr = _mm256_broadcast_ss(rootRe + base), wi = _mm256_broadcast_ss(rootIm + base);
        float* outRe = yr + base;
        float* outIm = yi + base;
        for (int j = base; j < base + span; j += 8)
        {
            const V a = load(xr, xi, j), b = load(xr, xi, j + half);
            store(outRe, outIm, j, {_mm256_add_ps(a.re, b.re), _mm256_add_ps(a.im, b.im)});
            store(outRe, outIm, j + span,
                  times({_mm256_sub_ps(a.re, b.re), _mm256_sub_ps(a.im, b.im)}, wr, wi));
        }
    }
}

// The radix-4 butterfly of a, b, c, d = x[j], x[j + M/4], x[j + M/2], x[j + 3M/4]; y1 .. y3 still
// want their twiddles w^p, w^2p, w^3p.
struct Four
{
    V y0, y1, y2, y3;
};

BRIZZER_WIDE inline Four butterfly4(V a, V b, V c, V d)
{
    const V apc{_mm256_add_ps(a.re, c.re), _mm256_add_ps(a.im, c.im)};
    const V amc{_mm256_sub_ps(a.re, c.re), _mm256_sub_ps(a.im, c.im)};
    const V bpd{_mm256_add_ps(b.re, d.re), _mm256_add_ps(b.im, d.im)};
    const V bmd{_mm256_sub_ps(b.re, d.re), _mm256_sub_ps(b.im, d.im)};
    return {{_mm256_add_ps(apc.re, bpd.re), _mm256_add_ps(apc.im, bpd.im)},
            {_mm256_add_ps(amc.re, bmd.im), _mm256_sub_ps(amc.im, bmd.re)},
            {_mm256_sub_ps(apc.re, bpd.re), _mm256_sub_ps(apc.im, bpd.im)},
            {_mm256_sub_ps(amc.re, bmd.im), _mm256_add_ps(amc.im, bmd.re)}};
}

// Radix 4 at span 1: eight consecutive p per vector, written to y[4p + r] by a 4 x 8 transpose.
BRIZZER_WIDE inline void transpose4(__m256 y0, __m256 y1, __m256 y2, __m256 y3, float* y)
{
    const __m256 t0 = _mm256_unpacklo_ps(y0, y1), t1 = _mm256_unpackhi_ps(y0, y1);
    const __m256 t2 = _mm256_unpacklo_ps(y2, y3), t3 = _mm256_unpackhi_ps(y2, y3);
    const __m256 u0 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
    const __m256 u1 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
    const __m256 u2 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)));
    const __m256 u3 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)));
    _mm256_storeu_ps(y, _mm256_permute2f128_ps(u0, u1, 0x20));
    _mm256_storeu_ps(y + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
    _mm256_storeu_ps(y + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
    _mm256_storeu_ps(y + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
}

// Radix 4 at span 4: a vector holds two p, four q each; y[4 (4p + r) + q] takes 128-bit halves.
BRIZZER_WIDE inline void halves4(__m256 y0, __m256 y1, __m256 y2, __m256 y3, float* y)
{
    _mm256_storeu_ps(y, _mm256_permute2f128_ps(y0, y1, 0x20));
    _mm256_storeu_ps(y + 8, _mm256_permute2f128_ps(y2, y3, 0x20));
    _mm256_storeu_ps(y + 16, _mm256_permute2f128_ps(y0, y1, 0x31));
    _mm256_storeu_ps(y + 24, _mm256_permute2f128_ps(y2, y3, 0x31));
}

// Radix 4 at spans 1 and 4, with twiddles laid out per j.
template <bool SpanOne>
BRIZZER_WIDE void narrowStage4(const float* xr, const float* xi, float* yr, float* yi, int m,
                               const float* w1Re, const float* w1Im, const float* w2Re, const float* w2Im,
                               const float* w3Re, const float* w3Im)
{
    const int quarter = m / 4;
    for (int j = 0; j < quarter; j += 8)
    {
        const Four f = butterfly4(load(xr, xi, j), load(xr, xi, j + quarter), load(xr, xi, j + 2 * quarter),
                                  load(xr, xi, j + 3 * quarter));
        const V y1 = times(f.y1, _mm256_loadu_ps(w1Re + j), _mm256_loadu_ps(w1Im + j));
        const V y2 = times(f.y2, _mm256_loadu_ps(w2Re + j), _mm256_loadu_ps(w2Im + j));
        const V y3 = times(f.y3, _mm256_loadu_ps(w3Re + j), _mm256_loadu_ps(w3Im + j));
        if constexpr (SpanOne)
        {
            transpose4(f.y0.re, y1.re, y2.re, y3.re, yr + 4 * j);
            transpose4(f.y0.im, y1.im, y2.im, y3.im, yi + 4 * j);
        }
        else
        {
            halves4(f.y0.re, y1.re, y2.re, y3.re, yr + 4 * j);
            halves4(f.y0.im, y1.im, y2.im, y3.im, yi + 4 * j);
        }
    }
}

// Radix 4 at span 16 or more: eight consecutive q share p and its twiddles.
BRIZZER_WIDE void wideStage4(const float* xr, const float* xi, float* yr, float* yi, int m, int span,
                             const float* rootRe, const float* rootIm)
{
    const int quarter = m / 4;
    for (int base = 0; base < quarter; base += span) // base = p span
    {
        const __m256 w1r = _mm256_broadcast_ss(rootRe + base), w1i = _mm256_broadcast_ss(rootIm + base);
        const __m256 w2r = _mm256_broadcast_ss(rootRe + 2 * base),
                     w2i = _mm256_broadcast_ss(rootIm + 2 * base);
        const __m256 w3r = _mm256_broadcast_ss(rootRe + 3 * base),
                     w3i = _mm256_broadcast_ss(rootIm + 3 * base);
        float* outRe = yr + 3 * base;
        float* outIm = yi + 3 * base;
        for (int j = base; j < base + span; j += 8)
        {
            const Four f = butterfly4(load(xr, xi, j), load(xr, xi, j + quarter),
                                      load(xr, xi, j + 2 * quarter), load(xr, xi, j + 3 * quarter));
            store(outRe, outIm, j, f.y0);
            if (base == 0)
            {
                store(outRe, outIm, j + span, f.y1);
                store(outRe, outIm, j + 2 * span, f.y2);
                store(outRe, outIm, j + 3 * span, f.y3);
            }
            else
            {
                store(outRe, outIm, j + span, times(f.y1, w1r, w1i));
                store(outRe, outIm, j + 2 * span, times(f.y2, w2r, w2i));
                store(outRe, outIm, j + 3 * span, times(f.y3, w3r, w3i));
            }
        }
    }
}

// Any stage, one point at a time: the sizes too small for a vector.
BRIZZER_WIDE void scalarStage(const float* xr, const float* xi, float* yr, float* yi, int half, int span,
                              const float* rootRe, const float* rootIm)
{
    for (int j = 0; j < half; ++j)
    {
        const int base = j & ~(span - 1);
        const float ar = xr[j], ai = xi[j], br = xr[j + half], bi = xi[j + half];
        const float dr = ar - br, di = ai - bi, wr = rootRe[base], wi = rootIm[base];
        yr[j + base] = ar + br;
        yi[j + base] = ai + bi;
        yr[j + base + span] = dr * wr - di * wi;
        yi[j + base + span] = dr * wi + di * wr;
    }
}

// The real split step on the pair (a, b) = (Z[k], Z[M-k]) with twiddle w = w^k: forward gives
// 2 X[k] and 2 X[M-k]; inverse (conj w) gives the Z[k] and Z[M-k] whose DFT is the signal. As
// w^(M-k) = -conj w^k, the mirror shares every product of its partner.
template <bool Inverse> BRIZZER_WIDE inline void splitPair(V a, V b, __m256 wr, __m256 wi, V& atA, V& atB)
{
    const __m256 er = _mm256_add_ps(a.re, b.re), ei = _mm256_sub_ps(a.im, b.im);
    const __m256 odr = _mm256_sub_ps(a.re, b.re), odi = _mm256_add_ps(a.im, b.im);
    if constexpr (!Inverse)
    {
        const __m256 p = _mm256_fmsub_ps(wr, odr, _mm256_mul_ps(wi, odi));
        const __m256 q = _mm256_fmadd_ps(wr, odi, _mm256_mul_ps(wi, odr));
        atA = {_mm256_add_ps(er, q), _mm256_sub_ps(ei, p)};
        atB = {_mm256_sub_ps(er, q), _mm256_xor_ps(_mm256_add_ps(ei, p), _mm256_set1_ps(-0.0f))};
    }
    else
    {
        const __m256 p = _mm256_fmadd_ps(wr, odr, _mm256_mul_ps(wi, odi));
        const __m256 q = _mm256_fmsub_ps(wr, odi, _mm256_mul_ps(wi, odr));
        atA = {_mm256_sub_ps(er, q), _mm256_add_ps(ei, p)};
        atB = {_mm256_add_ps(er, q), _mm256_sub_ps(p, ei)};
    }
}

template <bool Inverse>
BRIZZER_WIDE inline void splitScalar(const float* zr, const float* zi, float* outRe, float* outIm, int m,
                                     int k, const float* wRe, const float* wIm)
{
    const float ar = zr[k], ai = zi[k], br = zr[m - k], bi = zi[m - k];
    const float er = ar + br, ei = ai - bi, odr = ar - br, odi = ai + bi, wr = wRe[k], wi = wIm[k];
    if constexpr (!Inverse)
    {
        outRe[k] = er + (wr * odi + wi * odr);
        outIm[k] = ei - (wr * odr - wi * odi);
    }
    else
    {
        outRe[k] = er - (wr * odi - wi * odr);
        outIm[k] = ei + (wr * odr + wi * odi);
    }
}

// Bins 1 .. M-1 from z into out (never the same memory), pairing k with M - k so no load reaches
// outside 0 .. M-1. Bin M/2 pairs with itself and is written twice with the same value.
template <bool Inverse>
BRIZZER_WIDE_INLINE void splitStep(const float* zr, const float* zi, float* outRe, float* outIm, int m,
                                   const float* wRe, const float* wIm)
{
    const int half = m / 2;
    if (half < 8)
    {
        for (int k = 1; k < m; ++k)
            splitScalar<Inverse>(zr, zi, outRe, outIm, m, k, wRe, wIm);
        return;
    }
    for (int k = 1; k + 7 <= half; k += 8)
    {
        const int mirror = m - k - 7; // b[l] = z[m - k - l]
        V atA, atB;
        splitPair<Inverse>(load(zr, zi, k), loadReversed(zr, zi, mirror), _mm256_loadu_ps(wRe + k),
                           _mm256_loadu_ps(wIm + k), atA, atB);
        store(outRe, outIm, k, atA);
        store(outRe, outIm, mirror, {reversed(atB.re), reversed(atB.im)});
    }
}

// The split step at M = 64 on whole rows of eight bins: row(r) gives bins 8 r .. 8 r + 7 of z,
// out(r, v) takes those of the result. Bin 8 r + l pairs with bin 64 - 8 r - l: lane 8 - l of row
// 7 - r, and for l = 0 lane 0 of row 8 - r. Rows 0 .. 3 give both results of a pair; the mirrored
// ones are turned back by the same lane permutation and land in rows 7 .. 4, their lane 0 in the
// row above. Bin 32 pairs with itself; its value is the mirrored result, as in splitStep. Lane 0
// of row 0 is left for the caller.
template <bool Inverse, typename Rows, typename Out>
BRIZZER_WIDE_INLINE void splitRows64(Rows row, Out out, const float* wRe, const float* wIm)
{
    const __m256i turn = _mm256_setr_epi32(0, 7, 6, 5, 4, 3, 2, 1);
    const auto mirror = [&](int r) BRIZZER_WIDE_LAMBDA
    {
        const V high = row(7 - r), next = row((8 - r) & 7);
        return V{_mm256_blend_ps(_mm256_permutevar8x32_ps(high.re, turn), next.re, 1),
                 _mm256_blend_ps(_mm256_permutevar8x32_ps(high.im, turn), next.im, 1)};
    };
    V turned[5];
    for (int r = 0; r < 4; ++r)
    {
        V atA, atB;
        splitPair<Inverse>(row(r), mirror(r), _mm256_loadu_ps(wRe + 8 * r), _mm256_loadu_ps(wIm + 8 * r), atA,
                           atB);
        out(r, atA);
        turned[r] = {_mm256_permutevar8x32_ps(atB.re, turn), _mm256_permutevar8x32_ps(atB.im, turn)};
    }
    {
        const V four = row(4);
        const V middle{_mm256_broadcastss_ps(_mm256_castps256_ps128(four.re)),
                       _mm256_broadcastss_ps(_mm256_castps256_ps128(four.im))};
        V atA;
        splitPair<Inverse>(middle, middle, _mm256_broadcast_ss(wRe + 32), _mm256_broadcast_ss(wIm + 32), atA,
                           turned[4]);
    }
    for (int r = 0; r < 4; ++r)
        out(7 - r, V{_mm256_blend_ps(turned[r].re, turned[r + 1].re, 1),
                     _mm256_blend_ps(turned[r].im, turned[r + 1].im, 1)});
}

// 64 points as the 8 x 8 matrix n = 8a + b, all in registers: eight-point DFTs down the columns
// (a vector holds the eight b of a row a), twiddles w^(b k1), a transpose, and eight-point DFTs
// along the rows give Z[k1 + 8 k2] in the vector k2, lane k1: one pass over memory where the
// radix-4 stages take three. A lane order other than the natural one is the permutation
// (0 1 4 5 2 3 6 7), its own inverse: what a deinterleaving shuffle of two vectors yields and an
// interleaving one wants.

BRIZZER_WIDE inline V plus(V a, V b)
{
    return {_mm256_add_ps(a.re, b.re), _mm256_add_ps(a.im, b.im)};
}

BRIZZER_WIDE inline V minus(V a, V b)
{
    return {_mm256_sub_ps(a.re, b.re), _mm256_sub_ps(a.im, b.im)};
}

// a - i b and a + i b.
BRIZZER_WIDE inline V minusI(V a, V b)
{
    return {_mm256_add_ps(a.re, b.im), _mm256_sub_ps(a.im, b.re)};
}

BRIZZER_WIDE inline V plusI(V a, V b)
{
    return {_mm256_sub_ps(a.re, b.im), _mm256_add_ps(a.im, b.re)};
}

// The four-point DFT of x(k), x(k + 2), x(k + 4), x(k + 6): a half of dft8. Each pair of inputs
// is fetched just before its butterfly.
template <typename In> BRIZZER_WIDE_INLINE void dft4Of(In& x, int k, V (&r)[4])
{
    V a0, a1, b0, b1;
    {
        const V p = x(k), q = x(k + 4);
        a0 = plus(p, q);
        a1 = minus(p, q);
        const V s = x(k + 2), t = x(k + 6);
        b0 = plus(s, t);
        b1 = minus(s, t);
    }
    r[0] = plus(a0, b0), r[1] = minusI(a1, b1), r[2] = minus(a0, b0), r[3] = plusI(a1, b1);
}

// y[k] = sum x[n] e^(-2 pi i n k / 8), split into even and odd n; only y[4 ..] when UpperOnly.
// Inputs are fetched, and outputs handed on, as late and as early as they can be: with the whole
// transform in sixteen registers, the order decides how much spills.
template <bool UpperOnly, typename In, typename Out> BRIZZER_WIDE_INLINE void dft8(In x, Out y)
{
    const __m256 root = _mm256_set1_ps(0.707106781186547524f);
    V e[4], o[4];
    dft4Of(x, 0, e);
    dft4Of(x, 1, o);
    if constexpr (!UpperOnly) y(0, plus(e[0], o[0]));
    y(4, minus(e[0], o[0]));
    if constexpr (!UpperOnly) y(2, minusI(e[2], o[2]));
    y(6, plusI(e[2], o[2]));
    // sqrt2 w o[1] = (s1, t1) and sqrt2 w^3 o[3] = (s3, -t3), w = e^(-i pi / 4).
    const __m256 s1 = _mm256_add_ps(o[1].re, o[1].im), t1 = _mm256_sub_ps(o[1].im, o[1].re);
    if constexpr (!UpperOnly) y(1, V{_mm256_fmadd_ps(root, s1, e[1].re), _mm256_fmadd_ps(root, t1, e[1].im)});
    y(5, V{_mm256_fnmadd_ps(root, s1, e[1].re), _mm256_fnmadd_ps(root, t1, e[1].im)});
    const __m256 s3 = _mm256_sub_ps(o[3].im, o[3].re), t3 = _mm256_add_ps(o[3].re, o[3].im);
    if constexpr (!UpperOnly)
        y(3, V{_mm256_fmadd_ps(root, s3, e[3].re), _mm256_fnmadd_ps(root, t3, e[3].im)});
    y(7, V{_mm256_fnmadd_ps(root, s3, e[3].re), _mm256_fmadd_ps(root, t3, e[3].im)});
}

// r[i] lane j becomes r[j] lane i.
BRIZZER_WIDE inline void transpose8(__m256* r)
{
    __m256 t[8], u[8];
    for (int i = 0; i < 8; i += 2)
    {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4)
    {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    for (int i = 0; i < 4; ++i)
    {
        r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

// The 64-point DFT of the rows load(a), a < 8 (lanes b in shuffled order when ShuffledIn, with
// the twiddle table to match), handing store(k2, Z) the vector k2 (lanes k1 in shuffled order
// when ShuffledOut); only k2 >= 4 when UpperOnly.
template <bool ShuffledIn, bool ShuffledOut, bool UpperOnly, typename Load, typename Store>
BRIZZER_WIDE_INLINE void sixtyFour(Load load, const float* wRe, const float* wIm, Store store)
{
    __m256 re[8], im[8];
    dft8<false>(load,
                [&](int k1, V y) BRIZZER_WIDE_LAMBDA
                {
                    const V w = k1 == 0 ? y
                                        : times(y, _mm256_loadu_ps(wRe + 8 * (k1 - 1)),
                                                _mm256_loadu_ps(wIm + 8 * (k1 - 1)));
                    const int row = ShuffledOut ? shuffled[k1] : k1;
                    re[row] = w.re;
                    im[row] = w.im;
                });
    transpose8(re);
    transpose8(im);
    dft8<UpperOnly>(
        [&](int b) BRIZZER_WIDE_LAMBDA
        {
            const int row = ShuffledIn ? shuffled[b] : b;
            return V{re[row], im[row]};
        },
        store);
}

struct SplitRows
{
    const float *re, *im;
    BRIZZER_WIDE V operator()(int a) const { return load(re, im, 8 * a); }
};

// Rows 0 .. 3 from first, 4 .. 7 from second, each of eight interleaved complex values.
struct InterleavedRows
{
    const float *first, *second;
    BRIZZER_WIDE V operator()(int a) const
    {
        const float* in = (a < 4 ? first : second) + 16 * (a & 3);
        const __m256 v0 = _mm256_loadu_ps(in), v1 = _mm256_loadu_ps(in + 8);
        return {_mm256_shuffle_ps(v0, v1, 0x88), _mm256_shuffle_ps(v0, v1, 0xDD)};
    }
};

struct SplitRowsOut
{
    float *re, *im;
    BRIZZER_WIDE void operator()(int k2, V z) const { store(re, im, 8 * k2, z); }
};

// Rows 4 .. 7 of an inverse (real and imaginary parts exchanged), times factor, interleaved into
// out[0 .. 63].
struct ScaledTail
{
    float* out;
    float scale;
    BRIZZER_WIDE void operator()(int k2, V z) const
    {
        const __m256 factor = _mm256_set1_ps(scale);
        const __m256 r = _mm256_mul_ps(z.im, factor), i = _mm256_mul_ps(z.re, factor);
        float* to = out + 16 * (k2 - 4);
        _mm256_storeu_ps(to, _mm256_unpacklo_ps(r, i));
        _mm256_storeu_ps(to + 8, _mm256_unpackhi_ps(r, i));
    }
};

// Sizes M = 64 R, R = 2, 4 or 8, run as R 64-point kernels on the decimated rows x[R n + q]
// and one radix-R pass that joins them: three passes over memory instead of one per stage.
// Rows of sub-transform q go to t + 64 q.
// The shuffles of even and odd lanes leave them in the order 0 1 4 5 2 3 6 7: back to 0 .. 7.
BRIZZER_WIDE inline __m256 order(__m256 v)
{
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xD8));
}

template <int R> BRIZZER_WIDE void gatherRows(const float* x, float* t)
{
    if constexpr (R == 2)
    {
        for (int n = 0; n < 64; n += 8)
        {
            const __m256 v0 = _mm256_loadu_ps(x + 2 * n), v1 = _mm256_loadu_ps(x + 2 * n + 8);
            _mm256_storeu_ps(t + n, order(_mm256_shuffle_ps(v0, v1, 0x88)));
            _mm256_storeu_ps(t + 64 + n, order(_mm256_shuffle_ps(v0, v1, 0xDD)));
        }
        return;
    }
    for (int a = 0; a < 8 * R / 8; ++a) // eight rows of x at a time: x[64 a + 8 i + j]
    {
        __m256 v[8];
        for (int i = 0; i < 8; ++i)
            v[i] = _mm256_loadu_ps(x + 64 * a + 8 * i);
        transpose8(v); // v[j] lane i = x[64 a + 8 i + j]
        if constexpr (R == 8)
            for (int q = 0; q < 8; ++q)
                _mm256_storeu_ps(t + 64 * q + 8 * a, v[q]);
        else
            // x[4 n + q], n = 16 a + 8 h + l: lanes 4 h + l / 2 of v[q] (l even) and v[q + 4] (l odd).
            for (int q = 0; q < 4; ++q)
            {
                const __m256 lo = _mm256_unpacklo_ps(v[q], v[q + 4]), hi = _mm256_unpackhi_ps(v[q], v[q + 4]);
                _mm256_storeu_ps(t + 64 * q + 16 * a, _mm256_permute2f128_ps(lo, hi, 0x20));
                _mm256_storeu_ps(t + 64 * q + 16 * a + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
            }
    }
}

// X[k + 64 j] = sum over q of w^(q k) W_R^(q j) Y_q[k], with w^(q k) at tw[64 (q - 1) + k].
template <int R>
BRIZZER_WIDE void joinRows(const float* tr, const float* ti, float* yr, float* yi, const float* twRe,
                           const float* twIm)
{
    for (int k = 0; k < 64; k += 8)
    {
        V z[R];
        z[0] = load(tr, ti, k);
        for (int q = 1; q < R; ++q)
            z[q] = times(load(tr, ti, 64 * q + k), _mm256_loadu_ps(twRe + 64 * (q - 1) + k),
                         _mm256_loadu_ps(twIm + 64 * (q - 1) + k));
        if constexpr (R == 2)
        {
            store(yr, yi, k, plus(z[0], z[1]));
            store(yr, yi, 64 + k, minus(z[0], z[1]));
        }
        else if constexpr (R == 4)
        {
            const Four f = butterfly4(z[0], z[1], z[2], z[3]);
            store(yr, yi, k, f.y0);
            store(yr, yi, 64 + k, f.y1);
            store(yr, yi, 128 + k, f.y2);
            store(yr, yi, 192 + k, f.y3);
        }
        else
        {
            dft8<false>([&](int q) BRIZZER_WIDE_LAMBDA { return z[q]; },
                        [&](int j, V out) BRIZZER_WIDE_LAMBDA { store(yr, yi, 64 * j + k, out); });
        }
    }
}
#endif
} // namespace

bool available()
{
    return widepath::active();
}

struct TableSet
{
    std::vector<float> memory;
    RealTransform::Tables tables;

    explicit TableSet(int l)
        : memory(17 * ((size_t)1 << (l - 1)) / 2 + (l == 7 ? 4 * 56 : 0) + compositeFloats(l), 0.0f)
    {
        float* next = memory.data();
        auto take = [&next](int count)
        {
            float* p = next;
            next += count;
            return p;
        };
        const int m = 1 << (l - 1);
        const int half = m / 2, quarter = m / 4;
        float* rootRe = take(m);
        float* rootIm = take(m);
        float* doubleRe = take(quarter);
        float* doubleIm = take(quarter);
        float* tripleRe = take(quarter);
        float* tripleIm = take(quarter);
        float* quad1Re = take(quarter);
        float* quad1Im = take(quarter);
        float* quad2Re = take(quarter);
        float* quad2Im = take(quarter);
        float* quad3Re = take(quarter);
        float* quad3Im = take(quarter);
        float* pairRe = take(half);
        float* pairIm = take(half);
        float* quadRe = take(half);
        float* quadIm = take(half);
        float* splitRe = take(m);
        float* splitIm = take(m);
        // Twiddles in double, rounded once; at quarter turns exactly 0, so the split step's bin M/2,
        // its own mirror, gets the same value from both of its writes.
        const auto unit = [](double v) { return (float)(std::abs(v) < 1e-12 ? 0.0 : v); };
        const auto angle = [](int k, int n) { return -2.0 * std::numbers::pi * (double)k / (double)n; };
        for (int r = 0; r < m; ++r)
        {
            rootRe[r] = unit(std::cos(angle(r, m)));
            rootIm[r] = unit(std::sin(angle(r, m)));
            splitRe[r] = unit(std::cos(angle(r, 2 * m)));
            splitIm[r] = unit(std::sin(angle(r, 2 * m)));
        }
        for (int r = 0; r < quarter; ++r)
        {
            doubleRe[r] = rootRe[2 * r];
            doubleIm[r] = rootIm[2 * r];
            tripleRe[r] = rootRe[3 * r];
            tripleIm[r] = rootIm[3 * r];
            const int p4 = r & ~3;
            quad1Re[r] = rootRe[p4];
            quad1Im[r] = rootIm[p4];
            quad2Re[r] = rootRe[2 * p4];
            quad2Im[r] = rootIm[2 * p4];
            quad3Re[r] = rootRe[3 * p4];
            quad3Im[r] = rootIm[3 * p4];
        }
        for (int r = 0; r < half; ++r)
        {
            pairRe[r] = rootRe[r & ~1];
            pairIm[r] = rootIm[r & ~1];
            quadRe[r] = rootRe[r & ~3];
            quadIm[r] = rootIm[r & ~3];
        }
        tables = {rootRe,  rootIm,  doubleRe, doubleIm, tripleRe, tripleIm, quad1Re, quad1Im, quad2Re,
                  quad2Im, quad3Re, quad3Im,  pairRe,   pairIm,   quadRe,   quadIm,  splitRe, splitIm};
        if (m == 64) eightTables(take, rootRe, rootIm);
        if (compositeFloats(l) > 0)
        {
            const int joined = m / 64;
            float* joinRe = take(64 * (joined - 1));
            float* joinIm = take(64 * (joined - 1));
            for (int q = 1; q < joined; ++q)
                for (int k = 0; k < 64; ++k)
                {
                    joinRe[64 * (q - 1) + k] = rootRe[q * k];
                    joinIm[64 * (q - 1) + k] = rootIm[q * k];
                }
            tables.joinRe = joinRe;
            tables.joinIm = joinIm;
        }
    }

    // M = 128, 256 and 512 join 64-point transforms: the twiddles of the join.
    static size_t compositeFloats(int l)
    {
        return l >= 8 && l <= 10 ? 2 * 64 * (((size_t)1 << (l - 7)) - 1) : 0;
    }

    template <typename Take> void eightTables(Take& take, const float* rootRe, const float* rootIm)
    {
        float* eightRe = take(56);
        float* eightIm = take(56);
        float* shuffledRe = take(56);
        float* shuffledIm = take(56);
        for (int k1 = 1; k1 < 8; ++k1)
            for (int lane = 0; lane < 8; ++lane)
            {
                const int at = 8 * (k1 - 1) + lane, b = shuffled[lane];
                eightRe[at] = rootRe[lane * k1];
                eightIm[at] = rootIm[lane * k1];
                shuffledRe[at] = rootRe[b * k1];
                shuffledIm[at] = rootIm[b * k1];
            }
        tables.eightRe = eightRe;
        tables.eightIm = eightIm;
        tables.eightShuffledRe = shuffledRe;
        tables.eightShuffledIm = shuffledIm;
    }

    TableSet(const TableSet&) = delete;
    TableSet& operator=(const TableSet&) = delete;
};

namespace
{
// The table sets held now, by size. Setups are made on host threads and on the design worker at
// once; the lock covers the lookup and the build, so a size is built once however many ask.
struct HeldTableSets
{
    std::mutex lock;
    std::weak_ptr<const TableSet> sets[maxLog2n + 1];
};

HeldTableSets& heldTableSets()
{
    static HeldTableSets held;
    return held;
}

std::shared_ptr<const TableSet> sharedTableSet(int l)
{
    auto& held = heldTableSets();
    const std::lock_guard<std::mutex> guard(held.lock);
    if (auto set = held.sets[l].lock()) return set;
    auto set = std::make_shared<const TableSet>(l);
    held.sets[l] = set;
    return set;
}
} // namespace

int liveTableSets()
{
    auto& held = heldTableSets();
    const std::lock_guard<std::mutex> guard(held.lock);
    int live = 0;
    for (const auto& set : held.sets)
        live += set.expired() ? 0 : 1;
    return live;
}

bool RealTransform::build(int log2n)
{
    if (log2n < minLog2n) return false;
    largest = log2n < maxLog2n ? log2n : maxLog2n;
    for (int l = minLog2n; l <= maxLog2n; ++l)
    {
        tableSets[l] = l <= largest ? sharedTableSet(l) : nullptr;
        tables[l] = l <= largest ? tableSets[l]->tables : Tables{};
    }

    // Each scratch array holds M values plus room to align the next one to 64 bytes.
    const size_t m = (size_t)1 << (largest - 1);
    const size_t stride = m + 16;
    workMemory.assign(6 * stride + 16, 0.0f);
    float* base = workMemory.data();
    base += (16 - ((uintptr_t)base / sizeof(float)) % 16) % 16;
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 2; ++c)
            work[i][c] = base + (size_t)(2 * i + c) * stride;
    return true;
}

const void* RealTransform::tablesAddress(int log2n) const
{
    return covers(log2n) ? tableSets[log2n].get() : nullptr;
}

#if BRIZZER_X86
BRIZZER_WIDE void RealTransform::complexForward(const float* xr, const float* xi, float* yr, float* yi,
                                                float* tr, float* ti, int log2m) const
{
    const int m = 1 << log2m;
    const int half = m / 2;
    const Tables& t = tables[log2m + 1];
    if (m == 64)
    {
        sixtyFour<false, false, false>(SplitRows{xr, xi}, t.eightRe, t.eightIm, SplitRowsOut{yr, yi});
        return;
    }
    if (m >= 128 && m <= 512)
    {
        composite(xr, xi, yr, yi, tr, ti, log2m);
        return;
    }
    // Radix 4 where a vector fits, and 2 for an odd last stage. The smallest sizes run radix 2
    // throughout.
    int radices[16] = {};
    int stages = 0;
    if (m >= 32)
        for (int span = 1; span < m; span *= radices[stages - 1])
            radices[stages++] = span * 4 <= m ? 4 : 2;
    else
        for (int span = 1; span < m; span *= 2)
            radices[stages++] = 2;

    int span = 1;
    for (int stage = 0; stage < stages; ++stage)
    {
        // The last stage lands in y; the ones before alternate back from it.
        const bool intoY = ((stages - 1 - stage) & 1) == 0;
        float* outRe = intoY ? yr : tr;
        float* outIm = intoY ? yi : ti;
        if (radices[stage] == 4)
        {
            if (span == 1)
                narrowStage4<true>(xr, xi, outRe, outIm, m, t.rootRe, t.rootIm, t.doubleRe, t.doubleIm,
                                   t.tripleRe, t.tripleIm);
            else if (span == 4)
                narrowStage4<false>(xr, xi, outRe, outIm, m, t.quad1Re, t.quad1Im, t.quad2Re, t.quad2Im,
                                    t.quad3Re, t.quad3Im);
            else
                wideStage4(xr, xi, outRe, outIm, m, span, t.rootRe, t.rootIm);
        }
        else if (half < 8)
            scalarStage(xr, xi, outRe, outIm, half, span, t.rootRe, t.rootIm);
        else if (span == 1)
            narrowStage<1>(xr, xi, outRe, outIm, half, t.rootRe, t.rootIm);
        else if (span == 2)
            narrowStage<2>(xr, xi, outRe, outIm, half, t.pairRe, t.pairIm);
        else if (span == 4)
            narrowStage<4>(xr, xi, outRe, outIm, half, t.quadRe, t.quadIm);
        else
            wideStage(xr, xi, outRe, outIm, half, span, t.rootRe, t.rootIm);
        span *= radices[stage];
        xr = outRe;
        xi = outIm;
    }
}

BRIZZER_WIDE void RealTransform::composite(const float* xr, const float* xi, float* yr, float* yi, float* tr,
                                           float* ti, int log2m) const
{
    const Tables& t = tables[log2m + 1];
    const Tables& e = tables[7];
    const int rows = 1 << (log2m - 6);
    switch (rows)
    {
    case 2:
        gatherRows<2>(xr, tr);
        gatherRows<2>(xi, ti);
        break;
    case 4:
        gatherRows<4>(xr, tr);
        gatherRows<4>(xi, ti);
        break;
    default:
        gatherRows<8>(xr, tr);
        gatherRows<8>(xi, ti);
        break;
    }
    for (int q = 0; q < rows; ++q)
        sixtyFour<false, false, false>(SplitRows{tr + 64 * q, ti + 64 * q}, e.eightRe, e.eightIm,
                                       SplitRowsOut{tr + 64 * q, ti + 64 * q});
    switch (rows)
    {
    case 2:
        joinRows<2>(tr, ti, yr, yi, t.joinRe, t.joinIm);
        break;
    case 4:
        joinRows<4>(tr, ti, yr, yi, t.joinRe, t.joinIm);
        break;
    default:
        joinRows<8>(tr, ti, yr, yi, t.joinRe, t.joinIm);
        break;
    }
}

BRIZZER_WIDE void RealTransform::forward(float* re, float* im, int log2n)
{
    complexForward(re, im, work[0][0], work[0][1], work[1][0], work[1][1], log2n - 1);
    finishForward(re, im, log2n);
}

BRIZZER_WIDE void RealTransform::finishForward(float* re, float* im, int log2n)
{
    const int m = 1 << (log2n - 1);
    const Tables& t = tables[log2n];
    const float* zr = work[0][0];
    const float* zi = work[0][1];
    if (m == 64) // the convolver's size
        splitRows64<false>(SplitRows{zr, zi}, SplitRowsOut{re, im}, t.splitRe, t.splitIm);
    else
        splitStep<false>(zr, zi, re, im, m, t.splitRe, t.splitIm);
    const float dc = zr[0], nyquist = zi[0];
    re[0] = 2.0f * (dc + nyquist);
    im[0] = 2.0f * (dc - nyquist);
}

BRIZZER_WIDE void RealTransform::inverseComplex(const float* re, const float* im, float* outRe, float* outIm,
                                                int log2n)
{
    startInverse(re, im, log2n);
    // The inverse DFT is the forward one with real and imaginary parts exchanged.
    float* scratchRe = outRe == work[1][0] ? work[2][0] : work[1][0];
    float* scratchIm = outIm == work[1][1] ? work[2][1] : work[1][1];
    complexForward(work[0][1], work[0][0], outIm, outRe, scratchIm, scratchRe, log2n - 1);
}

BRIZZER_WIDE void RealTransform::startInverse(const float* re, const float* im, int log2n)
{
    const int m = 1 << (log2n - 1);
    const Tables& t = tables[log2n];
    float* zr = work[0][0];
    float* zi = work[0][1];
    if (m == 64)
        splitRows64<true>(SplitRows{re, im}, SplitRowsOut{zr, zi}, t.splitRe, t.splitIm);
    else
        splitStep<true>(re, im, zr, zi, m, t.splitRe, t.splitIm);
    zr[0] = re[0] + im[0];
    zi[0] = re[0] - im[0];
}

BRIZZER_WIDE void RealTransform::inverse(float* re, float* im, int log2n)
{
    inverseComplex(re, im, re, im, log2n);
}

[[gnu::noinline]] BRIZZER_WIDE void
RealTransform::forwardFromHalves128(const float* first, const float* second, float* re, float* im) const
{
    // The transform stays in registers (or the compiler's own spills) through the split step.
    const Tables& t = tables[7];
    V z[8];
    sixtyFour<true, false, false>(InterleavedRows{first, second}, t.eightShuffledRe, t.eightShuffledIm,
                                  [&](int k2, V v) BRIZZER_WIDE_LAMBDA { z[k2] = v; });
    splitRows64<false>([&](int r) BRIZZER_WIDE_LAMBDA { return z[r]; }, SplitRowsOut{re, im}, t.splitRe,
                       t.splitIm);
    const float dc = _mm256_cvtss_f32(z[0].re), nyquist = _mm256_cvtss_f32(z[0].im);
    re[0] = 2.0f * (dc + nyquist);
    im[0] = 2.0f * (dc - nyquist);
}

[[gnu::noinline]] BRIZZER_WIDE void RealTransform::inverseSecondHalf128(const float* re, const float* im,
                                                                        float scale, float* out) const
{
    const Tables& t = tables[7];
    V z[8];
    splitRows64<true>(
        SplitRows{re, im}, [&](int r, V v) BRIZZER_WIDE_LAMBDA { z[r] = v; }, t.splitRe, t.splitIm);
    const V first = load(re, im, 0);
    z[0] = {_mm256_blend_ps(z[0].re, _mm256_add_ps(first.re, first.im), 1),
            _mm256_blend_ps(z[0].im, _mm256_sub_ps(first.re, first.im), 1)};
    sixtyFour<false, true, true>(
        [&](int a) BRIZZER_WIDE_LAMBDA {
            return V{z[a].im, z[a].re};
        },
        t.eightRe, t.eightIm, ScaledTail{out, scale});
}

[[gnu::noinline]] BRIZZER_WIDE void RealTransform::forwardFromHalvesAnySize(const float* first,
                                                                            const float* second, float* re,
                                                                            float* im, int log2n)
{
    const int half = 1 << (log2n - 2); // complex values per input half
    for (int h = 0; h < 2; ++h)
    {
        const float* in = h == 0 ? first : second;
        float* outRe = re + h * half;
        float* outIm = im + h * half;
        int n = 0;
        for (; n + 8 <= half; n += 8)
        {
            const __m256 v0 = _mm256_loadu_ps(in + 2 * n), v1 = _mm256_loadu_ps(in + 2 * n + 8);
            const __m256 a = _mm256_permute2f128_ps(v0, v1, 0x20), b = _mm256_permute2f128_ps(v0, v1, 0x31);
            _mm256_storeu_ps(outRe + n, _mm256_shuffle_ps(a, b, 0x88));
            _mm256_storeu_ps(outIm + n, _mm256_shuffle_ps(a, b, 0xDD));
        }
        for (; n < half; ++n)
        {
            outRe[n] = in[2 * n];
            outIm[n] = in[2 * n + 1];
        }
    }
    forward(re, im, log2n);
}

[[gnu::noinline]] BRIZZER_WIDE void
RealTransform::inverseSecondHalfAnySize(const float* re, const float* im, float scale, float* out, int log2n)
{
    const int m = 1 << (log2n - 1);
    float* xr = work[1][0];
    float* xi = work[1][1];
    inverseComplex(re, im, xr, xi, log2n);

    // Values N/2 .. N-1 of the signal are z[M/2 .. M-1], interleaved.
    const float* tailRe = xr + m / 2;
    const float* tailIm = xi + m / 2;
    const int count = m / 2;
    int n = 0;
    const __m256 factor = _mm256_set1_ps(scale);
    for (; n + 8 <= count; n += 8)
    {
        const __m256 r = _mm256_mul_ps(_mm256_loadu_ps(tailRe + n), factor);
        const __m256 i = _mm256_mul_ps(_mm256_loadu_ps(tailIm + n), factor);
        const __m256 lo = _mm256_unpacklo_ps(r, i), hi = _mm256_unpackhi_ps(r, i);
        _mm256_storeu_ps(out + 2 * n, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(out + 2 * n + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    for (; n < count; ++n)
    {
        out[2 * n] = tailRe[n] * scale;
        out[2 * n + 1] = tailIm[n] * scale;
    }
}
#else
void RealTransform::complexForward(const float*, const float*, float*, float*, float*, float*, int) const {}
void RealTransform::composite(const float*, const float*, float*, float*, float*, float*, int) const {}
void RealTransform::forward(float*, float*, int) {}
void RealTransform::inverseComplex(const float*, const float*, float*, float*, int) {}
void RealTransform::finishForward(float*, float*, int) {}
void RealTransform::startInverse(const float*, const float*, int) {}
void RealTransform::inverse(float*, float*, int) {}
void RealTransform::forwardFromHalvesAnySize(const float*, const float*, float*, float*, int) {}
void RealTransform::inverseSecondHalfAnySize(const float*, const float*, float, float*, int) {}
void RealTransform::forwardFromHalves128(const float*, const float*, float*, float*) const {}
void RealTransform::inverseSecondHalf128(const float*, const float*, float, float*) const {}
#endif

// Only a dispatch, so that neither size pays for the other's registers and stack.
void RealTransform::forwardFromHalves(const float* first, const float* second, float* re, float* im,
                                      int log2n)
{
    if (log2n == 7)
        forwardFromHalves128(first, second, re, im);
    else
        forwardFromHalvesAnySize(first, second, re, im, log2n);
}

void RealTransform::inverseSecondHalf(const float* re, const float* im, float scale, float* out, int log2n)
{
    if (log2n == 7)
        inverseSecondHalf128(re, im, scale, out);
    else
        inverseSecondHalfAnySize(re, im, scale, out, log2n);
}
} // namespace splitfft
