/*
 * Loads the built VST3 and LV2 bundles as a host would and checks parameters, latency, audio,
 * bypass, saved state and the engine's editor. The tests share a few helpers: a loader that
 * prepares the instance and runs a first block, Signals for input, and processChecked, which
 * pushes a signal through and inspects the output. Latency and state changes travel through the
 * message queue, so a test has to let it run before it reads them. The battery's bodies sit in
 * fixture methods where both plug-ins need them.
 */
#include "../MessageWaits.h"
#include "HostLoading.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace hosttest;

namespace
{
// JUCE's LV2 wrapper adds an "enabled" port, which JUCE's LV2 host shows as one more
// parameter next to the plug-in's own.
int lv2ParameterCount(int pluginParameters)
{
    // The product's 9 parameters show as 10 in LV2 and the engine's 271 as 272.
    return pluginParameters + 1;
}

// A hosted JUCE plug-in reports latency changes asynchronously: let both message queues run.
void settle()
{
    // This spends its full 200 ms each time. Where there is a condition to wait for, the tests use
    // serveUntil instead.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
}

// Checks one block of silence for finite output. The ASSERT leaves only this helper, so the
// calling test goes on after a failure. Callers read the latency afterwards, once the queue has
// run.
void processSilence(juce::AudioPluginInstance& p, int block, double rate = 44100.0)
{
    // The layout and block size are set before prepareToPlay, so the plug-in prepares for the
    // stereo buffer used below.
    p.setPlayConfigDetails(2, 2, rate, block);
    p.prepareToPlay(rate, block);
    settle();
    juce::AudioBuffer<float> buffer(2, block);
    buffer.clear();
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < block; ++i)
            ASSERT_TRUE(std::isfinite(buffer.getSample(c, i)));
    p.releaseResources();
}
} // namespace

TEST(HostedTessarin, Vst3LoadsWithAllParameters)
{
    auto plugin = loadVst3(tessarin);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Tessarin");
    EXPECT_EQ(plugin->getParameters().size(), tessarin.numParameters);
    processSilence(*plugin, 512);
    // The expected latency belongs to the loader's default rate of 44.1 kHz and has to be the same
    // in both formats.
    EXPECT_EQ(plugin->getLatencySamples(), 446);
}

TEST(HostedTessarin, Lv2LoadsWithAllParameters)
{
    auto plugin = loadLv2(tessarin);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Tessarin");
    EXPECT_EQ(plugin->getParameters().size(), lv2ParameterCount(tessarin.numParameters));
    processSilence(*plugin, 512);
    EXPECT_EQ(plugin->getLatencySamples(), 446);
}

TEST(HostedBrizzer, Vst3LoadsWithNineParametersAndItsLatency)
{
    auto plugin = loadVst3(brizzer);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Vidu Brizzer");
    EXPECT_EQ(plugin->getParameters().size(), brizzer.numParameters);
    processSilence(*plugin, 512);
    EXPECT_EQ(plugin->getLatencySamples(), 325);
    std::cout << "Vidu Brizzer VST3 latency at 44.1 kHz: " << plugin->getLatencySamples() << "\n";
}

TEST(HostedBrizzer, Lv2LoadsWithNineParametersAndItsLatency)
{
    auto plugin = loadLv2(brizzer);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Vidu Brizzer");
    EXPECT_EQ(plugin->getParameters().size(), lv2ParameterCount(brizzer.numParameters));
    processSilence(*plugin, 512);
    EXPECT_EQ(plugin->getLatencySamples(), 325);
    std::cout << "Vidu Brizzer LV2 latency at 44.1 kHz: " << plugin->getLatencySamples() << "\n";
}

TEST(HostedPlugins, OurPluginsShareAHostProcess)
{
    // Hidden symbols keep each bundle's copy of the framework to itself.
    auto a = loadVst3(tessarin);
    auto b = loadVst3(brizzer);
    auto c = loadLv2(brizzer);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    // The three run in turn, but all stay loaded meanwhile, two formats of the same product among
    // them.
    for (auto* p : {a.get(), b.get(), c.get()})
        processSilence(*p, 256);
    EXPECT_EQ(b->getLatencySamples(), c->getLatencySamples());
}

