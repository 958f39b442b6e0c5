#include "../modules/PartitionedConvolver.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
std::vector<double> randomResponse(int length, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> h((size_t)length);
    for (int i = 0; i < length; ++i)
        h[(size_t)i] = dist(rng) * std::exp(-3.0 * i / std::max(length, 1));
    return h;
}

std::vector<float> randomSignal(int length, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x((size_t)length);
    for (auto& v : x)
        v = dist(rng);
    return x;
}

// Feeds a stream to one channel in calls of the given lengths (cycled); returns every output.
std::vector<std::vector<double>> run(PartitionedConvolver& conv, int channel, const std::vector<float>& input,
                                     const std::vector<int>& callLengths)
{
    const int total = (int)input.size();
    std::vector<std::vector<double>> outs((size_t)conv.numOutputs, std::vector<double>((size_t)total));
    std::vector<double*> pointers((size_t)conv.numOutputs);
    int done = 0;
    for (size_t call = 0; done < total; ++call)
    {
        const int len = std::min(callLengths[call % callLengths.size()], total - done);
        for (size_t j = 0; j < pointers.size(); ++j)
            pointers[j] = outs[j].data() + done;
        conv.process(channel, input.data() + done, len, pointers.data());
        done += len;
    }
    return outs;
}

// Linear convolution, with the response cut where the convolver cuts it.
std::vector<double> direct(const std::vector<float>& x, const std::vector<double>& h, int applied)
{
    const int taps = std::min((int)h.size(), applied);
    std::vector<double> y(x.size(), 0.0);
    for (size_t n = 0; n < x.size(); ++n)
        for (int k = 0; k < taps && (size_t)k <= n; ++k)
            y[n] += h[(size_t)k] * (double)x[n - (size_t)k];
    return y;
}

int appliedTaps(const PartitionedConvolver& conv)
{
    return conv.appliedLength();
}

// Float tail: errors scale with the energy that passes through the single-precision part.
double tailTolerance(const std::vector<double>& h, double inputPeak, int length)
{
    double l1 = 0.0;
    for (double v : h)
        l1 += std::abs(v);
    return 4e-7 * l1 * inputPeak * std::sqrt((double)std::max(length, 1)) + 1e-12;
}

// Single-precision head: its taps rounded, and its float sums within taps x 2^-24 of the sum of
// the terms' magnitudes.
double headTolerance(const std::vector<double>& h, double inputPeak, int taps)
{
    double l1 = 0.0;
    for (int k = 0; k < taps && k < (int)h.size(); ++k)
        l1 += std::abs(h[(size_t)k]);
    return (taps + 1) * 0x1p-24 * l1 * inputPeak;
}

const std::vector<std::vector<int>> callPatterns{{1}, {31}, {32}, {33}, {1000}, {5, 64, 1, 200, 17}};
} // namespace

// The rings' storage: blocks on either side of the size that maps populated pages start silent,
// keep what is written through growth and moves, and go back whole (AddressSanitizer checks the
// heap side).
TEST(DspConvolver, RingStorageOfAnySizeStartsSilentAndKeepsItsSamples)
{
    using Ring = std::vector<float, PopulatedAllocator<float>>;
    const size_t edge = populated_pages::threshold / sizeof(float);
    for (size_t n : {size_t{1}, edge - 1, edge, edge + 1, size_t{1} << 20})
    {
        Ring ring;
        ring.assign(n, 0.0f);
        ASSERT_TRUE(std::all_of(ring.begin(), ring.end(), [](float x) { return x == 0.0f; })) << n;
        for (size_t i = 0; i < n; ++i)
            ring[i] = (float)(i % 251);
        ring.resize(2 * n + 3, 0.0f);
        Ring moved = std::move(ring);
        bool kept = true;
        for (size_t i = 0; i < n; ++i)
            kept = kept && moved[i] == (float)(i % 251);
        EXPECT_TRUE(kept) << n;
        EXPECT_TRUE(
            std::all_of(moved.begin() + (std::ptrdiff_t)n, moved.end(), [](float x) { return x == 0.0f; }))
            << n;
    }
}

