// Every module, and every choice of its types, sources and modes, switched on alone in an engine
// and run through what a host can send: every rate, block sizes from 1 to beyond the prepared
// size, noise, drums, silence, +-1000 and non-finite input, random automation of the module's
// parameters, a reset. The cases come from the parameter table, so a new type is covered as
// soon as it exists.

#include "../../engine/ModuleIndex.h"
#include "../../engine/ParameterTable.h"
#include "../../engine/SketchProcessor.h"
#include "../ModuleCases.h"
#include "../TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace BRIZZER_TEST_FILE
{
const std::vector<ModuleCase>& allCases()
{
    return moduleCases();
}

std::vector<int> caseIndices()
{
    std::vector<int> v;
    for (int i = 0; i < (int)allCases().size(); ++i)
        v.push_back(i);
    return v;
}

enum class Signal
{
    noise,
    drums,
    silence,
    loud,
    broken
};

testutil::Stereo makeSignal(Signal kind, int n, double rate, unsigned seed)
{
    testutil::Stereo s{std::vector<float>((size_t)n, 0.0f), std::vector<float>((size_t)n, 0.0f)};
    switch (kind)
    {
    case Signal::noise:
        s.l = testutil::noise(n, seed, 0.7f);
        s.r = testutil::noise(n, seed + 1, 0.7f);
        break;
    case Signal::drums:
        s.l = testutil::drumSignal(n, rate, seed, 0);
        s.r = testutil::drumSignal(n, rate, seed, 1);
        break;
    case Signal::silence:
        break;
    case Signal::loud:
        for (int i = 0; i < n; ++i)
        {
            s.l[(size_t)i] = (i / 37) % 2 == 0 ? 1000.0f : -1000.0f;
            s.r[(size_t)i] = (i / 53) % 2 == 0 ? -1000.0f : 1000.0f;
        }
        break;
    case Signal::broken:
    {
        const auto base = testutil::noise(n, seed, 0.3f);
        for (int i = 0; i < n; ++i)
        {
            const float nan = std::numeric_limits<float>::quiet_NaN();
            const float inf = std::numeric_limits<float>::infinity();
            s.l[(size_t)i] = i % 97 == 3 ? nan : (i % 101 == 5 ? inf : base[(size_t)i]);
            s.r[(size_t)i] = i % 89 == 7 ? -inf : (i % 61 == 2 ? nan : -base[(size_t)i]);
        }
        break;
    }
    }
    return s;
}

// Every output sample finite and normal (or zero).
::testing::AssertionResult allNormal(const testutil::Stereo& out)
{
    for (size_t i = 0; i < out.l.size(); ++i)
        for (float v : {out.l[i], out.r[i]})
            if (!std::isfinite(v) || std::fpclassify(v) == FP_SUBNORMAL)
                return ::testing::AssertionFailure() << "sample " << i << " is " << v;
    return ::testing::AssertionSuccess();
}

double energy(const testutil::Stereo& s)
{
    double e = 0.0;
    for (size_t i = 0; i < s.l.size(); ++i)
        e += (double)s.l[i] * s.l[i] + (double)s.r[i] * s.r[i];
    return e;
}

std::unique_ptr<SketchProcessor> makeEngine(const ModuleCase& c, double rate, int block)
{
    // The module alone in the engine (every module for the all-modules case), every sub-type built.
    auto e = std::make_unique<SketchProcessor>(c.module >= 0 ? 1 << c.module : -1, -1);
    for (const auto& s : c.settings)
        testutil::setParam(e->tree(), s.id, s.value);
    e->prepareToPlay(rate, block);
    return e;
}

constexpr int preparedBlock = 512;

// Each test runs its case at every rate of its group, so a process pays its set-up once.
const std::vector<double> rateGroups[2] = {{22050.0, 48000.0, 192000.0},
                                           {32000.0, 44100.0, 88200.0, 96000.0}};

class ModuleBattery : public ::testing::TestWithParam<std::tuple<int, int>>
{
protected:
    const ModuleCase& batteryCase() const { return allCases()[(size_t)std::get<0>(GetParam())]; }
    const std::vector<double>& rates() const { return rateGroups[std::get<1>(GetParam())]; }
};

void survivesEverythingAHostCanSend(const ModuleCase& c, double sr)
{
    auto e = makeEngine(c, sr, preparedBlock);

    for (int block : {1, 17, preparedBlock, 3 * preparedBlock + 5})
        for (Signal kind : {Signal::noise, Signal::drums, Signal::silence, Signal::loud, Signal::broken})
        {
            const int n = block < 64 ? 1024 : (int)(sr * 0.05);
            const auto out = testutil::runBlocks(*e, makeSignal(kind, n, sr, (unsigned)block), block);
            ASSERT_TRUE(allNormal(out)) << c.name << " signal " << (int)kind << " blocks of " << block;
        }

    // After non-finite input the module plays normal audio again within half a second.
    testutil::runBlocks(*e, makeSignal(Signal::broken, (int)(sr * 0.05), sr, 5), 64);
    const auto recovered =
        testutil::runBlocks(*e, makeSignal(Signal::drums, (int)(sr * 0.6), sr, 6), preparedBlock);
    ASSERT_TRUE(allNormal(recovered));
    float peak = 0.0f;
    for (size_t i = (size_t)(sr * 0.5); i < recovered.l.size(); ++i)
        peak = std::max({peak, std::abs(recovered.l[i]), std::abs(recovered.r[i])});
    EXPECT_LT(peak, 64.0f) << c.name;
}

void randomAutomationStaysFinite(const ModuleCase& c, double sr)
{
    auto e = makeEngine(c, sr, preparedBlock);

    // Every parameter of the module (or of the whole engine), at random legal values every 32
    // samples, type switches included.
    std::vector<juce::RangedAudioParameter*> params;
    const std::string prefix = c.module >= 0 ? std::string(modulePrefixes[c.module]) + "_" : std::string();
    for (const auto& p : engineParameterTable())
        if (p.id.rfind(prefix, 0) == 0 && p.id != "global_bypass" && p.id.find("_on") != p.id.size() - 3)
            params.push_back(e->tree().getParameter(p.id));

    juce::Random random(17);
    const auto in = makeSignal(Signal::drums, (int)(sr * 0.4), sr, 8);
    juce::AudioBuffer<float> buffer(2, 32);
    juce::MidiBuffer midi;
    for (size_t start = 0; start + 32 <= in.l.size(); start += 32)
    {
        for (auto* p : params)
            p->setValueNotifyingHost(random.nextFloat());
        for (int i = 0; i < 32; ++i)
        {
            buffer.setSample(0, i, in.l[start + (size_t)i]);
            buffer.setSample(1, i, in.r[start + (size_t)i]);
        }
        e->processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 32; ++i)
            {
                const float v = buffer.getSample(ch, i);
                ASSERT_TRUE(std::isfinite(v) && std::fpclassify(v) != FP_SUBNORMAL)
                    << c.name << " at " << start + (size_t)i << ": " << v;
            }
    }
}