// --- Robustness battery on the hosted product ------------------------------------------------
namespace
{
// Pairs of parameter ID and display name, which must match the product's own. The order counts
// too: StateRoundTripIntoAFreshInstance draws its random values along this table.
const std::pair<const char*, const char*> brizzerParams[] = {
    {"brizz", "Brizz"},   {"input", "Input (dB)"},    {"output", "Output (dB)"},
    {"flavor", "Flavor"}, {"extra", "Extra Brizzed"}, {"mix", "Mix"},
    {"os", "Oversample"}, {"bypass", "Bypass"},       {"bright", "Brightness Match"}};

// Our own parameter of a hosted instance: by URI suffix in LV2, by name in VST3.
juce::AudioProcessorParameter* findParam(juce::AudioPluginInstance& p, const char* id)
{
    // Stays empty for an ID that the table does not have.
    juce::String name;
    for (const auto& [pid, display] : brizzerParams)
        if (juce::String(pid) == id) name = display;
    for (auto* q : p.getParameters())
        if (auto* h = dynamic_cast<juce::HostedAudioProcessorParameter*>(q))
        {
            // An ID starting with "des:" is matched by its end, colon included, so "os" cannot
            // match a longer ID that merely ends in those letters. IDs starting with "sym:" are
            // passed over, and what remains is compared by display name.
            const auto hid = h->getParameterID();
            if (hid.startsWith("des:") ? hid.endsWith(juce::String(":") + id)
                                       : (!hid.startsWith("sym:") && q->getName(100) == name))
                return q;
        }
    // The tests use the result without a check, so an ID passed in has to exist in the hosted
    // plug-in.
    return nullptr;
}

struct Signals
{
    // Builds n samples of one kind, the same for the same seed. A kind without a branch below,
    // such as "silence", stays at zero.
    static std::vector<float> make(const juce::String& kind, int n, double rate, unsigned seed)
    {
        std::vector<float> v((size_t)n, 0.0f);
        juce::Random random((juce::int64)seed);
        for (int i = 0; i < n; ++i)
        {
            // Time since the last drum hit, which starts again every quarter of a second: at 44100
            // Hz, sample 11025 is back at t = 0.
            const double t = (i % (int)(rate * 0.25)) / rate;
            float x = 0.0f;
            if (kind == "noise")
                x = 2.0f * random.nextFloat() - 1.0f;
            else if (kind == "drums")
                x = (float)(0.8 * std::sin(2.0 * juce::MathConstants<double>::pi * 60.0 * t) *
                                std::exp(-9.0 * t) +
                            0.2 * (2.0 * random.nextDouble() - 1.0) * std::exp(-30.0 * t));
            else if (kind == "loud")
                x = (i / 37) % 2 == 0 ? 1000.0f : -1000.0f;
            else if (kind == "broken")
                x = i % 97 == 3 ? std::numeric_limits<float>::quiet_NaN()
                                : (i % 101 == 5 ? std::numeric_limits<float>::infinity()
                                                : 0.3f * (2.0f * random.nextFloat() - 1.0f));
            v[(size_t)i] = x;
        }
        return v;
    }
};

// Processes a signal in blocks; every output sample must be finite and not subnormal.
::testing::AssertionResult processChecked(juce::AudioPluginInstance& p, const std::vector<float>& in,
                                          int block, std::vector<float>* outLeft = nullptr,
                                          const std::function<void()>& beforeBlock = {})
{
    // Returns an AssertionResult rather than asserting, so the caller can add which signal and
    // block size failed. It stops at the first bad sample; outLeft, if given, then keeps zeros
    // from that block on.
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    const int n = (int)in.size();
    if (outLeft != nullptr) outLeft->assign((size_t)n, 0.0f);
    for (int start = 0; start < n; start += block)
    {
        const int len = std::min(block, n - start);
        // The last block may be shorter: 2048 samples in blocks of 17 make 120 full blocks and one
        // of 8. The final argument lets the buffer shrink without a new allocation.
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
            }
        if (outLeft != nullptr)
            std::copy(buffer.getReadPointer(0), buffer.getReadPointer(0) + len, outLeft->begin() + start);
    }
    return ::testing::AssertionSuccess();
}