TEST(DspConvolver, DerivedSizes)
{
    struct Case
    {
        int blockSize, outputs, irLength, inputs;
        int partitions, log2Fft;
    };
    const Case cases[] = {
        {32, 3, 255, 4, 7, 6},   // cassette at 44.1 kHz
        {64, 1, 1024, 4, 15, 7}, // echo buss
        {64, 1, 1008, 8, 15, 7}, // vulf
        {32, 1, 32, 1, 0, 6},    // response fits the head
        {32, 1, 33, 1, 1, 6},    {32, 2, 1, 2, 0, 6}, {32, 2, 0, 2, 0, 6},
        {64, 1, 1025, 2, 16, 7}, {1, 1, 5, 1, 4, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "B " << c.blockSize << ", irLength " << c.irLength);
        PartitionedConvolver conv;
        conv.prepare(c.blockSize, c.outputs, c.irLength, c.inputs);
        const size_t b = (size_t)c.blockSize;
        EXPECT_EQ(conv.numPartitions, c.partitions);
        EXPECT_EQ(conv.fftSize, 2 * c.blockSize);
        EXPECT_EQ(conv.halfSize, c.blockSize);
        EXPECT_EQ(conv.log2FftSize, c.log2Fft);
        EXPECT_EQ(conv.outputScale, 1.0f / (4.0f * (float)c.blockSize));
        EXPECT_NE(conv.fftSetup, nullptr);
        EXPECT_EQ(conv.headTaps.size(), c.outputs * b);
        EXPECT_EQ(conv.partitionRe.size(), (size_t)(c.outputs * c.partitions) * b);
        EXPECT_EQ(conv.scratch.size(), 2 * b);
        ASSERT_EQ(conv.channels.size(), (size_t)c.inputs);
        for (const auto& ch : conv.channels)
        {
            EXPECT_EQ(ch.head.history.size(), b + 1023);
            EXPECT_EQ(ch.head.historyTaps, c.blockSize);
            EXPECT_EQ(ch.head.historyCapacity, 1024);
            EXPECT_EQ(ch.spectrumRe.size(), (size_t)std::max(c.partitions, 1) * b);
            EXPECT_EQ(ch.tailOut.size(), c.outputs * b);
        }
    }

    // Preparing again resizes the channel list both ways.
    PartitionedConvolver conv;
    conv.prepare(32, 1, 100, 6);
    conv.prepare(64, 2, 100, 2);
    EXPECT_EQ(conv.channels.size(), 2u);
    EXPECT_EQ(conv.channels[1].previousBlock.size(), 64u);
    conv.prepare(64, 2, 100, 5);
    EXPECT_EQ(conv.channels.size(), 5u);
    EXPECT_EQ(conv.channels[4].head.history.size(), 64u + 1023);
}

TEST(DspConvolver, ImpulseReproducesEveryLoadedResponseWhateverTheCallLengths)
{
    // Responses longer than, shorter than and within the head, on a channel other than 0.
    const std::vector<std::vector<double>> responses{randomResponse(255, 1), randomResponse(100, 2),
                                                     randomResponse(20, 3)};
    for (const auto& pattern : callPatterns)
    {
        SCOPED_TRACE(testing::Message() << "first call length " << pattern[0]);
        PartitionedConvolver conv;
        conv.prepare(32, 3, 255, 4);
        for (int j = 0; j < 3; ++j)
            conv.loadImpulse(j, responses[(size_t)j].data(), (int)responses[(size_t)j].size());

        std::vector<float> impulse(400, 0.0f);
        impulse[0] = 1.0f;
        const auto outs = run(conv, 2, impulse, pattern);
        for (size_t j = 0; j < 3; ++j)
        {
            const auto& h = responses[j];
            const double tol = tailTolerance(h, 1.0, 400);
            for (size_t n = 0; n < impulse.size(); ++n)
            {
                const double expected = n < h.size() ? h[n] : 0.0;
                if (n < 32) // the head's taps in single precision, the tail still silent
                    ASSERT_EQ(outs[j][n], (double)(float)expected)
                        << "head tap " << n << " of response " << j;
                else
                    ASSERT_NEAR(outs[j][n], expected, tol) << "tap " << n << " of response " << j;
            }
        }
    }
}

