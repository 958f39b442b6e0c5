/*
 * Convolves a contiguous history with FIR taps, in double precision for one response or in single
 * precision for several responses over the same history. applyFir and applyFirFloat choose the
 * wide or the portable path at each call by widepath::active(). The vector loops compute
 * neighbouring outputs side by side, one per lane, while stepping through the taps, and the
 * outputs that do not fill a block are finished one by one. Within a path, for given taps and
 * responses, the block sizes share one order of terms and one way of rounding, so an output does
 * not depend on where the blocks fall.
 */
#include "FirKernel.h"

#include <cmath>

namespace
{
void writeZeros(double* out, int numOut)
{
    for (int n = 0; n < numOut; ++n)
        out[n] = 0.0;
}
} // namespace

namespace
{
// One response four lanes at a time, every product and sum rounded separately.
void firFloatPortable(const float* taps, int numTaps, const float* x, double* out, const float* add,
                      int numOut)
{
    int n = 0;
    for (; n + 8 <= numOut; n += 8)
    {
        __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
        const float* h = x + n;
        // Lanes are outputs, not taps: with n = 8 and k = 2 the first load takes x[6 .. 9], the
        // samples tap 2 meets at outputs 8 to 11.
        for (int k = 0; k < numTaps; ++k)
        {
            const __m128 t = _mm_set1_ps(taps[k]);
            s0 = _mm_add_ps(s0, _mm_mul_ps(t, _mm_loadu_ps(h - k)));
            s1 = _mm_add_ps(s1, _mm_mul_ps(t, _mm_loadu_ps(h - k + 4)));
        }
        // _mm_store_ps needs a 16-byte aligned address. The sums are widened before add joins
        // them, so that last addition is rounded in double.
        alignas(16) float sums[8];
        _mm_store_ps(sums, s0);
        _mm_store_ps(sums + 4, s1);
        for (int i = 0; i < 8; ++i)
            out[n + i] = (double)sums[i] + (double)add[n + i];
    }
    // At most seven outputs remain. The sum stays a float and takes the taps in the same order as
    // a lane above.
    for (; n < numOut; ++n)
    {
        float s = 0.0f;
        const float* h = x + n;
        for (int k = 0; k < numTaps; ++k)
            s = s + taps[k] * h[-k];
        out[n] = (double)s + (double)add[n];
    }
}
} // namespace

// One path fuses each multiply and add and the other rounds them separately, so the last bits of
// out can change when widepath::active() does.
void applyFir(const double* taps, int numTaps, const double* history, double* out, int numOut)
{
    if (widepath::active())
        applyFirAvx(taps, numTaps, history, out, numOut);
    else
        applyFirPortable(taps, numTaps, history, out, numOut);
}

void applyFirPortable(const double* taps, int numTaps, const double* history, double* out, int numOut)
{
    if (numOut <= 0) return;
    // Without taps, history + (numTaps - 1) would point before the history, so this case leaves
    // before x is formed.
    if (numTaps <= 0)
    {
        writeZeros(out, numOut);
        return;
    }

    // x[n - k] is the input that tap k meets at output n.
    const double* x = history + (numTaps - 1);
    int n = 0;

    // The furthest load, at k = 0, ends at x[n + 7], which the condition keeps within the numOut
    // current inputs. The loads are unaligned because the window moves by one double per tap.
    for (; n + 8 <= numOut; n += 8)
    {
        __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
        const double* h = x + n;
        for (int k = 0; k < numTaps; ++k)
        {
            const __m128d t = _mm_set1_pd(taps[k]);
            const double* w = h - k;
            s0 = _mm_add_pd(s0, _mm_mul_pd(t, _mm_loadu_pd(w)));
            s1 = _mm_add_pd(s1, _mm_mul_pd(t, _mm_loadu_pd(w + 2)));
            s2 = _mm_add_pd(s2, _mm_mul_pd(t, _mm_loadu_pd(w + 4)));
            s3 = _mm_add_pd(s3, _mm_mul_pd(t, _mm_loadu_pd(w + 6)));
        }
        _mm_storeu_pd(out + n, s0);
        _mm_storeu_pd(out + n + 2, s1);
        _mm_storeu_pd(out + n + 4, s2);
        _mm_storeu_pd(out + n + 6, s3);
    }

    // For numOut = 11 this computes outputs 8, 9 and 10, with the same multiply-then-add per tap
    // as a lane.
    for (; n < numOut; ++n)
    {
        double s = 0.0;
        const double* h = x + n;
        for (int k = 0; k < numTaps; ++k)
            s = s + taps[k] * h[-k];
        out[n] = s;
    }
}

