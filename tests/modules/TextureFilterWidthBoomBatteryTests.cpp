/*
 * Drives a whole engine with each extreme configuration at each rate and inspects every output
 * sample. Parameters and the rate factor are set before the engine is prepared; then a drum signal
 * with a loud stretch and a non-finite stretch goes through in blocks of uneven length. Each
 * combination gets its own engine, so no state passes from one to the next, while within a run the
 * state carries across all blocks and shows whether the engine recovers after the bad input.
 */
#include "../../engine/SketchProcessor.h"
#include "../TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace BRIZZER_TEST_FILE
{
// Texture, filter, width and boom at their extreme settings in an engine at every rate: the
// output stays finite and free of subnormals through loud and non-finite input, intensity moves
// and long host blocks, and the audio thread allocates nothing.
namespace
{
using Settings = std::vector<std::pair<const char*, float>>;

// One named set of parameter overrides; parameters it doesn't list keep the values the engine
// starts with.
struct Config
{
    const char* name;
    Settings settings;
};

const Config configs[] = {
    {"texture crush", {{"tex_on", 1}, {"tex_crush", 1}, {"tex_vintage", 1}}},
    {"texture vintage", {{"tex_on", 1}, {"tex_crush", 0}, {"tex_vintage", 2}}},
    {"filter low, following a full crush",
     {{"flt_on", 1}, {"flt_hz", 1000}, {"tex_on", 1}, {"tex_crush", 1}, {"tex_vintage", 2}, {"flt_in", 24}}},
    {"filter open", {{"flt_on", 1}, {"flt_hz", 20000}, {"flt_follow", 0}}},
    {"width Sixties", {{"wid_on", 1}, {"wid_mode", 0}, {"wid_amt", 2}, {"wid_mono", 1}, {"wid_in", 24}}},
    {"width Tails", {{"wid_on", 1}, {"wid_mode", 1}, {"wid_amt", 2}, {"wid_mono", 0}}},
    {"boom VOG low and long",
     {{"boom_on", 1},
      {"boom_type", 0},
      {"boom_freq", 25},
      {"boom_decay", 1},
      {"boom_amt", 1},
      {"boom_xover", 400},
      {"boom_air", 1},
      {"boom_in", 24}}},
    {"boom VOG high and short, soloed",
     {{"boom_on", 1},
      {"boom_type", 0},
      {"boom_freq", 150},
      {"boom_decay", 0.03f},
      {"boom_amt", 1},
      {"boom_xover", 80},
      {"boom_solo", 1}}},
    {"boom Resonant",
     {{"boom_on", 1}, {"boom_type", 1}, {"boom_tune", 120}, {"boom_amt", 1}, {"boom_air", 1}}},
    {"boom Tight", {{"boom_on", 1}, {"boom_type", 2}, {"boom_tune", 30}, {"boom_amt", 1}, {"boom_in", 24}}},
    {"boom RBass from the chain input",
     {{"boom_on", 1},
      {"boom_type", 3},
      {"boom_src", 1},
      {"boom_tune", 120},
      {"boom_amt", 1},
      {"boom_pos", 31}}},
    {"boom RBass HP",
     {{"boom_on", 1}, {"boom_type", 4}, {"boom_tune", 30}, {"boom_amt", 1}, {"boom_air", 1}}},
};

// One bit per module: the four under test plus three more, so the extreme signals also pass
// through an engine with other modules present.
constexpr int mask = (1 << modTexture) | (1 << modFilter) | (1 << modWidth) | (1 << modBoom) |
                     (1 << modSqueeze) | (1 << modKessomEq) | (1 << modDrive);

bool sound(float v)
{
    // The constant is the smallest normal float, so zero passes but a subnormal such as 1e-40
    // fails, as do infinities and NaN.
    return std::isfinite(v) && (v == 0.0f || std::abs(v) >= 1.17549435e-38f);
}
} // namespace

TEST(TextureFilterWidthBoomBattery, ExtremeSettingsAtEveryRate)
{
    struct Rate
    {
        double host;
        int factor;
    };
    // The engine runs at host rate times factor: 22050 with factor 4 means 88200 Hz and a prepared
    // block of 1024 samples.
    const Rate rates[] = {{22050.0, 1},  {44100.0, 1}, {96000.0, 1},
                          {192000.0, 1}, {22050.0, 4}, {48000.0, 2}};
    for (const auto& config : configs)
        for (const auto& rate : rates)
        {
            SketchProcessor e(mask, allTypesMask);
            for (const auto& [id, value] : config.settings)
                e.tree().getRawParameterValue(id)->store(value);
            e.setSettings({.rateFactor = rate.factor});
            const double fs = rate.host * rate.factor;
            const int prepared = 256 * rate.factor;
            e.prepareToPlay(fs, prepared);

            const int n = (int)(0.6 * fs);
            auto l = testutil::drumSignal(n, fs, 3, 0), r = testutil::drumSignal(n, fs, 3, 1);
            // From 0.06 s to 0.12 s the left channel is the drums a thousand times louder and the
            // right a constant -1000, which combines huge transients with a huge offset.
            for (int t = n / 10; t < n / 5; ++t)
            {
                l[(size_t)t] *= 1000.0f;
                r[(size_t)t] = -1000.0f;
            }
            // Only the left channel turns non-finite, for 300 samples, so the run also covers one
            // bad channel beside an ordinary one.
            for (int t = n / 5; t < n / 5 + 300; ++t)
                l[(size_t)t] = t % 2 == 0 ? std::nanf("") : INFINITY;

            // Sized for the longest block, four times the prepared length, so the later resizes
            // can reuse this memory.
            juce::AudioBuffer<float> buffer(2, 4 * prepared);
            juce::MidiBuffer midi;
            long allocations = 0;
            int start = 0;
            // At factor 1 the lengths start 1, 249, 498, 768, 1017 and then 1 again; the
            // subtraction keeps most of them off multiples of the prepared size.
            for (int block = 0; start < n; ++block)
            {
                // Block lengths from 1 sample to beyond the prepared size; the intensity moves.
                const int length =
                    std::min(n - start, block % 5 == 0 ? 1 : (block % 5) * prepared - 7 * (block % 3));
                // Eight blocks at full intensity alternate with eight that step through 0, 0.3,
                // 0.6 and 0.9 twice, so full and zero intensity both recur.
                e.tree()
                    .getRawParameterValue("intensity")
                    ->store(block % 16 < 8 ? 1.0f : 0.3f * (float)(block % 4));
                buffer.setSize(2, length, false, false, true);
                buffer.copyFrom(0, 0, l.data() + start, length);
                buffer.copyFrom(1, 0, r.data() + start, length);
                {
                    // The counter's scope holds only the processing call, which keeps the test's
                    // own buffer work out of the count. The first block's allocations are not
                    // added.
                    testutil::AllocationCounter counter;
                    e.processBlock(buffer, midi);
                    if (block > 0) allocations += counter.count();
                }
                for (int ch = 0; ch < 2; ++ch)
                    for (int t = 0; t < length; ++t)
                        ASSERT_TRUE(sound(buffer.getSample(ch, t)))
                            << config.name << " at " << fs << " sample " << start + t << ": "
                            << buffer.getSample(ch, t);
                start += length;
            }
            EXPECT_EQ(allocations, 0) << config.name << " at " << fs;
        }
}

} // namespace BRIZZER_TEST_FILE