TEST(DspConvolver, RandomInputMatchesDirectConvolutionAtTheModuleSizes)
{
    struct Case
    {
        int blockSize, outputs, irLength, inputs;
        bool oneLevel = false;
    };
    // Five and four responses leave a pair and a single beside a group of three. A block below 8
    // bins takes the narrow multiply-accumulate; one level of blocks of 8 for 3000 taps has a
    // ring of 374 windows, which the wide one walks in two runs.
    for (const Case c :
         {Case{32, 3, 255, 4}, Case{64, 3, 279, 8}, Case{64, 1, 1024, 4}, Case{64, 1, 1008, 8},
          Case{64, 1, 1114, 2}, Case{128, 1, 4405, 2}, Case{64, 1, 4405, 2}, Case{32, 5, 255, 2},
          Case{16, 4, 200, 1}, Case{4, 2, 100, 1}, Case{8, 1, 3000, 2}, Case{8, 1, 3000, 2, true}})
    {
        SCOPED_TRACE(testing::Message() << "B " << c.blockSize << ", irLength " << c.irLength
                                        << (c.oneLevel ? ", one level" : ""));
        PartitionedConvolver conv;
        if (c.oneLevel)
        {
            conv.prepareLevels(c.blockSize, {}, c.outputs, c.irLength, c.inputs);
            ASSERT_EQ(conv.numPartitions, 374);
        }
        else
            conv.prepare(c.blockSize, c.outputs, c.irLength, c.inputs);
        std::vector<std::vector<double>> responses;
        for (int j = 0; j < c.outputs; ++j)
        {
            responses.push_back(randomResponse(c.irLength - 7 * j, (unsigned)(10 + j)));
            conv.loadImpulse(j, responses.back().data(), (int)responses.back().size());
        }

        // 3000 samples move the head window back to the start of the history more than once; the
        // ring of one level goes round once in 3000 and needs more to wrap.
        const auto x = randomSignal(c.oneLevel ? 6000 : 3000, 99);
        const auto outs = run(conv, c.inputs - 1, x, {5, 64, 1, 200, 17});
        for (int j = 0; j < c.outputs; ++j)
        {
            const auto expected = direct(x, responses[(size_t)j], appliedTaps(conv));
            const double tol = tailTolerance(responses[(size_t)j], 1.0, c.irLength);
            for (size_t n = 0; n < x.size(); ++n)
                ASSERT_NEAR(outs[(size_t)j][n], expected[n], tol) << "sample " << n << ", output " << j;
        }
    }
}

TEST(DspConvolver, ResultDoesNotDependOnHowTheStreamIsSplit)
{
    // Same block-aligned arithmetic whatever the call lengths, so the outputs agree exactly.
    const auto h = randomResponse(1008, 5);
    const auto x = randomSignal(4000, 6);
    std::vector<std::vector<double>> reference;
    for (const auto& pattern : callPatterns)
    {
        PartitionedConvolver conv;
        conv.prepare(64, 1, 1008, 2);
        conv.loadImpulse(0, h.data(), (int)h.size());
        const auto outs = run(conv, 1, x, pattern);
        if (reference.empty())
            reference = outs;
        else
            EXPECT_EQ(outs[0], reference[0]) << "first call length " << pattern[0];
    }
}

