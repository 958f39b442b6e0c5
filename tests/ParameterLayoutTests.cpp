/*
 * Pins the engine's parameter set as JUCE presents it: count, order, kinds, ranges, defaults and
 * names, and the value stored when one is written. Three tests share a fixture that looks
 * parameters up by id, while the fourth builds its own engine and walks it beside the static
 * table. Position counts as much as id, since parameters are also addressed by bare index. A
 * parameter that is added, moved or given another range therefore has to change here together with
 * the table.
 */
#include "../engine/ParameterTable.h"
#include "../engine/SketchProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <set>

namespace BRIZZER_TEST_FILE
{
struct EngineFixture : ::testing::Test
{
    // GoogleTest builds a new fixture for each test, so values written in one test never reach the
    // next.
    SketchProcessor engine{-1, -1};
    // An unknown id gives a null pointer, which is what the ASSERT_NE in the ranges test catches.
    juce::RangedAudioParameter* param(const juce::String& id) { return engine.tree().getParameter(id); }
};

TEST_F(EngineFixture, LayoutHas271ParametersWithFixedIndicesAndKinds)
{
    const auto& params = engine.getParameters();
    ASSERT_EQ(params.size(), 271);

    int floats = 0, bools = 0, choices = 0;
    // Repeated ids collapse in the set, so its size reaches 271 only if no two parameters share
    // one.
    std::set<juce::String> ids;
    for (auto* p : params)
    {
        if (dynamic_cast<juce::AudioParameterBool*>(p) != nullptr)
            ++bools;
        else if (dynamic_cast<juce::AudioParameterChoice*>(p) != nullptr)
            ++choices;
        else if (dynamic_cast<juce::AudioParameterFloat*>(p) != nullptr)
            ++floats;
        ids.insert(dynamic_cast<juce::RangedAudioParameter*>(p)->paramID);
        EXPECT_EQ(p->getVersionHint(), 0);
        EXPECT_TRUE(p->isAutomatable());
    }
    // 226 + 28 + 17 = 271, so together the three counts also rule out a parameter of any other
    // kind.
    EXPECT_EQ(floats, 226);
    EXPECT_EQ(bools, 28);
    EXPECT_EQ(choices, 17);
    EXPECT_EQ(ids.size(), 271u);

    // Spot checks along the list: inserting or removing a parameter shifts the index of those
    // after it, and the first entry behind the change fails.
    const std::pair<int, const char*> fixed[] = {
        {0, "cass_on"},    {1, "cass_pos"}, {5, "cass_amt"},    {112, "buss_tone"},  {113, "col_on"},
        {135, "tex_on"},   {142, "flt_on"}, {149, "sq_on"},     {193, "pun_on"},     {201, "vulf_on"},
        {208, "wid_on"},   {233, "keq_on"}, {258, "clip_on"},   {264, "clip_depth"}, {265, "in_gain"},
        {266, "out_gain"}, {267, "mix"},    {268, "intensity"}, {269, "int_match"},  {270, "global_bypass"}};
    for (const auto& [index, id] : fixed)
        EXPECT_EQ(dynamic_cast<juce::RangedAudioParameter*>(params[index])->paramID, juce::String(id))
            << index;

    EXPECT_EQ(engine.getBypassParameter(), params[270]);
}

TEST_F(EngineFixture, RangesDefaultsAndNamesFromTheTable)
{
    struct Row
    {
        const char* id;
        const char* name;
        float start, end, def;
    };
    const Row rows[] = {
        {"cass_mix", "Cass Mix", 0, 1, 1},
        {"knock_mix", "Knock Mix", 0, 3, 1},
        {"lev_xover", "Lev Xover Hz", 80, 800, 300},
        {"flt_hz", "Filter Hz", 1000, 20000, 10296},
        {"sq_thr", "Squeeze Threshold dB", -60, 0, -31.4f},
        {"sq_76_q", "Squeeze 76D Q Bias %", -5, 0, -1.6861334f},
        {"keq_sp_ls_db", "Kessom EQ LS dB", 0, 12, 4.053f},
        {"keq_sp_hs_hz", "Kessom EQ HS Hz", 20, 20000, 4500},
        {"keq_sp_p2_q", "Kessom EQ P2 Q", 0.1f, 10, 0.707f},
        {"drv_tw6", "Drive Tweak 6", 0.25f, 2, 1},
        {"sq_tw1", "Squeeze Tweak 1", 0.25f, 2, 1},
        {"buss_pos", "EchoBuss Position", 0, 31, 8},
        {"clip_in", "Clip In dB", -24, 24, 0},
        {"in_gain", "Input dB", -24, 24, 0},
        {"intensity", "Intensity", 0, 1, 1},
    };
    for (const auto& row : rows)
    {
        auto* p = param(row.id);
        ASSERT_NE(p, nullptr) << row.id;
        EXPECT_EQ(p->getName(100), juce::String(row.name)) << row.id;
        const auto& range = p->getNormalisableRange();
        EXPECT_FLOAT_EQ(range.start, row.start) << row.id;
        EXPECT_FLOAT_EQ(range.end, row.end) << row.id;
        // The default passes through the 0 to 1 scale and back, so the tolerance grows with its
        // size: about 1.03 for flt_hz at 10296, but 0.0001 for defaults between -1 and 1.
        EXPECT_NEAR(p->convertFrom0to1(p->getDefaultValue()), row.def,
                    1e-4f * std::max(1.0f, std::abs(row.def)))
            << row.id;
    }

    // Choices and their default indices.
    auto* sqType = dynamic_cast<juce::AudioParameterChoice*>(param("sq_type"));
    ASSERT_NE(sqType, nullptr);
    EXPECT_EQ(sqType->choices.size(), 11);
    EXPECT_EQ(sqType->getIndex(), 4);
    auto* omFunc = dynamic_cast<juce::AudioParameterChoice*>(param("sq_om_func"));
    EXPECT_EQ(omFunc->choices.size(), 21);
    EXPECT_EQ(omFunc->choices[16], "4:1");
    EXPECT_EQ(omFunc->getIndex(), 16);
    EXPECT_EQ(dynamic_cast<juce::AudioParameterChoice*>(param("spr_tank"))->choices[3], "636");

    // A fresh engine: every module off, follow on, unity gains.
    for (int m = 0; m < numModules; ++m)
        EXPECT_EQ(testutil::raw(engine.tree(), juce::String(modulePrefixes[m]) + "_on"), 0.0f);
    EXPECT_EQ(testutil::raw(engine.tree(), "flt_follow"), 1.0f);
}

TEST_F(EngineFixture, ValuesAreClampedAndSnappedToTheirSteps)
{
    struct Case
    {
        const char* id;
        float set, stored;
    };
    // Halves go up, not to the even neighbour: 2.5 becomes 3 and 4.5 becomes 5. Values beyond an
    // end stop there, as 30 becomes 24 for in_gain, while 3 stays for knock_mix because its range
    // reaches 3.
    const Case cases[] = {
        {"cass_pos", 2.6f, 3},        {"cass_type", 2.4f, 2},     {"cass_type", 2.5f, 3},
        {"tape_model", 4.5f, 5},      {"lev_xover", 300.4f, 300}, {"pres_freq", 1800.6f, 1801},
        {"in_gain", 30, 24},          {"knock_mix", 3, 3},        {"cass_mix", 3, 1},
        {"vulf_comp", 0.123f, 0.12f}, {"keq_sp_p1_db", -3, 0},    {"flt_hz", 500, 1000},
    };
    for (const auto& c : cases)
    {
        testutil::setParam(engine.tree(), c.id, c.set);
        EXPECT_NEAR(testutil::raw(engine.tree(), c.id), c.stored, 1e-4f) << c.id << " <- " << c.set;
    }
}

TEST(ParameterTable, TableAndEngineAgreeOnOrder)
{
    SketchProcessor engine(0, 0);
    const auto& table = engineParameterTable();
    // The sizes must match before the loop, which indexes the table and the engine with the same
    // i.
    ASSERT_EQ((int)table.size(), numEngineParameters);
    const auto& params = engine.getParameters();
    for (int i = 0; i < numEngineParameters; ++i)
    {
        EXPECT_EQ(dynamic_cast<juce::RangedAudioParameter*>(params[i])->paramID,
                  juce::String(table[(size_t)i].id));
        EXPECT_EQ(engineParameterIndex(table[(size_t)i].id), i);
    }
    EXPECT_EQ(engineParameterIndex("nope"), -1);

    // Every module's parameters begin with its prefix and an underscore.
    for (int i = 0; i < firstGlobalParameter; ++i)
    {
        // Only the part before the first underscore is the prefix: keq_sp_ls_db gives keq.
        const juce::String id(table[(size_t)i].id);
        EXPECT_GE(moduleIndexFromPrefix(id.upToFirstOccurrenceOf("_", false, false).toRawUTF8()), 0) << id;
    }
}

} // namespace BRIZZER_TEST_FILE
