#pragma once

// Shared by the table generators.

#include <cmath>
#include <vector>

// Fritsch-Carlson monotone cubic Hermite interpolation through (x[i], y[i]), x increasing, at
// least three points: shape-preserving, so it never overshoots between two points and is flat
// between two equal ones.
struct MonotoneCubic
{
    std::vector<double> x, y, d;

    MonotoneCubic(std::vector<double> xs, std::vector<double> ys) : x(std::move(xs)), y(std::move(ys))
    {
        const size_t n = x.size();
        std::vector<double> h(n - 1), delta(n - 1);
        for (size_t i = 0; i + 1 < n; ++i)
        {
            h[i] = x[i + 1] - x[i];
            delta[i] = (y[i + 1] - y[i]) / h[i];
        }
        d.assign(n, 0.0);
        for (size_t i = 1; i + 1 < n; ++i)
        {
            if (delta[i - 1] * delta[i] <= 0.0) continue; // a turning point: flat there
            const double w1 = 2.0 * h[i] + h[i - 1], w2 = h[i] + 2.0 * h[i - 1];
            d[i] = (w1 + w2) / (w1 / delta[i - 1] + w2 / delta[i]);
        }
        auto end = [](double h0, double h1, double d0, double d1)
        {
            double s = ((2.0 * h0 + h1) * d0 - h0 * d1) / (h0 + h1);
            if (s * d0 <= 0.0) return 0.0;
            if (d0 * d1 <= 0.0 && std::abs(s) > 3.0 * std::abs(d0)) return 3.0 * d0;
            return s;
        };
        d[0] = end(h[0], h[1], delta[0], delta[1]);
        d[n - 1] = end(h[n - 2], h[n - 3], delta[n - 2], delta[n - 3]);
    }

    double operator()(double t) const
    {
        size_t i = 0;
        while (i + 2 < x.size() && t > x[i + 1])
            ++i;
        const double h = x[i + 1] - x[i];
        const double s = (t - x[i]) / h;
        const double s2 = s * s, s3 = s2 * s;
        return (2.0 * s3 - 3.0 * s2 + 1.0) * y[i] + (s3 - 2.0 * s2 + s) * h * d[i] +
               (-2.0 * s3 + 3.0 * s2) * y[i + 1] + (s3 - s2) * h * d[i + 1];
    }
};