TEST(DspConvolver, NullOutputsMoveTheStreamOnAsIfEverySampleWereComputed)
{
    const auto h = randomResponse(1114, 12);
    const auto x = randomSignal(3000, 13);
    PartitionedConvolver computed, skipped;
    for (auto* c : {&computed, &skipped})
    {
        c->prepare(64, 1, 1114, 1);
        c->loadImpulse(0, h.data(), (int)h.size());
    }
    const auto expected = run(computed, 0, x, {100})[0];

    // Two calls of every three without outputs, ending inside blocks.
    std::vector<double> out(x.size());
    for (int done = 0, call = 0; done < (int)x.size(); ++call)
    {
        const int len = std::min(100, (int)x.size() - done);
        double* outputs[1] = {out.data() + done};
        skipped.process(0, x.data() + done, len, call % 3 == 2 ? outputs : nullptr);
        if (call % 3 == 2)
        {
            for (int i = 0; i < len; ++i)
                ASSERT_EQ(out[(size_t)(done + i)], expected[(size_t)(done + i)]) << done + i;
        }
        done += len;
    }
}

TEST(DspConvolver, BlockForALengthBalancesHeadAndPartitions)
{
    struct Case
    {
        int irLength, block;
    };
    // Beyond 2048 taps the second level takes the partitions' growth.
    for (const Case c : {Case{1, 64}, Case{255, 64}, Case{1114, 64}, Case{2048, 64}, Case{4405, 64},
                         Case{100000, 64}, Case{1 << 24, 64}})
        EXPECT_EQ(convolverBlockFor(c.irLength), c.block) << c.irLength;
}

TEST(DspConvolver, ResetForgetsTheSignalOfItsRangeOnlyAndKeepsTheResponses)
{
    const auto h = randomResponse(255, 8);
    const auto noise = randomSignal(777, 9);
    std::vector<float> impulse(400, 0.0f);
    impulse[0] = 1.0f;

    PartitionedConvolver conv, untouched;
    for (auto* c : {&conv, &untouched})
    {
        c->prepare(32, 1, 255, 3);
        c->loadImpulse(0, h.data(), (int)h.size());
        for (int ch = 0; ch < 3; ++ch)
            run(*c, ch, noise, {45});
    }

    resetConvolverChannels(conv, 0, 2);
    for (int ch : {0, 1})
    {
        const auto out = run(conv, ch, impulse, {13})[0];
        for (size_t n = 0; n < impulse.size(); ++n)
            ASSERT_NEAR(out[n], n < h.size() ? h[n] : 0.0, tailTolerance(h, 1.0, 255))
                << "channel " << ch << ", " << n;
    }

    // Channel 2 was outside the range: it goes on exactly like a convolver never reset.
    EXPECT_EQ(run(conv, 2, noise, {45})[0], run(untouched, 2, noise, {45})[0]);

    // Ranges beyond the channels are clamped.
    resetConvolverChannels(conv, -4, 100);
    EXPECT_EQ(run(conv, 2, impulse, {400})[0], run(conv, 0, impulse, {400})[0]);
}

TEST(DspConvolver, ResponseLengthsAgainstThePreparedLength)
{
    std::vector<float> impulse(600, 0.0f);
    impulse[0] = 1.0f;

    // irLength within one block: no partitions, the head alone.
    {
        PartitionedConvolver conv;
        conv.prepare(32, 1, 32, 1);
        ASSERT_EQ(conv.numPartitions, 0);
        const auto h = randomResponse(40, 11); // longer than the head: the rest is ignored
        conv.loadImpulse(0, h.data(), (int)h.size());
        const auto x = randomSignal(300, 12);
        const auto out = run(conv, 0, x, {7})[0];
        const auto expected = direct(x, h, 32);
        for (size_t n = 0; n < x.size(); ++n)
            ASSERT_NEAR(out[n], expected[n], headTolerance(h, 1.0, 32)) << n;
    }

    // Longer than (P + 1) x B: cut at 256 taps for P = 7, B = 32.
    {
        PartitionedConvolver conv;
        conv.prepare(32, 1, 255, 1);
        const auto h = randomResponse(300, 13);
        conv.loadImpulse(0, h.data(), (int)h.size());
        const auto out = run(conv, 0, impulse, {600})[0];
        for (size_t n = 0; n < impulse.size(); ++n)
            ASSERT_NEAR(out[n], n < 256 ? h[n] : 0.0, tailTolerance(h, 1.0, 300)) << n;
    }
}

