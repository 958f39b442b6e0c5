// The hosted Tessarin (VST3 and LV2) with each module, and each of its types, switched on: block
// sizes from 1 to the announced 4096, drums, +-1000 and non-finite input, random automation of
// the module's parameters, recovery from non-finite input.

#include "../../engine/ModuleIndex.h"
#include "../../engine/ParameterTable.h"
#include "../ModuleCases.h"
#include "HostLoading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace
{
using hosttest::tessarin;

// A hosted JUCE plug-in applies changes through its message queue: let it run.
void settle()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
}

std::vector<float> signal(const juce::String& kind, int n, double rate, unsigned seed)
{
    std::vector<float> v((size_t)n, 0.0f);
    juce::Random random((juce::int64)seed);
    for (int i = 0; i < n; ++i)
    {
        const double t = (i % (int)(rate * 0.25)) / rate;
        float x = 0.0f;
        if (kind == "drums")
            x = (float)(0.8 * std::sin(2.0 * juce::MathConstants<double>::pi * 60.0 * t) *
                            std::exp(-9.0 * t) +
                        0.2 * (2.0 * random.nextDouble() - 1.0) * std::exp(-30.0 * t));
        else if (kind == "loud")
            x = (i / 37) % 2 == 0 ? 1000.0f : -1000.0f;
        else if (kind == "broken")
            x = i % 97 == 3    ? std::numeric_limits<float>::quiet_NaN()
                : i % 101 == 5 ? std::numeric_limits<float>::infinity()
                               : 0.3f * (2.0f * random.nextFloat() - 1.0f);
        v[(size_t)i] = x;
    }
    return v;
}

// Runs a signal in blocks (the right channel a scaled, inverted copy); every output sample must
// be finite and not subnormal. Returns the peak of the output from sample `peakFrom` on.
::testing::AssertionResult run(juce::AudioPluginInstance& p, const std::vector<float>& in, int block,
                               const std::function<void()>& beforeBlock = {}, int peakFrom = -1,
                               float* peak = nullptr)
{
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    const int n = (int)in.size();
    for (int start = 0; start < n; start += block)
    {
        const int len = std::min(block, n - start);
        buffer.setSize(2, len, false, false, true);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < len; ++i)
                buffer.setSample(c, i, in[(size_t)(start + i)] * (c == 0 ? 1.0f : -0.5f));
        if (beforeBlock) beforeBlock();
        p.processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < len; ++i)
            {
                const float v = buffer.getSample(c, i);
                if (!std::isfinite(v) || std::fpclassify(v) == FP_SUBNORMAL)
                    return ::testing::AssertionFailure()
                           << "sample " << start + i << " channel " << c << " is " << v;
                if (peak != nullptr && peakFrom >= 0 && start + i >= peakFrom)
                    *peak = std::max(*peak, std::abs(v));
            }
    }
    return ::testing::AssertionSuccess();
}

// Our parameter behind a hosted one: LV2 names it by URI, VST3 by display name.
juce::String engineIdOf(juce::AudioProcessorParameter& q)
{
    if (auto* h = dynamic_cast<juce::HostedAudioProcessorParameter*>(&q))
    {
        const auto hid = h->getParameterID();
        if (hid.startsWith("des:")) return hid.fromLastOccurrenceOf(":", false, false);
    }
    const auto name = q.getName(100);
    for (const auto& entry : engineParameterTable())
        if (name == juce::String(entry.name)) return juce::String(entry.id);
    return {};
}

juce::AudioProcessorParameter* hostedParameter(juce::AudioPluginInstance& p, const std::string& id)
{
    for (auto* q : p.getParameters())
        if (engineIdOf(*q) == juce::String(id)) return q;
    return nullptr;
}

float normalised(const ModuleCase::Setting& setting)
{
    const auto& entry = engineParameterTable()[(size_t)engineParameterIndex(setting.id)];
    return (setting.value - entry.start) / (entry.end - entry.start);
}

// Each test runs its case at every rate of its group, so a process designs its tables once per rate.
// Every run hosts each case at three rates between the two formats (the in-process battery runs
// all three in both); the "full" label hosts the rest, so each format meets every rate.
std::vector<double> ratesFor(const char* format, int group)
{
    const bool vst3 = juce::String(format) == "VST3";
    if (group == 0) return vst3 ? std::vector<double>{22050.0, 192000.0} : std::vector<double>{48000.0};
    return vst3 ? std::vector<double>{32000.0, 44100.0, 48000.0, 88200.0, 96000.0}
                : std::vector<double>{22050.0, 32000.0, 44100.0, 88200.0, 96000.0, 192000.0};
}

