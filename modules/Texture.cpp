#include "Texture.h"

#include "Headroom.h"
#include "TanhRun.h"

#include <algorithm>
#include <cmath>
#include <iterator>

double textureCrushRate(float crush)
{
    return 44100.0 * std::pow(0.18140589569160998, (double)crush);
}

void setTextureAmounts(TextureState& state, float crushParam, float vintageParam, float intensity)
{
    state.crushParam = crushParam;
    state.crush = crushParam * intensity;
    state.vintage = 1.0f + (vintageParam - 1.0f) * intensity;
}

TextureVintageCoefficients textureVintageCoefficients(float vintage, double sampleRate)
{
    const float a = vintage - 1.0f;
    const float fsf = (float)sampleRate;
    TextureVintageCoefficients c;
    c.c1 = 1.0f - std::exp(-13332.92f / fsf);
    c.c2 = 1.0f - std::exp(-1005.3097f / fsf);
    c.c3 = 1.0f - std::exp(-(2122.0f - 620.0f * a) * 6.2831855f / fsf);
    c.c4 = 1.0f - std::exp(-1884.9557f / fsf);
    c.emphasis = 7.0f * a;
    c.deEmphasis = -(c.emphasis / (c.emphasis + 1.0f)) * (1.0f - 0.12f * a);
    c.drive = 1.0f + 2.2f * a;
    c.lowCut = -0.35f * a;
    c.lowLift = 0.3f * a;
    return c;
}

void prepareTexture(TextureState& state)
{
    // The crush cycle carries over a prepare; only the vintage filters start again.
    for (auto& channel : state.vintageState)
        std::fill(std::begin(channel), std::end(channel), 0.0f);
}

void resetTexture(TextureState& state)
{
    prepareTexture(state);
    for (int c = 0; c < 2; ++c)
    {
        state.crushPhase[c] = 0.0;
        state.crushHeld[c] = 0.0f;
    }
}

namespace
{
// The vintage stage runs in three passes over the block, each sample's arithmetic unchanged: the
// filters in front of the saturator, the saturator itself (whose calls then no longer wait for
// one another), and the filters behind it. The block holds the values between passes.

// One sample of the crush: held to the grid until the phase wraps.
inline float crushSample(float u, double ratio, float step, double& phase, float& held)
{
    phase += ratio;
    if (phase >= 1.0)
    {
        phase -= 1.0;
        held = step * std::floor(u / step + 0.5f);
    }
    return held;
}

// One sample of the filters in front of the saturator.
inline float vintageFront(float u, const TextureVintageCoefficients& k, float& s1, float& s2)
{
    s1 += k.c1 * (u - s1);
    const float e = u + k.emphasis * (u - s1);
    s2 += k.c2 * (e - s2);
    return k.drive * (e + k.lowCut * s2);
}

// The crush with its amount per sample: ratio[t] and step[t] of each sample, step 0 where the crush
// is inactive.
template <bool vintageOn>
void runFrontVarying(float* x, int n, const double* ratio, const float* step,
                     const TextureVintageCoefficients& k, double& phase, float& held, float* s)
{
    float s1 = s[0], s2 = s[1];
    for (int t = 0; t < n; ++t)
    {
        if (!vintageOn && step[t] == 0.0f) continue;
        float u = withinHeadroom(x[t]);
        if (step[t] != 0.0f) u = crushSample(u, ratio[t], step[t], phase, held);
        if constexpr (vintageOn) u = vintageFront(u, k, s1, s2);
        x[t] = u;
    }
    s[0] = s1;
    s[1] = s2;
}

void runSaturator(float* x, int n, const TextureVintageCoefficients& k)
{
    tanhRun(x, n);
    for (int t = 0; t < n; ++t)
        x[t] /= k.drive;
}

void runBack(float* x, int n, const TextureVintageCoefficients& k, float* s)
{
    float s3 = s[2], s4 = s[3];
    for (int t = 0; t < n; ++t)
    {
        const float y = x[t];
        s3 += k.c3 * (y - s3);
        const float z = y + k.deEmphasis * (y - s3);
        s4 += k.c4 * (z - s4);
        x[t] = z + k.lowLift * s4;
    }
    s[2] = s3;
    s[3] = s4;
}

// The quantiser of the crush for one sample. floor without a library call (baseline x86-64 has no
// rounding instruction): from 2^23 up every float is whole already. NaN cannot reach it (the
// headroom turns it into 0).
inline float crushGrid(float u, float step)
{
    const float v = u / step + 0.5f;
    const bool whole = !(std::abs(v) < 8388608.0f);
    const float w = whole ? 0.0f : v;
    const float t = (float)(int)w;
    const float f = t > w ? t - 1.0f : t;
    return step * (whole ? v : f);
}

// At a constant amount both channels run in the lanes of one register (the upper two idle): each
// lane is the one-channel arithmetic, operation for operation, so the output is the same at half
// the instructions. Chunks of the block go through four passes: the headroom and the quantiser,
// which feed nothing back; the crush's hold and the filters in front of the saturator; the
// saturator; the filters behind it.
constexpr int textureChunk = 64;

struct TextureLanes
{
    __m128d phase;
    __m128 held, s1, s2, s3, s4;
};

inline __m128 pairOf(float l, float r)
{
    return _mm_unpacklo_ps(_mm_set_ss(l), _mm_set_ss(r));
}

inline __m128 loadPair(const float* t)
{
    return _mm_castpd_ps(_mm_load_sd((const double*)t));
}

inline float laneOf(__m128 v, int i)
{
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return f[i];
}

// withinHeadroom and crushGrid on four lanes, operation for operation.
inline __m128 withinHeadroomLanes(__m128 x)
{
    const __m128 limit = _mm_set1_ps(headroomLimit);
    const __m128 number = _mm_and_ps(_mm_cmpord_ps(x, x), x); // NaN to 0
    return _mm_min_ps(_mm_max_ps(number, _mm_sub_ps(_mm_setzero_ps(), limit)), limit);
}

inline __m128 crushGridLanes(__m128 u, __m128 step)
{
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 v = _mm_add_ps(_mm_div_ps(u, step), _mm_set1_ps(0.5f));
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
    const __m128 whole = _mm_cmpnlt_ps(magnitude, _mm_set1_ps(8388608.0f));
    const __m128 w = _mm_andnot_ps(whole, v);
    const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(w));
    const __m128 f = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, w), one)); // t - 0 is t
    return _mm_mul_ps(step, _mm_or_ps(_mm_and_ps(whole, v), _mm_andnot_ps(whole, f)));
}

