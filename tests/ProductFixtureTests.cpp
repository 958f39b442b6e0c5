// The product's output in every flavour × Extra × oversampling configuration at 48 kHz, held
// against a stored render. Faster arithmetic (convolution instead of direct sums, approximated
// transcendental functions, vector lanes) may move the output only by rounding; this catches a
// change that moves it by more.
#include "../product/BrizzerProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int rendered = 38400;                // 0.8 s
constexpr int window = 2048;                   // per hit, per channel
constexpr int windowStarts[] = {24000, 36000}; // a kick and a snare, latency included
constexpr int configs = 24;
constexpr int valuesPerConfig = 2 * 2 * window;

struct Config
{
    int flavour;
    bool extra;
    int os;
};

Config configAt(int index)
{
    return {index / 6, (index / 3) % 2 == 1, index % 3};
}

std::string fixturePath()
{
    return std::string(BRIZZER_FIXTURES) + "/product_48k.f32";
}

std::vector<float> render(const Config& c)
{
    BrizzerProcessor p;
    testutil::setParam(p.parameters, "flavor", (float)c.flavour);
    testutil::setParam(p.parameters, "extra", c.extra ? 1.0f : 0.0f);
    testutil::setParam(p.parameters, "os", (float)c.os);
    testutil::setParam(p.parameters, "brizz", 0.7f);
    p.prepareToPlay(rate, block);
    const testutil::Stereo in{testutil::drumSignal(rendered, rate, 3, 0),
                              testutil::drumSignal(rendered, rate, 3, 1)};
    const auto out = testutil::runBlocks(p, in, block);
    std::vector<float> kept;
    kept.reserve(valuesPerConfig);
    for (int start : windowStarts)
        for (const auto* channel : {&out.l, &out.r})
            kept.insert(kept.end(), channel->begin() + start, channel->begin() + start + window);
    return kept;
}

std::vector<float> stored()
{
    std::ifstream file(fixturePath(), std::ios::binary);
    std::vector<float> values((size_t)configs * valuesPerConfig);
    if (!file.read(reinterpret_cast<char*>(values.data()), (std::streamsize)(values.size() * sizeof(float))))
        return {};
    return values;
}

class ProductOutputFixture : public ::testing::TestWithParam<int>
{
};

std::string configName(const ::testing::TestParamInfo<int>& info)
{
    static const char* flavours[] = {"Butter", "Honey", "Jam", "Charred"};
    static const char* os[] = {"Off", "2x", "4x"};
    const auto c = configAt(info.param);
    return std::string(flavours[c.flavour]) + (c.extra ? "Extra" : "") + "_" + os[c.os];
}
} // namespace

TEST_P(ProductOutputFixture, StaysWithinRoundingOfTheStoredRender)
{
    const auto c = configAt(GetParam());
    const auto now = render(c);
    const auto all = stored();
    ASSERT_FALSE(all.empty()) << "no fixture at " << fixturePath();
    const float* reference = all.data() + (size_t)GetParam() * valuesPerConfig;

    double diff = 0.0, energy = 0.0;
    for (size_t i = 0; i < now.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(now[i])) << i;
        const double d = (double)now[i] - (double)reference[i];
        diff += d * d;
        energy += (double)reference[i] * reference[i];
    }
    ASSERT_GT(energy, 1.0) << "the stored render is silent";
    const double db = 10.0 * std::log10(std::max(diff, 1e-300) / energy);
    // Charred's texture crushes to a fixed grid: a rounding difference at its input can move a
    // sample by a whole step, so only there is a larger difference expected.
    const double bound = c.flavour == 3 ? -60.0 : -90.0;
    EXPECT_LT(db, bound);
    RecordProperty("difference_db", std::to_string(db));
    if (diff == 0.0)
        std::printf("identical\n");
    else
        std::printf("difference %.1f dB\n", db);
}

INSTANTIATE_TEST_SUITE_P(AllConfigurations, ProductOutputFixture, ::testing::Range(0, configs), configName);

// Writes the fixture from the code as it is: `BRIZZER_WRITE_FIXTURE=1 brizzer_tests
// --gtest_filter=ProductOutputFixtureWriter.*` (only when the output is meant to change).
TEST(ProductOutputFixtureWriter, Write)
{
    if (std::getenv("BRIZZER_WRITE_FIXTURE") == nullptr) GTEST_SKIP() << "set BRIZZER_WRITE_FIXTURE=1";
    std::vector<float> all;
    for (int i = 0; i < configs; ++i)
    {
        const auto v = render(configAt(i));
        all.insert(all.end(), v.begin(), v.end());
    }
    std::ofstream file(fixturePath(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(all.data()), (std::streamsize)(all.size() * sizeof(float)));
    ASSERT_TRUE(file.good());
}
