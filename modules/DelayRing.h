#pragma once

#include <algorithm>
#include <vector>

// Both channels of n samples through rings of `length` (a delay of length - 1) whose position is
// pos, into outputs that overlap neither the inputs nor the rings: the same as writing each
// sample at the position, reading the one after it and advancing, done in runs. The rings' oldest
// samples serve the outputs until the block's own inputs arrive, and the block's last samples go
// where those steps would leave them.
inline void delayRuns(float* ringL, float* ringR, int length, int& pos, const float* inL, const float* inR,
                      float* outL, float* outR, int n)
{
    if (n <= 0) return;
    if (length <= 1)
    {
        std::copy_n(inL, n, outL);
        std::copy_n(inR, n, outR);
        return;
    }
    const int delay = length - 1;
    const int fromRing = std::min(n, delay);
    const int first = pos + 1 == length ? 0 : pos + 1;
    const int head = std::min(fromRing, length - first);
    std::copy_n(ringL + first, head, outL);
    std::copy_n(ringR + first, head, outR);
    std::copy_n(ringL, fromRing - head, outL + head);
    std::copy_n(ringR, fromRing - head, outR + head);
    if (n > delay)
    {
        std::copy_n(inL, n - delay, outL + delay);
        std::copy_n(inR, n - delay, outR + delay);
    }

    const int kept = std::min(n, length);
    const int from = n - kept;
    const int at = (int)(((long long)pos + from) % length);
    const int run = std::min(kept, length - at);
    std::copy_n(inL + from, run, ringL + at);
    std::copy_n(inR + from, run, ringR + at);
    std::copy_n(inL + from + run, kept - run, ringL);
    std::copy_n(inR + from + run, kept - run, ringR);
    pos = (int)(((long long)pos + n) % length);
}

// delayRuns in place: each run's inputs are set aside first.
inline void delayRunsInPlace(float* ringL, float* ringR, int length, int& pos, float* left, float* right,
                             int n)
{
    constexpr int maxRun = 256;
    float heldL[maxRun], heldR[maxRun];
    for (int done = 0; done < n;)
    {
        const int count = std::min(maxRun, n - done);
        std::copy_n(left + done, count, heldL);
        std::copy_n(right + done, count, heldR);
        delayRuns(ringL, ringR, length, pos, heldL, heldR, left + done, right + done, count);
        done += count;
    }
}

// A stereo delay ring of length d + 1: each sample is read at the next position, written at the
// current one, and the position advances, so the ring delays by exactly d samples (0 included).
struct StereoRing
{
    std::vector<float> l, r;
    int pos = 0;

    void resize(int delay)
    {
        const auto length = (size_t)std::max(delay, 0) + 1;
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

    int length() const { return (int)l.size(); }

    inline void process(float& left, float& right)
    {
        const int size = (int)l.size();
        if (size <= 1) return;
        const int next = pos + 1 == size ? 0 : pos + 1;
        const float outL = l[(size_t)next];
        const float outR = r[(size_t)next];
        l[(size_t)pos] = left;
        r[(size_t)pos] = right;
        pos = next;
        left = outL;
        right = outR;
    }

    // In place.
    void process(float* left, float* right, int n)
    {
        if (l.size() <= 1) return;
        delayRunsInPlace(l.data(), r.data(), (int)l.size(), pos, left, right, n);
    }
};