#if BRIZZER_X86
// withinHeadroomLanes and crushGridLanes on eight lanes, operation for operation.
BRIZZER_WIDE_INLINE __m256 withinHeadroomWide(__m256 x)
{
    const __m256 limit = _mm256_set1_ps(headroomLimit);
    const __m256 number = _mm256_and_ps(_mm256_cmp_ps(x, x, _CMP_ORD_Q), x);
    return _mm256_min_ps(_mm256_max_ps(number, _mm256_sub_ps(_mm256_setzero_ps(), limit)), limit);
}

BRIZZER_WIDE_INLINE __m256 crushGridWide(__m256 u, __m256 step)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 v = _mm256_add_ps(_mm256_div_ps(u, step), _mm256_set1_ps(0.5f));
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
    const __m256 whole = _mm256_cmp_ps(magnitude, _mm256_set1_ps(8388608.0f), _CMP_NLT_US);
    const __m256 w = _mm256_andnot_ps(whole, v);
    const __m256 t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(w));
    const __m256 f = _mm256_sub_ps(t, _mm256_and_ps(_mm256_cmp_ps(t, w, _CMP_GT_OS), one));
    return _mm256_mul_ps(step, _mm256_or_ps(_mm256_and_ps(whole, v), _mm256_andnot_ps(whole, f)));
}

// The first samples of gatherPair eight at a time, for the wide copy; returns how many it took.
template <bool crushOn>
BRIZZER_WIDE int gatherPairWide(const float* l, const float* r, int m, float step, float* t)
{
    const __m256 steps = _mm256_set1_ps(step);
    int i = 0;
    for (; i + 8 <= m; i += 8)
    {
        __m256 ul = withinHeadroomWide(_mm256_loadu_ps(l + i)),
               ur = withinHeadroomWide(_mm256_loadu_ps(r + i));
        if constexpr (crushOn)
        {
            ul = crushGridWide(ul, steps);
            ur = crushGridWide(ur, steps);
        }
        const __m256 low = _mm256_unpacklo_ps(ul, ur), high = _mm256_unpackhi_ps(ul, ur);
        _mm256_storeu_ps(t + 2 * i, _mm256_permute2f128_ps(low, high, 0x20));
        _mm256_storeu_ps(t + 2 * i + 8, _mm256_permute2f128_ps(low, high, 0x31));
    }
    return i;
}
#endif

