// The one switch between the wide kernels and their portable twins, and every module run through
// both: the twins must give the same sound within the approximations' bounds.

#include "../../engine/SketchProcessor.h"
#include "../../platform/WidePath.h"
#include "../ModuleCases.h"
#include "../TestHelpers.h"
#include "WidePathGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace BRIZZER_TEST_FILE
{
TEST(WidePath, TheSwitchAndTheEnvironmentDecideThePath)
{
    // The environment is read before anything forced the path.
    const char* asked = std::getenv("BRIZZER_PORTABLE");
    const bool portableAsked = asked != nullptr && std::strcmp(asked, "1") == 0;
    EXPECT_EQ(widepath::active(), widepath::supported() && !portableAsked);
    WidePathGuard guard;
    widepath::forcePortable(true);
    EXPECT_FALSE(widepath::active());
    widepath::forcePortable(false);
    EXPECT_EQ(widepath::active(), widepath::supported());
#if !BRIZZER_X86
    EXPECT_FALSE(widepath::supported());
#endif
}

namespace
{
std::vector<int> singleModuleCases()
{
    std::vector<int> v;
    for (int i = 0; i < (int)moduleCases().size(); ++i)
        if (moduleCases()[(size_t)i].module >= 0) v.push_back(i);
    return v;
}

testutil::Stereo render(const ModuleCase& c, bool portable, const testutil::Stereo& input)
{
    widepath::forcePortable(portable);
    auto e = std::make_unique<SketchProcessor>(1 << c.module, -1);
    for (const auto& s : c.settings)
        testutil::setParam(e->tree(), s.id, s.value);
    e->prepareToPlay(48000.0, 512);
    auto out = testutil::runBlocks(*e, input, 512);
    e->releaseResources();
    return out;
}
} // namespace

class BothPaths : public ::testing::TestWithParam<int>
{
};

// Each module alone, drums in: the wide kernels and their twins differ only by the last bits of
// each approximation, which stay 90 dB under the output's peak.
TEST_P(BothPaths, EveryModuleSoundsTheSameOnEitherPath)
{
    if (!widepath::supported()) GTEST_SKIP() << "only the portable path runs on this processor";
    WidePathGuard guard;
    const ModuleCase& c = moduleCases()[(size_t)GetParam()];
    const int n = 24000;
    const testutil::Stereo input{testutil::drumSignal(n, 48000.0, 11, 0),
                                 testutil::drumSignal(n, 48000.0, 11, 1)};
    const auto wide = render(c, false, input);
    const auto portable = render(c, true, input);
    double peak = 0.0, worst = 0.0;
    for (size_t i = 0; i < wide.l.size(); ++i)
        for (auto [a, b] : {std::pair{wide.l[i], portable.l[i]}, std::pair{wide.r[i], portable.r[i]}})
        {
            peak = std::max(peak, (double)std::abs(a));
            worst = std::max(worst, (double)std::abs(a - b));
        }
    const double boundDb = -90.0; // measured: at least 124 dB under the peak in every case
    const double db = worst > 0.0 ? 20.0 * std::log10(worst / std::max(peak, 1e-9)) : -400.0;
    std::printf("%-40s worst difference %.1f dB under the peak\n", c.name.c_str(), -db);
    EXPECT_LE(db, boundDb) << c.name;
}

INSTANTIATE_TEST_SUITE_P(SingleModules, BothPaths, ::testing::ValuesIn(singleModuleCases()),
                         [](const ::testing::TestParamInfo<int>& info)
                         { return moduleCases()[(size_t)info.param].name; });

} // namespace BRIZZER_TEST_FILE
