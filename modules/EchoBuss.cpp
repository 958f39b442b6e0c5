#include "EchoBuss.h"

#include "EchoBussTables.h"
#include "EchoBussVulfPolyphase.h"
#include "FastMath.h"
#include "FirKernel.h"
#include "ImpulseResampler.h"
#include "../platform/WidePath.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace
{
constexpr double storedRate = 44100.0;
constexpr double kneeHalfWidth = 10.73975;
constexpr double thresholdDb = 18.619;
constexpr double slope = 0.91218441273326012;

// The detector blend below which the level lies under the knee, so the gain is exactly 1; a
// hair below the exact value so that rounding of the logarithm cannot matter.
const double kneeFloor = std::pow(10.0, (-kneeHalfWidth - thresholdDb) / 20.0) * (1.0 - 1e-9);

inline double reductionDb(double v)
{
    if (v >= kneeHalfWidth) return slope * v;
    if (v > -kneeHalfWidth) return slope * (v + kneeHalfWidth) * (v + kneeHalfWidth) / 42.959;
    return 0.0;
}

double sinc(double d)
{
    if (d == 0.0) return 1.0;
    const double x = std::numbers::pi * d;
    return std::sin(x) / x;
}

inline float processChannel(EchoBussState& s, int c, double x)
{
    double* state = s.highPassState[c];
    double* input = s.highPassInput[c];
    const double h1 = s.highPassCoef[0] * (state[0] + x - input[0]);
    input[0] = x;
    const double h2 = s.highPassCoef[1] * (state[1] + h1 - input[1]);
    input[1] = h1;
    const double h3 = s.highPassCoef[2] * (state[2] + h2 - input[2]);
    input[2] = h2;
    state[0] = h1;
    state[1] = h2;
    state[2] = h3;

    const double u = std::abs(h3);
    double& fast = s.fastEnvelope[c];
    double& slow = s.slowEnvelope[c];
    fast += (u - fast) * (u > fast ? s.fastAttack : s.fastRelease);
    slow += (u - slow) * (u > slow ? s.slowAttack : s.slowRelease);

    double y = x;
    const double blend = 0.1156 * fast + 0.8844 * slow;
    // Under the knee, or with no comp, the gain is exactly 1: skip the logarithm and the power.
    if (s.comp != 0.0f && blend >= kneeFloor)
    {
        const double v = 20.0 * std::log10(std::max(blend, 1e-9)) + thresholdDb;
        const double r = reductionDb(v);
        if (r != 0.0) y = x * std::pow(10.0, -(double)s.comp * r / 20.0);
    }

    if (s.clip > 0.0f)
    {
        const double pole = s.clipPole;
        double& p = s.clipFilterState[c];
        p = pole * p + (1.0 - pole) * y;
        const double a = 0.6213 * p;
        const double a2 = a * a, a4 = a2 * a2, a8 = a4 * a4;
        const double d = 1.0 + a8 * a8;
        // Well below the ceiling 1 + a^16 rounds to 1 and the clipper passes p exactly; far above
        // it (p beyond about 3e19) the power overflows, and the limit is the ceiling itself.
        const double q = d == 1.0        ? p
                         : std::isinf(d) ? std::copysign(1.0 / 0.6213, p)
                                         : p / std::pow(d, 1.0 / 16.0);
        const double z = (q - pole * s.clipPrevious[c]) / (1.0 - pole);
        s.clipPrevious[c] = q;
        y = s.clip >= 1.0f ? z : y + (z - y) * (double)s.clip;
    }
    return (float)y;
}

inline void processSample(EchoBussState& s, float& left, float& right)
{
    // At a factor of exactly 1 the width is the identity; mid/side would round the small side.
    if (s.widthFactor != 1.0f)
    {
        const float m = (left + right) * 0.5f;
        const float side = (left - right) * 0.5f * s.widthFactor;
        left = m + side;
        right = m - side;
    }
    left = processChannel(s, 0, (double)left);
    right = processChannel(s, 1, (double)right);
}
// The block path splits the sample kernel into passes over a chunk, each sample's arithmetic as
// in processChannel: the width and the detectors (recursive, both channels interleaved), the
// compressor's gains (which feed nothing back) with the fast logarithm and exponential, the
// clipper's pre-filter (recursive), and its curve and inverse filter (which only look one
// sample back at the curve's own output).
// Left and right of each sample side by side, so that a pair moves with one load or store.
struct KernelRun
{
    double x[2 * echoBussChunk]; // the width's output, then the compressor's
    // The curve's previous output pair before the run, then per sample the detector blend, then
    // the clipper's pre-filtered signal. The curve's outputs stay in registers, except those the
    // wide loop's scalar tail looks back at.
    double level[2 + 2 * echoBussChunk];

    double* xAt(int t) { return x + 2 * t; }
    double* levelAt(int t) { return level + 2 + 2 * t; }
};

// The detectors' state with left and right as the two lanes of one SSE2 register, each lane's
// arithmetic that of its channel.
struct DetectorLanes
{
    __m128d k1, k2, k3, fastAttack, fastRelease, slowAttack, slowRelease;
    __m128d h1, h2, h3, in1, in2, in3, fast, slow;
    float widthFactor;
};

[[gnu::always_inline]] inline DetectorLanes loadDetectors(const EchoBussState& s)
{
    auto pair = [](const double(&v)[2][3], int j) { return _mm_setr_pd(v[0][j], v[1][j]); };
    return {_mm_set1_pd(s.highPassCoef[0]),
            _mm_set1_pd(s.highPassCoef[1]),
            _mm_set1_pd(s.highPassCoef[2]),
            _mm_set1_pd(s.fastAttack),
            _mm_set1_pd(s.fastRelease),
            _mm_set1_pd(s.slowAttack),
            _mm_set1_pd(s.slowRelease),
            pair(s.highPassState, 0),
            pair(s.highPassState, 1),
            pair(s.highPassState, 2),
            pair(s.highPassInput, 0),
            pair(s.highPassInput, 1),
            pair(s.highPassInput, 2),
            _mm_setr_pd(s.fastEnvelope[0], s.fastEnvelope[1]),
            _mm_setr_pd(s.slowEnvelope[0], s.slowEnvelope[1]),
            s.widthFactor};
}

[[gnu::always_inline]] inline void storeDetectors(const DetectorLanes& d, EchoBussState& s)
{
    auto store = [](double(&v)[2][3], int j, __m128d x)
    {
        v[0][j] = _mm_cvtsd_f64(x);
        v[1][j] = _mm_cvtsd_f64(_mm_unpackhi_pd(x, x));
    };
    store(s.highPassState, 0, d.h1);
    store(s.highPassState, 1, d.h2);
    store(s.highPassState, 2, d.h3);
    store(s.highPassInput, 0, d.in1);
    store(s.highPassInput, 1, d.in2);
    store(s.highPassInput, 2, d.in3);
    _mm_storel_pd(&s.fastEnvelope[0], d.fast);
    _mm_storeh_pd(&s.fastEnvelope[1], d.fast);
    _mm_storel_pd(&s.slowEnvelope[0], d.slow);
    _mm_storeh_pd(&s.slowEnvelope[1], d.slow);
}

// The three high-passes of one sample, x holding left and right; returns the rectified output.
[[gnu::always_inline]] inline __m128d highPasses(DetectorLanes& d, __m128d x)
{
    d.h1 = _mm_mul_pd(d.k1, _mm_sub_pd(_mm_add_pd(d.h1, x), d.in1));
    d.in1 = x;
    d.h2 = _mm_mul_pd(d.k2, _mm_sub_pd(_mm_add_pd(d.h2, d.h1), d.in2));
    d.in2 = d.h1;
    d.h3 = _mm_mul_pd(d.k3, _mm_sub_pd(_mm_add_pd(d.h3, d.h2), d.in3));
    d.in3 = d.h2;
    return _mm_andnot_pd(_mm_set1_pd(-0.0), d.h3);
}

// One sample of the detectors, x holding left and right; returns the detector blend.
[[gnu::always_inline]] inline __m128d detectorStep(DetectorLanes& d, __m128d x)
{
    auto select = [](__m128d mask, __m128d a, __m128d b)
    { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); };
    const __m128d u = highPasses(d, x);
    d.fast = _mm_add_pd(d.fast, _mm_mul_pd(_mm_sub_pd(u, d.fast),
                                           select(_mm_cmpgt_pd(u, d.fast), d.fastAttack, d.fastRelease)));
    d.slow = _mm_add_pd(d.slow, _mm_mul_pd(_mm_sub_pd(u, d.slow),
                                           select(_mm_cmpgt_pd(u, d.slow), d.slowAttack, d.slowRelease)));
    return _mm_add_pd(_mm_mul_pd(_mm_set1_pd(0.1156), d.fast), _mm_mul_pd(_mm_set1_pd(0.8844), d.slow));
}

