#include "Clip.h"

#include "DesignCache.h"

#include "DriveMath.h"
#include "FastMath.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double twoPiD = 6.283185307179586;

// Level in dB of the one-pole low-pass with pole p at angular frequency w.
double onePoleDb(double p, double w)
{
    const double re = 1.0 - p * std::cos(w);
    const double im = p * std::sin(w);
    return 20.0 * std::log10((1.0 - p) / std::sqrt(re * re + im * im));
}

// f(V) -> V over a run in place, four values at a time (the tail through a padded copy).
template <typename F> [[gnu::always_inline]] inline void overRun(float* x, int n, F f)
{
    int i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(x + i, f(_mm_loadu_ps(x + i)));
    if (i < n)
    {
        alignas(16) float v[4] = {};
        std::copy(x + i, x + n, v);
        _mm_store_ps(v, f(_mm_load_ps(v)));
        std::copy(v, v + (n - i), x + i);
    }
}

// g(V x, V dry) -> V over a run in place, with the matching values of dry.
template <typename G>
[[gnu::always_inline]] inline void overRunWithDry(float* x, const float* dry, int n, G g)
{
    int i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(x + i, g(_mm_loadu_ps(x + i), _mm_loadu_ps(dry + i)));
    if (i < n)
    {
        alignas(16) float v[4] = {}, d[4] = {};
        std::copy(x + i, x + n, v);
        std::copy(dry + i, dry + n, d);
        _mm_store_ps(v, g(_mm_load_ps(v), _mm_load_ps(d)));
        std::copy(v, v + (n - i), x + i);
    }
}

// softEighth on four values: the same operations, lane by lane.
inline fastmath::V softEighths(fastmath::V s)
{
    using namespace fastmath;
    const V c = _mm_min_ps(splat(1.0e4f), _mm_max_ps(splat(-1.0e4f), s));
    const V c2 = _mm_mul_ps(c, c);
    const V c4 = _mm_mul_ps(c2, c2);
    return _mm_div_ps(c, _mm_sqrt_ps(_mm_sqrt_ps(_mm_sqrt_ps(_mm_add_ps(splat(1.0f), _mm_mul_ps(c4, c4))))));
}

// The VCME's offset as its own tanh gives it (not folded by the compiler), so that silence stays
// silent.
float vcmeTanhAtRuntime(float x)
{
    volatile float v = x;
    return fastmath::tanh((float)v);
}
} // namespace

double fitClipOnePole(float f, double b, double c)
{
    const double target = f;
    const double P = std::exp(-twoPiD * target / b);
    const double top = std::min(0.49 * b, 20000.0);
    constexpr int points = 40;
    double T[points], wC[points], weight[points];
    for (int k = 0; k < points; ++k)
    {
        const double fk = 200.0 * std::pow(top / 200.0, k / 39.0);
        T[k] = onePoleDb(P, twoPiD * fk / b);
        wC[k] = twoPiD * fk / c;
        const double v = std::clamp((T[k] + 40.0) / 40.0, 0.0, 1.0);
        weight[k] = v * v;
    }
    auto error = [&](double logCorner)
    {
        const double Q = std::exp(-twoPiD * std::exp(logCorner) / c);
        double sum = 0.0;
        for (int k = 0; k < points; ++k)
        {
            const double d = onePoleDb(Q, wC[k]) - T[k];
            sum += weight[k] * d * d;
        }
        return sum;
    };

    constexpr double ratio = 0.6180339887498949;
    double lo = std::log(0.5 * target), hi = std::log(std::min(20.0 * target, 0.45 * c));
    double x1 = hi - ratio * (hi - lo), x2 = lo + ratio * (hi - lo);
    double e1 = error(x1), e2 = error(x2);
    for (int it = 0; it < 60; ++it)
    {
        if (e1 < e2)
        {
            hi = x2;
            x2 = x1;
            e2 = e1;
            x1 = hi - ratio * (hi - lo);
            e1 = error(x1);
        }
        else
        {
            lo = x1;
            x1 = x2;
            e1 = e2;
            x2 = lo + ratio * (hi - lo);
            e2 = error(x2);
        }
    }
    return std::exp(0.5 * (lo + hi));
}

void prepareClip(ClipState& st, double sampleRate, int rateFactor)
{
    resetClip(st);
    st.baseRate = rateFactor >= 2 ? sampleRate / rateFactor : 0.0;

    const float fs = (float)sampleRate;
    const double running = (double)fs;
    const bool fitted = st.baseRate > 0.0 && running > st.baseRate + 1e-6;
    // Every instance oversampled at a rate fits the same corners: they are fitted once per process.
    struct FitKey
    {
        float target;
        double baseRate, runningRate;
        bool operator==(const FitKey&) const = default;
    };
    static DesignCache<FitKey, double> shared(32);
    auto corner = [&](float hz)
    {
        if (!fitted) return (double)hz;
        return *shared.get(FitKey{hz, st.baseRate, running},
                           [&] { return fitClipOnePole(hz, st.baseRate, running); });
    };
    st.lp2800 = onePole((float)corner(2800.0f), fs);
    st.lp300 = onePole((float)corner(300.0f), fs);
    st.lp16000 = onePole((float)corner(16000.0f), fs);
    st.lp7000 = onePole((float)corner(7000.0f), fs);
    st.tapeAttack = 1.0f - std::exp(-1.0f / (0.002f * fs));
    st.tapeRelease = 1.0f - std::exp(-1.0f / (0.08f * fs));
    st.vcmeOffset = vcmeTanhAtRuntime(0.06f);
}