void allocatesNothingWhileProcessing(const ModuleCase& c, double sr)
{
    auto e = makeEngine(c, sr, preparedBlock);
    testutil::runBlocks(*e, makeSignal(Signal::drums, preparedBlock, sr, 1), preparedBlock);

    juce::AudioBuffer<float> buffer(2, 4 * preparedBlock);
    juce::MidiBuffer midi;
    const auto in = makeSignal(Signal::drums, 4 * preparedBlock, sr, 2);
    for (int n : {1, 64, preparedBlock, 4 * preparedBlock})
    {
        buffer.setSize(2, n, false, false, true);
        for (int i = 0; i < n; ++i)
        {
            buffer.setSample(0, i, in.l[(size_t)i]);
            buffer.setSample(1, i, in.r[(size_t)i]);
        }
        testutil::AllocationCounter counter;
        e->processBlock(buffer, midi);
        EXPECT_EQ(counter.count(), 0) << c.name << " in a block of " << n;
    }
}

void resetLeavesNoStaleAudio(const ModuleCase& c, double sr)
{
    // After a reset, silence in gives no more out than an engine that played silence and was reset
    // gives. The audio played is then the only difference: settings that glide after preparation
    // (the framework ladder's cutoff) stand alike, and a module that sounds in silence (the dust's
    // hiss) passes through the same path in both.
    auto used = makeEngine(c, sr, preparedBlock);
    testutil::runBlocks(*used, makeSignal(Signal::drums, (int)(sr * 0.3), sr, 3), preparedBlock);
    used->clearRunningState();
    auto fresh = makeEngine(c, sr, preparedBlock);
    testutil::runBlocks(*fresh, makeSignal(Signal::silence, (int)(sr * 0.3), sr, 3), preparedBlock);
    fresh->clearRunningState();

    const auto silence = makeSignal(Signal::silence, (int)(sr * 0.2), sr, 0);
    const double afterReset = energy(testutil::runBlocks(*used, silence, preparedBlock));
    const double afterPrepare = energy(testutil::runBlocks(*fresh, silence, preparedBlock));
    EXPECT_LE(afterReset, afterPrepare * 1.01 + 1.0e-12) << c.name;
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<int, int>>& info)
{
    return allCases()[(size_t)std::get<0>(info.param)].name;
}

// One process per case: the module's tables are designed once per rate for all four checks.
TEST_P(ModuleBattery, HoldsUpUnderEverythingAHostDoes)
{
    const auto& c = batteryCase();
    for (const double sr : rates())
    {
        SCOPED_TRACE(sr);
        for (const auto& [name, check] : {std::pair{"survives", &survivesEverythingAHostCanSend},
                                          std::pair{"automation", &randomAutomationStaysFinite},
                                          std::pair{"allocation", &allocatesNothingWhileProcessing},
                                          std::pair{"reset", &resetLeavesNoStaleAudio}})
        {
            SCOPED_TRACE(name);
            check(c, sr);
        }
    }
}

// Three rates in every run; the other four under the "full" label.
INSTANTIATE_TEST_SUITE_P(Rates, ModuleBattery,
                         ::testing::Combine(::testing::ValuesIn(caseIndices()), ::testing::Values(0)),
                         caseName);

INSTANTIATE_TEST_SUITE_P(FullRates, ModuleBattery,
                         ::testing::Combine(::testing::ValuesIn(caseIndices()), ::testing::Values(1)),
                         caseName);

} // namespace BRIZZER_TEST_FILE