// Left and right of each sample side by side in t, within the headroom and, with the crush on, on
// its grid.
template <bool crushOn>
[[gnu::always_inline]] inline void gatherPair(const float* l, const float* r, int m, float step, float* t)
{
    const __m128 steps = _mm_set1_ps(step);
    int i = 0;
#if BRIZZER_X86
    if (widepath::active()) i = gatherPairWide<crushOn>(l, r, m, step, t);
#endif
    for (; i + 4 <= m; i += 4)
    {
        __m128 ul = withinHeadroomLanes(_mm_loadu_ps(l + i)), ur = withinHeadroomLanes(_mm_loadu_ps(r + i));
        if constexpr (crushOn)
        {
            ul = crushGridLanes(ul, steps);
            ur = crushGridLanes(ur, steps);
        }
        _mm_store_ps(t + 2 * i, _mm_unpacklo_ps(ul, ur));
        _mm_store_ps(t + 2 * i + 4, _mm_unpackhi_ps(ul, ur));
    }
    for (; i < m; ++i)
    {
        float ul = withinHeadroom(l[i]), ur = withinHeadroom(r[i]);
        if constexpr (crushOn)
        {
            ul = crushGrid(ul, step);
            ur = crushGrid(ur, step);
        }
        t[2 * i] = ul;
        t[2 * i + 1] = ur;
    }
}

// The crush's hold and the filters in front of the saturator for the pair u. No branch on the wrap,
// whose outcome at most hold rates is a coin toss for the predictor.
struct FrontConstants
{
    __m128d one, rate;
    __m128 c1, c2, emphasis, drive, lowCut;

    FrontConstants(double ratio, const TextureVintageCoefficients& k)
        : one(_mm_set1_pd(1.0)), rate(_mm_set1_pd(ratio)), c1(_mm_set1_ps(k.c1)), c2(_mm_set1_ps(k.c2)),
          emphasis(_mm_set1_ps(k.emphasis)), drive(_mm_set1_ps(k.drive)), lowCut(_mm_set1_ps(k.lowCut))
    {
    }
};

template <bool crushOn, bool vintageOn>
[[gnu::always_inline]] inline __m128 frontStep(TextureLanes& z, __m128 u, const FrontConstants& f)
{
    if constexpr (crushOn)
    {
        const __m128d next = _mm_add_pd(z.phase, f.rate);
        const __m128d wrap = _mm_cmpge_pd(next, f.one);
        z.phase = _mm_sub_pd(next, _mm_and_pd(wrap, f.one)); // next - 0 is next
        const __m128 w = _mm_castpd_ps(wrap);
        const __m128 take = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 2, 0));
        z.held = _mm_or_ps(_mm_and_ps(take, u), _mm_andnot_ps(take, z.held));
        u = z.held;
    }
    if constexpr (vintageOn)
    {
        z.s1 = _mm_add_ps(z.s1, _mm_mul_ps(f.c1, _mm_sub_ps(u, z.s1)));
        const __m128 e = _mm_add_ps(u, _mm_mul_ps(f.emphasis, _mm_sub_ps(u, z.s1)));
        z.s2 = _mm_add_ps(z.s2, _mm_mul_ps(f.c2, _mm_sub_ps(e, z.s2)));
        u = _mm_mul_ps(f.drive, _mm_add_ps(e, _mm_mul_ps(f.lowCut, z.s2)));
    }
    return u;
}

// The front in place on the pairs of t.
template <bool crushOn, bool vintageOn>
[[gnu::always_inline]] inline void frontLanes(TextureLanes& z, float* t, int m, const FrontConstants& f)
{
    for (int i = 0; i < m; ++i)
    {
        const __m128 u = frontStep<crushOn, vintageOn>(z, loadPair(t + 2 * i), f);
        _mm_storel_pi((__m64*)(t + 2 * i), u);
    }
}

