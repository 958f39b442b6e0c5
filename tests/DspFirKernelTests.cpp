/*
 * Checks FIR kernels on a portable path and on a wide one that needs processor support. The
 * double-precision kernels must match a plain sum bit for bit, since a different order of
 * additions or a different rounding shows in the last bits. Random cases are framed with NaNs on
 * the input side and sentinels on the output side, so that stray reads and writes surface in the
 * results. The tests that switch the path change a setting shared through widepath, which they
 * note first and put back at their end. The single-precision kernel is held to an error bound
 * instead of exact bits.
 */
#include "../modules/FirKernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
using Kernel = void (*)(const double*, int, const double*, double*, int);

// Elements on either side of a buffer. A kernel that strays by up to 16 values still lands in
// memory the test owns and can inspect.
constexpr int guard = 16;
// Cannot be mistaken for a result: taps and inputs lie within -1 to 1, so even 1024 taps sum to no
// more than 1024 in magnitude.
constexpr double outSentinel = 12345.0;

// Taps, a history surrounded by NaNs (any read outside the documented range poisons the result)
// and an output surrounded by sentinels (any write outside it shows).
struct FirCase
{
    std::vector<double> taps, historyBuffer, outBuffer;
    int numTaps, numOut;

    FirCase(int tapCount, int outCount, unsigned seed) : numTaps(tapCount), numOut(outCount)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        taps.resize((size_t)numTaps);
        for (auto& t : taps)
            t = dist(rng);
        // The first output reaches back numTaps - 1 samples and each further output needs one
        // more: 3 taps and 4 outputs take 2 + 4 = 6 samples.
        const int historyLength = numTaps - 1 + numOut;
        historyBuffer.assign((size_t)(guard + historyLength + guard),
                             std::numeric_limits<double>::quiet_NaN());
        for (int i = 0; i < historyLength; ++i)
            historyBuffer[(size_t)(guard + i)] = dist(rng);
        outBuffer.assign((size_t)(guard + numOut + guard), outSentinel);
    }

    // Points at the oldest sample, numTaps - 1 places before the input that lines up with
    // out()[0].
    const double* history() const { return historyBuffer.data() + guard; }
    double* out() { return outBuffer.data() + guard; }

    void run(Kernel kernel) { kernel(taps.data(), numTaps, history(), out(), numOut); }

    // Ascending k from zero, each term added by `step`.
    template <typename Step> std::vector<double> reference(Step step) const
    {
        std::vector<double> result((size_t)numOut);
        // The newest input for output 0. The loops reach from history()[0], at n = 0 and the last
        // tap, to history()[numTaps + numOut - 2], which are exactly the ends of the filled range.
        const double* x = history() + (numTaps - 1);
        for (int n = 0; n < numOut; ++n)
        {
            double s = 0.0;
            // Floating-point addition is not associative, so the order of the taps is part of the
            // expected result.
            for (int k = 0; k < numTaps; ++k)
                s = step(taps[(size_t)k], x[n - k], s);
            result[(size_t)n] = s;
        }
        return result;
    }

    void expectGuardsUntouched() const
    {
        for (int i = 0; i < guard; ++i)
        {
            EXPECT_EQ(outBuffer[(size_t)i], outSentinel) << "write before out[0]";
            EXPECT_EQ(outBuffer[(size_t)(guard + numOut + i)], outSentinel) << "write past out[numOut-1]";
        }
    }
};

void expectBitwiseEqual(const double* actual, const std::vector<double>& expected, const char* what)
{
    for (size_t n = 0; n < expected.size(); ++n)
    {
        // Comes before the bit comparison so that a NaN picked up from the guards is reported as a
        // stray read and not as a wrong value.
        ASSERT_TRUE(std::isfinite(actual[n])) << what << ": output " << n << " read outside the history";
        // Comparing bits is stricter than ==, which treats 0.0 and -0.0 as equal.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(actual[n]), std::bit_cast<std::uint64_t>(expected[n]))
            << what << ": output " << n << " is " << actual[n] << ", expected " << expected[n];
    }
}

// Counts on and beside small powers of two, so that a kernel working on groups of outputs also has
// to handle what is left over.
const int outCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 31, 32, 256};
const int tapCounts[] = {1, 2, 3, 32, 64, 255, 257, 1024};

// Rounds twice, after the product and after the sum. The expected bits hold only if the build does
// not contract this expression into a fused operation.
double separateMultiplyAdd(double t, double x, double s)
{
    return s + t * x;
}
// Rounds once, after the sum, so its last bits can differ from the version above; each path needs
// its own reference.
double fusedMultiplyAdd(double t, double x, double s)
{
    return std::fma(t, x, s);
}
} // namespace

TEST(DspFirKernel, PortablePathIsThePlainAscendingSumBitForBit)
{
    for (int numTaps : tapCounts)
        for (int numOut : outCounts)
        {
            SCOPED_TRACE(testing::Message() << numTaps << " taps, " << numOut << " outputs");
            FirCase c(numTaps, numOut, (unsigned)(numTaps * 1000 + numOut));
            c.run(applyFirPortable);
            expectBitwiseEqual(c.out(), c.reference(separateMultiplyAdd), "portable");
            c.expectGuardsUntouched();
        }
}

