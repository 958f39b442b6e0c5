#include "MatchedOnePole.h"

#include "DesignCache.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>

namespace
{
constexpr int gridPoints = 400;
constexpr int passes = 10;
constexpr int unknowns = 5; // b0, b1, b2, a1, a2

using Complex = std::complex<double>;

// Solves m x = rhs by Gaussian elimination with partial pivoting. A singular column leaves its
// unknown at zero rather than producing infinities.
std::array<double, unknowns> solve(std::array<std::array<double, unknowns + 1>, unknowns> m)
{
    for (int col = 0; col < unknowns; ++col)
    {
        int pivot = col;
        for (int row = col + 1; row < unknowns; ++row)
            if (std::abs(m[(size_t)row][(size_t)col]) > std::abs(m[(size_t)pivot][(size_t)col])) pivot = row;
        std::swap(m[(size_t)col], m[(size_t)pivot]);

        const double diagonal = m[(size_t)col][(size_t)col];
        if (diagonal == 0.0) continue;
        for (int row = col + 1; row < unknowns; ++row)
        {
            const double factor = m[(size_t)row][(size_t)col] / diagonal;
            for (int c = col; c <= unknowns; ++c)
                m[(size_t)row][(size_t)c] -= factor * m[(size_t)col][(size_t)c];
        }
    }

    std::array<double, unknowns> x{};
    for (int row = unknowns - 1; row >= 0; --row)
    {
        double sum = m[(size_t)row][unknowns];
        for (int c = row + 1; c < unknowns; ++c)
            sum -= m[(size_t)row][(size_t)c] * x[(size_t)c];
        const double diagonal = m[(size_t)row][(size_t)row];
        x[(size_t)row] = diagonal != 0.0 ? sum / diagonal : 0.0;
    }
    return x;
}
} // namespace

namespace
{
MatchedOnePoleCoefficients fitUncached(double f, double fs)
{
    MatchedOnePoleCoefficients out;
    const double twoPi = 2.0 * std::numbers::pi;
    const double e = 1.0 - std::exp(-twoPi * f / 44100.0);
    const double fMax = std::min(0.45 * fs, 20000.0);

    // Per grid point: the target response and the design's delays z^-1 and z^-2.
    std::array<Complex, gridPoints> target, z1, z2;
    for (int j = 0; j < gridPoints; ++j)
    {
        const double hz = 1.0 + j * (fMax - 1.0) / (gridPoints - 1);
        const Complex targetDelay = std::polar(1.0, -twoPi * hz / 44100.0);
        target[(size_t)j] = e / (1.0 - (1.0 - e) * targetDelay);
        z1[(size_t)j] = std::polar(1.0, -twoPi * hz / fs);
        z2[(size_t)j] = z1[(size_t)j] * z1[(size_t)j];
    }

    std::array<double, unknowns> theta{1.0, 0.0, 0.0, 0.0, 0.0};
    for (int pass = 0; pass < passes; ++pass)
    {
        // Equation error B(z) - T A(z) = phi . theta - T, with
        // phi = (1, z^-1, z^-2, -T z^-1, -T z^-2); weighting by 1 / |A_previous|^2 turns it into
        // the response error as the passes converge.
        std::array<std::array<double, unknowns + 1>, unknowns> normal{};
        for (int j = 0; j < gridPoints; ++j)
        {
            const Complex t = target[(size_t)j];
            double weight = 1.0;
            if (pass > 0)
            {
                const Complex a = 1.0 + theta[3] * z1[(size_t)j] + theta[4] * z2[(size_t)j];
                weight = 1.0 / std::norm(a);
            }
            const std::array<Complex, unknowns> phi{1.0, z1[(size_t)j], z2[(size_t)j], -t * z1[(size_t)j],
                                                    -t * z2[(size_t)j]};
            for (int r = 0; r < unknowns; ++r)
            {
                const Complex conjPhi = std::conj(phi[(size_t)r]);
                for (int c = 0; c < unknowns; ++c)
                    normal[(size_t)r][(size_t)c] += weight * (conjPhi * phi[(size_t)c]).real();
                normal[(size_t)r][unknowns] += weight * (conjPhi * t).real();
            }
        }
        theta = solve(normal);
    }

    out.b0 = theta[0];
    out.b1 = theta[1];
    out.b2 = theta[2];
    out.a1 = theta[3];
    out.a2 = theta[4];
    return out;
}

struct FitKey
{
    double f, fs;
    bool operator==(const FitKey&) const = default;
};
} // namespace

void fitMatchedOnePole(double f, double fs, MatchedOnePoleCoefficients& out)
{
    // Every engine with the Kessom EQ or the dust fits the same corners at its rate on every
    // prepare: each pair is fitted once per process.
    static DesignCache<FitKey, MatchedOnePoleCoefficients> cache(64);
    out = *cache.get(FitKey{f, fs}, [f, fs] { return fitUncached(f, fs); });
}

bool isStableMatchedSection(const MatchedOnePoleCoefficients& c)
{
    const bool finite = std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.b2) &&
                        std::isfinite(c.a1) && std::isfinite(c.a2);
    return finite && std::abs(c.a2) < 1.0 && std::abs(c.a1) < 1.0 + c.a2;
}