juce::MemoryBlock stateOf(juce::AudioPluginInstance& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

// The parameter is the format name and the sample rate.
class Battery : public ::testing::TestWithParam<std::tuple<const char*, double>>
{
protected:
    // Virtual, so that a derived fixture can run the same bodies on the other plug-in.
    virtual const Target& target() const { return brizzer; }

    std::unique_ptr<juce::AudioPluginInstance> load(double rate, int block)
    {
        const bool lv2 = juce::String(std::get<0>(GetParam())) == "LV2";
        auto p = lv2 ? loadLv2(target(), rate, block) : loadVst3(target(), rate, block);
        if (p != nullptr)
        {
            // The layout must be in place before preparing, and the block below can only run once
            // the plug-in is prepared.
            p->setPlayConfigDetails(2, 2, rate, block);
            p->prepareToPlay(rate, block);
            // An LV2 host learns the latency from the port after the first run.
            juce::AudioBuffer<float> silence(2, 16);
            silence.clear();
            juce::MidiBuffer midi;
            p->processBlock(silence, midi);
            // The latency arrives through the message queue; a busy machine may take a while.
            for (int tries = 0; tries < 25 && p->getLatencySamples() == 0; ++tries)
                settle();
        }
        return p;
    }

    // Uses one instance from start to end, so whatever state a signal leaves behind meets the next
    // one.
    void survivesEverythingAHostCanSend()
    {
        const double rate = std::get<1>(GetParam());
        // The framework's plug-in wrappers copy each block into buffers sized at prepare, so a host
        // may not exceed the size it announced; blocks beyond the prepared size are tested on the
        // processor itself.
        const int prepared = 4096;
        auto plugin = load(rate, prepared);
        ASSERT_NE(plugin, nullptr);
        const int latency = plugin->getLatencySamples();
        ASSERT_GT(latency, 0);
        // Exact latencies are pinned for the product at these two rates only; elsewhere a latency
        // above zero is enough. Comparing addresses works because the targets are inline
        // variables, one object for the whole program.
        if (&target() == &brizzer && (rate == 44100.0 || rate == 48000.0))
            EXPECT_EQ(latency, rate == 44100.0 ? 325 : 350);

        for (int block : {1, 17, 64, 512, 4096})
            for (const char* kind : {"noise", "drums", "silence", "loud", "broken"})
            {
                // Small blocks get a short signal to limit the number of calls: 2048 samples in
                // blocks of 1 are 2048 calls. Larger blocks get 0.2 s, which at 44100 Hz is 8820
                // samples, or three blocks of up to 4096.
                const int n = block < 64 ? 2048 : (int)(rate * 0.2);
                EXPECT_TRUE(processChecked(*plugin, Signals::make(kind, n, rate, (unsigned)block), block))
                    << kind << " in blocks of " << block;
            }
        // Normal audio after all that comes out finite.
        EXPECT_TRUE(processChecked(*plugin, Signals::make("drums", (int)rate, rate, 9), 512));

        // Random automation of every parameter every 32 samples; the latency never moves.
        juce::Random random(11);
        // processChecked calls this before each block. Bypass is among the parameters it moves.
        auto automate = [&]
        {
            for (auto* q : plugin->getParameters())
                q->setValue(random.nextFloat());
        };
        EXPECT_TRUE(
            processChecked(*plugin, Signals::make("drums", (int)rate, rate, 3), 32, nullptr, automate));
        // A latency change would arrive through the queue, so the queue runs before the
        // comparison.
        settle();
        EXPECT_EQ(plugin->getLatencySamples(), latency);

        // Release, prepare again, reset.
        plugin->releaseResources();
        // Same rate and block size as before, so the latency must come back the same.
        plugin->prepareToPlay(rate, prepared);
        settle();
        EXPECT_EQ(plugin->getLatencySamples(), latency);
        EXPECT_TRUE(processChecked(*plugin, Signals::make("noise", 4096, rate, 4), 256));
        plugin->reset();
        EXPECT_TRUE(processChecked(*plugin, Signals::make("drums", 4096, rate, 5), 256));
    }

    void bypassedOutputIsTheDelayedInput()
    {
        const double rate = std::get<1>(GetParam());
        auto plugin = load(rate, 256);
        ASSERT_NE(plugin, nullptr);
        const int latency = plugin->getLatencySamples();
        // Moves the product off plain settings, flavor and os to their last choice and mix between
        // its ends, so that an active effect would be heard if bypass let it through.
        if (&target() == &brizzer)
            for (const auto& [id, value] :
                 {std::pair{"flavor", 1.0f}, std::pair{"os", 1.0f}, std::pair{"mix", 0.7f}})
                findParam(*plugin, id)->setValue(value);
        // The host's own bypass control: in LV2 the wrapper drives the plug-in's bypass from it.
        auto* bypass = plugin->getBypassParameter();
        ASSERT_NE(bypass, nullptr);
        bypass->setValue(1.0f);

        const auto in = Signals::make("drums", (int)(rate * 0.5), rate, 2);
        std::vector<float> out;
        ASSERT_TRUE(processChecked(*plugin, in, 256, &out));

        // The first tenth of a second is left out, which gives the switch to bypass time to finish
        // and keeps i - latency from going negative: at 44100 Hz with a latency of 325, the first
        // pair is output 4410 and input 4085. The comparison has no tolerance, and covers the left
        // channel.
        for (int i = (int)(rate * 0.1); i < (int)in.size(); ++i)
            ASSERT_EQ(out[(size_t)i], in[(size_t)(i - latency)]) << i;
    }
};

// The engine plug-in as a whole, every parameter automated at once.
class WholeTessarinBattery : public Battery
{
protected:
    const Target& target() const override { return tessarin; }
};
} // namespace