TEST(DspConvolver, NothingToDoWritesNothingAndUnloadedOutputsAreSilent)
{
    PartitionedConvolver conv;
    conv.prepare(32, 2, 255, 2);
    const auto h = randomResponse(255, 14);
    conv.loadImpulse(1, h.data(), (int)h.size());
    conv.loadImpulse(2, h.data(), (int)h.size());  // no such output: ignored
    conv.loadImpulse(-1, h.data(), (int)h.size()); // likewise

    const auto x = randomSignal(500, 15);
    std::vector<double> a(8, 7.0), b(8, 7.0);
    double* outs[] = {a.data(), b.data()};
    for (int count : {0, -5})
        conv.process(0, x.data(), count, outs);
    conv.process(2, x.data(), 8, outs); // no such channel
    conv.process(-1, x.data(), 8, outs);
    EXPECT_EQ(a, std::vector<double>(8, 7.0));
    EXPECT_EQ(b, std::vector<double>(8, 7.0));

    const auto result = run(conv, 0, x, {33});
    EXPECT_EQ(result[0], std::vector<double>(x.size(), 0.0)) << "never loaded";
    double energy = 0.0;
    for (double v : result[1])
        energy += v * v;
    EXPECT_GT(energy, 1.0);

    // Preparing again forgets the responses.
    conv.prepare(32, 2, 255, 2);
    EXPECT_EQ(run(conv, 0, x, {33})[1], std::vector<double>(x.size(), 0.0));
}

TEST(DspConvolver, LoadingOneResponseLeavesTheOthersAndTheSignalAlone)
{
    const auto h0 = randomResponse(255, 16), h1 = randomResponse(255, 17), other = randomResponse(200, 18);
    const auto x = randomSignal(1200, 19);
    const std::vector<float> first(x.begin(), x.begin() + 500), second(x.begin() + 500, x.end());

    PartitionedConvolver conv, reference;
    for (auto* c : {&conv, &reference})
    {
        c->prepare(32, 2, 255, 1);
        c->loadImpulse(0, h0.data(), 255);
        c->loadImpulse(1, h1.data(), 255);
        run(*c, 0, first, {50});
    }
    conv.loadImpulse(0, other.data(), (int)other.size());
    EXPECT_EQ(run(conv, 0, second, {50})[1], run(reference, 0, second, {50})[1]);
}

TEST(DspConvolver, ResponseLoadedMidStreamActsOnTheWholeStream)
{
    // From the next output on, as if the new response had been there from the start, also in
    // the middle of a block and after calls that only moved the stream on.
    const auto h0 = randomResponse(1119, 22), h1 = randomResponse(1119, 23);
    const auto x = randomSignal(3000, 24);
    PartitionedConvolver conv, fresh;
    for (auto* c : {&conv, &fresh})
        c->prepare(64, 1, 1119, 1);
    conv.loadImpulse(0, h0.data(), 1119);
    fresh.loadImpulse(0, h1.data(), 1119);
    const auto expected = run(fresh, 0, x, {3000})[0];

    std::vector<double> out(x.size());
    double* outputs[1] = {out.data()};
    conv.process(0, x.data(), 1000, outputs);
    conv.process(0, x.data() + 1000, 230, nullptr);
    conv.loadImpulse(0, h1.data(), 1119);
    outputs[0] = out.data() + 1230;
    conv.process(0, x.data() + 1230, 1770, outputs);
    for (size_t n = 1230; n < x.size(); ++n)
        ASSERT_EQ(out[n], expected[n]) << n;
}

TEST(DspConvolver, ProcessAllocatesNothing)
{
    PartitionedConvolver conv;
    conv.prepare(64, 1, 1024, 2);
    const auto h = randomResponse(1024, 20);
    conv.loadImpulse(0, h.data(), 1024);
    const auto x = randomSignal(2048, 21);
    std::vector<double> out(2048);
    double* outs[] = {out.data()};

    testutil::AllocationCounter counter;
    // Enough samples for many block completions and a move of the head window.
    conv.process(0, x.data(), 1500, outs);
    conv.process(1, x.data(), 2048, outs);
    resetConvolverChannels(conv, 0, 2);
    conv.process(0, x.data(), 37, outs);
    EXPECT_EQ(counter.count(), 0);
}

