// The squeeze and punch modules inside an engine: the parameter pass, the intensity law on their
// amounts, type changes, sub-types the engine was built without, resets, mask changes and blocks
// beyond the prepared size.

#include "../../engine/SketchProcessor.h"
#include "../TestHelpers.h"

#include <gtest/gtest.h>

namespace BRIZZER_TEST_FILE
{
using testutil::setParam;
using testutil::Stereo;

namespace
{
// The engine takes its modules as a mask with one bit per module, so the enum values are shifted
// into place. Tests that need only the squeeze pass 1 << modSqueeze instead.
constexpr int squeezeAndPunch = (1 << modSqueeze) | (1 << modPunch);

// Only the parameter is written here. The tests that switch types while running look for the
// effect after the next processed block.
void setType(SketchProcessor& e, int type)
{
    setParam(e.tree(), "sq_type", (float)type);
}

Stereo silence(int n)
{
    return {std::vector<float>((size_t)n), std::vector<float>((size_t)n)};
}

// Both channels share every argument but the last, which selects the channel. The rate has to
// match the one the engine is prepared with, so tests away from 44.1 kHz pass it explicitly.
Stereo drums(int n, double rate = 44100.0)
{
    return {testutil::drumSignal(n, rate, 5, 0), testutil::drumSignal(n, rate, 5, 1)};
}

// Every squeeze control away from its default, so each type has something to do.
void configureBusySqueeze(SketchProcessor& e, int type, int punchType)
{
    // The last write to a parameter wins, so a test that wants a different value must set it after
    // this call; several do so for sq_amt and sq_punch.
    setParam(e.tree(), "sq_on", 1.0f);
    setType(e, type);
    setParam(e.tree(), "sq_amt", 0.8f);
    setParam(e.tree(), "sq_ptype", (float)punchType);
    setParam(e.tree(), "sq_punch", 0.6f);
    setParam(e.tree(), "sq_punch2", 0.7f);
    setParam(e.tree(), "sq_look", 1.0f);
    setParam(e.tree(), "sq_tw2", 1.4f);
    setParam(e.tree(), "sq_tw5", 0.7f);
    setParam(e.tree(), "sq_thr", -24.0f);
    setParam(e.tree(), "sq_atk", 3.0f);
    setParam(e.tree(), "sq_rms", 4.0f);
    setParam(e.tree(), "sq_om_func", 17.0f);
    setParam(e.tree(), "sq_om_thr", -30.0f);
    // The punch module's parameters are set even for engines whose mask holds only the squeeze, so
    // one helper serves both kinds of engine.
    setParam(e.tree(), "pun_on", 1.0f);
    setParam(e.tree(), "pun_attack", 60.0f);
    setParam(e.tree(), "pun_sustain", -40.0f);
    setParam(e.tree(), "pun_clip", 0.5f);
}
} // namespace

TEST(SqueezeEngine, OffIsThePureLatencyForEveryType)
{
    // sq_on is never written in this test, so it relies on the parameter's default being off. The
    // amount is at 1 to make any processing that still ran visible.
    const auto in = drums(3000);
    for (int types : {0, (int)allTypesMask})
        for (int type = 0; type <= 10; ++type)
        {
            SketchProcessor e(1 << modSqueeze, types);
            setType(e, type);
            setParam(e.tree(), "sq_amt", 1.0f);
            e.prepareToPlay(44100.0, 256);
            const auto out = testutil::runBlocks(e, in, 100);
            // The latency is 176 samples at 44.1 kHz. With blocks of 100 the first input sample
            // comes out at index 76 of the second block, so the delay must carry over between
            // blocks. Everything before it must be exactly zero.
            for (int t = 0; t < 3000; ++t)
                ASSERT_EQ(out.l[(size_t)t], t >= 176 ? in.l[(size_t)(t - 176)] : 0.0f)
                    << "type " << type << " types " << types << " t " << t;
        }
}

TEST(SqueezeEngine, IntensityZeroLeavesEveryTypeAPureDelay)
{
    // The amounts are multiplied by the intensity; at 0 the types pass the delayed input.
    const auto in = drums(3000);
    for (int type = 0; type <= 10; ++type)
    {
        SketchProcessor e(1 << modSqueeze, allTypesMask);
        // Both the amount (0.8) and the punch (0.6) are non-zero here, so only the intensity can
        // silence them. sq_look is set to 1 as well, and the latency expected below is still 176
        // samples.
        configureBusySqueeze(e, type, type % 2);
        setParam(e.tree(), "intensity", 0.0f);
        e.prepareToPlay(44100.0, 256);
        const auto out = testutil::runBlocks(e, in, 256);
        for (int t = 0; t < 3000; ++t)
            ASSERT_EQ(out.r[(size_t)t], t >= 176 ? in.r[(size_t)(t - 176)] : 0.0f)
                << "type " << type << " t " << t;
    }
}

TEST(SqueezeEngine, AmountsScaleWithTheIntensity)
{
    // Amount 1 and punch 0.4 at intensity 0.5 sound exactly like 0.5 and 0.2 at full intensity.
    const auto in = drums(6000);
    // Exact equality is possible because halving a float changes only its exponent: 0.4f * 0.5f is
    // exactly 0.2f. An intensity such as 0.3 could round differently in the two engines and fail
    // without any audible difference.
    for (int type = 0; type <= 10; ++type)
    {
        SketchProcessor half(squeezeAndPunch, allTypesMask), full(squeezeAndPunch, allTypesMask);
        configureBusySqueeze(half, type, 0);
        configureBusySqueeze(full, type, 0);
        // Only this engine gets an intensity; the other stays at the default, which has to be full
        // for the comparison to hold.
        setParam(half.tree(), "intensity", 0.5f);
        setParam(half.tree(), "sq_amt", 1.0f);
        setParam(half.tree(), "sq_punch", 0.4f);
        setParam(full.tree(), "sq_amt", 0.5f);
        setParam(full.tree(), "sq_punch", 0.2f);
        // The punch module's amounts too: 60 % at half intensity is 30 % at full.
        setParam(full.tree(), "pun_attack", 30.0f);
        // The sign survives the scaling: -40 at half intensity must match -20 here.
        setParam(full.tree(), "pun_sustain", -20.0f);
        setParam(full.tree(), "pun_clip", 0.25f);
        for (auto* e : {&half, &full})
            e->prepareToPlay(44100.0, 512);
        const auto a = testutil::runBlocks(half, in, 512);
        const auto b = testutil::runBlocks(full, in, 512);
        EXPECT_EQ(a.l, b.l) << "type " << type;
    }
}

TEST(SqueezeEngine, SubTypesNotBuiltPassTheDelayedSignalToThePunch)
{
    // Without its TypeMask bit a modelled type touches nothing: the punch stage works on the
    // look-ahead-delayed signal, exactly as behind "DMG" at amount 0.
    const auto in = drums(8000);
    // The reference keeps its punch at 0.6 and drops only the amount to 0, so its output is the
    // delayed input with the punch stage applied.
    SketchProcessor reference(1 << modSqueeze, 0);
    configureBusySqueeze(reference, 7, 0);
    setParam(reference.tree(), "sq_amt", 0.0f);
    reference.prepareToPlay(44100.0, 256);
    const auto expected = testutil::runBlocks(reference, in, 256);

    for (int type : {8, 9, 10})
    {
        // The amount stays at 0.8, so a type that did anything despite its missing bit would
        // differ from the reference.
        SketchProcessor e(1 << modSqueeze, 0);
        configureBusySqueeze(e, type, 0);
        e.prepareToPlay(44100.0, 256);
        const auto out = testutil::runBlocks(e, in, 256);
        EXPECT_EQ(out.l, expected.l) << "type " << type;
        EXPECT_EQ(out.r, expected.r) << "type " << type;
    }
}

TEST(SqueezeEngine, TypeChangeResetsTheTypeStatesButNotTheDelay)
{
    SketchProcessor e(1 << modSqueeze, allTypesMask);
    setParam(e.tree(), "sq_on", 1.0f);
    setParam(e.tree(), "sq_amt", 1.0f);
    // With the punch at 0 the squeeze type is the only active stage while its gain is being
    // examined.
    setParam(e.tree(), "sq_punch", 0.0f);
    setType(e, 6); // "Gulp" moves the shared gain away from unity
    e.prepareToPlay(44100.0, 256);
    testutil::runBlocks(e, drums(20000), 256);
    // This guards the checks below: if the gain were still 1 here, a missing reset would go
    // unnoticed.
    ASSERT_NE(e.processingState().squeeze.types.gain[0], 1.0f);

    // One silent sample of "FET 76": it starts from unity gain, and silence keeps it there.
    setType(e, 2);
    testutil::runBlocks(e, {{0.0f}, {0.0f}}, 1);
    EXPECT_EQ(e.processingState().lastSqueezeType, 2);
    EXPECT_EQ(e.processingState().squeeze.types.gain[0], 1.0f);
    EXPECT_EQ(e.processingState().squeeze.types.gain[1], 1.0f);

    // Switching types at amount 0 keeps the look-ahead delay running seamlessly (the
    // Omnipressor restarts its own delay lines when selected, so it is left out here).
    setParam(e.tree(), "sq_amt", 0.0f);
    const auto in = drums(3000);
    // Ten types for ten stretches of 300 samples: start / 300 runs from 0 to 9. Adding a type
    // means lengthening the input as well, or the new entry is never reached.
    const int types[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10};
    Stereo out{std::vector<float>(3000), std::vector<float>(3000)};
    for (int start = 0; start < 3000; start += 300)
    {
        // The first 176 output samples after each switch were fed in under the previous type, so
        // clearing the delay along with the type states would show up as a gap of zeros.
        setType(e, types[start / 300]);
        const Stereo part{{in.l.begin() + start, in.l.begin() + start + 300},
                          {in.r.begin() + start, in.r.begin() + start + 300}};
        // The blocks of 300 also exceed the 256 the engine was prepared for.
        const auto got = testutil::runBlocks(e, part, 300);
        std::copy(got.l.begin(), got.l.end(), out.l.begin() + start);
    }
    // The first 176 samples still belong to the audio played before this stretch, so the
    // comparison starts after them.
    for (int t = 176; t < 3000; ++t)
        ASSERT_EQ(out.l[(size_t)t], in.l[(size_t)(t - 176)]) << t;
}

TEST(SqueezeEngine, BlockSizeDoesNotChangeTheSound)
{
    const auto in = drums(5000, 48000.0);
    for (int type = 0; type <= 10; ++type)
        for (int punchType : {0, 1})
        {
            std::vector<float> first;
            // The prepared size runs first and becomes the reference; the single samples and the
            // odd sizes 7 and 333 are then compared with it bit for bit.
            for (int block : {512, 1, 7, 333})
            {
                SketchProcessor e(squeezeAndPunch, allTypesMask);
                configureBusySqueeze(e, type, punchType);
                e.prepareToPlay(48000.0, 512);
                const auto out = testutil::runBlocks(e, in, block).l;
                if (first.empty())
                    first = out;
                else
                    ASSERT_EQ(out, first) << "type " << type << " punch " << punchType << " block " << block;
            }
        }
}

TEST(SqueezeEngine, BlocksFourTimesThePreparedSize)
{
    const auto in = drums(4096, 96000.0);
    for (int type : {0, 3, 4, 7, 8, 9, 10})
    {
        SketchProcessor big(squeezeAndPunch, allTypesMask), small(squeezeAndPunch, allTypesMask);
        for (auto* e : {&big, &small})
        {
            configureBusySqueeze(*e, type, 0);
            e->prepareToPlay(96000.0, 128);
        }
        // The same signal in blocks of exactly the prepared size gives the expected output.
        const auto expected = testutil::runBlocks(small, in, 128);

        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        Stereo got{std::vector<float>(4096), std::vector<float>(4096)};
        for (int start = 0; start < 4096; start += 512)
        {
            // processBlock works in place, so the buffer holds the previous output and must be
            // refilled before each call.
            for (int i = 0; i < 512; ++i)
            {
                buffer.setSample(0, i, in.l[(size_t)(start + i)]);
                buffer.setSample(1, i, in.r[(size_t)(start + i)]);
            }
            {
                // The counter lives only in this inner scope, so it covers the engine's own call
                // and not the copying around it.
                testutil::AllocationCounter allocations;
                big.processBlock(buffer, midi);
                ASSERT_EQ(allocations.count(), 0) << "type " << type;
            }
            for (int i = 0; i < 512; ++i)
                got.l[(size_t)(start + i)] = buffer.getSample(0, i);
        }
        EXPECT_EQ(got.l, expected.l) << "type " << type;
    }
}

TEST(SqueezeEngine, NoAllocationOnTheAudioThread)
{
    for (int type = 0; type <= 10; ++type)
        for (double rate : {44100.0, 192000.0})
        {
            SketchProcessor e(squeezeAndPunch, allTypesMask);
            configureBusySqueeze(e, type, type % 2);
            e.prepareToPlay(rate, 256);
            juce::AudioBuffer<float> buffer(2, 256);
            juce::MidiBuffer midi;
            for (int block = 0; block < 6; ++block)
            {
                // The phase continues from block to block through 256 * block, which keeps the
                // tone free of jumps at the block edges.
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 256; ++i)
                        buffer.setSample(c, i, 0.5f * std::sin(0.01f * (float)(i + 256 * block)));
                // Adding 4 modulo 11 always lands on a different type, for example 8 becomes 1.
                // The parameter is written before the counter starts, so only the engine's
                // handling of the change is counted.
                if (block == 3) setType(e, (type + 4) % 11); // a type change on the audio thread
                testutil::AllocationCounter allocations;
                e.processBlock(buffer, midi);
                ASSERT_EQ(allocations.count(), 0) << "type " << type << " at " << rate;
            }
        }
}