// The filters behind the saturator for the pair y.
struct BackConstants
{
    __m128 c3, c4, deEmphasis, lowLift;

    explicit BackConstants(const TextureVintageCoefficients& k)
        : c3(_mm_set1_ps(k.c3)), c4(_mm_set1_ps(k.c4)), deEmphasis(_mm_set1_ps(k.deEmphasis)),
          lowLift(_mm_set1_ps(k.lowLift))
    {
    }
};

[[gnu::always_inline]] inline void backStep(TextureLanes& z, const float* t, const BackConstants& b, float* l,
                                            float* r)
{
    const __m128 y = loadPair(t);
    z.s3 = _mm_add_ps(z.s3, _mm_mul_ps(b.c3, _mm_sub_ps(y, z.s3)));
    const __m128 e = _mm_add_ps(y, _mm_mul_ps(b.deEmphasis, _mm_sub_ps(y, z.s3)));
    z.s4 = _mm_add_ps(z.s4, _mm_mul_ps(b.c4, _mm_sub_ps(e, z.s4)));
    const __m128 out = _mm_add_ps(e, _mm_mul_ps(b.lowLift, z.s4));
    _mm_store_ss(l, out);
    _mm_store_ss(r, _mm_shuffle_ps(out, out, _MM_SHUFFLE(1, 1, 1, 1)));
}

// The front's filters and the back's run the same arithmetic on their own coefficients, so a
// front pair (lanes 0 and 1) and a back pair (lanes 2 and 3) share one register; the back's
// output is scaled by 1, which leaves it as it is.
struct BothConstants
{
    __m128 c13, c24, emphases, lows, drives;

    explicit BothConstants(const TextureVintageCoefficients& k)
        : c13(_mm_setr_ps(k.c1, k.c1, k.c3, k.c3)), c24(_mm_setr_ps(k.c2, k.c2, k.c4, k.c4)),
          emphases(_mm_setr_ps(k.emphasis, k.emphasis, k.deEmphasis, k.deEmphasis)),
          lows(_mm_setr_ps(k.lowCut, k.lowCut, k.lowLift, k.lowLift)),
          drives(_mm_setr_ps(k.drive, k.drive, 1.0f, 1.0f))
    {
    }
};

// The front of the pair at u (in place) and the back of the pair at t (into l and r) at once;
// s13 and s24 hold s1 and s2 in lanes 0 and 1, s3 and s4 in lanes 2 and 3.
template <bool crushOn>
[[gnu::always_inline]] inline void bothStep(TextureLanes& z, __m128& s13, __m128& s24, float* u,
                                            const float* t, float* l, float* r, const FrontConstants& f,
                                            const BothConstants& c)
{
    const __m128 held = frontStep<crushOn, false>(z, loadPair(u), f);
    const __m128 in = _mm_loadh_pi(held, (const __m64*)t);
    s13 = _mm_add_ps(s13, _mm_mul_ps(c.c13, _mm_sub_ps(in, s13)));
    const __m128 e = _mm_add_ps(in, _mm_mul_ps(c.emphases, _mm_sub_ps(in, s13)));
    s24 = _mm_add_ps(s24, _mm_mul_ps(c.c24, _mm_sub_ps(e, s24)));
    const __m128 out = _mm_mul_ps(c.drives, _mm_add_ps(e, _mm_mul_ps(c.lows, s24)));
    _mm_storel_pi((__m64*)u, out);
    _mm_store_ss(l, _mm_movehl_ps(out, out));
    _mm_store_ss(r, _mm_shuffle_ps(out, out, _MM_SHUFFLE(3, 3, 3, 3)));
}

// The saturator on the quad of floats at x (two samples' pairs), as runSaturator computes it.
[[gnu::always_inline]] inline void saturateQuad(float* x, __m128 drive)
{
    _mm_store_ps(x, _mm_div_ps(fastmath::tanh(_mm_load_ps(x)), drive));
}

