/*
 * Checks the FFT and vector calls that carry vDSP names, which run on FFTW or, for some float
 * sizes, on a wide vector path. A real signal is packed with even samples in re and odd ones in
 * im, transformed in place and unpacked again. The forward result is twice the DFT, with DC in
 * re[0] and Nyquist in im[0], and the inverse is not normalised. Slow direct transforms serve as
 * the reference. Other tests compare results exactly across threads, set-ups and fused calls, and
 * count the shared tables and the allocations.
 */
#include "../platform/SplitFft.h"
#include "../platform/VectorDsp.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <complex>
#include <latch>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace BRIZZER_TEST_FILE
{
// One interface over the single- and double-precision calls so each test runs on both.
template <typename T> struct Fft;

template <> struct Fft<float>
{
    using Setup = FFTSetup;
    using Split = DSPSplitComplex;
    static Setup create(int log2n) { return vDSP_create_fftsetup((vDSP_Length)log2n, kFFTRadix2); }
    static void destroy(Setup s) { vDSP_destroy_fftsetup(s); }
    static void pack(const std::vector<float>& x, const Split& z)
    {
        // The stride of the interleaved side counts single values, not pairs, so 2 means adjacent
        // pairs: {1, 2, 3, 4} becomes re {1, 3} and im {2, 4}. The length of x has to be even.
        vDSP_ctoz(reinterpret_cast<const DSPComplex*>(x.data()), 2, &z, 1, x.size() / 2);
    }
    static void unpack(const Split& z, std::vector<float>& x)
    {
        vDSP_ztoc(&z, 1, reinterpret_cast<DSPComplex*>(x.data()), 2, x.size() / 2);
    }
    static void transform(Setup s, const Split& z, int log2n, FFTDirection d)
    {
        vDSP_fft_zrip(s, &z, 1, (vDSP_Length)log2n, d);
    }
};

template <> struct Fft<double>
{
    using Setup = FFTSetupD;
    using Split = DSPDoubleSplitComplex;
    static Setup create(int log2n) { return vDSP_create_fftsetupD((vDSP_Length)log2n, kFFTRadix2); }
    static void destroy(Setup s) { vDSP_destroy_fftsetupD(s); }
    static void pack(const std::vector<double>& x, const Split& z)
    {
        vDSP_ctozD(reinterpret_cast<const DSPDoubleComplex*>(x.data()), 2, &z, 1, x.size() / 2);
    }
    static void unpack(const Split& z, std::vector<double>& x)
    {
        vDSP_ztocD(&z, 1, reinterpret_cast<DSPDoubleComplex*>(x.data()), 2, x.size() / 2);
    }
    static void transform(Setup s, const Split& z, int log2n, FFTDirection d)
    {
        vDSP_fft_zripD(s, &z, 1, (vDSP_Length)log2n, d);
    }
};

// Owns the two halves and starts them at zero, which the single-bin test relies on for every bin
// it leaves unset. split() hands out pointers into the vectors, so the buffer must outlive the
// split and keep its size.
template <typename T> struct SplitBuffer
{
    std::vector<T> re, im;
    explicit SplitBuffer(size_t half) : re(half), im(half) {}
    typename Fft<T>::Split split() { return {re.data(), im.data()}; }
};

// Evaluates the DFT sum in long double, so its own rounding is small beside the errors tested.
// Only bins 0 to n/2 are returned, since the rest of a real signal's spectrum is their complex
// conjugate.
template <typename T> std::vector<std::complex<long double>> naiveDft(const std::vector<T>& x)
{
    const size_t n = x.size();
    std::vector<std::complex<long double>> bins(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k)
        for (size_t t = 0; t < n; ++t)
        {
            // Reducing k * t modulo n keeps the angle within one turn, where sine and cosine lose
            // no accuracy to large arguments. For n = 8, k = 3 and t = 5 the index 15 becomes 7.
            const long double angle =
                -2.0L * std::numbers::pi_v<long double> * (long double)((k * t) % n) / (long double)n;
            bins[k] += (long double)x[t] * std::complex<long double>(std::cos(angle), std::sin(angle));
        }
    return bins;
}

// The sum of magnitudes bounds every bin, the first factor 2 follows the doubled forward scale,
// and the allowance grows with the number of stages. A unit impulse in float at N = 8 gets 2 x
// 1.19e-7 x 12, about 2.9e-6. The added 1e-300 keeps the bound above zero for a silent signal.
template <typename T> double tolerance(const std::vector<T>& x, int log2n)
{
    double l1 = 0.0;
    for (T v : x)
        l1 += std::abs((double)v);
    return 2.0 * l1 * (double)std::numeric_limits<T>::epsilon() * 4.0 * log2n + 1e-300;
}

std::vector<std::vector<double>> testSignals(size_t n)
{
    std::vector<std::vector<double>> signals;
    std::vector<double> impulse(n, 0.0);
    impulse[0] = 1.0;
    signals.push_back(impulse);
    // The delayed impulse sits at index 3, so size 2 goes without it.
    if (n > 3)
    {
        std::vector<double> delayed(n, 0.0);
        delayed[3] = -0.75;
        signals.push_back(delayed);
    }
    std::vector<double> sine(n);
    // The phase of 0.4 gives the bin both a real and an imaginary part, so a swapped or negated
    // half would show.
    for (size_t t = 0; t < n; ++t)
        sine[t] = std::sin(2.0 * std::numbers::pi * (double)((3 * t) % n) / (double)n + 0.4);
    signals.push_back(sine);
    std::vector<double> noise(n);
    // Seeding with the size makes each size's noise repeatable from run to run.
    std::mt19937 rng((unsigned)n);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (auto& v : noise)
        v = dist(rng);
    signals.push_back(noise);
    return signals;
}

template <typename T> class DspVectorFft : public testing::Test
{
};

using Precisions = testing::Types<float, double>;
// GoogleTest registers the typed tests under a suffixed suite name, one per type, so the plain
// TEST cases further down can use the same name without this fixture.
TYPED_TEST_SUITE(DspVectorFft, Precisions);

TYPED_TEST(DspVectorFft, ForwardIsTwiceTheDftInThePackedLayout)
{
    using T = TypeParam;
    using F = Fft<T>;
    // A set-up serves every size up to its own, so 2^9 covers the smaller sizes too.
    auto setup = F::create(9);
    ASSERT_NE(setup, nullptr);

    for (int log2n : {1, 2, 3, 6, 7, 9})
    {
        const size_t n = (size_t)1 << log2n;
        for (const auto& signal : testSignals(n))
        {
            SCOPED_TRACE(testing::Message() << "N = " << n);
            // The signal is narrowed to T before both transforms see it, so the conversion error
            // does not count against the FFT.
            std::vector<T> x(signal.begin(), signal.end());
            SplitBuffer<T> buffer(n / 2);
            auto split = buffer.split();
            F::pack(x, split);
            F::transform(setup, split, log2n, kFFTDirection_Forward);

            const auto bins = naiveDft(x);
            const double tol = tolerance(x, log2n);
            // For real input the DC and Nyquist bins have no imaginary part, which is why they can
            // share slot 0. At N = 2 they are the whole spectrum and the loop below does not run:
            // x = {1, 0} gives 2 and 2.
            EXPECT_NEAR(buffer.re[0], 2.0 * (double)bins[0].real(), tol) << "DC";
            EXPECT_NEAR(buffer.im[0], 2.0 * (double)bins[n / 2].real(), tol) << "Nyquist";
            for (size_t k = 1; k < n / 2; ++k)
            {
                EXPECT_NEAR(buffer.re[k], 2.0 * (double)bins[k].real(), tol) << "bin " << k;
                EXPECT_NEAR(buffer.im[k], 2.0 * (double)bins[k].imag(), tol) << "bin " << k;
            }
        }
    }
    F::destroy(setup);
}

TYPED_TEST(DspVectorFft, ForwardThenInverseMultipliesByTwiceTheSize)
{
    using T = TypeParam;
    using F = Fft<T>;
    auto setup = F::create(10);
    ASSERT_NE(setup, nullptr);

    for (int log2n : {1, 2, 5, 6, 7, 9, 10})
    {
        const size_t n = (size_t)1 << log2n;
        for (const auto& signal : testSignals(n))
        {
            SCOPED_TRACE(testing::Message() << "N = " << n);
            std::vector<T> x(signal.begin(), signal.end());
            SplitBuffer<T> buffer(n / 2);
            auto split = buffer.split();
            F::pack(x, split);
            F::transform(setup, split, log2n, kFFTDirection_Forward);
            F::transform(setup, split, log2n, kFFTDirection_Inverse);
            std::vector<T> back(n);
            F::unpack(split, back);

            // The round trip scales the signal by 2N, a 2 from the forward and an N from the
            // inverse, so the error limit is scaled by the same factor. At N = 1024 a sample of
            // 0.5 comes back as 1024.
            const double tol = 2.0 * (double)n * tolerance(x, log2n);
            for (size_t t = 0; t < n; ++t)
                EXPECT_NEAR(back[t], 2.0 * (double)n * (double)x[t], tol) << "sample " << t;
        }
    }
    F::destroy(setup);
}

TYPED_TEST(DspVectorFft, InverseOfASingleBinIsItsUnnormalisedCosine)
{
    // Pins the inverse's own convention (not only its pairing with forward): bin k with value
    // (a, b) comes back as 2 (a cos - b sin) of k t, DC and Nyquist once each.
    using T = TypeParam;
    using F = Fft<T>;
    const int log2n = 4;
    const size_t n = 16;
    auto setup = F::create(log2n);
    for (size_t bin = 0; bin <= n / 2; ++bin)
    {
        SplitBuffer<T> buffer(n / 2);
        const double a = 0.75, b = -0.5;
        // Bin 0 and bin n/2 both live in slot 0, one in re and one in im. They are purely real, so
        // b has no place there.
        if (bin == 0)
            buffer.re[0] = (T)a;
        else if (bin == n / 2)
            buffer.im[0] = (T)a;
        else
        {
            buffer.re[bin] = (T)a;
            buffer.im[bin] = (T)b;
        }
        auto split = buffer.split();
        F::transform(setup, split, log2n, kFFTDirection_Inverse);
        std::vector<T> x(n);
        F::unpack(split, x);
        for (size_t t = 0; t < n; ++t)
        {
            const double angle = 2.0 * std::numbers::pi * (double)((bin * t) % n) / (double)n;
            // An inner bin stands for itself and its conjugate partner, hence the factor 2. DC and
            // Nyquist have no partner: bin 8 at t = 1 has an angle of pi and gives -0.75.
            const double expected = (bin == 0 || bin == n / 2)
                                        ? a * std::cos(angle)
                                        : 2.0 * (a * std::cos(angle) - b * std::sin(angle));
            EXPECT_NEAR(x[t], expected, 1e-5) << "bin " << bin << ", sample " << t;
        }
    }
    F::destroy(setup);
}

TYPED_TEST(DspVectorFft, TransformsAllocateNothingAndSetUpsRejectWhatTheyCannotServe)
{
    using T = TypeParam;
    using F = Fft<T>;
    auto setup = F::create(7);
    ASSERT_NE(setup, nullptr);
    // 64 entries in each half hold 128 samples, exactly the 2^7 the set-up is made for.
    SplitBuffer<T> buffer(64);
    buffer.re[1] = 1;
    auto split = buffer.split();
    {
        // Created after the buffers, so their allocations are not counted and only the two
        // transforms are.
        testutil::AllocationCounter counter;
        F::transform(setup, split, 7, kFFTDirection_Forward);
        F::transform(setup, split, 7, kFFTDirection_Inverse);
        EXPECT_EQ(counter.count(), 0);
    }

    // A size beyond the set-up leaves the data alone rather than writing past it.
    const auto before = buffer.re;
    // A transform of 2^8 samples needs 128 entries in each half, twice what the buffer holds, so
    // the call has to refuse before touching memory.
    F::transform(setup, split, 8, kFFTDirection_Forward);
    EXPECT_EQ(buffer.re, before);
    F::destroy(setup);

    EXPECT_EQ(vDSP_create_fftsetup(6, 3), nullptr) << "only radix 2";
    EXPECT_EQ(vDSP_create_fftsetupD(40, kFFTRadix2), nullptr);
    // Destroying a null set-up must do nothing; the threaded tests below may pass null to the
    // destroy call after a failed creation.
    F::destroy(nullptr);
}

TEST(DspVectorFft, SetUpsMayBeCreatedOnSeveralThreadsAtOnce)
{
    // FFTW's planner is not re-entrant; engines preparing in parallel must still get working
    // set-ups.
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so no lock is needed. The slots are read after the
    // joins, and the assertions stay on the main thread.
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t)
        threads.emplace_back(
            [t, &failures]
            {
                for (int round = 0; round < 20; ++round)
                {
                    // Sizes run from 2^5 to 2^10 and each thread starts at a different one. Thread
                    // 5 begins at 10 and wraps to 5 in the next round, so different sizes are
                    // planned at the same moment.
                    const int log2n = 5 + (t + round) % 6;
                    auto single = vDSP_create_fftsetup((vDSP_Length)log2n, kFFTRadix2);
                    auto dbl = vDSP_create_fftsetupD((vDSP_Length)log2n, kFFTRadix2);
                    std::vector<double> re((size_t)1 << (log2n - 1), 0.0), im(re.size(), 0.0);
                    re[0] = 1.0; // x[0] = 1: a flat spectrum of 2
                    DSPDoubleSplitComplex z{re.data(), im.data()};
                    vDSP_fft_zripD(dbl, &z, 1, (vDSP_Length)log2n, kFFTDirection_Forward);
                    // re[1] is the real part of bin 1 and im[0] the Nyquist bin; for a unit
                    // impulse both are exactly 2.
                    if (single == nullptr || dbl == nullptr || re[1] != 2.0 || im[0] != 2.0)
                        ++failures[(size_t)t];
                    vDSP_destroy_fftsetup(single);
                    vDSP_destroy_fftsetupD(dbl);
                }
            });
    for (auto& thread : threads)
        thread.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

TEST(DspVectorFft, SetUpsOfOneSizeTransformOnSeveralThreadsAtOnceAsOneAlone)
{
    // Set-ups of a size share what FFTW planned for it; each must still transform on its own
    // buffers while others run, and destroying one must leave the others working.
    constexpr int log2n = 10;
    const int half = 1 << (log2n - 1);
    std::vector<float> signalRe((size_t)half), signalIm((size_t)half);
    for (int k = 0; k < half; ++k)
    {
        signalRe[(size_t)k] = std::sin(0.37f * (float)k) + 0.25f * (float)(k % 7);
        signalIm[(size_t)k] = std::cos(0.11f * (float)k * (float)k);
    }
    // Works on copies, so every call starts from the same signal and threads share only what they
    // read. The inverse runs one size down on the first 256 entries of each half, which exercises
    // two sizes of one set-up. The result joins re and im, so one comparison covers both.
    auto transformed = [&](FFTSetup setup)
    {
        auto re = signalRe, im = signalIm;
        DSPSplitComplex z{re.data(), im.data()};
        vDSP_fft_zrip(setup, &z, 1, log2n, kFFTDirection_Forward);
        vDSP_fft_zrip(setup, &z, 1, log2n - 1, kFFTDirection_Inverse);
        re.insert(re.end(), im.begin(), im.end());
        return re;
    };
    // The reference is computed and its set-up destroyed before any thread starts, so it cannot be
    // affected by them.
    auto alone = vDSP_create_fftsetup(log2n, kFFTRadix2);
    ASSERT_NE(alone, nullptr);
    const auto expected = transformed(alone);
    vDSP_destroy_fftsetup(alone);

    std::vector<std::thread> threads;
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t)
        threads.emplace_back(
            [&, t]
            {
                auto setup = vDSP_create_fftsetup(log2n, kFFTRadix2);
                // Results are compared exactly: the same input on the same kind of set-up has to
                // round the same way whatever runs beside it. A null set-up skips the loop and
                // counts as one failure below.
                for (int round = 0; round < 200 && setup != nullptr; ++round)
                    if (transformed(setup) != expected) ++failures[(size_t)t];
                if (setup == nullptr) ++failures[(size_t)t];
                vDSP_destroy_fftsetup(setup);
            });
    for (auto& thread : threads)
        thread.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

TEST(DspVectorFft, SetUpsOfSeveralSizesMadeOnSeveralThreadsAtOnceAgreeWithALoneOne)
{
    // Set-ups share each size's tables and build them when nobody holds them: threads that ask for
    // overlapping sizes at once must each end up with whole tables, and a size rebuilt after its
    // last holder went must transform bit for bit as before.
    constexpr int smallest = 9, largest = 13;
    const int half = 1 << (largest - 1);
    std::vector<float> signalRe((size_t)half), signalIm((size_t)half);
    for (int k = 0; k < half; ++k)
    {
        signalRe[(size_t)k] = std::sin(0.29f * (float)k) - 0.125f * (float)(k % 5);
        signalIm[(size_t)k] = std::cos(0.07f * (float)k * (float)k);
    }
    // Every size the set-up serves, each forward and back.
    auto transformed = [&](FFTSetup setup, int log2n)
    {
        std::vector<float> all;
        // Smaller sizes use the first entries of the same signal. The spectrum is saved before the
        // inverse overwrites it in place, so an error in either direction shows in the joined
        // result.
        for (int size = 1; size <= log2n; ++size)
        {
            const size_t count = (size_t)1 << (size - 1);
            std::vector<float> re(signalRe.begin(), signalRe.begin() + (long)count);
            std::vector<float> im(signalIm.begin(), signalIm.begin() + (long)count);
            DSPSplitComplex z{re.data(), im.data()};
            vDSP_fft_zrip(setup, &z, 1, (vDSP_Length)size, kFFTDirection_Forward);
            all.insert(all.end(), re.begin(), re.end());
            all.insert(all.end(), im.begin(), im.end());
            vDSP_fft_zrip(setup, &z, 1, (vDSP_Length)size, kFFTDirection_Inverse);
            all.insert(all.end(), re.begin(), re.end());
            all.insert(all.end(), im.begin(), im.end());
        }
        return all;
    };

    // Table sets may already be held elsewhere in the process, so the later checks compare with
    // this count and not with zero.
    const int heldBefore = splitfft::liveTableSets();
    std::vector<std::vector<float>> expected;
    for (int log2n = smallest; log2n <= largest; ++log2n)
    {
        auto alone = vDSP_create_fftsetup((vDSP_Length)log2n, kFFTRadix2);
        ASSERT_NE(alone, nullptr);
        expected.push_back(transformed(alone, log2n));
        vDSP_destroy_fftsetup(alone);
    }
    ASSERT_EQ(splitfft::liveTableSets(), heldBefore) << "the threads below would not build the tables";

    constexpr int threadCount = 8, sizes = largest - smallest + 1;
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // Holds the threads until all eight have arrived, so that they ask for the tables at
        // nearly the same moment. The count must equal the number of threads or the wait never
        // ends.
        std::latch start(threadCount);
        std::vector<int> failures(threadCount, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t)
            threads.emplace_back(
                [&, t]
                {
                    start.arrive_and_wait();
                    // Every thread holds all sizes at once, taken in an order of its own.
                    FFTSetup setups[sizes] = {};
                    for (int i = 0; i < sizes; ++i)
                    {
                        // Even threads go upwards; odd ones go downwards from a start that depends
                        // on t. With five sizes, thread 1 takes 0, 4, 3, 2, 1 and thread 3 takes
                        // 2, 1, 0, 4, 3. Each order visits every slot once, so no set-up is
                        // overwritten and lost.
                        const int at = (t % 2 == 0 ? i : sizes - 1 - i + t) % sizes;
                        setups[at] = vDSP_create_fftsetup((vDSP_Length)(smallest + at), kFFTRadix2);
                    }
                    for (int at = 0; at < sizes; ++at)
                    {
                        // The null test comes first, so a failed creation is counted without being
                        // used.
                        if (setups[at] == nullptr ||
                            transformed(setups[at], smallest + at) != expected[(size_t)at])
                            ++failures[(size_t)t];
                        // Released one by one while other threads may still be transforming, so a
                        // size's tables have to survive until the last of its holders lets go.
                        vDSP_destroy_fftsetup(setups[at]);
                    }
                });
        for (auto& thread : threads)
            thread.join();
        for (int f : failures)
            EXPECT_EQ(f, 0);
        EXPECT_EQ(splitfft::liveTableSets(), heldBefore) << "the last holder of a size releases its tables";
    }
}

