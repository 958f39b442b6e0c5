// The product's output in every flavour × Extra × oversampling configuration at 48 kHz, held
// against a stored render. Faster arithmetic (convolution instead of direct sums, approximated
// transcendental functions, vector lanes) may move the output only by rounding; this catches a
// change that moves it by more. tools/WriteProductFixture.cpp writes the stored render.
#include "../support/ProductRenders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace fixture = product_renders::fixture;

std::string fixturePath()
{
    return std::string(BRIZZER_FIXTURES) + "/product_48k.f32";
}

std::vector<float> stored()
{
    std::ifstream file(fixturePath(), std::ios::binary);
    std::vector<float> values((size_t)fixture::configs * fixture::valuesPerConfig);
    if (!file.read(reinterpret_cast<char*>(values.data()), (std::streamsize)(values.size() * sizeof(float))))
        return {};
    return values;
}

class ProductOutputFixture : public ::testing::TestWithParam<int>
{
};

std::string configName(const ::testing::TestParamInfo<int>& info)
{
    return fixture::configName(info.param);
}

TEST_P(ProductOutputFixture, StaysWithinRoundingOfTheStoredRender)
{
    const auto c = fixture::configAt(GetParam());
    const auto now = fixture::render(c);
    const auto all = stored();
    ASSERT_FALSE(all.empty()) << "no fixture at " << fixturePath();
    const float* reference = all.data() + (size_t)GetParam() * fixture::valuesPerConfig;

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

INSTANTIATE_TEST_SUITE_P(AllConfigurations, ProductOutputFixture, ::testing::Range(0, fixture::configs),
                         configName);

} // namespace BRIZZER_TEST_FILE
