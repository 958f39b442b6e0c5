// The echo buss and the vulf run their long filters on polyphase branches in engines at a rate
// factor of 2 or 4 (the product's oversampled engines). There, as at the host rate: any block
// size, huge and non-finite input, recovery, and no allocation while processing.

#include "../../engine/SketchProcessor.h"
#include "../TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace BRIZZER_TEST_FILE
{
// Drives one module at a time inside a full engine running at 96 or 192 kHz. Each test builds its
// own engine for its parameter pair, so no processing state passes from one test to another. Both
// feed it the same kind of corrupted noise: one then checks every output sample and the response
// to ordinary drums, the other counts allocations around single process calls.
struct RaisedCase
{
    int module;
    int factor;
};

std::unique_ptr<SketchProcessor> raisedEngine(const RaisedCase& c, int block)
{
    // The mask has just the bit of the module under test set.
    auto e = std::make_unique<SketchProcessor>(1 << c.module, 0);
    e->setSettings({.rateFactor = c.factor});
    testutil::setParam(e->tree(), std::string(modulePrefixes[c.module]) + "_on", 1.0f);
    if (c.module == modVulf) testutil::setParam(e->tree(), "vulf_comp", 1.0f); // the pumping row
    e->prepareToPlay(48000.0 * c.factor, block);
    return e;
}

testutil::Stereo hostile(int n, unsigned seed)
{
    testutil::Stereo s{testutil::noise(n, seed, 0.5f), testutil::noise(n, seed + 1, 0.5f)};
    for (int i = 0; i < n; ++i)
    {
        if (i % 97 == 3) s.l[(size_t)i] = std::numeric_limits<float>::quiet_NaN();
        if (i % 89 == 7) s.r[(size_t)i] = -std::numeric_limits<float>::infinity();
        // Samples 300 to 599 of every 900 become a square wave of +-1000 that flips every 37
        // samples, equal in both channels. It overwrites any NaN or infinity placed there, so
        // those remain only in the other two thirds.
        if ((i / 300) % 3 == 1) s.l[(size_t)i] = s.r[(size_t)i] = (i / 37) % 2 == 0 ? 1000.0f : -1000.0f;
    }
    return s;
}

class RaisedRate : public ::testing::TestWithParam<RaisedCase>
{
};

// The factor keeps the names distinct when one module appears twice, as gtest requires.
std::string raisedName(const ::testing::TestParamInfo<RaisedCase>& info)
{
    return std::string(modulePrefixes[info.param.module]) + "_x" + std::to_string(info.param.factor);
}

TEST_P(RaisedRate, SurvivesAnyBlockAndRecovers)
{
    const auto c = GetParam();
    const double rate = 48000.0 * c.factor;
    // Scaled with the rate, so a block spans the same time at either factor: 1024 samples at 2,
    // 2048 at 4.
    const int prepared = 512 * c.factor;
    auto e = raisedEngine(c, prepared);
    // The engine is not prepared again between sizes, so each run inherits the state the last one
    // left. The final size exceeds the prepared block, 2053 against 1024 at factor 2.
    for (int block : {1, 3, 64, prepared, 2 * prepared + 5})
    {
        const auto out = testutil::runBlocks(*e, hostile((int)(0.03 * rate), (unsigned)block), block);
        for (size_t i = 0; i < out.l.size(); ++i)
            for (float v : {out.l[i], out.r[i]})
                ASSERT_TRUE(std::isfinite(v) && std::fpclassify(v) != FP_SUBNORMAL)
                    << "blocks of " << block << " sample " << i << ": " << v;
    }

    const testutil::Stereo drums{testutil::drumSignal((int)(0.6 * rate), rate, 1, 0),
                                 testutil::drumSignal((int)(0.6 * rate), rate, 1, 1)};
    const auto recovered = testutil::runBlocks(*e, drums, prepared);
    float peak = 0.0f;
    // The first 0.5 s is left for recovery; only the last 0.1 s must be neither silent nor blown
    // up.
    for (size_t i = (size_t)(0.5 * rate); i < recovered.l.size(); ++i)
        peak = std::max({peak, std::abs(recovered.l[i]), std::abs(recovered.r[i])});
    EXPECT_GT(peak, 0.01f);
    EXPECT_LT(peak, 8.0f);
}

TEST_P(RaisedRate, AllocatesNothingWhileProcessing)
{
    const auto c = GetParam();
    const int prepared = 512 * c.factor;
    auto e = raisedEngine(c, prepared);
    const auto in = hostile(4 * prepared, 3);
    // A first run outside the count, so that only allocations after warming up matter.
    testutil::runBlocks(*e, in, prepared);

    juce::AudioBuffer<float> buffer(2, 4 * prepared);
    juce::MidiBuffer midi;
    for (int n : {1, 3, 64, prepared, 4 * prepared})
    {
        // The last argument keeps the storage, already allocated at the largest size.
        buffer.setSize(2, n, false, false, true);
        for (int i = 0; i < n; ++i)
        {
            buffer.setSample(0, i, in.l[(size_t)i]);
            buffer.setSample(1, i, in.r[(size_t)i]);
        }
        // Created after the buffer is filled, so the test's own setup is not counted.
        testutil::AllocationCounter counter;
        e->processBlock(buffer, midi);
        EXPECT_EQ(counter.count(), 0) << "a block of " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(EchoBussAndVulf, RaisedRate,
                         ::testing::Values(RaisedCase{modEchoBuss, 2}, RaisedCase{modEchoBuss, 4},
                                           RaisedCase{modVulf, 2}, RaisedCase{modVulf, 4}),
                         raisedName);

} // namespace BRIZZER_TEST_FILE