TEST(DspConvolver, ALongResponseRunsInTwoLevelsAsOne)
{
    // Beyond 32 blocks the taps from the eighth block on go to a level of blocks eight times as
    // long; the outputs are the whole responses' convolutions, as with one level.
    {
        PartitionedConvolver conv;
        conv.prepare(64, 3, 2048, 2);
        EXPECT_EQ(conv.far, nullptr);
        EXPECT_EQ(conv.appliedLength(), 2048);
    }
    PartitionedConvolver conv;
    conv.prepare(64, 3, 5000, 2);
    ASSERT_NE(conv.far, nullptr);
    EXPECT_EQ(conv.numPartitions, 7);
    EXPECT_EQ(conv.far->blockSize, 512);
    EXPECT_EQ(conv.far->numPartitions, 9);
    EXPECT_EQ(conv.appliedLength(), 5120);

    // One response shorter than the first level's span leaves the second level's share silent.
    const std::vector<std::vector<double>> h{randomResponse(5000, 30), randomResponse(4990, 31),
                                             randomResponse(600, 32)};
    const auto x = randomSignal(9000, 33);
    std::vector<std::vector<double>> first;
    for (const auto& pattern : callPatterns)
    {
        SCOPED_TRACE(testing::Message() << "first call length " << pattern[0]);
        conv.prepare(64, 3, 5000, 2);
        for (int j = 0; j < 3; ++j)
            conv.loadImpulse(j, h[(size_t)j].data(), (int)h[(size_t)j].size());
        const auto outs = run(conv, 1, x, pattern);
        if (first.empty())
        {
            first = outs;
            for (size_t j = 0; j < 3; ++j)
            {
                const auto expected = direct(x, h[j], conv.appliedLength());
                const double tol = tailTolerance(h[j], 1.0, 5000);
                for (size_t n = 0; n < x.size(); ++n)
                    ASSERT_NEAR(outs[j][n], expected[n], tol) << "sample " << n << ", output " << j;
            }
        }
        else
            EXPECT_EQ(outs, first); // block-aligned arithmetic on both levels
    }

    // A response loaded mid-stream, after calls that only moved the stream on, acts on the whole
    // stream from the next output on; a reset forgets both levels' signal; nothing allocates.
    PartitionedConvolver fresh;
    fresh.prepare(64, 3, 5000, 2);
    fresh.loadImpulse(0, h[1].data(), 4990);
    const auto expected = run(fresh, 0, x, {9000})[0];
    conv.prepare(64, 3, 5000, 2);
    conv.loadImpulse(0, h[0].data(), 5000);
    std::vector<double> out(x.size()), others(2 * x.size());
    double* outputs[3] = {out.data(), others.data(), others.data() + x.size()};
    long allocations = 0;
    {
        testutil::AllocationCounter counter;
        conv.process(0, x.data(), 3000, outputs);
        conv.process(0, x.data() + 3000, 700, nullptr);
        allocations += counter.count();
    }
    conv.loadImpulse(0, h[1].data(), 4990);
    {
        testutil::AllocationCounter counter;
        for (int j = 0; j < 3; ++j)
            outputs[j] += 3700;
        conv.process(0, x.data() + 3700, 5300, outputs);
        resetConvolverChannels(conv, 0, 1);
        allocations += counter.count();
    }
    EXPECT_EQ(allocations, 0);
    for (size_t n = 3700; n < x.size(); ++n)
        ASSERT_EQ(out[n], expected[n]) << n;

    std::vector<float> impulse(6000, 0.0f);
    impulse[0] = 1.0f;
    const auto response = run(conv, 0, impulse, {300})[0];
    for (size_t n = 0; n < impulse.size(); ++n)
        ASSERT_NEAR(response[n], n < 4990 ? h[1][n] : 0.0, tailTolerance(h[1], 1.0, 5000)) << n;
}