TEST_P(Battery, SurvivesEverythingAHostCanSend)
{
    survivesEverythingAHostCanSend();
}
TEST_P(Battery, BypassedOutputIsTheDelayedInput)
{
    bypassedOutputIsTheDelayedInput();
}
// Tests are registered per fixture, so the derived one needs its own entries for the shared
// bodies.
TEST_P(WholeTessarinBattery, SurvivesEverythingAHostCanSend)
{
    survivesEverythingAHostCanSend();
}
TEST_P(WholeTessarinBattery, BypassedOutputIsTheDelayedInput)
{
    bypassedOutputIsTheDelayedInput();
}

TEST_P(Battery, StateRoundTripIntoAFreshInstance)
{
    const double rate = std::get<1>(GetParam());
    auto a = load(rate, 256);
    ASSERT_NE(a, nullptr);
    // Legal values, so that what the host shows is what the plug-in holds.
    juce::Random random(21);
    for (const auto& [id, name] : brizzerParams)
    {
        const juce::String pid(id);
        // The number of steps between choices: four flavours have 3, a switch has 1, and 0 marks a
        // continuous value. A draw of 0.6 for flavor gives round(1.8) / 3 = 2/3, a value the
        // choice can hold exactly.
        const int steps = pid == "flavor" ? 3 : pid == "os" ? 2 : (pid == "extra" || pid == "bright") ? 1 : 0;
        const float v = random.nextFloat();
        // Bypass is left alone, since the LV2 wrapper sets it from the host's "enabled" port.
        if (pid != "bypass")
            findParam(*a, id)->setValue(steps > 0 ? std::round(v * (float)steps) / (float)steps : v);
    }
    // Parameter changes reach the plug-in with the next block, so one has to run before the state
    // is taken.
    ASSERT_TRUE(processChecked(*a, Signals::make("noise", 512, rate, 1), 256));
    const auto saved = stateOf(*a);

    auto b = load(rate, 256);
    ASSERT_NE(b, nullptr);
    b->setStateInformation(saved.getData(), (int)saved.getSize());
    ASSERT_TRUE(processChecked(*b, Signals::make("noise", 512, rate, 1), 256));
    // Waits for the restored state to settle. The EXPECT after it still decides, and shows the
    // difference if the states never agreed.
    testutil::serveUntil([&] { return stateOf(*b) == saved; });
    EXPECT_EQ(stateOf(*b), saved);
    // The states could agree while the host shows old values, so the host's side is compared as
    // well.
    for (const auto& [id, name] : brizzerParams)
        EXPECT_EQ(findParam(*b, id)->getValue(), findParam(*a, id)->getValue()) << id;
}

// Two formats at seven rates give 14 runs of each test, named like VST3_44100. The cast to int
// matters, as a test name may not hold a decimal point.
INSTANTIATE_TEST_SUITE_P(
    Hosted, Battery,
    ::testing::Combine(::testing::Values("VST3", "LV2"),
                       ::testing::Values(22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0)),
    [](const auto& info)
    { return std::string(std::get<0>(info.param)) + "_" + std::to_string((int)std::get<1>(info.param)); });

INSTANTIATE_TEST_SUITE_P(
    Hosted, WholeTessarinBattery,
    ::testing::Combine(::testing::Values("VST3", "LV2"), ::testing::Values(44100.0, 96000.0)),
    [](const auto& info)
    { return std::string(std::get<0>(info.param)) + "_" + std::to_string((int)std::get<1>(info.param)); });

