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

// floor of a float, exact, without a library call (baseline x86-64 has no rounding instruction):
// from 2^23 up every float is whole already. NaN cannot reach it (the headroom turns it into 0).
inline float floorExact(float v)
{
    if (!(std::abs(v) < 8388608.0f)) return v;
    const float t = (float)(int)v;
    return t > v ? t - 1.0f : t;
}

// The crush of one sample without a branch on the wrap, whose outcome at most hold rates is a
// coin toss for the predictor; the arithmetic of each taken sample is that of crushSample.
inline float crushSampleSelect(float u, double ratio, float step, double& phase, float& held)
{
    const double next = phase + ratio;
    const bool wrap = next >= 1.0;
    phase = wrap ? next - 1.0 : next;
    const float q = step * floorExact(u / step + 0.5f);
    held = wrap ? q : held;
    return held;
}

// Both channels in one loop, so that their recursions overlap; each sample's arithmetic is that of
// runFrontVarying at a constant amount.
template <bool crushOn, bool vintageOn>
void runFrontPair(float* xl, float* xr, int n, double ratio, float step, const TextureVintageCoefficients& k,
                  double* phase, float* held, float* sl, float* sr)
{
    float l1 = sl[0], l2 = sl[1], r1 = sr[0], r2 = sr[1];
    double pl = phase[0], pr = phase[1];
    float hl = held[0], hr = held[1];
    for (int t = 0; t < n; ++t)
    {
        float ul = withinHeadroom(xl[t]), ur = withinHeadroom(xr[t]);
        if constexpr (crushOn)
        {
            ul = crushSampleSelect(ul, ratio, step, pl, hl);
            ur = crushSampleSelect(ur, ratio, step, pr, hr);
        }
        if constexpr (vintageOn)
        {
            ul = vintageFront(ul, k, l1, l2);
            ur = vintageFront(ur, k, r1, r2);
        }
        xl[t] = ul;
        xr[t] = ur;
    }
    sl[0] = l1;
    sl[1] = l2;
    sr[0] = r1;
    sr[1] = r2;
    phase[0] = pl;
    phase[1] = pr;
    held[0] = hl;
    held[1] = hr;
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

// runBack of both channels in one loop.
void runBackPair(float* xl, float* xr, int n, const TextureVintageCoefficients& k, float* sl, float* sr)
{
    float l3 = sl[2], l4 = sl[3], r3 = sr[2], r4 = sr[3];
    for (int t = 0; t < n; ++t)
    {
        const float yl = xl[t], yr = xr[t];
        l3 += k.c3 * (yl - l3);
        r3 += k.c3 * (yr - r3);
        const float zl = yl + k.deEmphasis * (yl - l3);
        const float zr = yr + k.deEmphasis * (yr - r3);
        l4 += k.c4 * (zl - l4);
        r4 += k.c4 * (zr - r4);
        xl[t] = zl + k.lowLift * l4;
        xr[t] = zr + k.lowLift * r4;
    }
    sl[2] = l3;
    sl[3] = l4;
    sr[2] = r3;
    sr[3] = r4;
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
        bool constant = true;
        for (int t = 1; t < n && constant; ++t)
            constant = intensity[t] == intensity[0];
        if (!constant)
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
    const auto& k = state.coefficients;

    double* phase = state.crushPhase;
    float* held = state.crushHeld;
    float* sl = state.vintageState[0];
    float* sr = state.vintageState[1];
    if (crushOn && vintageOn)
        runFrontPair<true, true>(left, right, n, ratio, step, k, phase, held, sl, sr);
    else if (crushOn)
        runFrontPair<true, false>(left, right, n, ratio, step, k, phase, held, sl, sr);
    else
        runFrontPair<false, true>(left, right, n, ratio, step, k, phase, held, sl, sr);
    if (vintageOn)
    {
        runSaturator(left, n, k);
        runSaturator(right, n, k);
        runBackPair(left, right, n, k, sl, sr);
    }
}
} // namespace

void processTexture(TextureState& state, double sampleRate, float* left, float* right, int n,
                    const float* intensity)
{
    widepath::twin<textureBody>(state, sampleRate, left, right, n, intensity);
}