TEST(DspVectorFft, TransformsShareEachSizesTablesUntilTheLastHolderGoes)
{
    using splitfft::RealTransform;
    const int heldBefore = splitfft::liveTableSets();
    {
        // The inner block ends before the final count, so the destructors of all four transforms
        // have run by then.
        RealTransform first;
        ASSERT_TRUE(first.build(12));
        const int held = splitfft::liveTableSets();
        // At most one table set for each size from the smallest to 2^12. It is an upper bound
        // because sizes already held elsewhere add nothing.
        EXPECT_LE(held - heldBefore, 12 - splitfft::minLog2n + 1);

        // Same size, smaller, and larger than the wide path serves.
        RealTransform same, smaller, larger;
        ASSERT_TRUE(same.build(12));
        ASSERT_TRUE(smaller.build(11));
        ASSERT_TRUE(larger.build(14));
        EXPECT_EQ(splitfft::liveTableSets(), held) << "only the first transform made tables";
        for (int log2n = splitfft::minLog2n; log2n <= 12; ++log2n)
        {
            SCOPED_TRACE(testing::Message() << "log2n " << log2n);
            ASSERT_NE(first.tablesAddress(log2n), nullptr);
            EXPECT_EQ(same.tablesAddress(log2n), first.tablesAddress(log2n));
            EXPECT_EQ(larger.tablesAddress(log2n), first.tablesAddress(log2n));
            // A transform built for 2^11 holds nothing for 2^12, even though those tables exist
            // and are held by others.
            EXPECT_EQ(smaller.tablesAddress(log2n), log2n <= 11 ? first.tablesAddress(log2n) : nullptr);
        }
        EXPECT_EQ(first.tablesAddress(splitfft::minLog2n - 1), nullptr);
        EXPECT_EQ(first.tablesAddress(13), nullptr);
    }
    EXPECT_EQ(splitfft::liveTableSets(), heldBefore);
}