void resetClip(ClipState& st)
{
    for (auto& ch : st.channels)
        ch = {};
}

namespace
{
// The tape type's recursion and curve over a run, both channels in place.
[[gnu::always_inline]] inline void tapeClip(ClipState& st, float* left, float* right, int n)
{
    using namespace fastmath;
    auto& L = st.channels[0];
    auto& R = st.channels[1];
    // Both channels side by side, [left, right] in the low lanes (the high ones carry a
    // neighbouring sample, never read). The envelope mostly falls or rests, in both channels at
    // once: that case is a branch the processor predicts, off the recursion's path.
    const V attack = splat(st.tapeAttack), release = splat(st.tapeRelease);
    const V lpHigh = splat(st.lp16000), lpSpan = splat(st.lp7000 - st.lp16000);
    V envelope = _mm_setr_ps(L.tapeEnvelope, R.tapeEnvelope, 0.0f, 0.0f);
    V low = _mm_setr_ps(L.tapeLow, R.tapeLow, 0.0f, 0.0f);
    auto overshoot = [](V x)
    { return _mm_max_ps(_mm_sub_ps(_mm_andnot_ps(splat(-0.0f), x), splat(0.7f)), _mm_setzero_ps()); };
    auto step = [&](V x, V o)
    {
        const V rising = _mm_cmpgt_ps(o, envelope);
        const V d = _mm_sub_ps(o, envelope);
        const V down = _mm_add_ps(envelope, _mm_mul_ps(d, release));
        if ((_mm_movemask_ps(rising) & 3) == 0)
            envelope = down;
        else
            envelope = _mm_or_ps(_mm_and_ps(rising, _mm_add_ps(envelope, _mm_mul_ps(d, attack))),
                                 _mm_andnot_ps(rising, down));
        const V k = _mm_add_ps(
            lpHigh, _mm_mul_ps(_mm_min_ps(_mm_mul_ps(splat(3.0f), envelope), splat(1.0f)), lpSpan));
        low = _mm_add_ps(low, _mm_mul_ps(_mm_sub_ps(x, low), k));
        return low;
    };
    // Four samples a pass: their inputs and overshoots paired up ahead of the recursion, their
    // outputs parted into channels after it.
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const V l = _mm_loadu_ps(left + i), r = _mm_loadu_ps(right + i);
        const V x01 = _mm_unpacklo_ps(l, r), x23 = _mm_unpackhi_ps(l, r);
        const V o01 = overshoot(x01), o23 = overshoot(x23);
        const V y0 = step(x01, o01);
        const V y01 = _mm_movelh_ps(y0, step(_mm_movehl_ps(x01, x01), _mm_movehl_ps(o01, o01)));
        const V y2 = step(x23, o23);
        const V y23 = _mm_movelh_ps(y2, step(_mm_movehl_ps(x23, x23), _mm_movehl_ps(o23, o23)));
        _mm_storeu_ps(left + i, _mm_mul_ps(splat(1.1f), _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(2, 0, 2, 0))));
        _mm_storeu_ps(right + i, _mm_mul_ps(splat(1.1f), _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(3, 1, 3, 1))));
    }
    for (; i < n; ++i)
    {
        const V x = _mm_unpacklo_ps(_mm_set_ss(left[i]), _mm_set_ss(right[i]));
        const V y = _mm_mul_ps(splat(1.1f), step(x, overshoot(x)));
        left[i] = _mm_cvtss_f32(y);
        right[i] = _mm_cvtss_f32(_mm_shuffle_ps(y, y, 1));
    }
    alignas(16) float e[4], l[4];
    _mm_store_ps(e, envelope);
    _mm_store_ps(l, low);
    L.tapeEnvelope = e[0];
    R.tapeEnvelope = e[1];
    L.tapeLow = l[0];
    R.tapeLow = l[1];
    for (float* x : {left, right})
        overRun(x, n, [](V low) { return _mm_mul_ps(tanh(low), splat(0.9090909f)); });
}