// --- What a host reads from the LV2 bundle agrees with the plug-in ----------------------------
namespace
{
// Like the battery's load, but it runs a block of the full size and then settles once instead of
// waiting for a latency. Returns null if the bundle did not load.
std::unique_ptr<juce::AudioPluginInstance> loadReady(const Target& t, bool lv2, double rate = 44100.0,
                                                     int block = 256)
{
    auto p = lv2 ? loadLv2(t, rate, block) : loadVst3(t, rate, block);
    if (p != nullptr)
    {
        p->setPlayConfigDetails(2, 2, rate, block);
        p->prepareToPlay(rate, block);
        processChecked(*p, std::vector<float>((size_t)block, 0.0f), block);
        settle();
    }
    return p;
}

// The plug-in's own saved state inside a hosted LV2 instance's state: JUCE's wrapper stores it,
// base64-encoded, under the plug-in's "StateString" key.
std::unique_ptr<juce::XmlElement> pluginStateOfLv2(juce::AudioPluginInstance& p)
{
    // Searches the state as text instead of parsing it. A missing key, a missing quote or bad
    // base64 gives null, which callers must check.
    const auto text = stateOf(p).toString();
    const int key = text.indexOf("StateString");
    const int open = text.indexOf(key, "\"");
    if (key < 0 || open < 0) return nullptr;
    int start = open;
    // The value may stand in a run of several quotes, as in """abc""", so the whole run is
    // skipped. The encoded text holds no quote, so the next one ends it.
    while (start < text.length() && text[start] == '"')
        ++start;
    const int end = text.indexOf(start, "\"");
    juce::MemoryBlock block;
    if (end < 0 || !block.fromBase64Encoding(text.substring(start, end))) return nullptr;
    return juce::AudioProcessor::getXmlFromBinary(block.getData(), (int)block.getSize());
}

// Looks at direct children only. -1 means that the ID or its value is absent, which no choice
// index can be, as those start at 0.
double storedValue(const juce::XmlElement& state, const juce::String& id)
{
    for (auto* child : state.getChildIterator())
        if (child->getStringAttribute("id") == id) return child->getDoubleAttribute("value", -1.0);
    return -1.0;
}

class BothPlugins : public ::testing::TestWithParam<const Target*>
{
};
} // namespace

// Sends each label's value through the LV2 host, reads back the index the plug-in stored, and
// compares that index's text, as the VST3 instance gives it, with the label.
TEST_P(BothPlugins, EveryLv2ScalePointSelectsItsOwnChoice)
{
    const auto& target = *GetParam();
    auto lv2 = loadReady(target, true);
    auto vst3 = loadReady(target, false); // the plug-in's own texts, through another wrapper
    ASSERT_NE(lv2, nullptr);
    ASSERT_NE(vst3, nullptr);

    // The plug-in's texts for each choice index, by parameter name.
    std::map<juce::String, juce::AudioProcessorParameter*> byName;
    // Names link the two instances, as the hosts give the same parameter different IDs. Two
    // parameters with one name would overwrite each other here.
    for (auto* q : vst3->getParameters())
        byName[q->getName(1024)] = q;

    // JUCE's LV2 wrapper sets the plug-in's bypass parameter from the host's "enabled" port before
    // every block, so that port, not the parameter, is the host's way to bypass.
    ASSERT_NE(vst3->getBypassParameter(), nullptr);
    const auto bypassName = vst3->getBypassParameter()->getName(1024);

    int enumerations = 0, points = 0;
    for (auto* q : lv2->getParameters())
    {
        auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(q);
        const auto labels = q->getAllValueStrings();
        // Keeps the plug-in's own parameters that offer labels, and drops bypass for the reason
        // above.
        if (hosted == nullptr || !hosted->getParameterID().startsWith("des:") || labels.isEmpty() ||
            q->getName(1024) == bypassName)
            continue;
        const auto id = hosted->getParameterID().fromLastOccurrenceOf(":", false, false);
        // An unknown name inserts a null pointer, which the next line catches.
        auto* own = byName[q->getName(1024)];
        ASSERT_NE(own, nullptr) << id;
        ASSERT_EQ(own->getNumSteps(), labels.size()) << id;
        ++enumerations;

        for (const auto& label : labels)
        {
            // What a host offering the enumeration sends: the scale point's value.
            q->setValue(q->getValueForText(label));
            // The value has to pass through a block before it can appear in the saved state.
            ASSERT_TRUE(processChecked(*lv2, std::vector<float>(64, 0.0f), 64));
            const auto state = pluginStateOfLv2(*lv2);
            ASSERT_NE(state, nullptr);
            const double applied = storedValue(*state, id);
            const int index = (int)std::lround(applied);
            // Stored choices are whole indices; a fraction would mean that the label's value fell
            // between two choices.
            ASSERT_EQ(applied, (double)index) << id << " " << label;
            // Turns the index back into a normalised value: index 2 of 4 labels is 2/3. This needs
            // at least two labels.
            EXPECT_EQ(own->getText((float)index / (float)(labels.size() - 1), 1024), label) << id;
            EXPECT_EQ(q->getText(q->getValue(), 1024), label) << id; // and the host shows it
            ++points;
        }
    }
    // Pinned counts, so that a filter that skips too much cannot pass with nothing tested. The
    // product's four are flavor, extra, os and bright.
    EXPECT_EQ(enumerations, target.numParameters == 9 ? 4 : 44);
    std::cout << target.product << ": " << enumerations << " enumerations, " << points << " scale points\n";
}

