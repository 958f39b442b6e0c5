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

namespace splitfft
{
namespace
{
#if BRIZZER_X86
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
// 2 X[k]; inverse (conj w) gives the Z[k] whose DFT is the signal.
template <bool Inverse> BRIZZER_WIDE inline V split(V a, V b, __m256 wr, __m256 wi)
{
    const __m256 er = _mm256_add_ps(a.re, b.re), ei = _mm256_sub_ps(a.im, b.im);
    const __m256 odr = _mm256_sub_ps(a.re, b.re), odi = _mm256_add_ps(a.im, b.im);
    if constexpr (!Inverse)
    {
        const __m256 p = _mm256_fmsub_ps(wr, odr, _mm256_mul_ps(wi, odi));
        const __m256 q = _mm256_fmadd_ps(wr, odi, _mm256_mul_ps(wi, odr));
        return {_mm256_add_ps(er, q), _mm256_sub_ps(ei, p)};
    }
    else
    {
        const __m256 p = _mm256_fmadd_ps(wr, odr, _mm256_mul_ps(wi, odi));
        const __m256 q = _mm256_fmsub_ps(wr, odi, _mm256_mul_ps(wi, odr));
        return {_mm256_sub_ps(er, q), _mm256_add_ps(ei, p)};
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
BRIZZER_WIDE void splitStep(const float* zr, const float* zi, float* outRe, float* outIm, int m,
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
        const V a = load(zr, zi, k), b = loadReversed(zr, zi, mirror);
        const V atA = split<Inverse>(a, b, _mm256_loadu_ps(wRe + k), _mm256_loadu_ps(wIm + k));
        const V atB = split<Inverse>(b, a, reversed(_mm256_loadu_ps(wRe + mirror)),
                                     reversed(_mm256_loadu_ps(wIm + mirror)));
        store(outRe, outIm, k, atA);
        store(outRe, outIm, mirror, {reversed(atB.re), reversed(atB.im)});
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

    explicit TableSet(int l) : memory(17 * ((size_t)1 << (l - 1)) / 2, 0.0f)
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
        // Twiddles in double, rounded once.
        const auto angle = [](int k, int n) { return -2.0 * std::numbers::pi * (double)k / (double)n; };
        for (int r = 0; r < m; ++r)
        {
            rootRe[r] = (float)std::cos(angle(r, m));
            rootIm[r] = (float)std::sin(angle(r, m));
            splitRe[r] = (float)std::cos(angle(r, 2 * m));
            splitIm[r] = (float)std::sin(angle(r, 2 * m));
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

BRIZZER_WIDE void RealTransform::forward(float* re, float* im, int log2n)
{
    const int m = 1 << (log2n - 1);
    const Tables& t = tables[log2n];
    float* zr = work[0][0];
    float* zi = work[0][1];
    complexForward(re, im, zr, zi, work[1][0], work[1][1], log2n - 1);
    splitStep<false>(zr, zi, re, im, m, t.splitRe, t.splitIm);
    const float dc = zr[0], nyquist = zi[0];
    re[0] = 2.0f * (dc + nyquist);
    im[0] = 2.0f * (dc - nyquist);
}

BRIZZER_WIDE void RealTransform::inverseComplex(const float* re, const float* im, float* outRe, float* outIm,
                                                int log2n)
{
    const int m = 1 << (log2n - 1);
    const Tables& t = tables[log2n];
    float* zr = work[0][0];
    float* zi = work[0][1];
    splitStep<true>(re, im, zr, zi, m, t.splitRe, t.splitIm);
    zr[0] = re[0] + im[0];
    zi[0] = re[0] - im[0];
    // The inverse DFT is the forward one with real and imaginary parts exchanged.
    float* scratchRe = outRe == work[1][0] ? work[2][0] : work[1][0];
    float* scratchIm = outIm == work[1][1] ? work[2][1] : work[1][1];
    complexForward(zi, zr, outIm, outRe, scratchIm, scratchRe, log2n - 1);
}

BRIZZER_WIDE void RealTransform::inverse(float* re, float* im, int log2n)
{
    inverseComplex(re, im, re, im, log2n);
}

BRIZZER_WIDE void RealTransform::forwardFromHalves(const float* first, const float* second, float* re,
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

BRIZZER_WIDE void RealTransform::inverseSecondHalf(const float* re, const float* im, float scale, float* out,
                                                   int log2n)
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
void RealTransform::forward(float*, float*, int) {}
void RealTransform::inverseComplex(const float*, const float*, float*, float*, int) {}
void RealTransform::inverse(float*, float*, int) {}
void RealTransform::forwardFromHalves(const float*, const float*, float*, float*, int) {}
void RealTransform::inverseSecondHalf(const float*, const float*, float, float*, int) {}
#endif
} // namespace splitfft
