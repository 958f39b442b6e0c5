/*
 * Plays generated drums through a newly built BrizzerProcessor for each render, so nothing carries
 * over from one render to the next. The fixture part sets the parameters before prepareToPlay and
 * keeps short windows of the output, joined in configuration order. The blocks part varies the
 * block lengths, changes the setting in mid-run and measures how far two outputs differ.
 */
#include "ProductRenders.h"

#include "../product/BrizzerProcessor.h"

#include <algorithm>
#include <cmath>

namespace product_renders
{
namespace
{
// The subscripts are also the values written to "flavor" and "os", so the order must be that of
// the parameters' choices.
const char* const flavours[] = {"Butter", "Honey", "Jam", "Charred"};
const char* const modes[] = {"Off", "2x", "4x"};
} // namespace

std::string nameOf(const Setting& s)
{
    return std::string(flavours[s.flavour]) + (s.extra ? " Extra" : "") + " " + modes[s.os];
}

std::vector<Setting> everySetting()
{
    // Extra varies fastest and os slowest, unlike configAt: element 1 here is Butter Extra Off,
    // while configAt(1) is Butter 2x.
    std::vector<Setting> all;
    for (int os = 0; os < 3; ++os)
        for (int f = 0; f < 4; ++f)
            for (bool extra : {false, true})
                all.push_back({f, extra, os});
    return all;
}

namespace fixture
{
namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int rendered = 38400;                // 0.8 s
// Hits come every 12000 samples, so these begin hits 2 and 3, an even and an odd one. The last
// window ends at 38048, within the 38400 rendered.
constexpr int windowStarts[] = {24000, 36000}; // a kick and a snare, latency included
} // namespace

Setting configAt(int index)
{
    // Inverts index = 6 x flavour + 3 x extra + os. Index 17 gives flavour 2, extra (17 / 3 = 5 is
    // odd) and os 2: JamExtra_4x.
    return {index / 6, (index / 3) % 2 == 1, index % 3};
}

std::string configName(int index)
{
    const auto c = configAt(index);
    return std::string(flavours[c.flavour]) + (c.extra ? "Extra" : "") + "_" + modes[c.os];
}

std::vector<float> render(const Setting& s)
{
    BrizzerProcessor p;
    signals::setParam(p.tree(), "flavor", (float)s.flavour);
    signals::setParam(p.tree(), "extra", s.extra ? 1.0f : 0.0f);
    signals::setParam(p.tree(), "os", (float)s.os);
    signals::setParam(p.tree(), "brizz", 0.7f);
    p.prepareToPlay(rate, block);
    const signals::Stereo in{signals::drumSignal(rendered, rate, 3, 0),
                             signals::drumSignal(rendered, rate, 3, 1)};
    const auto out = signals::runBlocks(p, in, block);
    std::vector<float> kept;
    kept.reserve(valuesPerConfig);
    for (int start : windowStarts)
        for (const auto* channel : {&out.l, &out.r})
            kept.insert(kept.end(), channel->begin() + start, channel->begin() + start + window);
    return kept;
}

std::vector<float> renderAll()
{
    std::vector<float> all;
    // Configuration i starts at value i x 8192; the whole is 24 x 8192 = 196608 values.
    all.reserve((size_t)configs * valuesPerConfig);
    for (int i = 0; i < configs; ++i)
    {
        const auto v = render(configAt(i));
        all.insert(all.end(), v.begin(), v.end());
    }
    return all;
}
} // namespace fixture

namespace blocks
{
const std::vector<int>& oddBlocks()
{
    static const std::vector<int> lengths{1, 37, 97, 1000, 4096, 37, 1, 97};
    return lengths;
}

signals::Stereo drums(int n)
{
    return {signals::drumSignal(n, 48000.0, 5, 0), signals::drumSignal(n, 48000.0, 5, 1)};
}

signals::Stereo render(const Setting& s, const signals::Stereo& in, int maxBlock,
                       const std::vector<int>& pattern, int changeAt, bool glide)
{
    using signals::setParam;
    BrizzerProcessor p;
    if (!glide) setParam(p.tree(), "brizz", 0.7f);
    p.prepareToPlay(48000.0, maxBlock);

    const int total = (int)in.l.size();
    signals::Stereo out{std::vector<float>((size_t)total), std::vector<float>((size_t)total)};
    juce::AudioBuffer<float> buffer(2, maxBlock);
    juce::MidiBuffer midi;
    size_t next = 0;
    for (int start = 0; start < total;)
    {
        // Equality is enough because the cut below makes a block start here. A changeAt at or past
        // the end leaves the setting unapplied.
        if (start == changeAt)
        {
            setParam(p.tree(), "flavor", (float)s.flavour);
            setParam(p.tree(), "extra", s.extra ? 1.0f : 0.0f);
            setParam(p.tree(), "os", (float)s.os);
            if (glide) setParam(p.tree(), "brizz", 0.7f);
        }
        // The pattern must not be empty, and it needs a positive length for start to advance.
        int n = std::min(pattern[next++ % pattern.size()], total - start);
        // With oddBlocks and a change at 4096, the fifth block starts at 1135 and is cut from 4096
        // to 2961 samples; the pattern then goes on with 37.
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

double differenceDb(const signals::Stereo& a, const signals::Stereo& b, int from)
{
    // Both sums cover the same samples, so their ratio needs no division by the count. If b is
    // 0.99 x a, the ratio is 0.0001, or -40 dB. b must be at least as long as a.
    double diff = 0.0, level = 0.0;
    for (size_t i = (size_t)from; i < a.l.size(); ++i)
    {
        const double dl = (double)a.l[i] - b.l[i], dr = (double)a.r[i] - b.r[i];
        diff += dl * dl + dr * dr;
        level += (double)a.l[i] * a.l[i] + (double)a.r[i] * a.r[i];
    }
    if (diff == 0.0) return -INFINITY;
    // The floor keeps the division finite when a is silent and b is not.
    return 10.0 * std::log10(diff / std::max(level, 1e-30));
}

int firstDifference(const signals::Stereo& a, const signals::Stereo& b, int from)
{
    // The comparison is exact, with no tolerance; a NaN counts as a difference even against
    // another NaN.
    for (size_t i = (size_t)from; i < a.l.size(); ++i)
        if (a.l[i] != b.l[i] || a.r[i] != b.r[i]) return (int)i;
    return -1;
}
} // namespace blocks
} // namespace product_renders