// Unlike the battery's round trip, the random values are not rounded to legal choices first, so
// only the saved states are compared, not the values the host shows.
TEST_P(BothPlugins, RestoreThenSaveGivesTheSameStateInEveryFormat)
{
    const auto& target = *GetParam();
    for (bool lv2 : {false, true})
        for (int seed : {1, 2})
        {
            auto a = loadReady(target, lv2);
            ASSERT_NE(a, nullptr);
            juce::Random random(seed);
            // The null-free loop leaves out just the host's bypass control.
            for (auto* q : a->getParameters())
                if (q != a->getBypassParameter()) q->setValue(random.nextFloat());
            ASSERT_TRUE(processChecked(*a, Signals::make("noise", 512, 44100.0, 1), 256));
            const auto saved = stateOf(*a);

            auto b = loadReady(target, lv2);
            ASSERT_NE(b, nullptr);
            b->setStateInformation(saved.getData(), (int)saved.getSize());
            ASSERT_TRUE(processChecked(*b, Signals::make("noise", 512, 44100.0, 1), 256));
            testutil::serveUntil([&] { return stateOf(*b) == saved; });
            EXPECT_EQ(stateOf(*b), saved) << (lv2 ? "LV2" : "VST3") << " seed " << seed;
        }
}

// The parameters are pointers to the shared targets. The space is removed because test names allow
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Hosted, BothPlugins, ::testing::Values(&tessarin, &brizzer),
                         [](const auto& info)
                         { return juce::String(info.param->product).removeCharacters(" ").toStdString(); });

// --- The engine's own editor, opened the way a host opens it ----------------------------------
namespace
{
// Expects the engine's editor size of 1300 by 840, so it suits that plug-in only. As with other
// void helpers here, a failed ASSERT ends the helper and not the test.
void openEditor(juce::AudioPluginInstance& plugin)
{
    ASSERT_TRUE(plugin.hasEditor());
    std::unique_ptr<juce::AudioProcessorEditor> editor(plugin.createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    // A hosted editor may get its size late, through messages, so the size is awaited before it is
    // checked.
    testutil::serveUntil([&] { return editor->getWidth() == 1300 && editor->getHeight() == 840; });
    EXPECT_EQ(editor->getWidth(), 1300);
    EXPECT_EQ(editor->getHeight(), 840);
    // Automation while the editor is open re-lays out the cards on the plug-in's side.
    for (auto* q : plugin.getParameters())
        q->setValue(0.5f);
    // Lets the changes reach the open editor before it is closed.
    settle();
    // The editor must go before the plug-in it belongs to. The queue then runs once more while the
    // plug-in still exists, so late messages find it alive.
    editor.reset();
    settle();
}
} // namespace

TEST(HostedEditors, TessarinVst3EditorOpens)
{
    auto plugin = loadVst3(tessarin);
    ASSERT_NE(plugin, nullptr);
    openEditor(*plugin);
}

// JUCE's LV2 UI embeds itself in an X window: it needs a display (ctest runs it on a virtual one).
TEST(HostedEditors, TessarinLv2EditorOpens)
{
    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty()) GTEST_SKIP() << "no display";
    auto plugin = loadLv2(tessarin);
    ASSERT_NE(plugin, nullptr);
    openEditor(*plugin);
}