TEST(DspFirKernel, WidePathIsTheAscendingFmaChainBitForBit)
{
    // The wide kernel is called directly here, past the dispatch, so the test itself must ask
    // whether the processor can run it.
    if (!widepath::supported()) GTEST_SKIP() << "this processor lacks AVX with OS support, or FMA";

    for (int numTaps : tapCounts)
        for (int numOut : outCounts)
        {
            SCOPED_TRACE(testing::Message() << numTaps << " taps, " << numOut << " outputs");
            FirCase c(numTaps, numOut, (unsigned)(numTaps * 1000 + numOut));
            c.run(applyFirAvx);
            expectBitwiseEqual(c.out(), c.reference(fusedMultiplyAdd), "wide");
            c.expectGuardsUntouched();
        }
}

TEST(DspFirKernel, DispatchUsesTheChosenPath)
{
    // Forced portable and back: the dispatch follows the switch, not only the processor.
    const bool wasPortable = !widepath::active();
    for (bool portable : {true, false})
    {
        widepath::forcePortable(portable);
        const Kernel chosen = widepath::active() ? applyFirAvx : applyFirPortable;
        // Lifting the force does not guarantee the wide path: without processor support it stays
        // inactive.
        EXPECT_EQ(widepath::active(), !portable && widepath::supported());
        for (int numTaps : {3, 64, 257})
        {
            // The same seed gives both cases identical taps and history, so any difference comes
            // from the kernel. 41 outputs are not a multiple of 2, 4 or 8 and leave a remainder.
            FirCase a(numTaps, 41, 7), b(numTaps, 41, 7);
            a.run(applyFir);
            b.run(chosen);
            for (int n = 0; n < 41; ++n)
                EXPECT_EQ(std::bit_cast<std::uint64_t>(a.out()[n]), std::bit_cast<std::uint64_t>(b.out()[n]));
        }
    }
    widepath::forcePortable(wasPortable);
}

TEST(DspFirKernel, NoTapsWritesZerosAndNoOutputsWritesNothing)
{
    for (Kernel kernel : {applyFir, applyFirPortable, applyFirAvx})
    {
        if (kernel == applyFirAvx && !widepath::supported()) continue;

        // Neither taps nor history may be read here, so null pointers must do.
        for (int numTaps : {0, -1, -1000})
        {
            // The guard behind the 20 outputs shows whether writing zeros stops at the right
            // place.
            std::vector<double> out(20 + guard, outSentinel);
            kernel(nullptr, numTaps, nullptr, out.data(), 20);
            for (int n = 0; n < 20; ++n)
                EXPECT_EQ(out[(size_t)n], 0.0) << numTaps << " taps, output " << n;
            for (int n = 20; n < 20 + guard; ++n)
                EXPECT_EQ(out[(size_t)n], outSentinel);
        }

        for (int numOut : {0, -1, -64})
        {
            // Still holds 32 taps and 31 history samples, so a valid filter is given and only the
            // output count is empty.
            FirCase c(32, 0, 3);
            double out[4] = {outSentinel, outSentinel, outSentinel, outSentinel};
            kernel(c.taps.data(), 32, c.history(), out, numOut);
            // With both counts empty, having no outputs wins over the rule that no taps writes
            // zeros.
            kernel(nullptr, 0, nullptr, out, numOut);
            for (double v : out)
                EXPECT_EQ(v, outSentinel) << numOut << " outputs";
        }
    }
}

TEST(DspFirKernel, StreamingThroughTheHistoryConventionIsLinearConvolution)
{
    // A caller that keeps the last N-1 inputs in front of each new block gets the convolution
    // of the whole stream, whatever the block lengths.
    const std::vector<double> taps{0.5, -0.25, 0.125, 2.0, -1.0};
    const int numTaps = (int)taps.size();
    std::vector<double> input(300);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (auto& x : input)
        x = dist(rng);

    // Starts as silence of numTaps - 1 samples, which stands for the inputs before the stream
    // begins.
    std::vector<double> history((size_t)(numTaps - 1), 0.0);
    std::vector<double> streamed;
    size_t pos = 0;
    // The lengths add up to the 300 inputs. The first block is shorter than the four samples of
    // history, so later blocks draw on more than one earlier block.
    for (int block : {1, 7, 8, 16, 33, 100, 135})
    {
        history.insert(history.end(), input.begin() + (long)pos, input.begin() + (long)(pos + (size_t)block));
        std::vector<double> out((size_t)block);
        // The buffer is never trimmed, so the pointer is counted back from its end. After the
        // second block it holds 4 + 1 + 7 = 12 samples, of which the kernel needs the last 4 + 7 =
        // 11.
        applyFir(taps.data(), numTaps, history.data() + history.size() - (size_t)(numTaps - 1 + block),
                 out.data(), block);
        streamed.insert(streamed.end(), out.begin(), out.end());
        pos += (size_t)block;
    }
    ASSERT_EQ(pos, input.size());

    for (size_t n = 0; n < input.size(); ++n)
    {
        double expected = 0.0;
        // Stops at the first input; leaving out the earlier ones equals the zeros the history
        // began with.
        for (int k = 0; k < numTaps && (size_t)k <= n; ++k)
            expected += taps[(size_t)k] * input[n - (size_t)k];
        EXPECT_NEAR(streamed[n], expected, 1e-14) << "sample " << n;
    }
}

