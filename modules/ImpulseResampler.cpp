#include "ImpulseResampler.h"

#include "DesignCache.h"
#include "ImpulseFitTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace
{
constexpr double storedRate = 44100.0;
} // namespace

ResamplerBands resamplerBands(double sampleRate)
{
    const double nyquist = 0.5 * sampleRate;
    ResamplerBands bands;
    bands.passEdge = std::min(0.45 * sampleRate, 20000.0);
    bands.topEdge = std::min(nyquist, 22050.0);
    // The stop weight only keeps the system well conditioned where the stored response has no
    // content; there is no such band when the new Nyquist frequency is the top edge.
    bands.stopWeight = bands.topEdge == nyquist ? 0.0 : (nyquist < 30000.0 ? 1e-4 : 1e-6);
    return bands;
}

namespace
{
struct ResampleKey
{
    double rate;
    std::vector<float> taps;
    bool operator==(const ResampleKey& other) const = default;
};
} // namespace

void resampleImpulse(std::vector<float>& out, const float* taps, int n, double sampleRate)
{
    // Every engine at a rate asks for the same few stored responses: each fit is made once per
    // process, keyed by the taps themselves rather than where they are stored.
    static DesignCache<ResampleKey, std::vector<float>> cache(16);
    n = taps == nullptr ? 0 : std::max(n, 0);
    // The stored responses at the common rates were fitted at build time.
    for (int i = 0; i < storedImpulseFitCount; ++i)
    {
        const auto& stored = storedImpulseFits[i];
        if (stored.rate == sampleRate && stored.sourceLength == n && n > 0 &&
            std::memcmp(stored.source, taps, sizeof(float) * (size_t)n) == 0)
        {
            out.assign(stored.taps, stored.taps + stored.length);
            return;
        }
    }
    ResampleKey key{sampleRate, std::vector<float>(taps, taps + n)};
    const auto fitted = cache.get(key,
                                  [&]
                                  {
                                      std::vector<float> result;
                                      fitImpulse(result, taps, n, sampleRate);
                                      return result;
                                  });
    out = *fitted;
}

void fitImpulse(std::vector<float>& out, const float* taps, int n, double sampleRate)
{
    const double sr = sampleRate;
    const int length = (int)std::ceil(n * (sr / storedRate)) + 16;

    const double nyquist = 0.5 * sr;
    const ResamplerBands bands = resamplerBands(sr);
    const double o = bands.passEdge;
    const double h = bands.topEdge;
    const double f = bands.stopWeight;
    const double t = 0.1 - f;
    const double twoPi = 2.0 * std::numbers::pi;

    // First row of the Toeplitz matrix: the autocorrelation of the weighting on the new grid.
    std::vector<double> r((size_t)length);
    r[0] = 0.9 * o + t * h + f * nyquist;
    for (int i = 1; i < length; ++i)
    {
        const double w = twoPi * i / sr;
        r[(size_t)i] = (0.9 * std::sin(w * o) + t * std::sin(w * h)) / w;
    }

    // Cross-correlation of the stored response with the new grid. The kernel's sines of
    // differences come from per-index tables by the angle-difference identity, which keeps the
    // cost at a few multiplications per term.
    std::vector<double> sinOj((size_t)length), cosOj((size_t)length), sinHj((size_t)length),
        cosHj((size_t)length);
    for (int j = 0; j < length; ++j)
    {
        const double time = j / sr;
        sinOj[(size_t)j] = std::sin(twoPi * o * time);
        cosOj[(size_t)j] = std::cos(twoPi * o * time);
        sinHj[(size_t)j] = std::sin(twoPi * h * time);
        cosHj[(size_t)j] = std::cos(twoPi * h * time);
    }
    std::vector<double> sinOk((size_t)n), cosOk((size_t)n), sinHk((size_t)n), cosHk((size_t)n);
    for (int k = 0; k < n; ++k)
    {
        const double time = k / storedRate;
        sinOk[(size_t)k] = std::sin(twoPi * o * time);
        cosOk[(size_t)k] = std::cos(twoPi * o * time);
        sinHk[(size_t)k] = std::sin(twoPi * h * time);
        cosHk[(size_t)k] = std::cos(twoPi * h * time);
    }

    const double kernelAtZero = 0.9 * o + 0.1 * h;
    std::vector<double> p((size_t)length, 0.0);
    for (int j = 0; j < length; ++j)
    {
        double sum = 0.0;
        for (int k = 0; k < n; ++k)
        {
            const double tau = j / sr - k / storedRate;
            double kernel;
            if (std::abs(tau) < 1e-12)
                kernel = kernelAtZero;
            else
            {
                const double sinO = sinOj[(size_t)j] * cosOk[(size_t)k] - cosOj[(size_t)j] * sinOk[(size_t)k];
                const double sinH = sinHj[(size_t)j] * cosHk[(size_t)k] - cosHj[(size_t)j] * sinHk[(size_t)k];
                kernel = (0.9 * sinO + 0.1 * sinH) / (twoPi * tau);
            }
            sum = sum + (double)taps[k] * kernel;
        }
        p[(size_t)j] = sum;
    }

    // Levinson recursion for R y = p: a is the forward vector (R a = first unit vector, scaled),
    // and the reversed forward vector extends the solution one order at a time.
    std::vector<double> a((size_t)length, 0.0), next((size_t)length, 0.0), y((size_t)length, 0.0);
    a[0] = 1.0 / r[0];
    y[0] = p[0] / r[0];
    for (int m = 1; m < length; ++m)
    {
        double ea = 0.0, ey = 0.0;
        for (int i = 0; i < m; ++i)
        {
            ea += r[(size_t)(m - i)] * a[(size_t)i];
            ey += r[(size_t)(m - i)] * y[(size_t)i];
        }
        const double s = 1.0 / (1.0 - ea * ea);
        for (int i = 0; i <= m; ++i)
        {
            const double ai = i < m ? a[(size_t)i] : 0.0;
            const double am = m - i < m ? a[(size_t)(m - i)] : 0.0;
            next[(size_t)i] = s * (ai - ea * am);
        }
        std::swap(a, next);
        const double correction = p[(size_t)m] - ey;
        y[(size_t)m] = 0.0;
        for (int i = 0; i <= m; ++i)
            y[(size_t)i] += correction * a[(size_t)(m - i)];
    }

    out.resize((size_t)length);
    for (int j = 0; j < length; ++j)
        out[(size_t)j] = (float)y[(size_t)j];
}