// The whole kernel, compiled twice by widepath::twin.
[[gnu::always_inline]] inline void clipBody(ClipState& st, int type, float depth, float* left, float* right,
                                            int n, float* dryL, float* dryR)
{
    using namespace fastmath;
    // Non-finite samples become 0 before shaping, and the blend below uses that same input:
    // the raw copy would bring the NaN back.
    float* channels[2] = {left, right};
    float* dry[2] = {dryL, dryR};
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
        {
            float& x = channels[c][i];
            if (!std::isfinite(x)) x = 0.0f;
            dry[c][i] = x;
        }

    // The one-poles of both channels run side by side in one loop (their recursions overlap);
    // the curves, which hold no state, over the whole run four values at a time.
    auto& L = st.channels[0];
    auto& R = st.channels[1];
    switch (type)
    {
    case clipVcme:
    {
        float preL = L.vcmePre, preR = R.vcmePre;
        for (int i = 0; i < n; ++i)
        {
            const float xL = left[i], xR = right[i];
            preL += (xL - preL) * st.lp2800;
            preR += (xR - preR) * st.lp2800;
            left[i] = 1.2f * (xL + 0.6f * (xL - preL)) + 0.06f;
            right[i] = 1.2f * (xR + 0.6f * (xR - preR)) + 0.06f;
        }
        L.vcmePre = preL;
        R.vcmePre = preR;
        const V offset = splat(st.vcmeOffset);
        for (float* x : channels)
            overRun(x, n, [&](V a) { return _mm_mul_ps(_mm_sub_ps(tanh(a), offset), splat(0.8403361f)); });
        float deL = L.vcmeDe, deR = R.vcmeDe;
        for (int i = 0; i < n; ++i)
        {
            const float vL = left[i], vR = right[i];
            deL += (vL - deL) * st.lp2800;
            deR += (vR - deR) * st.lp2800;
            left[i] = vL - 0.375f * (vL - deL);
            right[i] = vR - 0.375f * (vR - deR);
        }
        L.vcmeDe = deL;
        R.vcmeDe = deR;
        for (float* x : channels)
            overRun(x, n, softEighths);
        break;
    }
    case clipGold:
        for (float* x : channels)
            overRun(x, n,
                    [](V xv)
                    {
                        const V sign = _mm_and_ps(xv, splat(-0.0f));
                        const V a = _mm_andnot_ps(splat(-0.0f), xv);
                        const V above = _mm_cmpgt_ps(a, splat(0.7f));
                        // Most runs lie under the knee, where the curve is the identity.
                        if (_mm_movemask_ps(above) == 0) return xv;
                        // 0.7 + 0.3 (1 - e^-(a - 0.7)/0.3), the knee towards 1
                        const V knee = _mm_sub_ps(
                            splat(0.7f), _mm_mul_ps(splat(0.3f), expm1(_mm_div_ps(_mm_sub_ps(splat(0.7f), a),
                                                                                  splat(0.3f)))));
                        return _mm_or_ps(_mm_and_ps(above, _mm_or_ps(knee, sign)), _mm_andnot_ps(above, xv));
                    });
        break;
    case clipV72:
        for (float* x : channels)
            overRun(x, n,
                    [](V in)
                    {
                        const V a = _mm_andnot_ps(splat(-0.0f), in);
                        // Flat at +-0.88 to float precision long before the sixth power overflows.
                        const V vv = _mm_min_ps(
                            splat(1.0e5f),
                            _mm_max_ps(splat(-1.0e5f),
                                       _mm_add_ps(in, _mm_mul_ps(_mm_mul_ps(splat(0.05f), in), a))));
                        const V r = _mm_mul_ps(_mm_andnot_ps(splat(-0.0f), vv), splat(1.0f / 0.88f));
                        const V r2 = _mm_mul_ps(r, r);
                        const V r6 = _mm_mul_ps(_mm_mul_ps(r2, r2), r2);
                        // v / (1 + r^6)^(1/6)
                        return _mm_mul_ps(
                            vv, exp2(_mm_mul_ps(log2(_mm_add_ps(splat(1.0f), r6)), splat(-1.0f / 6.0f))));
                    });
        break;
    case clipIron:
    {
        // The low-pass state of every sample in place; the curve takes the input from the dry copy.
        float ironL = L.iron, ironR = R.iron;
        for (int i = 0; i < n; ++i)
        {
            ironL += (left[i] - ironL) * st.lp300;
            ironR += (right[i] - ironR) * st.lp300;
            left[i] = ironL;
            right[i] = ironR;
        }
        L.iron = ironL;
        R.iron = ironR;
        for (int c = 0; c < 2; ++c)
            overRunWithDry(channels[c], dry[c], n,
                           [](V s, V in)
                           {
                               const V high = _mm_mul_ps(splat(1.05f), _mm_sub_ps(in, s));
                               const V low = _mm_mul_ps(splat(1.7f), s);
                               return softEighths(_mm_add_ps(_mm_mul_ps(tanh(high), splat(0.952381f)),
                                                             _mm_mul_ps(tanh(low), splat(0.58823526f))));
                           });
        break;
    }
    case clipTape:
    default:
        tapeClip(st, left, right, n);
        break;
    }

    if (depth < 1.0f)
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                channels[c][i] = dry[c][i] + depth * (channels[c][i] - dry[c][i]);
}
} // namespace

void processClip(ClipState& st, int type, float depth, float* left, float* right, int n, float* dryL,
                 float* dryR)
{
    return widepath::twin<clipBody>(st, type, depth, left, right, n, dryL, dryR);
}