TEST(SqueezeEngine, ResetLeavesNoStaleAudio)
{
    for (int type = 0; type <= 10; ++type)
        for (int punchType : {0, 1})
        {
            SketchProcessor e(squeezeAndPunch, allTypesMask);
            configureBusySqueeze(e, type, punchType);
            e.prepareToPlay(44100.0, 256);
            testutil::runBlocks(e, drums(5000), 256);
            e.clearRunningState();
            // 2000 silent samples are far more than the latency of 176, so audio left in the delay
            // would have time to come out. There is no second prepareToPlay, so clearRunningState
            // alone has to do the clearing.
            const auto out = testutil::runBlocks(e, silence(2000), 256);
            for (int t = 0; t < 2000; ++t)
                ASSERT_EQ(out.l[(size_t)t], 0.0f) << "type " << type << " punch " << punchType << " t " << t;
        }
}

TEST(SqueezeEngine, MaskChangeClearsTheSqueezeAndPunchRings)
{
    for (int type : {4, 8})
    {
        SketchProcessor e(squeezeAndPunch, allTypesMask);
        configureBusySqueeze(e, type, 0);
        setParam(e.tree(), "sq_punch", 0.0f); // no audio-path filter memory in the squeeze
        e.prepareToPlay(44100.0, 256);
        // Each step really changes the mask: both modules to squeeze only, then to punch only,
        // then back to both. The drums before each change fill the rings again under the mask
        // about to be replaced.
        for (int mask : {1 << modSqueeze, 1 << modPunch, squeezeAndPunch})
        {
            testutil::runBlocks(e, drums(3000), 256);
            e.setProcessMask(mask);
            const auto out = testutil::runBlocks(e, silence(1000), 256);
            for (int t = 0; t < 1000; ++t)
                ASSERT_EQ(out.r[(size_t)t], 0.0f) << "type " << type << " mask " << mask << " t " << t;
        }
    }
}

