#include "../product/BrizzerProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

using testutil::setParam;
using testutil::Stereo;

// A host may play a session in one block size and bounce it in another: once settled, the product
// must sound the same whatever lengths its blocks have.
namespace
{
struct Setting
{
    int flavour = 0;
    bool extra = false;
    int os = 0;
};

// Runs the input through a product prepared for maxBlock in blocks whose lengths cycle through
// the pattern. The setting reaches the product at sample changeAt, where a block always begins
// (a host hands over parameter changes between blocks); brizz 0.7 comes with it when glide is
// set, otherwise before prepare.
Stereo render(const Setting& s, const Stereo& in, int maxBlock, const std::vector<int>& pattern, int changeAt,
              bool glide)
{
    BrizzerProcessor p;
    if (!glide) setParam(p.parameters, "brizz", 0.7f);
    p.prepareToPlay(48000.0, maxBlock);

    const int total = (int)in.l.size();
    Stereo out{std::vector<float>((size_t)total), std::vector<float>((size_t)total)};
    juce::AudioBuffer<float> buffer(2, maxBlock);
    juce::MidiBuffer midi;
    size_t next = 0;
    for (int start = 0; start < total;)
    {
        if (start == changeAt)
        {
            setParam(p.parameters, "flavor", (float)s.flavour);
            setParam(p.parameters, "extra", s.extra ? 1.0f : 0.0f);
            setParam(p.parameters, "os", (float)s.os);
            if (glide) setParam(p.parameters, "brizz", 0.7f);
        }
        int n = std::min(pattern[next++ % pattern.size()], total - start);
        if (start < changeAt) n = std::min(n, changeAt - start);
        buffer.setSize(2, n, false, false, true);
        buffer.copyFrom(0, 0, in.l.data() + start, n);
        buffer.copyFrom(1, 0, in.r.data() + start, n);
        p.processBlock(buffer, midi);
        std::copy(buffer.getReadPointer(0), buffer.getReadPointer(0) + n, out.l.begin() + start);
        std::copy(buffer.getReadPointer(1), buffer.getReadPointer(1) + n, out.r.begin() + start);
        start += n;
    }
    return out;
}

// RMS of the difference over RMS of the output from sample `from` on, in dB (-infinity when equal).
double differenceDb(const Stereo& a, const Stereo& b, int from)
{
    double diff = 0.0, level = 0.0;
    for (size_t i = (size_t)from; i < a.l.size(); ++i)
    {
        const double dl = (double)a.l[i] - b.l[i], dr = (double)a.r[i] - b.r[i];
        diff += dl * dl + dr * dr;
        level += (double)a.l[i] * a.l[i] + (double)a.r[i] * a.r[i];
    }
    if (diff == 0.0) return -INFINITY;
    return 10.0 * std::log10(diff / std::max(level, 1e-30));
}

int firstDifference(const Stereo& a, const Stereo& b, int from)
{
    for (size_t i = (size_t)from; i < a.l.size(); ++i)
        if (a.l[i] != b.l[i] || a.r[i] != b.r[i]) return (int)i;
    return -1;
}

std::string nameOf(const Setting& s)
{
    static const char* flavours[] = {"Butter", "Honey", "Jam", "Charred"};
    static const char* modes[] = {"Off", "2x", "4x"};
    return std::string(flavours[s.flavour]) + (s.extra ? " Extra" : "") + " " + modes[s.os];
}

std::vector<Setting> everySetting()
{
    std::vector<Setting> all;
    for (int os = 0; os < 3; ++os)
        for (int f = 0; f < 4; ++f)
            for (bool extra : {false, true})
                all.push_back({f, extra, os});
    return all;
}

const std::vector<int> oddBlocks{1, 37, 97, 1000, 4096, 37, 1, 97};

Stereo drums(int n)
{
    return {testutil::drumSignal(n, 48000.0, 5, 0), testutil::drumSignal(n, 48000.0, 5, 1)};
}
} // namespace

// A change of flavour, Extra or oversampling fades through silence; half a second later the
// output is the same sample for sample whether the host sent blocks of 512 or odd lengths.
void expectSameAfterSwitch(const std::vector<Setting>& settings)
{
    const int changeAt = 4096, from = changeAt + 24000, total = from + 6000;
    const auto in = drums(total);
    for (const auto& s : settings)
    {
        const auto reference = render(s, in, 512, {512}, changeAt, false);
        const auto odd = render(s, in, 4096, oddBlocks, changeAt, false);
        EXPECT_EQ(firstDifference(reference, odd, from), -1)
            << nameOf(s) << ": " << differenceDb(reference, odd, from) << " dB";
    }
}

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
    const int changeAt = 4096, from = changeAt + 24000, total = from + 48000;
    const auto in = drums(total);
    for (const auto& s : everySetting())
    {
        const auto reference = render(s, in, 512, {512}, changeAt, true);
        for (const auto& other :
             {render(s, in, 1024, {1024}, changeAt, true), render(s, in, 4096, oddBlocks, changeAt, true)})
            EXPECT_LT(differenceDb(reference, other, from), -100.0) << nameOf(s);
    }
}

// The figures of the comparison: blocks of 1024 against blocks of 512 from 0.5 s after the
// change, with the glide. Prints only; run by hand.
TEST(ProductBlockSizeFull, DISABLED_PrintTable)
{
    const int changeAt = 4096, total = 48000 * 3;
    const auto in = drums(total);
    for (const auto& s : everySetting())
    {
        const auto a = render(s, in, 512, {512}, changeAt, true);
        const auto b = render(s, in, 1024, {1024}, changeAt, true);
        const auto c = render(s, in, 4096, oddBlocks, changeAt, true);
        std::printf("%-22s 1024: %8.1f dB   odd: %8.1f dB\n", nameOf(s).c_str(),
                    differenceDb(a, b, changeAt + 24000), differenceDb(a, c, changeAt + 24000));
    }
}