// Single-precision heads: on either path every output is its float sum within numTaps x 2^-24 of
// the sum of its terms' magnitudes, plus its add; nothing outside the documented ranges is read
// (the history's guards are NaN) or written.
TEST(DspFirKernel, FloatHeadsStayWithinTheirBoundOnEitherPathAndAddTheirTails)
{
    struct Case
    {
        // numResponses filters run over one shared history, each with its own outputs and adds.
        int numTaps, numResponses, numOut;
    };
    const bool wasPortable = !widepath::active();
    for (bool portable : {true, false})
    {
        widepath::forcePortable(portable);
        for (const Case k :
             {Case{64, 3, 64}, Case{64, 1, 64}, Case{128, 1, 75}, Case{64, 2, 37}, Case{279, 3, 16},
              Case{1, 3, 5}, Case{32, 5, 71}, Case{7, 4, 3}, Case{0, 2, 9}, Case{-3, 1, 4}})
        {
            SCOPED_TRACE(testing::Message() << (portable ? "portable, " : "wide, ") << k.numTaps << " taps, "
                                            << k.numResponses << " responses, " << k.numOut << " outputs");
            std::mt19937 rng((unsigned)(k.numTaps * 100 + k.numResponses));
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            // A negative count is treated as no taps, so that the buffer sizes below stay valid
            // and the output is expected to equal its add.
            const int taps = std::max(k.numTaps, 0);
            std::vector<float> tap((size_t)(taps * k.numResponses));
            for (auto& t : tap)
                t = dist(rng);
            // With no taps the history is numOut samples, not one fewer, which is why the
            // subtraction is clamped.
            const int historyLength = std::max(taps - 1, 0) + k.numOut;
            std::vector<float> history((size_t)(guard + historyLength + guard), std::nanf(""));
            for (int i = 0; i < historyLength; ++i)
                history[(size_t)(guard + i)] = dist(rng);
            std::vector<std::vector<float>> adds((size_t)k.numResponses);
            std::vector<std::vector<double>> outs((size_t)k.numResponses);
            std::vector<const float*> addPointers;
            std::vector<double*> outPointers;
            for (int r = 0; r < k.numResponses; ++r)
            {
                for (int n = 0; n < k.numOut; ++n)
                    adds[(size_t)r].push_back(dist(rng));
                outs[(size_t)r].assign((size_t)(guard + k.numOut + guard), outSentinel);
                // Taken after the adds are complete: growing the vector could move its storage and
                // leave this pointer dangling.
                addPointers.push_back(adds[(size_t)r].data());
                outPointers.push_back(outs[(size_t)r].data() + guard);
            }

            applyFirFloat(tap.data(), k.numTaps, k.numResponses, history.data() + guard, outPointers.data(),
                          addPointers.data(), k.numOut);

            const float* x = history.data() + guard + std::max(taps - 1, 0);
            for (int r = 0; r < k.numResponses; ++r)
            {
                for (int n = 0; n < k.numOut; ++n)
                {
                    double exact = 0.0, magnitude = 0.0;
                    for (int t = 0; t < taps; ++t)
                    {
                        // The taps lie response after response. A product of two floats needs at
                        // most 48 significant bits and is exact in double, so the reference adds
                        // hardly any error of its own.
                        const double term = (double)tap[(size_t)(r * taps + t)] * (double)x[n - t];
                        exact += term;
                        magnitude += std::abs(term);
                    }
                    const double got = outPointers[(size_t)r][n] - (double)adds[(size_t)r][(size_t)n];
                    ASSERT_TRUE(std::isfinite(got)) << "output " << n << " read outside the history";
                    // Measured against the summed magnitudes because terms may cancel and leave a
                    // tiny exact sum. For 64 taps the factor is 64 / 2^24, about 3.8e-6. For no
                    // taps the bound is zero, so the output must be exactly its add.
                    ASSERT_LE(std::abs(got - exact), taps * 0x1p-24 * magnitude)
                        << "response " << r << ", output " << n;
                }
                for (int i = 0; i < guard; ++i)
                {
                    EXPECT_EQ(outs[(size_t)r][(size_t)i], outSentinel) << "write before out[0]";
                    EXPECT_EQ(outs[(size_t)r][(size_t)(guard + k.numOut + i)], outSentinel)
                        << "write past the end";
                }
            }
        }
    }
    widepath::forcePortable(wasPortable);
}

} // namespace BRIZZER_TEST_FILE
