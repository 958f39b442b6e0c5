/*
 * Holds juce::dsp::FFT to known results in three ways. Up to 2048 points its output is compared
 * with direct sums in double precision. Larger sizes are checked by a forward and inverse round
 * trip under an allocation counter, and by several threads repeating one transform that must match
 * a single-threaded result exactly.
 */
#include "TestHelpers.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

// The framework's FFT, which the library convolution transforms with, as this build configures it:
// the framework's conventions (real transforms in place, negative frequencies mirrored, inverses
// scaled by 1/n) at every size, and no allocation while transforming.

namespace
{
// Takes n * n steps, affordable at the 2048 points of the largest size compared this way. Reducing
// k * j modulo n keeps the angles small and the sums accurate.
std::vector<std::complex<double>> directDft(const std::vector<std::complex<double>>& x, bool inverse)
{
    const size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    const double sign = inverse ? 1.0 : -1.0;
    for (size_t k = 0; k < n; ++k)
    {
        std::complex<double> sum = 0.0;
        for (size_t j = 0; j < n; ++j)
            sum += x[j] * std::polar(1.0, sign * 2.0 * std::numbers::pi * (double)((k * j) % n) / (double)n);
        out[k] = inverse ? sum / (double)n : sum;
    }
    return out;
}

std::vector<float> noise(size_t n, unsigned seed)
{
    return testutil::noise((int)n, seed, 1.0f);
}

// Largest deviation relative to the largest magnitude of the reference.
template <typename Got> double worstError(const std::vector<std::complex<double>>& want, Got got)
{
    // Errors are related to the spectrum's peak and not to their own bin, since a bin near zero
    // would turn ordinary float rounding into a huge ratio.
    double peak = 0.0, worst = 0.0;
    for (size_t k = 0; k < want.size(); ++k)
    {
        peak = std::max(peak, std::abs(want[k]));
        worst = std::max(worst, std::abs(want[k] - got(k)));
    }
    return worst / peak;
}
} // namespace

TEST(FrameworkFft, TransformsFollowTheFrameworksConventionsAtEverySize)
{
    for (int order = 1; order <= 11; ++order)
    {
        SCOPED_TRACE("order " + std::to_string(order));
        const size_t n = (size_t)1 << order;
        juce::dsp::FFT fft(order);
        const auto x = noise(n, 17u + (unsigned)order);

        std::vector<std::complex<double>> xd(n);
        for (size_t i = 0; i < n; ++i)
            xd[i] = x[i];
        const auto spectrum = directDft(xd, false);

        // Real forward: n bins, the negative frequencies the conjugates of the positive ones.
        std::vector<float> d(2 * n, 99.0f);
        // The signal fills the first n of 2n floats. The rest still holds 99, so a forward
        // transform that read it as input, or left part of the spectrum unwritten, would fail.
        std::copy(x.begin(), x.end(), d.begin());
        fft.performRealOnlyForwardTransform(d.data());
        EXPECT_LT(
            worstError(spectrum, [&](size_t k) { return std::complex<double>(d[2 * k], d[2 * k + 1]); }),
            1e-6);

        // Real inverse of that spectrum: the signal again, scaled back.
        fft.performRealOnlyInverseTransform(d.data());
        double worst = 0.0;
        // Only the first n values are the signal; the buffer is twice that long to hold the
        // complex spectrum.
        for (size_t i = 0; i < n; ++i)
            worst = std::max(worst, (double)std::abs(d[i] - x[i]));
        EXPECT_LT(worst, 1e-5);

        // Complex forward and inverse against the direct sums.
        const auto y = noise(2 * n, 91u + (unsigned)order);
        std::vector<std::complex<float>> in(n), out(n);
        std::vector<std::complex<double>> yd(n);
        for (size_t i = 0; i < n; ++i)
        {
            in[i] = {y[2 * i], y[2 * i + 1]};
            yd[i] = {y[2 * i], y[2 * i + 1]};
        }
        // Both directions start from the same input and have their own reference, so a scaling
        // error in one cannot be cancelled by the other.
        for (bool inverse : {false, true})
        {
            fft.perform(in.data(), out.data(), inverse);
            const auto want = directDft(yd, inverse);
            EXPECT_LT(worstError(want, [&](size_t k) { return std::complex<double>(out[k]); }), 1e-6)
                << (inverse ? "inverse" : "forward");
        }
    }
}

TEST(FrameworkFft, LargeTransformsRoundTripWithoutAllocating)
{
    // The framework's portable engine takes its work space from the heap from 2^15 points on.
    for (int order : {12, 14, 15, 16})
    {
        SCOPED_TRACE("order " + std::to_string(order));
        const size_t n = (size_t)1 << order;
        juce::dsp::FFT fft(order);
        const auto x = noise(n, 5u + (unsigned)order);
        std::vector<float> d(2 * n, 0.0f);
        std::copy(x.begin(), x.end(), d.begin());
        std::vector<std::complex<float>> c(n), spectrum(n), back(n);
        // The imaginary part is the signal reversed and negated, so swapped or mixed-up parts
        // would not go unnoticed.
        for (size_t i = 0; i < n; ++i)
            c[i] = {x[i], -x[n - 1 - i]};

        long allocations = 0;
        {
            // The buffers and the FFT object are made before the counter starts, so that the count
            // covers the four transforms alone. It is read before the counter goes out of scope.
            testutil::AllocationCounter counter;
            fft.performRealOnlyForwardTransform(d.data());
            fft.performRealOnlyInverseTransform(d.data());
            fft.perform(c.data(), spectrum.data(), false);
            fft.perform(spectrum.data(), back.data(), true);
            allocations = counter.count();
        }
        EXPECT_EQ(allocations, 0);

        double worstReal = 0.0, worstComplex = 0.0;
        for (size_t i = 0; i < n; ++i)
        {
            worstReal = std::max(worstReal, (double)std::abs(d[i] - x[i]));
            worstComplex = std::max(worstComplex, (double)std::abs(back[i] - c[i]));
        }
        EXPECT_LT(worstReal, 1e-5);
        EXPECT_LT(worstComplex, 1e-5);
    }
}

TEST(FrameworkFft, ObjectsOfOneSizeTransformOnSeveralThreadsAtOnce)
{
    constexpr int order = 13;
    const size_t n = (size_t)1 << order;
    const auto x = noise(n, 3u);
    std::vector<float> alone(2 * n, 0.0f);
    std::copy(x.begin(), x.end(), alone.begin());
    // Finished before any thread starts and not changed afterwards, so the threads can read it
    // without a lock.
    juce::dsp::FFT(order).performRealOnlyForwardTransform(alone.data());

    std::vector<std::thread> threads;
    // One slot per thread: no two threads write the same element, and the totals are read after
    // the joins.
    std::vector<int> mismatches(6, 0);
    for (size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back(
            [&, t]
            {
                // Each thread has its own object and buffer. What they could still share is state
                // inside the framework, which this test would expose.
                juce::dsp::FFT fft(order);
                std::vector<float> d(2 * n);
                for (int round = 0; round < 100; ++round)
                {
                    // The transform works in place, so both halves have to be restored before the
                    // next round.
                    std::fill(d.begin(), d.end(), 0.0f);
                    std::copy(x.begin(), x.end(), d.begin());
                    fft.performRealOnlyForwardTransform(d.data());
                    // Compared exactly: the same input at the same size must give the same bits,
                    // whatever the other threads are doing.
                    if (d != alone) ++mismatches[t];
                }
            });
    for (auto& t : threads)
        t.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}