#if BRIZZER_X86
// Works down through the block sizes from the same x: 61 outputs are done as 32 + 16 + 8 + 5
// single ones. The loops for 16 and 8 run at most once each, since the loop before leaves less
// than twice their size.
BRIZZER_WIDE
void applyFirAvx(const double* taps, int numTaps, const double* history, double* out, int numOut)
{
    if (numOut <= 0) return;
    if (numTaps <= 0)
    {
        writeZeros(out, numOut);
        return;
    }

    const double* x = history + (numTaps - 1);
    // For 7 taps the pairs cover k = 0 .. 5 and oddTap adds k = 6.
    const int pairedTaps = numTaps & ~1;
    const bool oddTap = (numTaps & 1) != 0;
    int n = 0;

    // Eight accumulators keep both fused multiply-add units busy across their latency.
    for (; n + 32 <= numOut; n += 32)
    {
        __m256d s[8];
        for (auto& v : s)
            v = _mm256_setzero_pd();
        const double* h = x + n;
        for (int k = 0; k < numTaps; ++k)
        {
            const __m256d t = _mm256_broadcast_sd(taps + k);
            const double* w = h - k;
            // Register g holds outputs n + 4g to n + 4g + 3, so its samples lie 4g further on than
            // those of register 0.
            for (int g = 0; g < 8; ++g)
                s[g] = _mm256_fmadd_pd(t, _mm256_loadu_pd(w + 4 * g), s[g]);
        }
        for (int g = 0; g < 8; ++g)
            _mm256_storeu_pd(out + n + 4 * g, s[g]);
    }

    for (; n + 16 <= numOut; n += 16)
    {
        __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
        __m256d s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
        const double* h = x + n;
        int k = 0;
        // Each accumulator takes tap k before tap k + 1, as the ascending fused chain requires;
        // adding the two products together first would change the rounding. w1 lies one input
        // earlier because the next tap meets the sample before.
        for (; k < pairedTaps; k += 2)
        {
            const __m256d t0 = _mm256_broadcast_sd(taps + k);
            const __m256d t1 = _mm256_broadcast_sd(taps + k + 1);
            const double* w0 = h - k;
            const double* w1 = w0 - 1;
            s0 = _mm256_fmadd_pd(t0, _mm256_loadu_pd(w0), s0);
            s1 = _mm256_fmadd_pd(t0, _mm256_loadu_pd(w0 + 4), s1);
            s2 = _mm256_fmadd_pd(t0, _mm256_loadu_pd(w0 + 8), s2);
            s3 = _mm256_fmadd_pd(t0, _mm256_loadu_pd(w0 + 12), s3);
            s0 = _mm256_fmadd_pd(t1, _mm256_loadu_pd(w1), s0);
            s1 = _mm256_fmadd_pd(t1, _mm256_loadu_pd(w1 + 4), s1);
            s2 = _mm256_fmadd_pd(t1, _mm256_loadu_pd(w1 + 8), s2);
            s3 = _mm256_fmadd_pd(t1, _mm256_loadu_pd(w1 + 12), s3);
        }
        // The paired loop leaves k = numTaps - 1 here, so the last tap is still added last.
        if (oddTap)
        {
            const __m256d t = _mm256_broadcast_sd(taps + k);
            const double* w = h - k;
            s0 = _mm256_fmadd_pd(t, _mm256_loadu_pd(w), s0);
            s1 = _mm256_fmadd_pd(t, _mm256_loadu_pd(w + 4), s1);
            s2 = _mm256_fmadd_pd(t, _mm256_loadu_pd(w + 8), s2);
            s3 = _mm256_fmadd_pd(t, _mm256_loadu_pd(w + 12), s3);
        }
        _mm256_storeu_pd(out + n, s0);
        _mm256_storeu_pd(out + n + 4, s1);
        _mm256_storeu_pd(out + n + 8, s2);
        _mm256_storeu_pd(out + n + 12, s3);
    }

    for (; n + 8 <= numOut; n += 8)
    {
        __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
        const double* h = x + n;
        int k = 0;
        for (; k < pairedTaps; k += 2)
        {
            const __m256d t0 = _mm256_broadcast_sd(taps + k);
            const __m256d t1 = _mm256_broadcast_sd(taps + k + 1);
            const double* w0 = h - k;
            const double* w1 = w0 - 1;
            s0 = _mm256_fmadd_pd(t0, _mm256_loadu_pd(w0), s0);
            s1 = _mm256_fmadd_pd(t0, _mm256_loadu_pd(w0 + 4), s1);
            s0 = _mm256_fmadd_pd(t1, _mm256_loadu_pd(w1), s0);
            s1 = _mm256_fmadd_pd(t1, _mm256_loadu_pd(w1 + 4), s1);
        }
        if (oddTap)
        {
            const __m256d t = _mm256_broadcast_sd(taps + k);
            const double* w = h - k;
            s0 = _mm256_fmadd_pd(t, _mm256_loadu_pd(w), s0);
            s1 = _mm256_fmadd_pd(t, _mm256_loadu_pd(w + 4), s1);
        }
        _mm256_storeu_pd(out + n, s0);
        _mm256_storeu_pd(out + n + 4, s1);
    }

    // std::fma rounds once per tap like a lane; a separate multiply and add could give other last
    // bits than the blocks.
    for (; n < numOut; ++n)
    {
        double s = 0.0;
        const double* h = x + n;
        for (int k = 0; k < numTaps; ++k)
            s = std::fma(taps[k], h[-k], s);
        out[n] = s;
    }
}
namespace
{
// outs[n .. n+7] = the eight sums, widened, plus the eight adds.
BRIZZER_WIDE_INLINE void storeWidened(double* out, const float* add, __m256 sums)
{
    // Each four-float half becomes four doubles before the addition, so the result is not rounded
    // back to float.
    const __m256d low =
        _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(sums)), _mm256_cvtps_pd(_mm_loadu_ps(add)));
    const __m256d high = _mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(sums, 1)),
                                       _mm256_cvtps_pd(_mm_loadu_ps(add + 4)));
    _mm256_storeu_pd(out, low);
    _mm256_storeu_pd(out + 4, high);
}