// The width and the conversions of samples t..t+3 (the same float arithmetic lane by lane), stored
// as the signal and returned as left-right pairs: they do not feed back, so they go four at a time.
[[gnu::always_inline]] inline void widthQuad(const DetectorLanes& d, const float* left, const float* right,
                                             int t, KernelRun& run, __m128d (&x)[4])
{
    __m128 l = _mm_loadu_ps(left + t), r = _mm_loadu_ps(right + t);
    if (d.widthFactor != 1.0f)
    {
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128 m = _mm_mul_ps(_mm_add_ps(l, r), half);
        const __m128 side = _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(l, r), half), _mm_set1_ps(d.widthFactor));
        l = _mm_add_ps(m, side);
        r = _mm_sub_ps(m, side);
    }
    const __m128d l01 = _mm_cvtps_pd(l), l23 = _mm_cvtps_pd(_mm_movehl_ps(l, l));
    const __m128d r01 = _mm_cvtps_pd(r), r23 = _mm_cvtps_pd(_mm_movehl_ps(r, r));
    x[0] = _mm_unpacklo_pd(l01, r01);
    x[1] = _mm_unpackhi_pd(l01, r01);
    x[2] = _mm_unpacklo_pd(l23, r23);
    x[3] = _mm_unpackhi_pd(l23, r23);
    for (int k = 0; k < 4; ++k)
        _mm_storeu_pd(run.xAt(t + k), x[k]);
}