TEST(DspVectorOps, PackingAndPlainOperationsHonourTheirStrides)
{
    const std::vector<float> interleaved{1, 2, 3, 4, 5, 6};
    std::vector<float> re(3), im(3);
    DSPSplitComplex z{re.data(), im.data()};
    vDSP_ctoz(reinterpret_cast<const DSPComplex*>(interleaved.data()), 2, &z, 1, 3);
    EXPECT_EQ(re, (std::vector<float>{1, 3, 5}));
    EXPECT_EQ(im, (std::vector<float>{2, 4, 6}));
    // Filled with a value that is not in the input, so an element the call skips would show.
    std::vector<float> back(6, -1.0f);
    vDSP_ztoc(&z, 1, reinterpret_cast<DSPComplex*>(back.data()), 2, 3);
    EXPECT_EQ(back, interleaved);

    const std::vector<double> a{1.5, -2.0, 4.0, 0.25};
    const std::vector<double> b{2.0, 3.0, -1.0, 8.0};
    double dot = 0.0;
    // These products and sums are exact in binary, so the results can be compared without a
    // tolerance.
    vDSP_dotprD(a.data(), 1, b.data(), 1, &dot, 4);
    EXPECT_EQ(dot, 3.0 - 6.0 - 4.0 + 2.0);
    // Stride 2 picks elements 0 and 2 of both inputs: 1.5 x 2 + 4 x -1 = -1.
    vDSP_dotprD(a.data(), 2, b.data(), 2, &dot, 2);
    EXPECT_EQ(dot, 3.0 - 4.0);
    // dot still holds -1 here, so a length of zero has to store 0 and not merely return.
    vDSP_dotprD(a.data(), 1, b.data(), 1, &dot, 0);
    EXPECT_EQ(dot, 0.0);

    std::vector<float> v{1, 2, 3, 4, 5};
    const float half = 0.5f;
    // Runs in place on four of the five elements; the last one stays 5 throughout and shows any
    // overrun.
    vDSP_vsmul(v.data(), 1, &half, v.data(), 1, 4);
    EXPECT_EQ(v, (std::vector<float>{0.5f, 1, 1.5f, 2, 5}));
    // Adds elements 1 and 3 to elements 0 and 2 and writes over the first input: 0.5 + 1 = 1.5 and
    // 1.5 + 2 = 3.5. The elements between must stay as they are.
    vDSP_vadd(v.data(), 2, v.data() + 1, 2, v.data(), 2, 2);
    EXPECT_EQ(v, (std::vector<float>{1.5f, 1, 3.5f, 2, 5}));
    vDSP_vclr(v.data() + 1, 2, 2);
    EXPECT_EQ(v, (std::vector<float>{1.5f, 0, 3.5f, 0, 5}));
    vDSP_vclr(v.data(), 1, 4);
    EXPECT_EQ(v, (std::vector<float>{0, 0, 0, 0, 5}));
}