// The back of one chunk (from the pairs of t into the channels), the saturator of the next (on the
// pairs of s, ms <= m of them) and the front of the one after (in place on the pairs of u, mu <= ms
// of them): the recursions wait out their latency in the shadow of each other and of the
// saturator, which feeds nothing back. Two samples a step, one quad of the saturator each.
template <bool crushOn>
[[gnu::always_inline]] inline void backAndFront(TextureLanes& z, const float* t, int m, float* l, float* r,
                                                float* s, int ms, float* u, int mu, const FrontConstants& f,
                                                const BackConstants& b, const BothConstants& both)
{
    const auto frontAt = [&](int i)
    {
        const __m128 front = frontStep<crushOn, true>(z, loadPair(u + 2 * i), f);
        _mm_storel_pi((__m64*)(u + 2 * i), front);
    };
    __m128 s13 = _mm_movelh_ps(z.s1, z.s3), s24 = _mm_movelh_ps(z.s2, z.s4);
    int i = 0;
    for (; i + 2 <= mu; i += 2)
    {
        bothStep<crushOn>(z, s13, s24, u + 2 * i, t + 2 * i, l + i, r + i, f, both);
        saturateQuad(s + 2 * i, f.drive);
        bothStep<crushOn>(z, s13, s24, u + 2 * i + 2, t + 2 * i + 2, l + i + 1, r + i + 1, f, both);
    }
    z.s1 = s13;
    z.s2 = s24;
    z.s3 = _mm_movehl_ps(s13, s13);
    z.s4 = _mm_movehl_ps(s24, s24);
    for (; i + 2 <= ms; i += 2)
    {
        if (i < mu) frontAt(i);
        backStep(z, t + 2 * i, b, l + i, r + i);
        saturateQuad(s + 2 * i, f.drive);
        backStep(z, t + 2 * i + 2, b, l + i + 1, r + i + 1);
    }
    if (i < ms)
    {
        if (i < mu) frontAt(i);
        alignas(16) float rest[4] = {s[2 * i], s[2 * i + 1], 0.0f, 0.0f};
        saturateQuad(rest, f.drive);
        s[2 * i] = rest[0];
        s[2 * i + 1] = rest[1];
    }
    for (; i < m; ++i)
        backStep(z, t + 2 * i, b, l + i, r + i);
}

TextureLanes loadLanes(const TextureState& state)
{
    const float* l = state.vintageState[0];
    const float* r = state.vintageState[1];
    return {_mm_set_pd(state.crushPhase[1], state.crushPhase[0]),
            pairOf(state.crushHeld[0], state.crushHeld[1]),
            pairOf(l[0], r[0]),
            pairOf(l[1], r[1]),
            pairOf(l[2], r[2]),
            pairOf(l[3], r[3])};
}

void storeLanes(const TextureLanes& z, TextureState& state)
{
    alignas(16) double phase[2];
    _mm_store_pd(phase, z.phase);
    const __m128 filters[4] = {z.s1, z.s2, z.s3, z.s4};
    for (int c = 0; c < 2; ++c)
    {
        state.crushPhase[c] = phase[c];
        state.crushHeld[c] = laneOf(z.held, c);
        for (int j = 0; j < 4; ++j)
            state.vintageState[c][j] = laneOf(filters[j], c);
    }
}

// Inlined by hand: the twins' flattening let one of them call the portable build. With the
// vintage on, the chunks are pipelined three deep: the back of chunk c runs alongside the saturator
// of chunk c + 1 and the front of chunk c + 2.
template <bool crushOn, bool vintageOn>
[[gnu::always_inline]] inline void runPair(TextureState& state, float* left, float* right, int n,
                                           double ratio, float step)
{
    const auto& k = state.coefficients;
    const FrontConstants f(ratio, k);
    TextureLanes z = loadLanes(state);
    if constexpr (vintageOn)
    {
        const BackConstants b(k);
        const BothConstants both(k);
        alignas(16) float t[3][2 * textureChunk];
        int m = std::min(textureChunk, n);
        gatherPair<crushOn>(left, right, m, step, t[0]);
        frontLanes<crushOn, true>(z, t[0], m, f);
        runSaturator(t[0], 2 * m, k);
        int ms = std::max(0, std::min(textureChunk, n - textureChunk));
        if (ms > 0)
        {
            gatherPair<crushOn>(left + textureChunk, right + textureChunk, ms, step, t[1]);
            frontLanes<crushOn, true>(z, t[1], ms, f);
        }
        for (int done = 0, c = 0; done < n; done += textureChunk, c = c == 2 ? 0 : c + 1)
        {
            const int after = done + 2 * textureChunk;
            const int mu = std::max(0, std::min(textureChunk, n - after));
            const int cs = c == 2 ? 0 : c + 1, cu = cs == 2 ? 0 : cs + 1;
            if (mu > 0) gatherPair<crushOn>(left + after, right + after, mu, step, t[cu]);
            backAndFront<crushOn>(z, t[c], m, left + done, right + done, t[cs], ms, t[cu], mu, f, b, both);
            m = ms;
            ms = mu;
        }
    }
    else
    {
        for (int done = 0; done < n; done += textureChunk)
        {
            const int m = std::min(textureChunk, n - done);
            float* l = left + done;
            float* r = right + done;
            alignas(16) float t[2 * textureChunk];
            gatherPair<crushOn>(l, r, m, step, t);
            frontLanes<crushOn, false>(z, t, m, f);
            for (int i = 0; i < m; ++i)
            {
                l[i] = t[2 * i];
                r[i] = t[2 * i + 1];
            }
        }
    }
    storeLanes(z, state);
}
} // namespace