TEST(DspConvolver, ExplicitLevelsAndSharedResponsesGiveTheDirectConvolution)
{
    // A head of 16, then levels of 128 and 1024: the taps of each level start at its block. The
    // responses live in a holder without inputs; the players read them, also a holder whose
    // response is shorter than the players' room (fewer partitions, fewer levels).
    const std::vector<int> levels{128, 1024};
    PartitionedConvolver player;
    player.prepareLevels(16, levels, 1, 6000, 2, false);
    ASSERT_NE(player.far, nullptr);
    ASSERT_NE(player.far->far, nullptr);
    EXPECT_EQ(player.numPartitions, 7);
    EXPECT_EQ(player.far->blockSize, 128);
    EXPECT_EQ(player.far->numPartitions, 7);
    EXPECT_EQ(player.far->far->blockSize, 1024);
    EXPECT_EQ(player.far->far->numPartitions, 5);
    EXPECT_TRUE(player.headTaps.empty());
    EXPECT_TRUE(player.far->far->partitionRe.empty());

    const auto x = randomSignal(14000, 41);
    struct Case
    {
        int length;
        std::vector<int> calls;
    };
    for (const Case& c :
         {Case{6000, {1}}, Case{6000, {333}}, Case{5000, {64, 7, 1000}}, Case{700, {100}}, Case{100, {16}}})
    {
        SCOPED_TRACE(testing::Message() << "length " << c.length);
        const auto h = randomResponse(c.length, 42 + (unsigned)c.length);
        auto holder = std::make_unique<PartitionedConvolver>();
        holder->prepareLevels(16, levels, 1, c.length, 0);
        holder->loadImpulse(0, h.data(), c.length);
        ASSERT_TRUE(player.canPlay(*holder));
        resetConvolverChannels(player, 0, 2);
        player.useResponses(holder.get());
        const auto out = run(player, 1, x, c.calls)[0];
        const auto expected = direct(x, h, c.length);
        const double tol = tailTolerance(h, 1.0, c.length);
        for (size_t n = 0; n < x.size(); ++n)
            ASSERT_NEAR(out[n], expected[n], tol) << "sample " << n;
    }

    // A holder longer than the players' room, or of other blocks, is not played: silence.
    PartitionedConvolver tooLong, otherBlocks;
    tooLong.prepareLevels(16, levels, 1, 9000, 0);
    otherBlocks.prepareLevels(32, levels, 1, 3000, 0);
    for (const auto* holder : {&tooLong, &otherBlocks})
    {
        EXPECT_FALSE(player.canPlay(*holder));
        player.useResponses(holder);
        std::vector<double> out(500, 1.0);
        double* outs[1] = {out.data()};
        player.process(0, x.data(), 500, outs);
        EXPECT_EQ(out, std::vector<double>(500, 0.0));
    }
}

TEST(DspConvolver, ClearingForgetsEveryLevelWithoutTouchingTheRing)
{
    // Clearing stays cheap however long the response: the ring's old windows are not zeroed but
    // no longer counted. An impulse after clearing gives the response alone.
    const auto h = randomResponse(20000, 51);
    PartitionedConvolver holder;
    holder.prepareLevels(64, {512, 4096}, 1, 20000, 0);
    holder.loadImpulse(0, h.data(), 20000);
    PartitionedConvolver player;
    player.prepareLevels(64, {512, 4096}, 1, 20000, 1, false);
    player.useResponses(&holder);
    run(player, 0, randomSignal(30000, 52), {512});

    resetConvolverChannels(player, 0, 1);
    std::vector<float> impulse(24000, 0.0f);
    impulse[0] = 1.0f;
    const auto out = run(player, 0, impulse, {256})[0];
    const double tol = tailTolerance(h, 1.0, 20000);
    for (size_t n = 0; n < out.size(); ++n)
        ASSERT_NEAR(out[n], n < h.size() ? h[n] : 0.0, tol) << "sample " << n;
}

} // namespace BRIZZER_TEST_FILE
