#pragma once

#include <algorithm>
#include <vector>

// The input history of a direct FIR (applyFir, or applyFirFloat with T = float): historyTaps - 1 past samples
// followed by the samples of the current run, with room for historyCapacity appended samples before the
// newest historyTaps - 1 move back to the start. Moving back copies only the past taps, so with room for a
// few runs between moves the copy stays a small share of each sample.
template <typename T> struct FirHistoryOf
{
    std::vector<T> history;
    int historyTaps = 1;
    int historyCapacity = 1;
    int historyPos = 0; // index of the oldest past sample of the current window
};

using FirHistory = FirHistoryOf<double>;

// Sizes for taps (at least 1) and capacity (at least 1) appended samples, and clears.
template <typename T> void prepareFirHistory(FirHistoryOf<T>& h, int taps, int capacity)
{
    h.historyTaps = std::max(taps, 1);
    h.historyCapacity = std::max(capacity, 1);
    h.history.assign((size_t)(h.historyTaps - 1 + h.historyCapacity), T(0));
    h.historyPos = 0;
}

template <typename T> void clearFirHistory(FirHistoryOf<T>& h)
{
    std::fill(h.history.begin(), h.history.end(), T(0));
    h.historyPos = 0;
}

// Appends count samples (count <= historyCapacity), moving the window back first when they would
// not fit; returns the window for applyFir, whose output n belongs to samples[n]. The caller
// advances historyPos by count after filtering.
template <typename T> T* appendFirHistory(FirHistoryOf<T>& h, const float* samples, int count)
{
    const int past = h.historyTaps - 1;
    if (h.historyPos + count > h.historyCapacity)
    {
        std::copy(h.history.begin() + h.historyPos, h.history.begin() + h.historyPos + past,
                  h.history.begin());
        h.historyPos = 0;
    }
    T* window = h.history.data() + h.historyPos;
    for (int i = 0; i < count; ++i)
        window[past + i] = (T)samples[i];
    return window;
}