// The blends of samples t..t+3, given as left-right pairs.
[[gnu::always_inline]] inline void storeLevels(KernelRun& run, int t, const __m128d (&v)[4])
{
    for (int k = 0; k < 4; ++k)
        _mm_storeu_pd(run.levelAt(t + k), v[k]);
}

// The width and the conversions of one sample, stored as the signal and returned as a pair.
[[gnu::always_inline]] inline __m128d widthOne(const DetectorLanes& d, const float* left, const float* right,
                                               int t, KernelRun& run)
{
    float l = left[t], r = right[t];
    if (d.widthFactor != 1.0f)
    {
        const float m = (l + r) * 0.5f;
        const float side = (l - r) * 0.5f * d.widthFactor;
        l = m + side;
        r = m - side;
    }
    const __m128d x = _mm_setr_pd((double)l, (double)r);
    _mm_storeu_pd(run.xAt(t), x);
    return x;
}

[[gnu::always_inline]] inline void storeLevel(KernelRun& run, int t, __m128d v)
{
    _mm_storeu_pd(run.levelAt(t), v);
}

// The clipper's pre-filter, left and right as the two lanes of p.
struct PreFilterLanes
{
    __m128d pole, rest, p;
};

[[gnu::always_inline]] inline void preFilterStep(PreFilterLanes& f, KernelRun& run, int t)
{
    f.p = _mm_add_pd(_mm_mul_pd(f.pole, f.p), _mm_mul_pd(f.rest, _mm_loadu_pd(run.xAt(t))));
    _mm_storeu_pd(run.levelAt(t), f.p);
}

// The width and the detectors for samples from..to-1; with Lagged, in the same loop the pre-filter
// of the samples `lag` earlier, so that its recursion overlaps theirs.
template <bool Lagged>
[[gnu::always_inline]] inline void runDetectors(DetectorLanes& d, const float* left, const float* right,
                                                int from, int to, KernelRun& run, PreFilterLanes& f, int lag)
{
    int t = from;
    for (; t + 4 <= to; t += 4)
    {
        __m128d x[4], v[4];
        widthQuad(d, left, right, t, run, x);
        for (int k = 0; k < 4; ++k)
        {
            v[k] = detectorStep(d, x[k]);
            if (Lagged) preFilterStep(f, run, t + k - lag);
        }
        storeLevels(run, t, v);
    }
    for (; t < to; ++t)
    {
        storeLevel(run, t, detectorStep(d, widthOne(d, left, right, t, run)));
        if (Lagged) preFilterStep(f, run, t - lag);
    }
}

