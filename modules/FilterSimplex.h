#pragma once

#include "SortIndices.h"

#include <cmath>
#include <limits>

// Nelder-Mead on five parameters, a fixed 600 iterations from x0. The vertex of lowest cost
// (the lowest index on ties) goes to result; its cost, evaluated again, is returned.
//
// A point with a non-finite parameter or cost ranks behind every other, so a region where the
// cost overflows or is undefined is never moved into and the sort stays a strict order. The
// search ends after at most 4207 cost evaluations, allocates nothing, and from a finite x0 every
// vertex, and so the result, stays finite (the returned cost may not be, when no point has one).
template <typename Cost> double simplexSearch(Cost&& cost, const double* x0, double* result)
{
    constexpr int N = 5, V = N + 1, iterations = 600;
    constexpr double offsets[N] = {0.5, 0.3, 0.5, 0.3, 0.5};
    constexpr double worst = std::numeric_limits<double>::infinity();
    auto rank = [&](const double* x)
    {
        for (int i = 0; i < N; ++i)
            if (!std::isfinite(x[i])) return worst;
        const double c = cost(x);
        return std::isfinite(c) ? c : worst;
    };

    double x[V][N], f[V];
    for (int v = 0; v < V; ++v)
    {
        for (int i = 0; i < N; ++i)
            x[v][i] = x0[i];
        if (v > 0) x[v][v - 1] += offsets[v - 1];
        f[v] = rank(x[v]);
    }

    double c[N], xr[N], xe[N], xc[N];
    for (int it = 0; it < iterations; ++it)
    {
        // The vertex indices by cost: equal costs keep index order.
        int order[V];
        sortIndicesByKey(f, order, V);
        const int best = order[0], secondWorst = order[V - 2], w = order[V - 1];

        for (int i = 0; i < N; ++i)
        {
            double sum = 0.0;
            for (int v = 0; v < N; ++v)
                sum += x[order[v]][i];
            c[i] = sum / N;
        }

        auto replaceWorst = [&](const double* y, double fy)
        {
            for (int i = 0; i < N; ++i)
                x[w][i] = y[i];
            f[w] = fy;
        };

        for (int i = 0; i < N; ++i)
            xr[i] = 2.0 * c[i] - x[w][i];
        const double fr = rank(xr);
        if (fr < f[best])
        {
            for (int i = 0; i < N; ++i)
                xe[i] = 3.0 * c[i] - 2.0 * x[w][i];
            const double fe = rank(xe);
            if (fe < fr)
                replaceWorst(xe, fe);
            else
                replaceWorst(xr, fr);
        }
        else if (fr < f[secondWorst])
            replaceWorst(xr, fr);
        else
        {
            for (int i = 0; i < N; ++i)
                xc[i] = 0.5 * (c[i] + x[w][i]);
            const double fc = rank(xc);
            if (fc < f[w])
                replaceWorst(xc, fc);
            else
                for (int v = 0; v < V; ++v)
                {
                    if (v == best) continue;
                    for (int i = 0; i < N; ++i)
                        x[v][i] = 0.5 * x[v][i] + 0.5 * x[best][i]; // no overflow
                    f[v] = rank(x[v]);
                }
        }
    }

    int best = 0;
    for (int v = 1; v < V; ++v)
        if (f[v] < f[best]) best = v;
    for (int i = 0; i < N; ++i)
        result[i] = x[best][i];
    return cost(result);
}
