/*
 * Checks the product processor as a whole: its nine parameters, the engines it owns, what each
 * flavour loads into them, the latency it reports and the audio it renders. Tests set parameters
 * through the tree or call applyFlavour, run blocks where audio matters, then compare output
 * samples or the fields of renderState(). The expected flavour data sits in one table near the
 * top, and small helpers walk the engines and read snapshots by parameter id. Where two processors
 * are compared the match is exact, so both need the same settings, preparation and signal history.
 */
#include "../product/BrizzerProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <set>

namespace BRIZZER_TEST_FILE
{
using testutil::raw;
using testutil::setParam;
using testutil::Stereo;

namespace
{
// Sets the bit numbered by each prefix's module index, so an index of 3 adds 8. A prefix must name
// a known module, because a negative index is no valid shift count.
ModuleMask maskOf(std::initializer_list<const char*> prefixes)
{
    ModuleMask m = 0;
    for (const char* p : prefixes)
        m |= 1 << moduleIndexFromPrefix(p);
    return m;
}

// Segments are {first, end, baseRate} with end exclusive. A module belongs to hostRate when its
// position falls in a baseRate segment, otherwise to oversampled. Butter's tape at position 7 lies
// in {7, 13, true}, so it runs at the host rate; vulf at 13 lies in {13, 14, false}, so it is
// oversampled.
struct ExpectedFlavour
{
    const char* name;
    std::vector<ChainSegment> segments;
    ModuleMask oversampled, hostRate;
    std::vector<std::pair<int, const char*>> positions; // chain position -> module
    std::set<std::string> extraChanges;
};

// Rows stand in flavour index order. In each row the segments run from 0 to 23 without a gap and
// neighbours differ in baseRate, so moving a module across a segment boundary affects its position
// and both masks.
const ExpectedFlavour expectedFlavours[numFlavours] = {
    {"Butter",
     {{0, 7, false}, {7, 13, true}, {13, 14, false}, {14, 16, true}, {16, 23, false}},
     maskOf({"cass", "vulf", "pun", "clip"}),
     maskOf({"tape", "drv", "glue"}),
     {{0, "cass"}, {7, "tape"}, {13, "vulf"}, {14, "drv"}, {15, "glue"}, {16, "pun"}, {17, "clip"}},
     {"cass_in", "tape_amt", "glue_amt", "drv_amt", "pun_attack", "pun_sustain", "vulf_mix", "vulf_comp",
      "out_gain"}},
    {"Honey",
     {{0, 11, false}, {11, 22, true}, {22, 23, false}},
     maskOf({"cass", "buss", "clip"}),
     maskOf({"drv", "tex", "wid", "harm", "keq", "flt"}),
     {{0, "cass"},
      {8, "buss"},
      {11, "drv"},
      {12, "tex"},
      {14, "wid"},
      {19, "harm"},
      {20, "keq"},
      {21, "flt"},
      {22, "clip"}},
     {"cass_in", "cass_amt", "drv_amt", "clip_in", "out_gain"}},
    {"Jam",
     {{0, 4, false}, {4, 21, true}, {21, 23, false}},
     maskOf({"sq", "pun", "clip"}),
     maskOf({"tape", "pres", "tone", "wid", "glue"}),
     {{3, "sq"}, {4, "tape"}, {6, "pres"}, {7, "tone"}, {14, "wid"}, {20, "glue"}, {21, "pun"}, {22, "clip"}},
     {"pres_gain", "tone_ls_g", "tone_pk1_g", "tone_pk2_g", "tone_hs_g", "tape_amt", "tape_drive", "glue_amt",
      "sq_in", "sq_om_func", "wid_amt", "in_gain", "out_gain"}},
    {"Charred",
     {{0, 1, true}, {1, 2, false}, {2, 4, true}, {4, 23, false}},
     maskOf({"vulf", "cass", "tex", "wid", "flt", "buss", "clip"}),
     maskOf({"col", "drv"}),
     {{0, "col"},
      {1, "vulf"},
      {2, "drv"},
      {4, "cass"},
      {5, "tex"},
      {7, "wid"},
      {10, "flt"},
      {12, "buss"},
      {13, "clip"}},
     {"cass_out", "buss_width", "buss_comp", "col_in", "col_amt", "tex_crush", "vulf_mix", "vulf_comp",
      "wid_amt", "in_gain", "out_gain"}},
};

// flavour is 0 to 3 and extra 0 or 1. The id has to exist: the lookup answers -1 for an unknown
// one, which would turn into a huge index here.
float snapshotValue(const BrizzerProcessor& p, int flavour, int extra, const char* id)
{
    return p.renderState().snapshots[flavour][extra][(size_t)engineParameterIndex(id)];
}

// Every engine the product runs: the member engine, then the oversampled and phase engines.
std::vector<const SketchProcessor*> enginesOf(const BrizzerProcessor& p)
{
    // Empty slots are skipped, so a position in this list is not a slot number: with slots 4 and 5
    // empty, slot 3 is entry 4 but slot 6 is entry 5.
    std::vector<const SketchProcessor*> engines{&p.memberEngine()};
    for (int slot = 0; slot < 10; ++slot)
        if (const auto* e = p.engineSlot(slot)) engines.push_back(e);
    return engines;
}

// Hands out the live atomic, so a test can store a value as well as read it, without going through
// the parameter's clamping and snapping.
std::atomic<float>& engineValue(const SketchProcessor& e, const char* id)
{
    return *e.tree().getRawParameterValue(id);
}

// Positions 0 to 23 are the whole chain that the flavour segments divide up. After a block each
// engine has to show this full span again, with runPreChain set, whichever segments were rendered.
void checkChainFieldsRestored(const BrizzerProcessor& p)
{
    for (auto* e : enginesOf(p))
    {
        EXPECT_EQ(e->currentSettings().chainStart, 0);
        EXPECT_EQ(e->currentSettings().chainEnd, 23);
        EXPECT_TRUE(e->currentSettings().runPreChain);
    }
}

void selectConfiguration(BrizzerProcessor& p, int flavour, bool extra, int os)
{
    setParam(p.tree(), "flavor", (float)flavour);
    setParam(p.tree(), "extra", extra ? 1.0f : 0.0f);
    setParam(p.tree(), "os", (float)os);
}
} // namespace

TEST(ProductFrame, NineParametersInOrder)
{
    BrizzerProcessor p;
    EXPECT_EQ(p.getName(), "Vidu Brizzer");
    struct Row
    {
        const char* id;
        const char* name;
        float start, end, def;
        int hint;
    };
    // The last column is JUCE's version hint, which its Audio Unit wrapper sorts by. The one
    // parameter with hint 1 stands last, so sorting by hint leaves the order as it is here.
    const Row rows[] = {{"brizz", "Brizz", 0, 1, 0.5f, 0},         {"input", "Input (dB)", -12, 12, 0, 0},
                        {"output", "Output (dB)", -12, 12, 0, 0},  {"flavor", "Flavor", 0, 3, 0, 0},
                        {"extra", "Extra Brizzed", 0, 1, 0, 0},    {"mix", "Mix", 0, 1, 1, 0},
                        {"os", "Oversample", 0, 2, 0, 0},          {"bypass", "Bypass", 0, 1, 0, 0},
                        {"bright", "Brightness Match", 0, 1, 0, 1}};
    const auto& params = p.getParameters();
    ASSERT_EQ(params.size(), 9);
    for (int i = 0; i < 9; ++i)
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(params[i]);
        ASSERT_NE(ranged, nullptr);
        EXPECT_EQ(ranged->paramID, juce::String(rows[i].id));
        EXPECT_EQ(ranged->getName(100), juce::String(rows[i].name));
        EXPECT_EQ(ranged->getNormalisableRange().start, rows[i].start);
        EXPECT_EQ(ranged->getNormalisableRange().end, rows[i].end);
        EXPECT_EQ(ranged->convertFrom0to1(ranged->getDefaultValue()), rows[i].def);
        EXPECT_EQ(ranged->getVersionHint(), rows[i].hint);
        EXPECT_EQ(ranged->isAutomatable(), i != 8) << rows[i].id;
        EXPECT_EQ(ranged->getLabel(), "");
    }
    EXPECT_EQ(dynamic_cast<juce::AudioParameterChoice*>(params[3])->choices,
              juce::StringArray({"Butter", "Honey", "Jam", "Charred"}));
    EXPECT_EQ(dynamic_cast<juce::AudioParameterChoice*>(params[6])->choices,
              juce::StringArray({"Off", "2x", "4x"}));
    EXPECT_EQ(p.getBypassParameter(), params[7]);
    EXPECT_DOUBLE_EQ(p.getTailLengthSeconds(), 0.5);
    EXPECT_EQ(p.getNumPrograms(), 1);
    EXPECT_EQ(p.getProgramName(3), "");
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_EQ(p.tree().state.getType().toString(), "BRIZZER");
    EXPECT_EQ(p.tree().state["stateVersion"].toString(), "0.7.2");
    EXPECT_EQ(p.tree().state["leverTouched"].toString(), "0");
    EXPECT_FALSE(p.tree().state.hasProperty("presetName"));
    EXPECT_FALSE(p.renderState().defaultPresetApplied);
}