// One response, 64 outputs (s[0 .. 7]), numTaps a multiple of 64. Tap c + r + 8m meets output
// vector g at h - c - r + 8 (g - m), so for given c and r the 64 products of eight taps read
// only 15 distinct vectors, each loaded once rather than once per product. Each sum takes its
// terms in the order c, then r, then m.
BRIZZER_WIDE_INLINE void firFloat64Avx(const float* taps, int numTaps, const float* h, __m256* s)
{
    // The reads stay inside the window: the last c and r give w = h - (numTaps - 64) - 7, whose
    // lowest vector, 56 floats further down, starts at h - (numTaps - 1), the oldest sample the
    // first output needs. The highest load, at c = r = 0, ends at h[63].
    for (int c = 0; c < numTaps; c += 64)
        for (int r = 0; r < 8; ++r)
        {
            const float* w = h - c - r;
            __m256 v[15]; // v[7 + d] is the vector at w + 8d
#pragma GCC unroll 15
            for (int d = 0; d < 15; ++d)
                v[d] = _mm256_loadu_ps(w + 8 * (d - 7));
#pragma GCC unroll 8
            for (int m = 0; m < 8; ++m)
            {
                const __m256 t = _mm256_broadcast_ss(taps + c + r + 8 * m);
#pragma GCC unroll 8
                // The index runs from 0 (g = 0, m = 7) to 14 (g = 7, m = 0). For g = 2 and m = 5
                // it is 4, the vector at w - 24, which is w + 8 (g - m).
                for (int g = 0; g < 8; ++g)
                    s[g] = _mm256_fmadd_ps(t, v[7 + g - m], s[g]);
            }
        }
}

