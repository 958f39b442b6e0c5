#pragma once

#include <cmath>
#include <limits>
#include <vector>

// What a module may be fed by the modules in front of it: ordinary samples mixed with not a
// number, infinities and finite values close to the largest float.
inline std::vector<float> hostileSamples(int n)
{
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              3.0e38f,
                              -3.0e38f,
                              1.0e25f,
                              -1.0e20f};
    std::vector<float> x((size_t)n);
    for (int t = 0; t < n; ++t)
        x[(size_t)t] = t % 3 == 0 ? specials[(t / 3) % 7] : 0.3f * (float)std::sin(0.05 * t);
    return x;
}