#if BRIZZER_X86
// The four envelopes in one register (fast left and right, then slow left and right), each lane
// the arithmetic of detectorStep.
struct EnvelopesWide
{
    __m256d attack, release, weight, env;

    BRIZZER_WIDE_INLINE __m128d step(DetectorLanes& d, __m128d x)
    {
        const __m128d u = highPasses(d, x);
        const __m256d uu = _mm256_set_m128d(u, u);
        const __m256d rate = _mm256_blendv_pd(release, attack, _mm256_cmp_pd(uu, env, _CMP_GT_OS));
        env = _mm256_add_pd(env, _mm256_mul_pd(_mm256_sub_pd(uu, env), rate));
        const __m256d w = _mm256_mul_pd(weight, env);
        return _mm_add_pd(_mm256_castpd256_pd128(w), _mm256_extractf128_pd(w, 1));
    }
};

template <bool Lagged>
BRIZZER_WIDE void runDetectorsWide(DetectorLanes& d, const float* left, const float* right, int from, int to,
                                   KernelRun& run, PreFilterLanes& f, int lag)
{
    EnvelopesWide e{_mm256_set_m128d(d.slowAttack, d.fastAttack),
                    _mm256_set_m128d(d.slowRelease, d.fastRelease),
                    _mm256_setr_pd(0.1156, 0.1156, 0.8844, 0.8844), _mm256_set_m128d(d.slow, d.fast)};
    int t = from;
    for (; t + 4 <= to; t += 4)
    {
        __m128d x[4], v[4];
        widthQuad(d, left, right, t, run, x);
        for (int k = 0; k < 4; ++k)
        {
            v[k] = e.step(d, x[k]);
            if (Lagged) preFilterStep(f, run, t + k - lag);
        }
        storeLevels(run, t, v);
    }
    for (; t < to; ++t)
    {
        storeLevel(run, t, e.step(d, widthOne(d, left, right, t, run)));
        if (Lagged) preFilterStep(f, run, t - lag);
    }
    d.fast = _mm256_castpd256_pd128(e.env);
    d.slow = _mm256_extractf128_pd(e.env, 1);
}
#endif

template <bool Fma> FAST_MATH_INLINE void applyGains(double comp, int from, int to, KernelRun& run)
{
    // 20 log10 b = (20 / ln 10) ln b; 10^(-comp r / 20) = e^(-comp r ln 10 / 20).
    constexpr double dbPerNeper = 8.6858896380650366;
    constexpr double nepersPerDb = 0.11512925464970229;
    const double* level = run.levelAt(0);
    double* x = run.xAt(0);
    for (int i = 2 * from; i < 2 * to; ++i)
    {
        const double blend = level[i];
        if (!(blend >= kneeFloor)) continue;
        const double v = dbPerNeper * fastmath::log<Fma>(std::max(blend, 1e-9)) + thresholdDb;
        const double r = reductionDb(v);
        if (r != 0.0) x[i] *= fastmath::exp<Fma>(-comp * r * nepersPerDb);
    }
}

template <bool Fma> FAST_MATH_INLINE void applyClipCurve(EchoBussState& s, int n, KernelRun& run)
{
    const double pole = s.clipPole;
    const double clip = s.clip;
    const double* level = run.levelAt(0);
    double* x = run.xAt(0);
    double* previous = s.clipPrevious;
    for (int i = 0; i < 2 * n; ++i)
    {
        const double p = level[i];
        const double a = 0.6213 * p;
        const double a2 = a * a, a4 = a2 * a2, a8 = a4 * a4;
        const double d = 1.0 + a8 * a8;
        const double q = d == 1.0        ? p
                         : std::isinf(d) ? std::copysign(1.0 / 0.6213, p)
                                         : p / fastmath::exp<Fma>(fastmath::log<Fma>(d) * 0.0625);
        const double z = (q - pole * previous[i & 1]) / (1.0 - pole);
        previous[i & 1] = q;
        x[i] = clip >= 1.0 ? z : x[i] + (z - x[i]) * clip;
    }
}

