#include "../product/BrizzerProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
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
// the pattern.
Stereo render(const Setting& s, const Stereo& in, int maxBlock, const std::vector<int>& pattern, int changeAt = 0)
{
    BrizzerProcessor p;
    if (const char* off = std::getenv("ZERO"))
    {
        juce::StringArray ids;
        ids.addTokens(off, ",", "");
        for (int i = 0; i < numEngineParameters - 1; ++i)
            if (ids.contains(engineParameterTable()[(size_t)i].id))
                for (auto& f : p.snapshots)
                    for (auto& x : f)
                        x[(size_t)i] = 0.0f;
    }
    auto set = [&]
    {
        setParam(p.parameters, "flavor", (float)s.flavour);
        setParam(p.parameters, "extra", s.extra ? 1.0f : 0.0f);
        setParam(p.parameters, "os", (float)s.os);
        setParam(p.parameters, "brizz", 0.7f);
    };
    if (changeAt == 0) set();
    if (std::getenv("PRE_FLAVOUR"))
    {
        setParam(p.parameters, "flavor", (float)s.flavour);
        setParam(p.parameters, "extra", s.extra ? 1.0f : 0.0f);
        setParam(p.parameters, "os", (float)s.os);
    }
    if (std::getenv("PRE_BRIZZ")) setParam(p.parameters, "brizz", 0.7f);
    p.prepareToPlay(48000.0, maxBlock);
    bool changed = changeAt == 0;

    const int total = (int)in.l.size();
    Stereo out{std::vector<float>((size_t)total), std::vector<float>((size_t)total)};
    juce::AudioBuffer<float> buffer(2, maxBlock);
    juce::MidiBuffer midi;
    size_t next = 0;
    for (int start = 0; start < total;)
    {
        if (!changed && start >= changeAt)
        {
            set();
            changed = true;
        }
        int n = std::min(pattern[next++ % pattern.size()], total - start);
        if (!changed && start + n > changeAt) n = changeAt - start;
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

class ProductBlockSize : public ::testing::TestWithParam<int>
{
};

// After the settling (the first half second) the output is the same sample for sample.
TEST_P(ProductBlockSize, OddBlocksSoundLikeBlocksOf512)
{
    const int seconds = GetParam();
    const int total = 48000 * seconds / 2 + 24000;
    const Stereo in{testutil::drumSignal(total, 48000.0, 5, 0), testutil::drumSignal(total, 48000.0, 5, 1)};
    for (const auto& s : everySetting())
    {
        const auto reference = render(s, in, 512, {512});
        const auto odd = render(s, in, 4096, oddBlocks);
        EXPECT_EQ(firstDifference(reference, odd, 24000), -1)
            << nameOf(s) << ": " << differenceDb(reference, odd, 24000) << " dB";
    }
}

INSTANTIATE_TEST_SUITE_P(Short, ProductBlockSize, ::testing::Values(1));
} // namespace

// The figures of the comparison: blocks of 1024 against blocks of 512, from 0.5 s on.
TEST(ProductBlockSizeTable, Print)
{
    const int changeAt = std::getenv("CHANGE_AT") ? std::atoi(std::getenv("CHANGE_AT")) : 0;
    const int from = changeAt + 24000;
    const int total = 48000 * 3;
    const Stereo in{testutil::drumSignal(total, 48000.0, 5, 0), testutil::drumSignal(total, 48000.0, 5, 1)};
    for (const auto& s : everySetting())
    {
        const auto a = render(s, in, 512, {512}, changeAt);
        const auto b = render(s, in, 1024, {1024}, changeAt);
        const auto c = render(s, in, 4096, oddBlocks, changeAt);
        std::printf("%-22s 1024: %8.1f dB   odd: %8.1f dB  first %d\n", nameOf(s).c_str(), differenceDb(a, b, from),
                    differenceDb(a, c, from), firstDifference(a, b, changeAt));
        if (std::getenv("WINDOWS"))
        {
            for (int w = changeAt; w + 12000 <= total; w += 12000)
            {
                Stereo x{{a.l.begin() + w, a.l.begin() + w + 12000}, {a.r.begin() + w, a.r.begin() + w + 12000}};
                Stereo y{{b.l.begin() + w, b.l.begin() + w + 12000}, {b.r.begin() + w, b.r.begin() + w + 12000}};
                Stereo z{{c.l.begin() + w, c.l.begin() + w + 12000}, {c.r.begin() + w, c.r.begin() + w + 12000}};
                std::printf(" %.0f/%.0f", differenceDb(x, y, 0), differenceDb(x, z, 0));
            }
            std::printf("\n");
        }
    }
}