TEST(ProductFrame, LayoutsMasksAndEngines)
{
    BrizzerProcessor p;
    using Set = juce::AudioChannelSet;
    const auto layout = testutil::makeLayout;
    EXPECT_TRUE(p.checkBusesLayoutSupported(layout(Set::stereo(), Set::stereo())));
    EXPECT_TRUE(p.checkBusesLayoutSupported(layout(Set::mono(), Set::stereo())));
    EXPECT_TRUE(p.checkBusesLayoutSupported(layout(Set::mono(), Set::mono())));
    EXPECT_FALSE(p.checkBusesLayoutSupported(layout(Set::stereo(), Set::mono())));
    EXPECT_FALSE(p.checkBusesLayoutSupported(layout(Set::disabled(), Set::stereo())));
    EXPECT_FALSE(p.checkBusesLayoutSupported(layout(Set::createLCR(), Set::stereo())));

    // The full mask has 17 bits set, as many as there are distinct modules in the four flavour
    // rows above. The phase mask is a subset of it with 11, the number of distinct modules that
    // run at the host rate in some flavour.
    EXPECT_EQ(fullEngineModuleMask(), 0x7CFDE9);
    EXPECT_EQ(phaseEngineModuleMask(), 0x14B9E8);
    EXPECT_EQ(p.memberEngine().builtModules(), 0x7CFDE9);
    EXPECT_EQ(p.memberEngine().builtTypes(), 2);
    ASSERT_EQ(enginesOf(p).size(), 9u);
    // One entry per existing engine, in the order of enginesOf: the member engine is 0, the two
    // slots with the full module set are 1 and the six phase engines are 2.
    EXPECT_EQ(p.renderState().engineKinds, (std::vector<EngineKind>{0, 1, 1, 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(p.engineSlot(4), nullptr);
    EXPECT_EQ(p.engineSlot(5), nullptr);
    for (int slot : {0, 1})
        EXPECT_EQ(p.engineSlot((size_t)slot)->builtModules(), 0x7CFDE9);
    for (int slot : {2, 3, 6, 7, 8, 9})
    {
        EXPECT_EQ(p.engineSlot((size_t)slot)->builtModules(), 0x14B9E8);
        EXPECT_EQ(p.engineSlot((size_t)slot)->builtTypes(), 0);
    }
    for (const auto& table : p.renderState().engineParamValues)
        EXPECT_EQ(table.size(), 271u);
    // Index i means the same parameter in every engine.
    EXPECT_EQ(p.renderState().engineParamValues[4][266],
              p.engineSlot(3)->tree().getRawParameterValue("out_gain"));
}

TEST(ProductFlavours, MasksSegmentsAndPositions)
{
    BrizzerProcessor p;
    for (int f = 0; f < numFlavours; ++f)
    {
        const auto& expected = expectedFlavours[f];
        EXPECT_EQ(p.renderState().oversampledGroupMask[f], expected.oversampled) << expected.name;
        EXPECT_EQ(p.renderState().baseRateGroupMask[f], expected.hostRate) << expected.name;
        EXPECT_EQ(p.renderState().unionMask[f], expected.oversampled | expected.hostRate) << expected.name;
        ASSERT_EQ(p.renderState().segments[f].size(), expected.segments.size()) << expected.name;
        for (size_t s = 0; s < expected.segments.size(); ++s)
        {
            EXPECT_EQ(p.renderState().segments[f][s].first, expected.segments[s].first)
                << expected.name << " " << s;
            EXPECT_EQ(p.renderState().segments[f][s].end, expected.segments[s].end)
                << expected.name << " " << s;
            EXPECT_EQ(p.renderState().segments[f][s].baseRate, expected.segments[s].baseRate)
                << expected.name << " " << s;
        }

        // The chain positions, from the plain text's positions.
        SketchProcessor engine(-1, -1);
        engine.loadSketchText(flavourTable[f].plainStateText);
        engine.prepareToPlay(44100.0, 16);
        juce::AudioBuffer<float> buffer(2, 16);
        buffer.clear();
        juce::MidiBuffer midi;
        engine.processBlock(buffer, midi);
        for (const auto& [position, prefix] : expected.positions)
            EXPECT_STREQ(modulePrefixes[engine.processingState().chainOrder[position]], prefix)
                << expected.name;
    }
}

TEST(ProductFlavours, SnapshotsTrimsAndExtraDifferences)
{
    BrizzerProcessor p;
    // Gains by flavour, then plain and Extra, before the trim is added. Honey has the same gain
    // twice, so only its trims tell the two apart.
    const float outGain[numFlavours][2] = {
        {-2.91679f, -4.08351f}, {-1.86328f, -1.86328f}, {-2.64375f, -3.70125f}, {-4.24688f, -5.94563f}};
    const auto& table = engineParameterTable();
    for (int f = 0; f < numFlavours; ++f)
    {
        const float trims[2] = {flavourTable[f].plainTrimDb, flavourTable[f].extraTrimDb};
        for (int x = 0; x < 2; ++x)
        {
            EXPECT_NEAR(snapshotValue(p, f, x, "out_gain"), outGain[f][x] + trims[x], 1e-4f) << f << " " << x;
            EXPECT_EQ(snapshotValue(p, f, x, "intensity"), 1.0f);
            EXPECT_EQ(snapshotValue(p, f, x, "mix"), 1.0f);
            EXPECT_EQ(snapshotValue(p, f, x, "int_match"), 0.0f);
        }

        std::set<std::string> differing;
        for (int i = 0; i < numEngineParameters; ++i)
            if (p.renderState().snapshots[f][0][(size_t)i] != p.renderState().snapshots[f][1][(size_t)i])
                differing.insert(table[(size_t)i].id);
        auto expected = expectedFlavours[f].extraChanges;
        if (f == 1) expected.insert("out_gain"); // same text value, different trims
        EXPECT_EQ(differing, expected) << expectedFlavours[f].name;
    }
    EXPECT_NEAR(snapshotValue(p, 3, 0, "tex_crush"), 0.65113f, 1e-5f);
    EXPECT_EQ(snapshotValue(p, 2, 0, "sq_om_func"), 9.0f);
    EXPECT_EQ(snapshotValue(p, 2, 1, "sq_om_func"), 11.0f);

    // The sum is clamped at 24 dB either way: -23.9 - 0.5 would be -24.4 and stops at -24.
    EXPECT_EQ(trimmedOutputGain(-23.9f, -0.5f), -24.0f);
    EXPECT_EQ(trimmedOutputGain(23.9f, 0.5f), 24.0f);
    EXPECT_NEAR(trimmedOutputGain(-3.0f, -0.49f), -3.49f, 1e-6f);

    for (auto* e : enginesOf(p))
        EXPECT_EQ(e->currentSettings().lookaheadMode, 0);
}

TEST(ProductFlavours, ApplyFlavourWritesEveryEngine)
{
    BrizzerProcessor p;
    p.applyFlavour(2, true);
    for (auto* e : enginesOf(p))
    {
        EXPECT_EQ(engineValue(*e, "out_gain").load(), snapshotValue(p, 2, 1, "out_gain"));
        EXPECT_EQ(engineValue(*e, "int_match").load(), 0.0f);
    }
    // An engine can only process modules it was built with, hence the union cut down to the built
    // mask. Slot 0 takes just the oversampled group and slot 8 just the host-rate group.
    EXPECT_EQ(p.memberEngine().processedModules(), p.renderState().unionMask[2] & 0x7CFDE9);
    EXPECT_EQ(p.engineSlot(0)->processedModules(), p.renderState().oversampledGroupMask[2]);
    EXPECT_EQ(p.engineSlot(8)->processedModules(), p.renderState().baseRateGroupMask[2] & 0x14B9E8);

    // Intensity and bypass belong to the render stage, never to a snapshot.
    const auto& phase = *p.engineSlot(2);
    // An intensity of 0.25 stands out from the 1 held in each snapshot, so it would show if
    // applyFlavour wrote it.
    engineValue(phase, "intensity").store(0.25f);
    engineValue(phase, "global_bypass").store(1.0f);
    p.applyFlavour(0, false);
    EXPECT_EQ(engineValue(phase, "intensity").load(), 0.25f);
    EXPECT_EQ(engineValue(phase, "global_bypass").load(), 1.0f);
    EXPECT_EQ(p.renderState().currentFlavour, 0);
    EXPECT_EQ(p.renderState().currentExtra, 0);

    // A flavour past the end is clamped to the last one, 3, rather than refused.
    p.applyFlavour(7, false);
    EXPECT_EQ(p.renderState().currentFlavour, 3);
}

TEST(ProductLatency, OneLatencyForEveryConfiguration)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        BrizzerProcessor p;
        p.prepareToPlay(rate, 512);
        int largest = 0;
        for (int m = 0; m < 3; ++m)
            for (int f = 0; f < numFlavours; ++f)
            {
                largest = std::max(largest, p.renderState().configLatency[m][f]);
                EXPECT_GE(p.renderState().oversamplingPad[m][f], 0);
                // The pad stays below the oversampling factor: 0 when off, 0 or 1 at 2x, and 0 to
                // 3 at 4x.
                EXPECT_LT(p.renderState().oversamplingPad[m][f], m == 0 ? 1 : (m == 1 ? 2 : 4));
            }
        // The longest of the twelve configurations sets the one latency the host sees, so a switch
        // gives it no reason to realign its tracks.
        EXPECT_EQ(p.renderState().maxLatency, largest);
        EXPECT_EQ(p.getLatencySamples(), largest);
        EXPECT_GT(largest, 0);

        // Switching anything at all never changes the reported latency.
        const Stereo in{testutil::noise(2048, 1), testutil::noise(2048, 2)};
        for (int f = 0; f < numFlavours; ++f)
            for (int os = 0; os < 3; ++os)
                for (bool extra : {false, true})
                {
                    // There is no prepareToPlay between the switches: the 24 combinations follow
                    // each other on a running processor.
                    selectConfiguration(p, f, extra, os);
                    testutil::runBlocks(p, in, 512);
                    EXPECT_EQ(p.getLatencySamples(), largest);
                    checkChainFieldsRestored(p);
                }
        p.prepareToPlay(rate, 64);
        EXPECT_EQ(p.getLatencySamples(), largest);
    }
}

TEST(ProductLatency, LatencyOfEveryConfigurationAtTheCommonRates)
{
    struct Case
    {
        double rate;
        int reported;
        int latency[3][numFlavours]; // Off, 2x, 4x by Butter, Honey, Jam, Charred
    };
    // The reported value is Butter's at 4x, the largest in its table. A shorter configuration has
    // to be delayed by the rest to line up: Honey with oversampling off takes 134 samples at 44.1
    // kHz, leaving 191 to reach 325.
    const Case cases[] = {
        {44100.0, 325, {{265, 134, 142, 145}, {315, 183, 192, 194}, {325, 194, 202, 205}}},
        {48000.0, 350, {{289, 146, 155, 158}, {339, 195, 204, 208}, {350, 206, 215, 218}}},
    };
    for (const auto& c : cases)
        for (int block : {512, 64})
        {
            BrizzerProcessor p;
            p.prepareToPlay(c.rate, block);
            EXPECT_EQ(p.getLatencySamples(), c.reported) << c.rate;
            for (int m = 0; m < 3; ++m)
                for (int f = 0; f < numFlavours; ++f)
                    EXPECT_EQ(p.renderState().configLatency[m][f], c.latency[m][f])
                        << c.rate << " Hz, block " << block << ", mode " << m << ", flavour " << f;
        }
}

TEST(ProductLatency, BypassedOutputIsTheInputDelayedByTheLatency)
{
    BrizzerProcessor p;
    setParam(p.tree(), "bypass", 1.0f);
    p.prepareToPlay(48000.0, 256);
    const int latency = p.getLatencySamples();
    const Stereo in{testutil::noise(4096, 3), testutil::noise(4096, 4)};
    for (int f = 0; f < numFlavours; ++f)
        for (int os = 0; os < 3; ++os)
        {
            selectConfiguration(p, f, f % 2 == 1, os);
            const auto out = testutil::runBlocks(p, in, 256);
            EXPECT_EQ(p.renderState().currentFlavour, f);
            EXPECT_EQ(p.renderState().currentOs, os);
            // The first outputs, as many as the latency, still belong to the run before, or to
            // silence in the first run, so the comparison starts behind them: with a latency of
            // 350, 3746 of the 4096 samples are checked. Equality is exact, so a configuration
            // change must leave no fade in the bypassed signal.
            for (int t = 0; t < 4096 - latency; ++t)
                ASSERT_EQ(out.l[(size_t)(t + latency)], in.l[(size_t)t]) << f << " " << os << " " << t;
        }
}

TEST(ProductRender, WetPathPeaksAtTheReportedLatency)
{
    for (int os = 0; os < 3; ++os)
        for (int f = 0; f < numFlavours; ++f)
        {
            // Each configuration gets a new processor and is set before it is prepared, so neither
            // a switch nor earlier audio reaches the impulse.
            BrizzerProcessor p;
            selectConfiguration(p, f, false, os);
            // At a macro amount of 0 the modules hold back their colour, so the impulse keeps its
            // shape and its peak shows the delay alone.
            setParam(p.tree(), "brizz", 0.0f);
            p.prepareToPlay(44100.0, 512);
            const int latency = p.getLatencySamples();
            Stereo impulse{std::vector<float>(4096, 0.0f), std::vector<float>(4096, 0.0f)};
            impulse.l[100] = impulse.r[100] = 1.0f;
            const auto out = testutil::runBlocks(p, impulse, 512);
            int peak = 0;
            for (int t = 0; t < 4096; ++t)
                if (std::abs(out.l[(size_t)t]) > std::abs(out.l[(size_t)peak])) peak = t;
            // With oversampling off the peak must hit the sample exactly, 100 + 325 = 425; at 2x
            // and 4x it may land one sample to either side.
            EXPECT_NEAR(peak, 100 + latency, os == 0 ? 0 : 1) << "flavour " << f << " os " << os;
        }
}

TEST(ProductRender, MonoEqualsTheMeanOfAStereoRunAndLongBlocksEqualShortOnes)
{
    for (int os = 0; os < 3; ++os)
    {
        BrizzerProcessor stereo, mono, chunked;
        for (auto* p : {&stereo, &mono, &chunked})
        {
            selectConfiguration(*p, 2, true, os);
            setParam(p->tree(), "mix", 0.7f);
            setParam(p->tree(), "input", 3.0f);
            p->prepareToPlay(44100.0, 128);
        }
        const auto x = testutil::drumSignal(2048, 44100.0, 5, 0);

        const auto s = testutil::runBlocks(stereo, Stereo{x, x}, 128);

        juce::AudioBuffer<float> monoBuffer(1, 2048);
        for (int i = 0; i < 2048; ++i)
            monoBuffer.setSample(0, i, x[(size_t)i]);
        juce::MidiBuffer midi;
        // One call with 2048 samples on a processor prepared for 128, so this checks the handling
        // of long blocks as well as the mono path.
        mono.processBlock(monoBuffer, midi);
        for (int i = 0; i < 2048; ++i)
            ASSERT_EQ(monoBuffer.getSample(0, i), (s.l[(size_t)i] + s.r[(size_t)i]) * 0.5f) << os << " " << i;

        // Once the per-block gain ramps have settled, one 2048-sample block equals the same
        // audio in prepared-size blocks.
        const auto y = testutil::drumSignal(2048, 44100.0, 6, 1);
        // This run matters for its effect, not its output: chunked hears x in the same blocks as
        // stereo did, so both enter the second passage with the same history.
        const auto warm = testutil::runBlocks(chunked, Stereo{x, x}, 128);
        // Left and right now carry different signals, so swapped or mixed channels would show.
        const auto shortBlocks = testutil::runBlocks(stereo, Stereo{y, x}, 128);
        const auto longBlock = testutil::runBlocks(chunked, Stereo{y, x}, 2048);
        for (int i = 0; i < 2048; ++i)
        {
            ASSERT_EQ(longBlock.l[(size_t)i], shortBlocks.l[(size_t)i]) << os << " " << i;
            ASSERT_EQ(longBlock.r[(size_t)i], shortBlocks.r[(size_t)i]) << os << " " << i;
        }
        checkChainFieldsRestored(chunked);
    }
}

TEST(ProductRender, UnpreparedBuffersPassUntouched)
{
    // prepareToPlay is never called in this test; the buffer must come back bit for bit, with no
    // delay and no gain applied.
    BrizzerProcessor p;
    const Stereo in{testutil::noise(300, 1), testutil::noise(300, 2)};
    const auto out = testutil::runBlocks(p, in, 300);
    EXPECT_EQ(out.l, in.l);
    EXPECT_EQ(out.r, in.r);

    juce::AudioBuffer<float> mono(1, 64);
    mono.clear();
    mono.setSample(0, 5, 0.3f);
    juce::MidiBuffer midi;
    p.processBlock(mono, midi);
    EXPECT_EQ(mono.getSample(0, 5), 0.3f);
}

TEST(ProductRender, MonoInputIsCopiedToBothSides)
{
    BrizzerProcessor mono, stereo;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::mono());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    ASSERT_TRUE(mono.setBusesLayout(layout));
    for (auto* p : {&mono, &stereo})
        p->prepareToPlay(44100.0, 256);

    const auto x = testutil::drumSignal(1024, 44100.0, 9, 0);
    juce::AudioBuffer<float> buffer(2, 1024);
    for (int i = 0; i < 1024; ++i)
    {
        buffer.setSample(0, i, x[(size_t)i]);
        // JUCE passes one buffer with enough channels for the larger side, so the second channel
        // carries no input here. It starts at zero and must come back rendered from the mono
        // input.
        buffer.setSample(1, i, 0.0f);
    }
    juce::MidiBuffer midi;
    mono.processBlock(buffer, midi);
    // Both processors see the same 1024-sample block, four prepared sizes long, so the results can
    // be compared exactly.
    const auto expected = testutil::runBlocks(stereo, Stereo{x, x}, 1024);
    for (int i = 0; i < 1024; ++i)
    {
        ASSERT_EQ(buffer.getSample(0, i), expected.l[(size_t)i]);
        ASSERT_EQ(buffer.getSample(1, i), expected.r[(size_t)i]);
    }
}

} // namespace BRIZZER_TEST_FILE