#if BRIZZER_X86
// The passes free of recursion four samples at a time, with the wide logarithm and exponential:
// lane by lane the arithmetic of applyGains and applyClipCurve in their fused form.
BRIZZER_WIDE void applyGainsWide(double comp, int from, int to, KernelRun& run)
{
    constexpr double dbPerNeper = 8.6858896380650366;
    constexpr double nepersPerDb = 0.11512925464970229;
    const __m256d floor = _mm256_set1_pd(kneeFloor), tiny = _mm256_set1_pd(1e-9);
    const __m256d knee = _mm256_set1_pd(kneeHalfWidth), minusKnee = _mm256_set1_pd(-kneeHalfWidth);
    const __m256d zero = _mm256_setzero_pd();
    const int wide = from + ((to - from) & ~1); // two samples, four lanes at a time
    // Drums stay under the knee most of the time: one look at the run's largest blend first (a NaN
    // lane, which takes no gain, leaves it as it was).
    __m256d top = _mm256_set1_pd(-1.0);
    for (int t = from; t < wide; t += 2)
        top = _mm256_max_pd(_mm256_loadu_pd(run.levelAt(t)), top);
    const bool under = _mm256_movemask_pd(_mm256_cmp_pd(top, floor, _CMP_GE_OQ)) == 0;
    for (int t = from; t < wide && !under; t += 2)
    {
        const __m256d blend = _mm256_loadu_pd(run.levelAt(t));
        const __m256d on = _mm256_cmp_pd(blend, floor, _CMP_GE_OQ);
        if (_mm256_movemask_pd(on) == 0) continue;
        const __m256d v = _mm256_add_pd(
            _mm256_mul_pd(_mm256_set1_pd(dbPerNeper), fastmath::wide::log(_mm256_max_pd(blend, tiny))),
            _mm256_set1_pd(thresholdDb));
        const __m256d vk = _mm256_add_pd(v, knee);
        const __m256d inKnee = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(slope), vk), vk),
                                             _mm256_set1_pd(42.959));
        const __m256d above = _mm256_mul_pd(_mm256_set1_pd(slope), v);
        __m256d r = _mm256_blendv_pd(zero, inKnee, _mm256_cmp_pd(v, minusKnee, _CMP_GT_OQ));
        r = _mm256_blendv_pd(r, above, _mm256_cmp_pd(v, knee, _CMP_GE_OQ));
        const __m256d gain = fastmath::wide::exp(
            _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(-comp), r), _mm256_set1_pd(nepersPerDb)));
        const __m256d apply = _mm256_and_pd(on, _mm256_cmp_pd(r, zero, _CMP_NEQ_UQ));
        const __m256d x = _mm256_loadu_pd(run.xAt(t));
        _mm256_storeu_pd(run.xAt(t), _mm256_blendv_pd(x, _mm256_mul_pd(x, gain), apply));
    }
    if (wide != to) applyGains<true>(comp, wide, to, run);
}

// The clipper's curve on two samples' pairs, each lane the arithmetic of applyClipCurve in its fused
// form.
BRIZZER_WIDE_INLINE __m256d clipCurveWide(__m256d p)
{
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d a = _mm256_mul_pd(_mm256_set1_pd(0.6213), p);
    const __m256d a2 = _mm256_mul_pd(a, a);
    const __m256d a4 = _mm256_mul_pd(a2, a2);
    const __m256d a8 = _mm256_mul_pd(a4, a4);
    const __m256d d = _mm256_add_pd(one, _mm256_mul_pd(a8, a8));
    const __m256d unclipped = _mm256_cmp_pd(d, one, _CMP_EQ_OQ);
    if (_mm256_movemask_pd(unclipped) == 15) return p;
    const __m256d root = fastmath::wide::exp(_mm256_mul_pd(fastmath::wide::log(d), _mm256_set1_pd(0.0625)));
    const __m256d ceiling =
        _mm256_or_pd(_mm256_set1_pd(1.0 / 0.6213), _mm256_and_pd(_mm256_set1_pd(-0.0), p));
    const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    const __m256d out =
        _mm256_blendv_pd(_mm256_div_pd(p, root), ceiling, _mm256_cmp_pd(d, infinity, _CMP_EQ_OQ));
    return _mm256_blendv_pd(out, p, unclipped);
}

