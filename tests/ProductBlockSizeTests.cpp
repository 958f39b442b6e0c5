#include "../product/BrizzerProcessor.h"
#include "../support/ProductRenders.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace BRIZZER_TEST_FILE
{
// A host may play a session in one block size and bounce it in another: once settled, the product
// must sound the same whatever lengths its blocks have. tools/PrintBlockSizeTable.cpp prints the
// figures of the comparison.
namespace
{
using namespace product_renders;
using namespace product_renders::blocks;

// A change of flavour, Extra or oversampling fades through silence; half a second later the
// output is the same sample for sample whether the host sent blocks of 512 or odd lengths.
void expectSameAfterSwitch(const std::vector<Setting>& settings)
{
    const int total = settledFrom + 6000;
    const auto in = drums(total);
    for (const auto& s : settings)
    {
        const auto reference = render(s, in, 512, {512}, changeAt, false);
        const auto odd = render(s, in, 4096, oddBlocks(), changeAt, false);
        EXPECT_EQ(firstDifference(reference, odd, settledFrom), -1)
            << nameOf(s) << ": " << differenceDb(reference, odd, settledFrom) << " dB";
    }
}
} // namespace

// Every flavour and Extra, each with one of the oversampling modes.
TEST(ProductBlockSize, OddBlocksSoundLikeBlocksOf512AfterASwitch)
{
    std::vector<Setting> some;
    for (const auto& s : everySetting())
        if (s.os == (2 * s.flavour + (s.extra ? 1 : 0)) % 3) some.push_back(s);
    expectSameAfterSwitch(some);
}

TEST(ProductBlockSizeFull, OddBlocksSoundLikeBlocksOf512AfterASwitch)
{
    expectSameAfterSwitch(everySetting());
}

// With the macro amount gliding as well, the modules' coefficients follow the intensity once per
// block, so blocks of other lengths differ while it glides; afterwards no more than rounding.
TEST(ProductBlockSizeFull, BlockLengthsAgreeAfterAGlide)
{
    const int total = settledFrom + 48000;
    const auto in = drums(total);
    for (const auto& s : everySetting())
    {
        const auto reference = render(s, in, 512, {512}, changeAt, true);
        for (const auto& other :
             {render(s, in, 1024, {1024}, changeAt, true), render(s, in, 4096, oddBlocks(), changeAt, true)})
            EXPECT_LT(differenceDb(reference, other, settledFrom), -100.0) << nameOf(s);
    }
}

namespace
{
struct HostLayout
{
    const char* name;
    int inputs, outputs;
};

// Plays the drums through a product prepared for 512 in blocks of the given lengths, with the
// layout's buffers; at sample changeAt (a block boundary) the setting arrives and brizz glides.
std::vector<float> playInBlocks(const HostLayout& layout, const Setting& from, const Setting& to,
                                const testutil::Stereo& in, const std::vector<int>& lengths)
{
    using testutil::setParam;
    BrizzerProcessor p;
    const auto set = [&p](const Setting& s)
    {
        setParam(p.tree(), "flavor", (float)s.flavour);
        setParam(p.tree(), "extra", s.extra ? 1.0f : 0.0f);
        setParam(p.tree(), "os", (float)s.os);
    };
    const auto channelSet = [](int n)
    { return n == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo(); };
    EXPECT_TRUE(
        p.setBusesLayout(testutil::makeLayout(channelSet(layout.inputs), channelSet(layout.outputs))));
    set(from);
    setParam(p.tree(), "brizz", 0.7f);
    setParam(p.tree(), "mix", 0.6f);
    setParam(p.tree(), "bright", 1.0f);
    p.prepareToPlay(48000.0, 512);

    std::vector<float> out;
    juce::AudioBuffer<float> buffer(layout.outputs, 4 * 512);
    juce::MidiBuffer midi;
    int start = 0;
    for (int n : lengths)
    {
        if (start == changeAt)
        {
            set(to);
            setParam(p.tree(), "brizz", 0.4f);
        }
        buffer.setSize(layout.outputs, n, false, false, true);
        buffer.copyFrom(0, 0, in.l.data() + start, n);
        if (layout.outputs == 2) buffer.copyFrom(1, 0, in.r.data() + start, n); // replaced by a mono input
        p.processBlock(buffer, midi);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < layout.outputs; ++c)
                out.push_back(buffer.getSample(c, i));
        start += n;
    }
    return out;
}
} // namespace

// A host block longer than prepared (up to four times) sounds exactly like the same audio sent in
// prepared-size pieces, through a configuration switch and a glide, in every channel layout.
TEST(ProductBlockSize, LongBlocksAreTheirPreparedSizePiecesExactly)
{
    const int total = changeAt + 14000;
    const auto in = drums(total);
    const std::vector<int> pattern{2048, 1, 1337, 512, 700, 513, 2047};
    std::vector<int> hostBlocks, pieces;
    for (int start = 0, next = 0; start < total;)
    {
        int n = std::min(pattern[(size_t)(next++) % pattern.size()], total - start);
        if (start < changeAt) n = std::min(n, changeAt - start);
        hostBlocks.push_back(n);
        for (int left = n; left > 0; left -= 512)
            pieces.push_back(std::min(left, 512));
        start += n;
    }

    const HostLayout layouts[] = {{"stereo", 2, 2}, {"mono to stereo", 1, 2}, {"mono", 1, 1}};
    const std::pair<Setting, Setting> switches[] = {{{0, false, 0}, {1, true, 0}},
                                                    {{0, false, 1}, {3, false, 1}},
                                                    {{0, false, 2}, {2, true, 2}},
                                                    {{0, false, 0}, {0, false, 2}}};
    for (const auto& layout : layouts)
        for (const auto& [from, to] : switches)
        {
            const auto reference = playInBlocks(layout, from, to, in, pieces);
            const auto longBlocks = playInBlocks(layout, from, to, in, hostBlocks);
            ASSERT_EQ(reference.size(), longBlocks.size());
            const auto mismatch = std::mismatch(reference.begin(), reference.end(), longBlocks.begin());
            EXPECT_TRUE(mismatch.first == reference.end())
                << layout.name << ", " << nameOf(from) << " to " << nameOf(to)
                << ": first difference at value " << (mismatch.first - reference.begin());
        }
}

} // namespace BRIZZER_TEST_FILE
