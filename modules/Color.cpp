#include "Color.h"

#include "DriveMath.h"
#include "FastMath.h"
#include "TanhRun.h"

#include <algorithm>
#include <cmath>
#include <iterator>

const ColorVoicing colorVoicings[2][2] = {
    {{95.0f, 0.9f, 300.0f, 700.0f, -0.5f, 6000.0f, 0.75f, 0.6f, 1.3f, 1.4f},
     {115.0f, 0.8f, 350.0f, 800.0f, -0.42f, 5000.0f, 0.85f, 0.0f, 1.55f, 1.2f}},
    {{90.0f, -0.3f, 1000.0f, 3000.0f, 0.6f, 9500.0f, 0.2f, 0.0f, 1.6f, 1.3f},
     {105.0f, -0.25f, 1200.0f, 3400.0f, 0.55f, 9000.0f, 0.24f, 0.1f, 1.55f, 1.2f}}};

namespace
{
// Both types run in passes over chunks of the block: the curve, which feeds nothing back, four
// samples at a time between the recursive filters. Each sample's arithmetic is as in one loop;
// the curve is `saturate`'s, since in a flavour the crush's quantiser may follow.
constexpr int colorChunk = 64;

void processVoiced(ColorState& st, int type, float d, float* x, int n, int ch)
{
    const ColorVoicing& v = colorVoicings[type][ch];
    const float* pole = st.voicingPoles[type][ch];
    const float T = st.tanhBias[type][ch];
    const float slope = 1.0f - T * T;
    float a = st.s[ch][0], b = st.s[ch][1], c = st.s[ch][2], h = st.s[ch][3];
    for (int done = 0; done < n; done += colorChunk)
    {
        const int m = std::min(colorChunk, n - done);
        float* y = x + done;
        float curve[colorChunk], bands[colorChunk];
        for (int i = 0; i < m; ++i)
        {
            const float in = y[i];
            a += (in - a) * pole[0];
            b += (in - b) * pole[1];
            c += (in - c) * pole[2];
            h += (in - h) * pole[3];
            bands[i] = v.lowGain * a + v.midGain * (c - b) + v.highGain * (in - h);
            curve[i] = v.drive * in + v.bias;
        }
        saturateRun(curve, m);
        for (int i = 0; i < m; ++i)
        {
            const float in = y[i];
            const float driven = v.drive * in;
            const float residue = curve[i] - T - driven * slope;
            y[i] = in + d * (bands[i] + v.distortion * residue);
        }
    }
    st.s[ch][0] = a;
    st.s[ch][1] = b;
    st.s[ch][2] = c;
    st.s[ch][3] = h;
}

// Both channels in the lanes of one register (the upper two idle): each lane is the one-channel
// arithmetic, operation for operation, so the output is the same, at half the instructions.
struct NeveLanes
{
    __m128 s0, s1, s2;
};

inline __m128 pair(float l, float r)
{
    return _mm_unpacklo_ps(_mm_set_ss(l), _mm_set_ss(r));
}

inline void storePair(__m128 v, float& l, float& r)
{
    l = _mm_cvtss_f32(v);
    r = _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
}

struct NeveConstants
{
    __m128 lp50, lp16000, k, D, r, d, w, a2, a3;

    NeveConstants(const ColorState& st, float d_, float k_, float D_)
        : lp50(_mm_set1_ps(st.lp50)), lp16000(_mm_set1_ps(st.lp16000)), k(_mm_set1_ps(k_)),
          D(_mm_set1_ps(D_)), r(_mm_set1_ps(k_ / (1.0f + k_))), d(_mm_set1_ps(d_)),
          w(_mm_set1_ps(std::min(1.6f * d_, 1.0f))), a2(_mm_set1_ps(0.28f)), a3(_mm_set1_ps(0.18f))
    {
    }
};

// The bass feed in front of the saturator: the pair of sample i into t.
[[gnu::always_inline]] inline void neveFront(NeveLanes& z, const NeveConstants& c, const float* l,
                                             const float* r, int i, float* t)
{
    const __m128 in = pair(l[i], r[i]);
    z.s0 = _mm_add_ps(z.s0, _mm_mul_ps(_mm_sub_ps(in, z.s0), c.lp50));
    _mm_storel_pi((__m64*)(t + 2 * i), _mm_mul_ps(c.D, _mm_add_ps(in, _mm_mul_ps(c.k, z.s0))));
}

// The recovery and the top behind it: the saturated pair of sample i from t into the channels.
[[gnu::always_inline]] inline void neveBack(NeveLanes& z, const NeveConstants& c, const float* t, float* l,
                                            float* r, int i)
{
    const __m128 in = pair(l[i], r[i]);
    const __m128 ti = _mm_div_ps(_mm_castpd_ps(_mm_load_sd((const double*)(t + 2 * i))), c.D);
    z.s1 = _mm_add_ps(z.s1, _mm_mul_ps(_mm_sub_ps(ti, z.s1), c.lp50));
    const __m128 u = _mm_sub_ps(ti, _mm_mul_ps(c.r, z.s1));
    const __m128 u2 = _mm_mul_ps(_mm_mul_ps(c.a2, u), u);
    const __m128 u3 = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(c.a3, u), u), u);
    const __m128 v = _mm_add_ps(u, _mm_mul_ps(c.d, _mm_sub_ps(u2, u3)));
    z.s2 = _mm_add_ps(z.s2, _mm_mul_ps(_mm_sub_ps(v, z.s2), c.lp16000));
    const __m128 y = _mm_add_ps(in, _mm_mul_ps(_mm_sub_ps(z.s2, in), c.w));
    _mm_store_ss(l + i, y);
    _mm_store_ss(r + i, _mm_shuffle_ps(y, y, _MM_SHUFFLE(1, 1, 1, 1)));
}