// The curve and the inverse filter, which looks back at the curve's output only, never at its own:
// two samples at a time, the previous pair's output the upper half of the previous result.
BRIZZER_WIDE void applyClipCurveWide(EchoBussState& s, int n, KernelRun& run)
{
    const double pole = s.clipPole, clip = s.clip;
    const __m256d poles = _mm256_set1_pd(pole), gain = _mm256_set1_pd(1.0 - pole),
                  clips = _mm256_set1_pd(clip);
    double* q = run.levelAt(0); // the curve's input; outputs only where the tail reads them
    double* x = run.xAt(0);
    __m256d before = _mm256_setr_pd(0.0, 0.0, s.clipPrevious[0], s.clipPrevious[1]);
    int i = 0;
    for (; i + 4 <= 2 * n; i += 4)
    {
        const __m256d out = clipCurveWide(_mm256_loadu_pd(q + i));
        const __m256d last = _mm256_permute2f128_pd(before, out, 0x21);
        before = out;
        const __m256d z = _mm256_div_pd(_mm256_sub_pd(out, _mm256_mul_pd(poles, last)), gain);
        if (clip >= 1.0)
        {
            _mm256_storeu_pd(x + i, z);
            continue;
        }
        const __m256d y = _mm256_loadu_pd(x + i);
        _mm256_storeu_pd(x + i, _mm256_add_pd(y, _mm256_mul_pd(_mm256_sub_pd(z, y), clips)));
    }
    _mm_storeu_pd(q + i - 2, _mm256_extractf128_pd(before, 1));
    for (; i < 2 * n; ++i)
    {
        const double p = q[i];
        const double a = 0.6213 * p;
        const double a2 = a * a, a4 = a2 * a2, a8 = a4 * a4;
        const double d = 1.0 + a8 * a8;
        q[i] = d == 1.0        ? p
               : std::isinf(d) ? std::copysign(1.0 / 0.6213, p)
                               : p / fastmath::exp<true>(fastmath::log<true>(d) * 0.0625);
        const double z = (q[i] - pole * q[i - 2]) / (1.0 - pole);
        x[i] = clip >= 1.0 ? z : x[i] + (z - x[i]) * clip;
    }
    s.clipPrevious[0] = q[2 * n - 2];
    s.clipPrevious[1] = q[2 * n - 1];
}

// Four pairs as floats, the pairs at low and high in the lower and upper half.
BRIZZER_WIDE_INLINE __m256 pairsToFloats(const double* low, const double* high)
{
    return _mm256_set_m128(_mm256_cvtpd_ps(_mm256_loadu_pd(high)), _mm256_cvtpd_ps(_mm256_loadu_pd(low)));
}

