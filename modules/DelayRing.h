#pragma once

#include <algorithm>
#include <vector>

// A stereo delay ring of length d + 1: each sample is read at the next position, written at the
// current one, and the position advances, so the ring delays by exactly d samples (0 included).
struct StereoRing
{
    std::vector<float> l, r;
    int pos = 0;

    void resize(int delay)
    {
        const auto length = (size_t) std::max(delay, 0) + 1;
        l.assign(length, 0.0f);
        r.assign(length, 0.0f);
        pos = 0;
    }

    void clear()
    {
        std::fill(l.begin(), l.end(), 0.0f);
        std::fill(r.begin(), r.end(), 0.0f);
        pos = 0;
    }

    int length() const { return (int) l.size(); }

    inline void process(float& left, float& right)
    {
        const int size = (int) l.size();
        if (size <= 1)
            return;
        const int next = pos + 1 == size ? 0 : pos + 1;
        const float outL = l[(size_t) next];
        const float outR = r[(size_t) next];
        l[(size_t) pos] = left;
        r[(size_t) pos] = right;
        pos = next;
        left = outL;
        right = outR;
    }

    void process(float* left, float* right, int n)
    {
        if (l.size() <= 1)
            return;
        for (int i = 0; i < n; ++i)
            process(left[i], right[i]);
    }
};