// Compiled twice by widepath::twin, so that the wide copy's lanes take the three-operand forms. The
// chunks are pipelined: the front and the saturator of chunk c + 1 are done before the back of
// chunk c, whose recursions then run alongside the next chunk's front.
[[gnu::always_inline]] inline void neveBody(ColorState& st, float d, float* left, float* right, int n)
{
    const float k = 2.2f * d;
    const float D = 1.0f + 0.7f * d;
    const NeveConstants c(st, d, k, D);
    NeveLanes z{pair(st.s[0][0], st.s[1][0]), pair(st.s[0][1], st.s[1][1]), pair(st.s[0][2], st.s[1][2])};
    alignas(16) float t[2][2 * colorChunk]; // left and right of each sample side by side
    int m = std::min(colorChunk, n);
    for (int i = 0; i < m; ++i)
        neveFront(z, c, left, right, i, t[0]);
    saturateRun(t[0], 2 * m);
    for (int done = 0, h = 0; done < n; done += colorChunk, h ^= 1)
    {
        const int next = done + colorChunk;
        const int mu = std::max(0, std::min(colorChunk, n - next)); // never more than m
        int i = 0;
        for (; i < mu; ++i)
        {
            neveFront(z, c, left + next, right + next, i, t[h ^ 1]);
            neveBack(z, c, t[h], left + done, right + done, i);
        }
        for (; i < m; ++i)
            neveBack(z, c, t[h], left + done, right + done, i);
        if (mu > 0) saturateRun(t[h ^ 1], 2 * mu);
        m = mu;
    }
    storePair(z.s0, st.s[0][0], st.s[1][0]);
    storePair(z.s1, st.s[0][1], st.s[1][1]);
    storePair(z.s2, st.s[0][2], st.s[1][2]);
}

void processNeve(ColorState& st, float d, float* left, float* right, int n)
{
    widepath::twin<neveBody>(st, d, left, right, n);
}
} // namespace

void prepareColor(ColorState& st, double sampleRate)
{
    const float fs = (float)sampleRate;
    for (int type = 0; type < 2; ++type)
        for (int ch = 0; ch < 2; ++ch)
        {
            const ColorVoicing& v = colorVoicings[type][ch];
            float* pole = st.voicingPoles[type][ch];
            pole[0] = onePole(v.lowCorner, fs);
            pole[1] = onePole(v.midLowCorner, fs);
            pole[2] = onePole(v.midHighCorner, fs);
            pole[3] = onePole(v.highCorner, fs);
            // The kernel's own tanh, so that the residue of a zero input is exactly zero.
            volatile float runtimeBias = v.bias; // not folded by the compiler
            float bias[1] = {runtimeBias};
            saturateRun(bias, 1);
            st.tanhBias[type][ch] = bias[0];
        }
    st.lp50 = onePole(50.0f, fs);
    st.lp16000 = onePole(16000.0f, fs);
    resetColor(st);
}

void resetColor(ColorState& st)
{
    for (auto& ch : st.s)
        std::fill(std::begin(ch), std::end(ch), 0.0f);
}

void processColor(ColorState& st, int type, float amount, float* left, float* right, int n)
{
    if (!(amount > 0.001f) || n <= 0) return;
    if (type == colorNeve)
    {
        processNeve(st, amount, left, right, n);
        return;
    }
    float* channels[2] = {left, right};
    for (int ch = 0; ch < 2; ++ch)
        processVoiced(st, type == colorConsole ? colorConsole : colorGrit, amount, channels[ch], n, ch);
}
