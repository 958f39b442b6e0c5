#pragma once

// Renders of the whole product shared by its tests and by the tools that write their stored
// figures, so that a tool and the test reading its output can never render differently.
#include "Signals.h"

#include <string>
#include <vector>

namespace product_renders
{
struct Setting
{
    int flavour = 0;
    bool extra = false;
    int os = 0;
};

// "Butter Extra 2x".
std::string nameOf(const Setting& s);
// Every flavour with and without Extra, in each oversampling mode.
std::vector<Setting> everySetting();

// --- the stored output render: 48 kHz, blocks of 512, brizz 0.7, drums ---------------------------
namespace fixture
{
constexpr int configs = 24;
constexpr int window = 2048; // per hit, per channel
constexpr int valuesPerConfig = 2 * 2 * window;

// Configuration i of the stored file, in its order.
Setting configAt(int index);
// A name fit for a test: "HoneyExtra_4x".
std::string configName(int index);
// The kept windows of one configuration: a kick and a snare, left then right.
std::vector<float> render(const Setting& s);
// All configurations in file order.
std::vector<float> renderAll();
} // namespace fixture

// --- block lengths: the same drums played in blocks of any lengths ------------------------------
namespace blocks
{
// Lengths that cycle through short, odd and longer-than-512 blocks.
const std::vector<int>& oddBlocks();
signals::Stereo drums(int n);

// Runs the input through a product prepared at 48 kHz for maxBlock in blocks whose lengths cycle
// through the pattern. The setting reaches the product at sample changeAt, where a block always
// begins (a host hands over parameter changes between blocks); brizz 0.7 comes with it when glide
// is set, otherwise before prepare.
signals::Stereo render(const Setting& s, const signals::Stereo& in, int maxBlock,
                       const std::vector<int>& pattern, int changeAt, bool glide);

// RMS of the difference over RMS of a from sample `from` on, in dB (-infinity when equal).
double differenceDb(const signals::Stereo& a, const signals::Stereo& b, int from);
// The first sample from `from` on where a and b differ, or -1.
int firstDifference(const signals::Stereo& a, const signals::Stereo& b, int from);

// Where the glide has settled: half a second after the change at 4096.
constexpr int changeAt = 4096;
constexpr int settledFrom = changeAt + 24000;
} // namespace blocks
} // namespace product_renders