// The output of whole groups of eight samples, each channel's floats apart again; returns how many
// samples it wrote.
BRIZZER_WIDE int toFloatsWide(KernelRun& run, float* left, float* right, int n)
{
    int t = 0;
    for (; t + 8 <= n; t += 8)
    {
        const __m256 a = pairsToFloats(run.xAt(t), run.xAt(t + 4));     // samples 0, 1 and 4, 5
        const __m256 b = pairsToFloats(run.xAt(t + 2), run.xAt(t + 6)); // samples 2, 3 and 6, 7
        _mm256_storeu_ps(left + t, _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm256_storeu_ps(right + t, _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    return t;
}

#endif

// The detectors and the clipper's pre-filter are both recursive, with the compressor's gains
// between them: the gains run a step of sixteen samples behind the detectors, and the pre-filter
// in the detectors' own loop a step behind them, so that the two recursions overlap.
template <bool Wide>
[[gnu::always_inline]] inline void runRecursions(EchoBussState& s, const float* left, const float* right,
                                                 int n, KernelRun& run)
{
    constexpr int step = 16;
    DetectorLanes d = loadDetectors(s);
    const bool comp = s.comp != 0.0f, clip = s.clip > 0.0f;
    PreFilterLanes f{_mm_set1_pd(s.clipPole), _mm_set1_pd(1.0 - s.clipPole),
                     _mm_setr_pd(s.clipFilterState[0], s.clipFilterState[1])};
    auto gains = [&](int from, int to)
    {
#if BRIZZER_X86
        if (Wide && comp) applyGainsWide((double)s.comp, from, to, run);
#endif
        if (!Wide && comp) applyGains<false>((double)s.comp, from, to, run);
    };
    auto detect = [&]<bool Lagged>(int from, int to)
    {
#if BRIZZER_X86
        if (Wide) return runDetectorsWide<Lagged>(d, left, right, from, to, run, f, step);
#endif
        runDetectors<Lagged>(d, left, right, from, to, run, f, step);
    };
    int t = 0;
    for (; t + step <= n; t += step)
    {
        if (t > 0) gains(t - step, t);
        if (t > 0 && clip)
            detect.template operator()<true>(t, t + step);
        else
            detect.template operator()<false>(t, t + step);
    }
    detect.template operator()<false>(t, n);
    const int rest = std::max(t - step, 0);
    gains(rest, n);
    if (clip)
        for (int u = rest; u < n; ++u)
            preFilterStep(f, run, u);
    storeDetectors(d, s);
    _mm_storel_pd(&s.clipFilterState[0], f.p);
    _mm_storeh_pd(&s.clipFilterState[1], f.p);
}

// Compiled twice by widepath::twin, so that the wide copy's lanes take the three-operand forms.
[[gnu::always_inline]] inline void kernelBody(EchoBussState& s, float* left, float* right, int n)
{
    // The tone blend with the chunk's convolution, eight lanes at a time in the wide copy.
    if (const float tone = s.tone; tone != 0.0f)
    {
        const double *cl = s.toneOut[0].data(), *cr = s.toneOut[1].data();
        for (int t = 0; t < n; ++t)
        {
            left[t] = tone >= 1.0f ? (float)cl[t] : left[t] + ((float)cl[t] - left[t]) * tone;
            right[t] = tone >= 1.0f ? (float)cr[t] : right[t] + ((float)cr[t] - right[t]) * tone;
        }
    }
    KernelRun run;
    int t = 0;
#if BRIZZER_X86
    if (widepath::active())
    {
        runRecursions<true>(s, left, right, n, run);
        if (s.clip > 0.0f) applyClipCurveWide(s, n, run);
        t = toFloatsWide(run, left, right, n);
    }
    else
#endif
    {
        runRecursions<false>(s, left, right, n, run);
        if (s.clip > 0.0f) applyClipCurve<false>(s, n, run);
    }
    for (const double* x = run.xAt(0); t < n; ++t)
    {
        left[t] = (float)x[2 * t];
        right[t] = (float)x[2 * t + 1];
    }
}

void runKernel(EchoBussState& s, float* left, float* right, int n)
{
    widepath::twin<kernelBody>(s, left, right, n);
}
} // namespace

void designEchoBussImpulse(std::vector<float>& out, double subRate)
{
    const double a = subRate / storedRate;
    if (a > 1.000000001)
    {
        resampleImpulse(out, echoBussToneImpulse, echoBussImpulseLength, subRate);
        return;
    }
    const int length = (int)std::ceil(echoBussImpulseLength * a);
    out.assign((size_t)std::max(length, 0), 0.0f);
    if (std::abs(a - 1.0) < 1e-9)
    {
        std::copy(echoBussToneImpulse, echoBussToneImpulse + std::min(length, echoBussImpulseLength),
                  out.begin());
        return;
    }
    // Band-limited to the new Nyquist frequency, or the stored band above it would fold down:
    // the sinc and its window run in output samples (16 either side), and taking every stored
    // tap through it keeps the gain without a factor.
    for (int i = 0; i < length; ++i)
    {
        const double t = i / a;
        double sum = 0.0;
        const int first = std::max((int)std::ceil(t - 16.0 / a), 0);
        const int last = std::min((int)std::floor(t + 16.0 / a), echoBussImpulseLength - 1);
        for (int j = first; j <= last; ++j)
        {
            const double d = a * (t - j);
            if (std::abs(d) < 16.0)
                sum += echoBussToneImpulse[j] * sinc(d) * (1.0 + std::cos(std::numbers::pi * d / 16.0)) / 2.0;
        }
        out[(size_t)i] = (float)sum;
    }
}

void prepareEchoBuss(EchoBussState& s, double sampleRate, int rateFactor)
{
    s.sampleRate = sampleRate;
    s.ratio = rateFactor >= 2 ? rateFactor : 1;
    s.subRate = sampleRate / s.ratio;

    designEchoBussImpulse(s.impulse, s.subRate);
    s.impulseLength = (int)s.impulse.size();
    s.dryOffset = 0;
    s.impulseTaps.assign(s.impulse.begin(), s.impulse.end());

    // At ratio 1 the response grows with the rate; the convolver balances its direct head against
    // its partitions for the length.
    s.convolver.prepare(s.ratio >= 2 ? 64 : convolverBlockFor(s.impulseLength), 1, s.impulseLength,
                        2 * s.ratio);
    s.convolver.loadImpulse(0, s.impulseTaps.data(), s.impulseLength);
    for (auto& out : s.toneOut)
        out.assign(echoBussChunk, 0.0);
    s.branchIn.assign(echoBussChunk, 0.0f);
    s.branchOut.assign(echoBussChunk, 0.0);

    const double sr = sampleRate;
    s.highPassCoef[0] = std::exp(-50088.00886188716 / sr);
    s.highPassCoef[1] = std::exp(-10181.656117739009 / sr);
    s.highPassCoef[2] = std::exp(-1884.9581054279988 / sr);
    s.fastAttack = 1.0 - std::exp(-1.0 / (2.05e-5 * sr));
    s.fastRelease = 1.0 - std::exp(-1.0 / (0.0011163 * sr));
    s.slowAttack = 1.0 - std::exp(-1.0 / (0.0108367 * sr));
    s.slowRelease = 1.0 - std::exp(-1.0 / (0.0186073 * sr));
    s.clipPole = std::exp(-28669.497229284338 / sr);

    s.clip = std::clamp(s.clip, 0.0f, 1.0f);
    s.widthFactor = std::pow(10.0f, s.widthDb / 20.0f);
    resetEchoBuss(s);
}

void resetEchoBuss(EchoBussState& s)
{
    resetConvolverChannels(s.convolver, 0, (int)s.convolver.channels.size());
    s.phaseCounter = 0;
    for (int c = 0; c < 2; ++c)
    {
        for (int k = 0; k < 3; ++k)
        {
            s.highPassState[c][k] = 0.0;
            s.highPassInput[c][k] = 0.0;
        }
        s.fastEnvelope[c] = s.slowEnvelope[c] = 0.0;
        s.clipFilterState[c] = s.clipPrevious[c] = 0.0;
    }
}

void updateEchoBuss(EchoBussState& s, float width, float comp, float clip, float tone, float intensity)
{
    s.widthDb = width * intensity;
    s.comp = comp * intensity;
    s.clip = std::clamp(clip * intensity, 0.0f, 1.0f);
    s.tone = tone * intensity;
    s.widthFactor = std::pow(10.0f, s.widthDb / 20.0f);
}

double echoBussReductionDb(double v)
{
    return reductionDb(v);
}

void processEchoBussSample(EchoBussState& s, float& left, float& right)
{
    processSample(s, left, right);
}

void processEchoBuss(EchoBussState& s, float* left, float* right, int n)
{
    float* io[2] = {left, right};
    const float tone = s.tone;
    for (int done = 0; done < n;)
    {
        const int count = std::min(echoBussChunk, n - done);
        for (int c = 0; c < 2; ++c)
        {
            const float* x = io[c] + done;
            double* out = s.toneOut[c].data();
            if (s.ratio >= 2)
                convolvePolyphase(s.convolver, s.ratio, s.phaseCounter, c, x, count, s.branchIn.data(),
                                  s.branchOut.data(), out);
            else
            {
                // With no tone the convolution never reaches the output; only its history moves.
                double* outputs[1] = {out};
                s.convolver.process(c, x, count, tone != 0.0f ? outputs : nullptr);
            }
        }
        if (s.ratio >= 2) s.phaseCounter = (s.phaseCounter + count) % s.ratio;

        runKernel(s, left + done, right + done, count);
        done += count;
    }
}