class TessarinBattery : public ::testing::TestWithParam<std::tuple<const char*, int, int>>
{
protected:
    const ModuleCase& moduleCase() const { return moduleCases()[(size_t)std::get<1>(GetParam())]; }

    std::unique_ptr<juce::AudioPluginInstance> load(double rate, int block)
    {
        const bool lv2 = juce::String(std::get<0>(GetParam())) == "LV2";
        auto p = lv2 ? hosttest::loadLv2(tessarin, rate, block) : hosttest::loadVst3(tessarin, rate, block);
        if (p == nullptr) return p;
        p->setPlayConfigDetails(2, 2, rate, block);
        p->prepareToPlay(rate, block);
        for (const auto& setting : moduleCase().settings)
            if (auto* q = hostedParameter(*p, setting.id)) q->setValue(normalised(setting));
        // An LV2 host passes parameter changes and learns the latency on the next run.
        juce::AudioBuffer<float> silence(2, 16);
        silence.clear();
        juce::MidiBuffer midi;
        p->processBlock(silence, midi);
        settle();
        return p;
    }
};

std::vector<int> allCaseIndices()
{
    std::vector<int> v;
    for (int i = 0; i < (int)moduleCases().size(); ++i)
        v.push_back(i);
    return v;
}
} // namespace

TEST_P(TessarinBattery, SurvivesEverythingAHostCanSend)
{
    const auto& c = moduleCase();
    for (const double rate : ratesFor(std::get<0>(GetParam()), std::get<2>(GetParam())))
    {
        SCOPED_TRACE(rate);
        auto plugin = load(rate, 4096);
        ASSERT_NE(plugin, nullptr);

        // The settings arrived.
        for (const auto& setting : c.settings)
        {
            auto* q = hostedParameter(*plugin, setting.id);
            ASSERT_NE(q, nullptr) << setting.id;
            EXPECT_NEAR(q->getValue(), normalised(setting), 1.0e-6f) << setting.id;
        }

        for (int block : {1, 64, 512, 4096})
            for (const char* kind : {"drums", "loud", "broken"})
            {
                const int n = block < 64 ? 1024 : (int)(rate * 0.05);
                EXPECT_TRUE(run(*plugin, signal(kind, n, rate, (unsigned)block), block))
                    << c.name << " " << kind << " in blocks of " << block;
            }

        // Non-finite input, then normal audio: normal output again within half a second.
        EXPECT_TRUE(run(*plugin, signal("broken", (int)(rate * 0.05), rate, 7), 256));
        float peak = 0.0f;
        EXPECT_TRUE(
            run(*plugin, signal("drums", (int)(rate * 0.6), rate, 9), 512, {}, (int)(rate * 0.5), &peak));
        EXPECT_LT(peak, 64.0f) << c.name;

        // Random automation of the module's own parameters every 32 samples.
        const juce::String prefix =
            c.module >= 0 ? juce::String(modulePrefixes[c.module]) + "_" : juce::String();
        std::vector<juce::AudioProcessorParameter*> automated;
        for (auto* q : plugin->getParameters())
        {
            const auto id = engineIdOf(*q);
            if (id.isNotEmpty() && id.startsWith(prefix) && !id.endsWith("_on") && id != "global_bypass")
                automated.push_back(q);
        }
        EXPECT_FALSE(automated.empty());
        juce::Random random(11);
        EXPECT_TRUE(run(*plugin, signal("drums", (int)(rate * 0.2), rate, 3), 32,
                        [&]
                        {
                            for (auto* q : automated)
                                q->setValue(random.nextFloat());
                        }))
            << c.name;
    }
}

namespace
{
std::string batteryName(const ::testing::TestParamInfo<std::tuple<const char*, int, int>>& info)
{
    return std::string(std::get<0>(info.param)) + "_" + moduleCases()[(size_t)std::get<1>(info.param)].name;
}
} // namespace

// Three rates in every run between the formats; the others under the "full" label.
INSTANTIATE_TEST_SUITE_P(Hosted, TessarinBattery,
                         ::testing::Combine(::testing::Values("VST3", "LV2"),
                                            ::testing::ValuesIn(allCaseIndices()), ::testing::Values(0)),
                         batteryName);

INSTANTIATE_TEST_SUITE_P(FullRates, TessarinBattery,
                         ::testing::Combine(::testing::Values("VST3", "LV2"),
                                            ::testing::ValuesIn(allCaseIndices()), ::testing::Values(1)),
                         batteryName);