TEST(DspVectorFft, FusedConvolutionStepsEqualTheirPlainSequences)
{
    // Compares the stored bits and not the values, because == would accept 0 and -0 as equal.
    const auto bits = [](float x)
    {
        std::uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    FFTSetup setup = vDSP_create_fftsetup(12, kFFTRadix2);
    ASSERT_NE(setup, nullptr);
    for (vDSP_Length log2n : {1ul, 4ul, 5ul, 6ul, 7ul, 10ul, 12ul})
    {
        SCOPED_TRACE(testing::Message() << "log2n " << log2n);
        const size_t half = (size_t)1 << (log2n - 1);
        std::vector<float> signal(2 * half);
        for (auto& x : signal)
            x = value(random);

        // Forward from two halves against packing then transforming.
        std::vector<float> re(half), im(half), fusedRe(half), fusedIm(half);
        DSPSplitComplex plain{re.data(), im.data()}, fused{fusedRe.data(), fusedIm.data()};
        vDSP_ctoz(reinterpret_cast<const DSPComplex*>(signal.data()), 2, &plain, 1, half);
        vDSP_fft_zrip(setup, &plain, 1, log2n, kFFTDirection_Forward);
        // Takes the time signal as two separate halves and packs it as part of the transform. The
        // halves happen to be adjacent here, so the plain path can read the same samples as one
        // array.
        ASSERT_TRUE(fftForwardFromHalves(setup, signal.data(), signal.data() + half, &fused, log2n));
        for (size_t k = 0; k < half; ++k)
        {
            ASSERT_EQ(bits(fusedRe[k]), bits(re[k])) << "bin " << k;
            ASSERT_EQ(bits(fusedIm[k]), bits(im[k])) << "bin " << k;
        }

        // Second half of the inverse, scaled, against transforming, unpacking and scaling.
        const float scale = 0.37f;
        std::vector<float> tail(half), expected(2 * half), scaled(half);
        // Both spectra are bit for bit the same at this point, so the two inverse paths start from
        // equal data. The plain one then overwrites its copy in place.
        ASSERT_TRUE(fftInverseSecondHalf(setup, &fused, scale, tail.data(), log2n));
        vDSP_fft_zrip(setup, &plain, 1, log2n, kFFTDirection_Inverse);
        vDSP_ztoc(&plain, 1, reinterpret_cast<DSPComplex*>(expected.data()), 2, half);
        // Only the later half of the unpacked signal is scaled, as that is all the fused call
        // returns.
        vDSP_vsmul(expected.data() + half, 1, &scale, scaled.data(), 1, half);
        for (size_t i = 0; i < half; ++i)
            ASSERT_EQ(bits(tail[i]), bits(scaled[i])) << "sample " << i;
    }
    // Beyond the set-up's size nothing is written.
    std::vector<float> re(8192, 5.0f), im(8192, 5.0f);
    DSPSplitComplex big{re.data(), im.data()};
    EXPECT_FALSE(fftForwardFromHalves(setup, re.data(), im.data(), &big, 13));
    EXPECT_FALSE(fftInverseSecondHalf(setup, &big, 1.0f, re.data(), 13));
    EXPECT_EQ(re[0], 5.0f);
    vDSP_destroy_fftsetup(setup);
}

enum class FloatPath
{
    Wide,
    Fftw
};

const char* pathName(FloatPath path)
{
    return path == FloatPath::Wide ? "wide" : "FFTW";
}

// The switch is not tied to a set-up, so it is set just around the creation and then returned to
// true for the tests that follow. Callers rely on the set-up keeping the path chosen here for its
// later transforms. Wide is only a permission: without AVX and FMA, FFTW still serves every size.
FFTSetup createFloatSetup(int log2n, FloatPath path)
{
    setWideFftAllowed(path == FloatPath::Wide);
    FFTSetup setup = vDSP_create_fftsetup((vDSP_Length)log2n, kFFTRadix2);
    setWideFftAllowed(true);
    return setup;
}

// The packed real transforms done directly in double, through a table of the N-th roots.
struct DirectDft
{
    // Must be a power of two, because both transforms wrap their table index with the mask n - 1.
    size_t n;
    std::vector<double> cosine, sine;

    explicit DirectDft(size_t size) : n(size), cosine(size), sine(size)
    {
        for (size_t t = 0; t < n; ++t)
        {
            cosine[t] = std::cos(2.0 * std::numbers::pi * (double)t / (double)n);
            sine[t] = std::sin(2.0 * std::numbers::pi * (double)t / (double)n);
        }
    }

    // 2 x DFT, DC in re[0] and Nyquist in im[0]; re then im in one vector.
    std::vector<double> forward(const std::vector<float>& x) const
    {
        const size_t half = n / 2, mask = n - 1;
        const double* c = cosine.data();
        const double* s = sine.data();
        std::vector<double> packed(n, 0.0);
        for (size_t t = 0; t < n; ++t)
        {
            packed[0] += 2.0 * x[t];
            // The Nyquist root alternates between 1 and -1, so this bin is a sum with alternating
            // signs and needs no table.
            packed[half] += (t % 2 == 0 ? 2.0 : -2.0) * x[t];
        }
        for (size_t k = 1; k < half; ++k)
        {
            double re = 0.0, im = 0.0;
            // r follows k * t modulo n by adding k at each step. For n = 8 and k = 3 it runs 0, 3,
            // 6, 1, 4, 7, 2, 5.
            for (size_t t = 0, r = 0; t < n; ++t, r = (r + k) & mask)
            {
                re += x[t] * c[r];
                // The minus sign comes from the forward kernel, cosine minus i times sine.
                im -= x[t] * s[r];
            }
            packed[k] = 2.0 * re;
            packed[half + k] = 2.0 * im;
        }
        return packed;
    }

    // The unnormalised inverse of a packed spectrum (re then im in one vector).
    std::vector<double> inverse(const std::vector<float>& packed) const
    {
        const size_t half = n / 2, mask = n - 1;
        const double* c = cosine.data();
        const double* s = sine.data();
        std::vector<double> x(n);
        for (size_t t = 0; t < n; ++t)
        {
            double sum = 0.0;
            // Here k is the inner variable, so the index grows by t. It starts at t and not at 0
            // because the sum begins with bin 1.
            for (size_t k = 1, r = t & mask; k < half; ++k, r = (r + t) & mask)
                sum += (double)packed[k] * c[r] - (double)packed[half + k] * s[r];
            // The inner bins count twice for their conjugate partners, DC and Nyquist once. At n =
            // 2 the sum is empty and the two samples are packed[0] plus and minus packed[1].
            x[t] = 2.0 * sum + packed[0] + (t % 2 == 0 ? 1.0 : -1.0) * packed[half];
        }
        return x;
    }
};

struct FftError
{
    double relativeRms = 0.0; // RMS error over RMS value
    double maxOverRms = 0.0;  // largest error over RMS value
};

// Sums over the length of exact, so got must be at least as long. The exact values must not all be
// zero, since both results divide by their size.
FftError fftError(const std::vector<float>& got, const std::vector<double>& exact)
{
    double error2 = 0.0, value2 = 0.0, worst = 0.0;
    for (size_t i = 0; i < exact.size(); ++i)
    {
        const double e = (double)got[i] - exact[i];
        error2 += e * e;
        value2 += exact[i] * exact[i];
        worst = std::max(worst, std::abs(e));
    }
    // For a lone impulse this is small beside the peak: height 1 in 8192 samples has an RMS of
    // about 0.011, so the largest error is magnified about 90 times. That is why its limit is
    // looser than the one on the RMS error.
    const double rms = std::sqrt(value2 / (double)exact.size());
    return {std::sqrt(error2 / value2), worst / rms};
}

// Random noise and inputs whose spectra are easy to get wrong: impulses at both ends, DC,
// Nyquist and a single bin.
std::vector<std::pair<const char*, std::vector<float>>> telling(size_t n)
{
    std::vector<std::pair<const char*, std::vector<float>>> inputs;
    std::vector<float> x(n);
    std::mt19937 random((unsigned)n + 5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (auto& v : x)
        v = value(random);
    // Has to stay the first entry, because the test at the largest size cuts the list down to one.
    inputs.emplace_back("noise", x);
    std::fill(x.begin(), x.end(), 0.0f);
    x[0] = 1.0f;
    inputs.emplace_back("impulse at 0", x);
    std::fill(x.begin(), x.end(), 0.0f);
    x[n - 1] = -0.5f;
    inputs.emplace_back("impulse at N-1", x);
    std::fill(x.begin(), x.end(), 0.25f);
    inputs.emplace_back("DC", x);
    for (size_t t = 0; t < n; ++t)
        x[t] = t % 2 == 0 ? 1.0f : -1.0f;
    inputs.emplace_back("Nyquist", x);
    if (n >= 4)
    {
        // Three quarters of the way from DC to Nyquist: bin 3 at n = 8, bin 1 at n = 4. Size 2 has
        // no bin between the two and is skipped.
        const size_t bin = std::max<size_t>(1, 3 * n / 8);
        for (size_t t = 0; t < n; ++t)
            x[t] = (float)std::cos(2.0 * std::numbers::pi * (double)((bin * t) % n) / (double)n + 0.3);
        inputs.emplace_back("single bin", x);
    }
    return inputs;
}

// Puts re before im, the layout in which DirectDft returns and takes its spectra.
std::vector<float> packedOf(const std::vector<float>& re, const std::vector<float>& im)
{
    std::vector<float> packed(re);
    packed.insert(packed.end(), im.begin(), im.end());
    return packed;
}

TEST(DspVectorFft, FloatTransformsMatchTheDirectDftAtEverySizeOnBothPaths)
{
    // Sizes 2^4 .. 2^12 run wide where the processor allows; the smaller and the larger stay on
    // FFTW in the same set-up. The largest error over the RMS grows with the size for a lone
    // impulse (about 1e-5 at 2^13 on either path).
    constexpr int largest = 13;
    FFTSetup setups[2] = {createFloatSetup(largest, FloatPath::Wide),
                          createFloatSetup(largest, FloatPath::Fftw)};
    ASSERT_NE(setups[0], nullptr);
    ASSERT_NE(setups[1], nullptr);
    for (int log2n = 1; log2n <= largest; ++log2n)
    {
        const size_t n = (size_t)1 << log2n, half = n / 2;
        const DirectDft direct(n);
        auto inputs = telling(n);
        if (log2n == largest) inputs.resize(1); // noise shows the hand-over to FFTW; the direct DFT is slow
        for (const auto& [name, x] : inputs)
        {
            const std::vector<double> exact = direct.forward(x);
            // The inverse gets the exact spectrum in float, the same for both paths.
            const std::vector<float> spectrum(exact.begin(), exact.end());
            const std::vector<double> exactBack = direct.inverse(spectrum);
            std::vector<double> twice(n);
            // A forward and an inverse together multiply by 2N, so this is what the round trip has
            // to return.
            for (size_t t = 0; t < n; ++t)
                twice[t] = 2.0 * (double)n * x[t];

            for (FloatPath path : {FloatPath::Wide, FloatPath::Fftw})
            {
                SCOPED_TRACE(testing::Message() << pathName(path) << ", N = " << n << ", " << name);
                FFTSetup setup = setups[path == FloatPath::Wide ? 0 : 1];
                std::vector<float> re(half), im(half), back(n);
                DSPSplitComplex z{re.data(), im.data()};
                vDSP_ctoz(reinterpret_cast<const DSPComplex*>(x.data()), 2, &z, 1, half);
                vDSP_fft_zrip(setup, &z, 1, (vDSP_Length)log2n, kFFTDirection_Forward);
                const FftError forward = fftError(packedOf(re, im), exact);
                EXPECT_LT(forward.relativeRms, 3e-7);
                EXPECT_LT(forward.maxOverRms, 1.5e-5);

                vDSP_fft_zrip(setup, &z, 1, (vDSP_Length)log2n, kFFTDirection_Inverse);
                vDSP_ztoc(&z, 1, reinterpret_cast<DSPComplex*>(back.data()), 2, half);
                const FftError roundTrip = fftError(back, twice);
                // Looser than the limit for a single transform, because the errors of both
                // directions add up here.
                EXPECT_LT(roundTrip.relativeRms, 5e-7);
                EXPECT_LT(roundTrip.maxOverRms, 1.5e-5);

                // The round trip has overwritten the arrays, so the exact spectrum is loaded
                // before the inverse is measured alone. Copying into the existing vectors keeps
                // the pointers in z valid.
                std::copy(spectrum.begin(), spectrum.begin() + (long)half, re.begin());
                std::copy(spectrum.begin() + (long)half, spectrum.end(), im.begin());
                vDSP_fft_zrip(setup, &z, 1, (vDSP_Length)log2n, kFFTDirection_Inverse);
                vDSP_ztoc(&z, 1, reinterpret_cast<DSPComplex*>(back.data()), 2, half);
                const FftError inverse = fftError(back, exactBack);
                EXPECT_LT(inverse.relativeRms, 3e-7);
                EXPECT_LT(inverse.maxOverRms, 1.5e-5);
            }
        }
    }
    vDSP_destroy_fftsetup(setups[0]);
    vDSP_destroy_fftsetup(setups[1]);
}

TEST(DspVectorFft, WidePathAgreesWithFftwAndAllocatesNothing)
{
    // Without the wide path both set-ups would run FFTW, and the check at the end that some bit
    // differs would fail.
    if (!wideFftAvailable()) GTEST_SKIP() << "no AVX and FMA here: FFTW serves every size";
    FFTSetup wide = createFloatSetup(12, FloatPath::Wide);
    FFTSetup fftw = createFloatSetup(12, FloatPath::Fftw);
    ASSERT_NE(wide, nullptr);
    ASSERT_NE(fftw, nullptr);
    std::mt19937 random(23);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    // Relative RMS difference with b as the reference, over a range that leaves out the unused
    // float in front of each array.
    const auto close = [](const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t count)
    {
        double error2 = 0.0, value2 = 0.0;
        for (size_t i = from; i < from + count; ++i)
        {
            error2 += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
            value2 += (double)b[i] * b[i];
        }
        return std::sqrt(error2 / value2);
    };
    bool anyBitDiffers = false;
    for (int log2n = 4; log2n <= 12; ++log2n)
    {
        SCOPED_TRACE(testing::Message() << "log2n " << log2n);
        const size_t n = (size_t)1 << log2n, half = n / 2;
        // One float past a vector boundary: callers' arrays need not be aligned.
        std::vector<float> signal(n + 1), reW(half + 1), imW(half + 1), reF(half + 1), imF(half + 1);
        for (auto& x : signal)
            x = value(random);
        DSPSplitComplex zW{reW.data() + 1, imW.data() + 1}, zF{reF.data() + 1, imF.data() + 1};
        // Only the FFTW side needs packing, since the fused call on the wide side reads the signal
        // itself.
        vDSP_ctoz(reinterpret_cast<const DSPComplex*>(signal.data() + 1), 2, &zF, 1, half);
        std::vector<float> tailW(half + 1, 0.0f);
        long allocations = 0;
        {
            // The counters enclose just the transforms, because the vectors created between the
            // steps allocate on their own.
            testutil::AllocationCounter counter;
            ASSERT_TRUE(fftForwardFromHalves(wide, signal.data() + 1, signal.data() + 1 + half, &zW, log2n));
            vDSP_fft_zrip(fftw, &zF, 1, (vDSP_Length)log2n, kFFTDirection_Forward);
            allocations += counter.count();
        }
        EXPECT_LT(close(reW, reF, 1, half), 3e-7);
        EXPECT_LT(close(imW, imF, 1, half), 3e-7);
        // Collected over all sizes, so one differing bit anywhere is enough and a size at which
        // both paths round alike does no harm.
        anyBitDiffers = anyBitDiffers || reW != reF || imW != imF;

        const auto spectrum = packedOf(reW, imW);
        {
            testutil::AllocationCounter counter;
            // Must come before the in-place inverse below, which replaces the spectrum that this
            // call reads.
            ASSERT_TRUE(fftInverseSecondHalf(wide, &zW, 0.5f, tailW.data() + 1, log2n));
            allocations += counter.count();
        }
        EXPECT_EQ(packedOf(reW, imW), spectrum) << "the spectrum is only read";
        {
            testutil::AllocationCounter counter;
            vDSP_fft_zrip(wide, &zW, 1, (vDSP_Length)log2n, kFFTDirection_Inverse);
            vDSP_fft_zrip(fftw, &zF, 1, (vDSP_Length)log2n, kFFTDirection_Inverse);
            allocations += counter.count();
        }
        EXPECT_EQ(allocations, 0);
        EXPECT_LT(close(reW, reF, 1, half), 3e-7);
        EXPECT_LT(close(imW, imF, 1, half), 3e-7);
        // Second half of the signal, scaled, interleaved.
        std::vector<float> expected(half + 1, 0.0f);
        // Sample half + 2i lies in re[half / 2 + i] and the next one in im; the extra 1 skips the
        // unused first float. At n = 16 and i = 0, expected[1] takes reF[5], which is entry 4 of
        // the half and thus sample 8.
        for (size_t i = 0; i < half / 2; ++i)
        {
            expected[1 + 2 * i] = 0.5f * reF[1 + half / 2 + i];
            expected[2 + 2 * i] = 0.5f * imF[1 + half / 2 + i];
        }
        EXPECT_LT(close(tailW, expected, 1, half), 3e-7);
        // The float just before the output must stay untouched, which would catch a write rounded
        // down to an aligned address.
        EXPECT_EQ(tailW[0], 0.0f);
    }
    EXPECT_TRUE(anyBitDiffers) << "two different transforms round differently: the wide one did not run";
    vDSP_destroy_fftsetup(wide);
    vDSP_destroy_fftsetup(fftw);
}

} // namespace BRIZZER_TEST_FILE
