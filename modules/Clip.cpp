#include "Clip.h"

#include "DriveMath.h"
#include "FastMathFloat.h"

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

// Four samples at a time: the filters run sample by sample, the curves on all four at once.
// chunk(in, m, out) handles m <= 4 samples; in and out may be the same.
template <typename Chunk> void runChunks(float* x, int n, Chunk chunk)
{
    for (int i = 0; i < n; i += 4)
        chunk(x + i, std::min(4, n - i), x + i);
}

// The VCME's offset as its own tanh gives it (not folded by the compiler), so that silence stays
// silent.
float vcmeTanhAtRuntime(float x)
{
    volatile float v = x;
    return fastf::tanh((float)v);
}
} // namespace

double fitClipOnePole(ClipFitCache& cache, float f, double b, double c)
{
    for (int i = 0; i < cache.count; ++i)
    {
        const auto& e = cache.entries[i];
        if (e.target == f && e.baseRate == b && e.runningRate == c) return e.fitted;
    }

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
    const double fitted = std::exp(0.5 * (lo + hi));
    if (cache.count < ClipFitCache::capacity) cache.entries[cache.count++] = {f, b, c, fitted};
    return fitted;
}

void prepareClip(ClipState& st, double sampleRate, int rateFactor)
{
    resetClip(st);
    st.baseRate = rateFactor >= 2 ? sampleRate / rateFactor : 0.0;
    st.cache.count = 0;

    const float fs = (float)sampleRate;
    const double running = (double)fs;
    const bool fitted = st.baseRate > 0.0 && running > st.baseRate + 1e-6;
    auto corner = [&](float hz)
    { return fitted ? fitClipOnePole(st.cache, hz, st.baseRate, running) : (double)hz; };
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

void processClip(ClipState& st, int type, float depth, float* left, float* right, int n, float* dryL,
                 float* dryR)
{
    float* channels[2] = {left, right};
    float* dry[2] = {dryL, dryR};
    for (int c = 0; c < 2; ++c)
    {
        // Non-finite samples become 0 before shaping, and the blend below uses that same input:
        // the raw copy would bring the NaN back.
        float* x = channels[c];
        for (int i = 0; i < n; ++i)
        {
            if (!std::isfinite(x[i])) x[i] = 0.0f;
            dry[c][i] = x[i];
        }

        auto& s = st.channels[c];
        switch (type)
        {
        case clipVcme:
            runChunks(x, n,
                      [&](const float* in, int m, float* out)
                      {
                          alignas(16) float arg[4] = {};
                          for (int j = 0; j < m; ++j)
                          {
                              s.vcmePre += (in[j] - s.vcmePre) * st.lp2800;
                              arg[j] = 1.2f * (in[j] + 0.6f * (in[j] - s.vcmePre)) + 0.06f;
                          }
                          _mm_store_ps(arg, fastf::tanh(_mm_load_ps(arg)));
                          for (int j = 0; j < m; ++j)
                          {
                              const float v = (arg[j] - st.vcmeOffset) * 0.8403361f;
                              s.vcmeDe += (v - s.vcmeDe) * st.lp2800;
                              out[j] = softEighth(v - 0.375f * (v - s.vcmeDe));
                          }
                      });
            break;
        case clipGold:
            runChunks(
                x, n,
                [](const float* in, int m, float* out)
                {
                    using namespace fastf;
                    alignas(16) float v[4] = {};
                    for (int j = 0; j < m; ++j)
                        v[j] = in[j];
                    const V xv = _mm_load_ps(v);
                    const V sign = _mm_and_ps(xv, splat(-0.0f));
                    const V a = _mm_andnot_ps(splat(-0.0f), xv);
                    // 0.7 + 0.3 (1 - e^-(a - 0.7)/0.3), the knee towards 1
                    const V knee = _mm_sub_ps(
                        splat(0.7f),
                        _mm_mul_ps(splat(0.3f), expm1(_mm_div_ps(_mm_sub_ps(splat(0.7f), a), splat(0.3f)))));
                    const V above = _mm_cmpgt_ps(a, splat(0.7f));
                    _mm_store_ps(
                        v, _mm_or_ps(_mm_and_ps(above, _mm_or_ps(knee, sign)), _mm_andnot_ps(above, xv)));
                    for (int j = 0; j < m; ++j)
                        out[j] = v[j];
                });
            break;
        case clipV72:
            runChunks(x, n,
                      [](const float* in, int m, float* out)
                      {
                          using namespace fastf;
                          alignas(16) float v[4] = {};
                          for (int j = 0; j < m; ++j)
                              // Flat at +-0.88 to float precision long before the sixth power
                              // overflows.
                              v[j] = std::clamp(in[j] + 0.05f * in[j] * std::abs(in[j]), -1.0e5f, 1.0e5f);
                          const V vv = _mm_load_ps(v);
                          const V r = _mm_mul_ps(_mm_andnot_ps(splat(-0.0f), vv), splat(1.0f / 0.88f));
                          const V r2 = _mm_mul_ps(r, r);
                          const V r6 = _mm_mul_ps(_mm_mul_ps(r2, r2), r2);
                          // v / (1 + r^6)^(1/6)
                          const V shrink =
                              exp2(_mm_mul_ps(log2(_mm_add_ps(splat(1.0f), r6)), splat(-1.0f / 6.0f)));
                          _mm_store_ps(v, _mm_mul_ps(vv, shrink));
                          for (int j = 0; j < m; ++j)
                              out[j] = v[j];
                      });
            break;
        case clipIron:
            runChunks(x, n,
                      [&](const float* in, int m, float* out)
                      {
                          alignas(16) float high[4] = {}, low[4] = {};
                          for (int j = 0; j < m; ++j)
                          {
                              s.iron += (in[j] - s.iron) * st.lp300;
                              high[j] = 1.05f * (in[j] - s.iron);
                              low[j] = 1.7f * s.iron;
                          }
                          const fastf::V y = _mm_add_ps(
                              _mm_mul_ps(fastf::tanh(_mm_load_ps(high)), fastf::splat(0.952381f)),
                              _mm_mul_ps(fastf::tanh(_mm_load_ps(low)), fastf::splat(0.58823526f)));
                          _mm_store_ps(high, y);
                          for (int j = 0; j < m; ++j)
                              out[j] = softEighth(high[j]);
                      });
            break;
        case clipTape:
        default:
            runChunks(
                x, n,
                [&](const float* in, int m, float* out)
                {
                    alignas(16) float low[4] = {};
                    for (int j = 0; j < m; ++j)
                    {
                        const float o = std::max(0.0f, std::abs(in[j]) - 0.7f);
                        s.tapeEnvelope +=
                            (o - s.tapeEnvelope) * (o > s.tapeEnvelope ? st.tapeAttack : st.tapeRelease);
                        const float k =
                            st.lp16000 + std::min(3.0f * s.tapeEnvelope, 1.0f) * (st.lp7000 - st.lp16000);
                        s.tapeLow += (in[j] - s.tapeLow) * k;
                        low[j] = 1.1f * s.tapeLow;
                    }
                    _mm_store_ps(low, _mm_mul_ps(fastf::tanh(_mm_load_ps(low)), fastf::splat(0.9090909f)));
                    for (int j = 0; j < m; ++j)
                        out[j] = low[j];
                });
            break;
        }

        if (depth < 1.0f)
            for (int i = 0; i < n; ++i)
                x[i] = dry[c][i] + depth * (x[i] - dry[c][i]);
    }
}