TEST(SqueezeEngine, BadInputNeverLeavesTheOutputBroken)
{
    // Noise, then +-1000, then NaN and infinities, then drums: the output stays finite and
    // normal, and is back at sane levels well within half a second.
    struct Case
    {
        double rate;
        int block;
    };
    // All engines are prepared for 512, so the blocks range from a single sample to eight times
    // the prepared size.
    const Case cases[] = {{22050.0, 1}, {22050.0, 4096}, {48000.0, 512}, {48000.0, 4096}, {192000.0, 512}};
    for (const auto& c : cases)
        for (int type = 0; type <= 10; ++type)
        {
            const int n = (int)(0.85 * c.rate);
            Stereo in{testutil::noise(n, 2, 0.5f), testutil::noise(n, 3, 0.5f)};
            const auto drumsL = testutil::drumSignal(n, c.rate, 4, 0);
            for (int t = 0; t < n; ++t)
            {
                const double s = t / c.rate;
                // A square wave that flips every 7 samples, so its period is 14 samples at any
                // rate.
                if (s >= 0.2 && s < 0.3)
                    in.l[(size_t)t] = in.r[(size_t)t] = (t / 7) % 2 == 0 ? 1000.0f : -1000.0f;
                else if (s >= 0.3 && s < 0.35)
                {
                    // Every third left sample is NaN and every fifth right sample infinite, so
                    // they coincide only when t is a multiple of 15. Elsewhere one channel is
                    // often bad while the other is finite, which also exercises any path shared
                    // between the channels.
                    in.l[(size_t)t] = t % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.3f;
                    in.r[(size_t)t] = t % 5 == 0 ? std::numeric_limits<float>::infinity() : -0.3f;
                }
                else if (s >= 0.35)
                    in.l[(size_t)t] = in.r[(size_t)t] = drumsL[(size_t)t];
            }

            SketchProcessor e(squeezeAndPunch, allTypesMask);
            configureBusySqueeze(e, type, type % 2);
            e.prepareToPlay(c.rate, 512);
            const auto out = testutil::runBlocks(e, in, c.block);
            double lastPeak = 0.0;
            for (int t = 0; t < n; ++t)
                for (float v : {out.l[(size_t)t], out.r[(size_t)t]})
                {
                    // This has to be checked for each sample, because std::max(lastPeak, NaN)
                    // returns lastPeak and the peak below would hide a NaN.
                    ASSERT_TRUE(std::isfinite(v))
                        << c.rate << " block " << c.block << " type " << type << " t " << t;
                    // Exact zeros are classed as FP_ZERO and pass; only subnormal values fail.
                    ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL) << c.rate << " type " << type << " t " << t;
                    // The bad input ends at 0.35 s, so the engine gets 0.3 s to recover and the
                    // peak is taken over the last 0.2 s.
                    if (t / c.rate > 0.65) lastPeak = std::max(lastPeak, (double)std::abs(v));
                }
            EXPECT_LT(lastPeak, 4.0) << c.rate << " block " << c.block << " type " << type;
        }
}

} // namespace BRIZZER_TEST_FILE
