#include "Clip.h"

#include "DriveMath.h"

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

template <typename Shape> void runClip(float* x, int n, Shape shape)
{
    for (int i = 0; i < n; ++i)
        x[i] = shape(x[i]);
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
    st.vcmeOffset = saturateAtRuntime(0.06f);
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
            runClip(x, n,
                    [&](float in)
                    {
                        s.vcmePre += (in - s.vcmePre) * st.lp2800;
                        const float t = saturate(1.2f * (in + 0.6f * (in - s.vcmePre)) + 0.06f);
                        const float v = (t - st.vcmeOffset) * 0.8403361f;
                        s.vcmeDe += (v - s.vcmeDe) * st.lp2800;
                        return softEighth(v - 0.375f * (v - s.vcmeDe));
                    });
            break;
        case clipGold:
            runClip(x, n,
                    [](float in)
                    {
                        const float a = std::abs(in);
                        if (a <= 0.7f) return in;
                        const float y = 0.7f + 0.3f * (1.0f - std::exp(-(a - 0.7f) / 0.3f));
                        return in < 0.0f ? -y : y;
                    });
            break;
        case clipV72:
            runClip(x, n,
                    [](float in)
                    {
                        // Flat at +-0.88 to float precision long before the sixth power overflows.
                        const float v = std::clamp(in + 0.05f * in * std::abs(in), -1.0e5f, 1.0e5f);
                        const float r = std::abs(v) / 0.88f;
                        const float r2 = r * r;
                        return v / std::pow(1.0f + r2 * r2 * r2, 1.0f / 6.0f);
                    });
            break;
        case clipIron:
            runClip(x, n,
                    [&](float in)
                    {
                        s.iron += (in - s.iron) * st.lp300;
                        const float h = in - s.iron;
                        const float y =
                            saturate(1.05f * h) * 0.952381f + saturate(1.7f * s.iron) * 0.58823526f;
                        return softEighth(y);
                    });
            break;
        case clipTape:
        default:
            runClip(x, n,
                    [&](float in)
                    {
                        const float o = std::max(0.0f, std::abs(in) - 0.7f);
                        s.tapeEnvelope +=
                            (o - s.tapeEnvelope) * (o > s.tapeEnvelope ? st.tapeAttack : st.tapeRelease);
                        const float k =
                            st.lp16000 + std::min(3.0f * s.tapeEnvelope, 1.0f) * (st.lp7000 - st.lp16000);
                        s.tapeLow += (in - s.tapeLow) * k;
                        return saturate(1.1f * s.tapeLow) * 0.9090909f;
                    });
            break;
        }

        if (depth < 1.0f)
            for (int i = 0; i < n; ++i)
                x[i] = dry[c][i] + depth * (x[i] - dry[c][i]);
    }
}