// R responses at once: every history vector loaded is used by R fused multiply-adds, and at least
// eight accumulators keep those busy across their latency (64 outputs of one response, 32 of two
// or three; three responses' twelve accumulators, their taps and the loaded vector are the whole
// register file).
template <int R>
BRIZZER_WIDE inline void firFloatGroupAvx(const float* taps, int numTaps, const float* x, double* const* outs,
                                          const float* const* adds, int numOut)
{
    constexpr int G = R == 1 ? 8 : 4; // registers of eight outputs per response
    // With firFloat64Avx every output takes its terms in that kernel's order, so that the result
    // does not depend on where a block of 64 outputs begins.
    const bool reordered = R == 1 && numTaps % 64 == 0;
    // Gives the tap taken at step j. Within each 64 the two three-bit halves of j change places: j
    // = 10 (r = 1, m = 2) gives tap 17 = 1 + 8 x 2. Each tap still comes up exactly once, but only
    // because numTaps is a multiple of 64; otherwise the last block would reach past the taps.
    const auto tapAt = [&](int j) { return reordered ? (j & ~63) | (j & 7) << 3 | (j >> 3 & 7) : j; };
    int n = 0;
    for (; n + 8 * G <= numOut; n += 8 * G)
    {
        __m256 s[R][G];
        for (auto& r : s)
            for (auto& v : r)
                v = _mm256_setzero_ps();
        const float* h = x + n;
        // Only with R = 1 does s[0] have the eight registers that firFloat64Avx fills.
        if constexpr (R == 1)
            if (reordered)
            {
                firFloat64Avx(taps, numTaps, h, s[0]);
                for (int g = 0; g < G; ++g)
                    storeWidened(outs[0] + n + 8 * g, adds[0] + n + 8 * g, s[0][g]);
                continue;
            }
        // Reordered blocks have already continued above, so plain ascending k here agrees with
        // tapAt, which returns j unchanged in this case.
        for (int k = 0; k < numTaps; ++k)
        {
            __m256 t[R];
            for (int r = 0; r < R; ++r)
                t[r] = _mm256_broadcast_ss(taps + r * numTaps + k);
            const float* w = h - k;
            for (int g = 0; g < G; ++g)
            {
                const __m256 v = _mm256_loadu_ps(w + 8 * g);
                for (int r = 0; r < R; ++r)
                    s[r][g] = _mm256_fmadd_ps(t[r], v, s[r][g]);
            }
        }
        for (int r = 0; r < R; ++r)
            for (int g = 0; g < G; ++g)
                storeWidened(outs[r] + n + 8 * g, adds[r] + n + 8 * g, s[r][g]);
    }
    // Up to seven of these groups follow the 64-output blocks of one response, and up to three
    // follow the 32-output blocks of two or three. tapAt keeps the term order of the larger
    // blocks.
    for (; n + 8 <= numOut; n += 8)
    {
        __m256 s[R];
        for (auto& v : s)
            v = _mm256_setzero_ps();
        const float* h = x + n;
        for (int j = 0; j < numTaps; ++j)
        {
            const int k = tapAt(j);
            const __m256 v = _mm256_loadu_ps(h - k);
            for (int r = 0; r < R; ++r)
                s[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(taps + r * numTaps + k), v, s[r]);
        }
        for (int r = 0; r < R; ++r)
            storeWidened(outs[r] + n, adds[r] + n, s[r]);
    }
    // A float std::fma in tapAt order repeats what a lane does, with its single rounding per tap.
    for (; n < numOut; ++n)
    {
        const float* h = x + n;
        for (int r = 0; r < R; ++r)
        {
            const float* tr = taps + r * numTaps;
            float s = 0.0f;
            for (int j = 0; j < numTaps; ++j)
                s = std::fma(tr[tapAt(j)], h[-tapAt(j)], s);
            outs[r][n] = (double)s + (double)adds[r][n];
        }
    }
}

BRIZZER_WIDE void applyFirFloatWide(const float* taps, int numTaps, int numResponses, const float* x,
                                    double* const* outs, const float* const* adds, int numOut)
{
    // Groups of three go first, then a remainder of two or one: 8 responses run as 3 + 3 + 2 and 7
    // as 3 + 3 + 1. taps, outs and adds must advance together so that each response keeps its own
    // output. The tap offset is formed in size_t so that a large r * numTaps does not overflow
    // int.
    int r = 0;
    for (; r + 3 <= numResponses; r += 3)
        firFloatGroupAvx<3>(taps + (size_t)r * (size_t)numTaps, numTaps, x, outs + r, adds + r, numOut);
    if (numResponses - r == 2)
        firFloatGroupAvx<2>(taps + (size_t)r * (size_t)numTaps, numTaps, x, outs + r, adds + r, numOut);
    else if (numResponses - r == 1)
        firFloatGroupAvx<1>(taps + (size_t)r * (size_t)numTaps, numTaps, x, outs + r, adds + r, numOut);
}
} // namespace
#else
void applyFirAvx(const double* taps, int numTaps, const double* history, double* out, int numOut)
{
    // Without a wide unit this keeps the wide path's arithmetic (one fused step per tap) so that
    // tests of its rounding still mean something; applyFir never selects it here.
    if (numOut <= 0) return;
    if (numTaps <= 0)
    {
        writeZeros(out, numOut);
        return;
    }
    const double* x = history + (numTaps - 1);
    for (int n = 0; n < numOut; ++n)
    {
        double s = 0.0;
        for (int k = 0; k < numTaps; ++k)
            s = std::fma(taps[k], x[n - k], s);
        out[n] = s;
    }
}
#endif

void applyFirFloat(const float* taps, int numTaps, int numResponses, const float* history,
                   double* const* outs, const float* const* adds, int numOut)
{
    if (numOut <= 0 || numResponses <= 0) return;
    // An empty sum is zero, so the adds alone reach the outputs, where applyFir would write zeros.
    // Leaving here also keeps numTaps = 0 out of the wide code, where 0 % 64 would select the
    // reordered kernel.
    if (numTaps <= 0)
    {
        for (int r = 0; r < numResponses; ++r)
            for (int n = 0; n < numOut; ++n)
                outs[r][n] = (double)adds[r][n];
        return;
    }
    const float* x = history + (numTaps - 1);
#if BRIZZER_X86
    if (widepath::active()) return applyFirFloatWide(taps, numTaps, numResponses, x, outs, adds, numOut);
#endif
    // Each response makes its own pass over the same x, loading the history again, where the wide
    // groups share each load.
    for (int r = 0; r < numResponses; ++r)
        firFloatPortable(taps + (size_t)r * (size_t)numTaps, numTaps, x, outs[r], adds[r], numOut);
}