namespace
{
void processVarying(TextureState& state, double sampleRate, float* left, float* right, int n,
                    const float* intensity)
{
    const float v = state.vintage;
    const bool vintageOn = v > 1.005f;
    if (vintageOn && (v != state.coefficientsVintage || sampleRate != state.coefficientsRate))
    {
        state.coefficients = textureVintageCoefficients(v, sampleRate);
        state.coefficientsVintage = v;
        state.coefficientsRate = sampleRate;
    }
    const auto& k = state.coefficients;

    constexpr int chunk = 64;
    double ratio[chunk];
    float step[chunk];
    for (int start = 0; start < n; start += chunk)
    {
        const int len = std::min(chunk, n - start);
        for (int t = 0; t < len; ++t)
        {
            const float p = state.crushParam * intensity[start + t];
            const bool on = p > 0.001f;
            ratio[t] = on ? std::min(textureCrushRate(p) / sampleRate, 1.0) : 0.0;
            step[t] = on ? std::exp2(6.0f * p - 15.0f) : 0.0f;
        }
        float* channels[2] = {left + start, right + start};
        for (int c = 0; c < 2; ++c)
        {
            float* x = channels[c];
            float* s = state.vintageState[c];
            if (vintageOn)
            {
                runFrontVarying<true>(x, len, ratio, step, k, state.crushPhase[c], state.crushHeld[c], s);
                runSaturator(x, len, k);
                runBack(x, len, k, s);
            }
            else
            {
                runFrontVarying<false>(x, len, ratio, step, k, state.crushPhase[c], state.crushHeld[c], s);
            }
        }
    }
}
} // namespace

namespace
{
// The whole kernel, compiled twice by widepath::twin.
[[gnu::always_inline]] inline void textureBody(TextureState& state, double sampleRate, float* left,
                                               float* right, int n, const float* intensity)
{
    if (intensity != nullptr && n > 0)
    {
        const float first = intensity[0];
        int varies = 0; // no early exit, so that the test runs in vector lanes
        for (int t = 1; t < n; ++t)
            varies |= intensity[t] != first ? 1 : 0;
        if (varies)
        {
            processVarying(state, sampleRate, left, right, n, intensity);
            return;
        }
        state.crush = state.crushParam * intensity[0];
    }

    const float p = state.crush;
    const float v = state.vintage;
    const bool crushOn = p > 0.001f;
    const bool vintageOn = v > 1.005f;
    if (!crushOn && !vintageOn) return;

    const double ratio = std::min(textureCrushRate(p) / sampleRate, 1.0);
    const float step = std::exp2(6.0f * p - 15.0f);

    if (vintageOn && (v != state.coefficientsVintage || sampleRate != state.coefficientsRate))
    {
        state.coefficients = textureVintageCoefficients(v, sampleRate);
        state.coefficientsVintage = v;
        state.coefficientsRate = sampleRate;
    }
    if (crushOn && vintageOn)
        runPair<true, true>(state, left, right, n, ratio, step);
    else if (crushOn)
        runPair<true, false>(state, left, right, n, ratio, step);
    else
        runPair<false, true>(state, left, right, n, ratio, step);
}
} // namespace

void processTexture(TextureState& state, double sampleRate, float* left, float* right, int n,
                    const float* intensity)
{
    widepath::twin<textureBody>(state, sampleRate, left, right, n, intensity);
}
