/*
 * Checks the text form of the engine's state in both directions: what createSketchText writes, and
 * which parameter values a text or a file leaves behind. Most reading tests first set a parameter
 * to a known value, feed in a text, then read the real value back through raw, so an ignored line
 * shows as the old value. loadSketchText starts from the defaults, while applySketchText changes a
 * processor in place and keeps what the text does not name. The locale test changes settings of
 * the whole process and must put them back before it ends.
 */
#include "../engine/SketchProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <map>

namespace BRIZZER_TEST_FILE
{
using testutil::raw;
using testutil::setParam;

namespace
{
struct GestureCounter : juce::AudioProcessorParameter::Listener
{
    std::map<int, int> begins, ends;
    void parameterValueChanged(int, float) override {}
    // operator[] makes a zero entry on first use, so the size of each map is the number of
    // different parameters that had such a gesture.
    void parameterGestureChanged(int index, bool starting) override { ++(starting ? begins : ends)[index]; }
};

// Only the decimal point changes; digit grouping stays at the base class's default, which is none.
struct CommaPunct : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
};

// A comma-decimal locale for the duration of a test, built into the test's own folder when the
// system has none. Returns false when no such C locale can be made here.
bool useCommaLocale()
{
    // The locale owns the facet and deletes it. A locale combined this way has no name, so making
    // it global leaves the C locale alone, which is why setlocale follows separately. This half
    // holds even when the function returns false.
    std::locale::global(std::locale(std::locale::classic(), new CommaPunct));

    // A failed setlocale returns null and changes nothing, so the names can be tried in turn.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
        if (std::setlocale(LC_ALL, name) != nullptr) return true;

    const auto dir = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("locales");
    dir.createDirectory();
    const auto command = "localedef -i de_DE -f UTF-8 " +
                         dir.getChildFile("de_DE.UTF-8").getFullPathName().quoted() + " >/dev/null 2>&1";
    if (std::system(command.toRawUTF8()) == 0)
    {
        // The C library looks for compiled locales in LOCPATH, so it must be set before the
        // setlocale below can find the new folder.
        setenv("LOCPATH", dir.getFullPathName().toRawUTF8(), 1);
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) return true;
    }
    return false;
}

// Both locales belong to the whole process, so one left set would reach the tests that run after
// this one.
void restoreLocale()
{
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
    unsetenv("LOCPATH");
}
} // namespace

TEST(StateText, FreshEngineText)
{
    SketchProcessor e(-1, -1);
    const auto text = e.createSketchText();
    juce::StringArray lines;
    // The empty last argument means that no character counts as a quote. The text's final line
    // feed yields one more, empty, token.
    lines.addTokens(text, "\n", "");
    ASSERT_EQ(lines.size(), 272); // 271 lines, each ending in a line feed
    EXPECT_EQ(lines[271], "");
    EXPECT_EQ(lines[0], "# Tessarin state");
    EXPECT_EQ(lines[1], "cass_on = 0.00000");
    EXPECT_EQ(lines[2], "cass_pos = 0.00000");
    EXPECT_EQ(lines[270], "int_match = 0.00000");
    EXPECT_TRUE(text.endsWith("int_match = 0.00000\n"));
    EXPECT_FALSE(text.contains("global_bypass"));
    // Choices are written by name and numbers with five decimals, whatever their size or step.
    for (const char* line : {"boom_type = VOG", "sq_look = 4 ms", "sq_om_func = 4:1", "keq_model = Kessomer",
                             "drv_type = Tape", "tape_drive = 0.00000", "lev_pivot = -23.00000",
                             "fin_trim = -9.00000", "flt_follow = 1.00000", "intensity = 1.00000"})
        EXPECT_TRUE(lines.contains(line)) << line;
    EXPECT_TRUE(text.contains("flt_hz = 10296.0"));
}

TEST(StateText, LocaleDoesNotChangeTheText)
{
    SketchProcessor e(-1, -1);
    setParam(e.tree(), "sq_thr", -12.345678f);
    setParam(e.tree(), "keq_sp_p2_hz", 1234.5f);
    // Written before the locale changes, this is the reference for the text written under it.
    const auto expected = e.createSketchText();

    const bool commaLocale = useCommaLocale();
    const auto underLocale = e.createSketchText();
    SketchProcessor other(-1, -1);
    other.loadSketchText(expected);
    // The text holds -12.34568. A reader that expected a comma would stop at the point and give
    // -12, far outside the tolerance below.
    const float readBack = raw(other.tree(), "sq_thr");
    // Comes before the checks because GTEST_SKIP returns from the test, and nothing after it would
    // run.
    restoreLocale();

    EXPECT_EQ(underLocale, expected);
    EXPECT_NEAR(readBack, -12.34568f, 1e-4f);
    if (!commaLocale) GTEST_SKIP() << "no comma-decimal C locale could be made; checked the C++ locale only";
}

TEST(StateText, RoundTripReproducesEveryParameter)
{
    SketchProcessor source(-1, -1);
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    juce::Random random(42);
    for (auto* p : source.getParameters())
        p->setValueNotifyingHost(random.nextFloat());
    const auto text = source.createSketchText();

    SketchProcessor copy(-1, -1);
    copy.loadSketchText(text);
    // One index serves the table and both parameter lists, so the table's rows must stand in the
    // order of getParameters.
    const auto& table = engineParameterTable();
    for (int i = 0; i < numEngineParameters - 1; ++i)
    {
        auto* a = dynamic_cast<juce::RangedAudioParameter*>(source.getParameters()[i]);
        auto* b = dynamic_cast<juce::RangedAudioParameter*>(copy.getParameters()[i]);
        const float va = a->convertFrom0to1(a->getValue());
        const float vb = b->convertFrom0to1(b->getValue());
        // Choices and stepped numbers must come back exactly, since they snap to the same value
        // again; only stepless numbers get a tolerance.
        if (table[(size_t)i].kind == ParamKind::Number && table[(size_t)i].step == 0.0f)
        {
            // Five decimals, then the single-precision trip through the normalised value.
            const auto& row = table[(size_t)i];
            // Half a unit of the fifth decimal, plus a share of the range for float rounding: a
            // range 30 wide allows 5e-6 + 7.5e-6 = 1.25e-5.
            EXPECT_NEAR(vb, va, 5e-6f + 2.5e-7f * (row.end - row.start)) << a->paramID;
        }
        else
            EXPECT_EQ(vb, va) << a->paramID;
    }
}

TEST(StateText, ReaderCases)
{
    struct Case
    {
        const char* text;
        const char* id;
        float before;
        float expected;
    };
    // Plain numbers are clamped and rounded to their step: 99 gives 18 and 2.6 gives 3. Text that
    // is no number reads as 0, but nan leaves the old value. A choice is first matched by its
    // exact name, case included, so "4:1" gives index 16. Failing that, a plain number is cut to
    // an index and clamped: 1.9 gives 1 and 7 gives 2. Other text, such as "1ms", changes nothing,
    // while an empty value gives 0. When a parameter is named twice, the later line wins.
    const Case cases[] = {
        {"cass_on = 0.5", "cass_on", 0, 1},
        {"cass_on = 0.49", "cass_on", 1, 0},
        {"cass_on = true", "cass_on", 1, 0},
        {"cass_on=1", "cass_on", 0, 1},
        {"tape_drive = 99", "tape_drive", 0, 18},
        {"tape_drive = -1e9", "tape_drive", 0, -12},
        {"harm_drive = -7 dB", "harm_drive", 0, -7},
        {"sq_thr = abc", "sq_thr", -10, 0},
        {"sq_thr =", "sq_thr", -10, 0},
        {"sq_rel = 1e3", "sq_rel", 214, 1000},
        {"sq_rel = +40", "sq_rel", 214, 40},
        {"cass_pos = 2.6", "cass_pos", 0, 3},
        {"cass_type = IV", "cass_type", 2, 0},
        {"lev_xover = 300.4", "lev_xover", 500, 300},
        {"nope = 3\ncass_pos = 4", "cass_pos", 0, 4},
        {"  cass_pos   =   5   ", "cass_pos", 0, 5},
        {"cass_pos = 6 # comment = 9", "cass_pos", 0, 6},
        {"# cass_pos = 7", "cass_pos", 1, 1},
        {"cass_pos 7", "cass_pos", 1, 1},
        {"Cass_pos = 7", "cass_pos", 1, 1},
        {"sq_look = 1 ms", "sq_look", 2, 1},
        {"sq_look = 1", "sq_look", 2, 1},
        {"sq_look = 1.9", "sq_look", 2, 1},
        {"sq_look = 7", "sq_look", 0, 2},
        {"sq_look = -3", "sq_look", 2, 0},
        {"sq_look = ", "sq_look", 2, 0},
        {"sq_look = 1ms", "sq_look", 2, 2},
        {"sq_look = 4 MS", "sq_look", 0, 0},
        {"boom_src = Chain In  # the chain input", "boom_src", 0, 1},
        {"boom_src = chain in", "boom_src", 0, 0},
        {"boom_type = RBass HP", "boom_type", 0, 4},
        {"sq_om_func = 4:1", "sq_om_func", 0, 16},
        {"sq_om_func = 1.45:1", "sq_om_func", 0, 9},
        {"spr_tank = 636", "spr_tank", 0, 3},
        {"global_bypass = 1", "global_bypass", 0, 0},
        {"mix = nan", "mix", 0.25f, 0.25f},
        {"mix = -nan", "mix", 0.25f, 0.25f},
        {"mix = inf", "mix", 0.25f, 1},
        {"intensity = -inf", "intensity", 0.75f, 0},
        {"tape_drive = inf", "tape_drive", 0, 18},
        {"tape_drive = -Infinity", "tape_drive", 0, -12},
        {"tape_drive = 1e400", "tape_drive", 0, 18},
        {"tape_drive = -1e400", "tape_drive", 0, -12},
        {"tape_drive = 0.001e312", "tape_drive", 0, 18},
        {"tape_drive = 1e-400", "tape_drive", 5, 0},
        {"tape_drive = 1000e-326", "tape_drive", 5, 0},
        {"cass_on = inf", "cass_on", 0, 1},
        {"cass_on = -inf", "cass_on", 1, 0},
        {"sq_om_func = 2147483648", "sq_om_func", 0, 20},
        {"sq_om_func = 9999999999", "sq_om_func", 0, 20},
        {"sq_om_func = -9999999999", "sq_om_func", 5, 0},
        {"sq_om_func = 2.9999999999", "sq_om_func", 0, 3}, // single precision reads 3
        {"sq_om_func = 1e3", "sq_om_func", 5, 5},          // no exponents among the choice characters
        {"cass_pos = 1\r\ncass_pos = 2\r\n", "cass_pos", 0, 2},
        {"cass_pos = 1\rcass_pos = 3", "cass_pos", 0, 3},
        {"cass_pos = 1\ncass_amt = 0.25\ncass_pos = 9", "cass_pos", 0, 9},
        {"cass_amt = 0.25\r\ncass_pos = 8", "cass_pos", 0, 8},
        {"a = b = c\ncass_pos = 8", "cass_pos", 0, 8},
    };
    // Numbers longer than any double: read as huge, then clamped.
    const auto hugeDigits = juce::String::repeatedString("9", 400);
    // The opposite end: a 1 after 400 zeros lies below the smallest double and reads as 0, so the
    // 5 set beforehand must go.
    const auto tinyDigits = "0." + juce::String::repeatedString("0", 400) + "1";
    // Case keeps bare pointers into these strings, so the array has to outlive every use of the
    // cases.
    const juce::String hugeTexts[] = {"tape_drive = " + hugeDigits, "tape_drive = -" + hugeDigits,
                                      "sq_om_func = " + hugeDigits, "tape_drive = " + tinyDigits};
    const Case hugeCases[] = {{hugeTexts[0].toRawUTF8(), "tape_drive", 0, 18},
                              {hugeTexts[1].toRawUTF8(), "tape_drive", 0, -12},
                              {hugeTexts[2].toRawUTF8(), "sq_om_func", 0, 20},
                              {hugeTexts[3].toRawUTF8(), "tape_drive", 5, 0}};

    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(hugeCases), std::end(hugeCases));
    for (const auto& c : all)
    {
        // A new processor for each case keeps one text from affecting the next.
        SketchProcessor e(0, 0);
        setParam(e.tree(), c.id, c.before);
        // Applying rather than loading matters here: a load would reset to the defaults first and
        // hide whether a line was ignored.
        e.applySketchText(c.text);
        EXPECT_NEAR(raw(e.tree(), c.id), c.expected, 1e-4f)
            << juce::String(c.text).replace("\n", "\\n").replace("\r", "\\r");
    }

    // Several lines with mixed endings all arrive.
    SketchProcessor e(0, 0);
    // Each line sets a different parameter, so a lost line shows; where one parameter is set
    // twice, losing the first line would go unnoticed.
    e.applySketchText("cass_pos = 1\rlev_pos = 2\r\nboom_pos = 3\nharm_pos = 4");
    EXPECT_EQ(raw(e.tree(), "cass_pos"), 1.0f);
    EXPECT_EQ(raw(e.tree(), "lev_pos"), 2.0f);
    EXPECT_EQ(raw(e.tree(), "boom_pos"), 3.0f);
    EXPECT_EQ(raw(e.tree(), "harm_pos"), 4.0f);
}

TEST(StateText, LegacyFilterFollowRule)
{
    struct Case
    {
        const char* text;
        float expected;
    };
    // A text that sets flt_hz without mentioning flt_follow turns flt_follow on. The mention
    // counts even inside a comment, as the third case shows, and without flt_hz nothing changes.
    const Case cases[] = {
        {"flt_hz = 5000", 1},
        {"flt_hz = 5000\nflt_follow = 0", 0},
        {"flt_hz = 5000 # no flt_follow here", 0},
        {"cass_pos = 3", 0},
    };
    for (const auto& c : cases)
    {
        SketchProcessor e(0, 0);
        // The default is 1, so without this step the rule's effect could not be told from no
        // effect.
        setParam(e.tree(), "flt_follow", 0.0f);
        e.applySketchText(c.text);
        EXPECT_EQ(raw(e.tree(), "flt_follow"), c.expected) << c.text;
    }
}

TEST(StateText, LoadingAnEmptyTextResetsWithOneGesturePerChange)
{
    SketchProcessor e(-1, -1);
    setParam(e.tree(), "cass_on", 1.0f);
    setParam(e.tree(), "sq_thr", -3.0f);
    setParam(e.tree(), "boom_type", 2.0f);
    // Set away from 0 to show that a load leaves the bypass alone.
    setParam(e.tree(), "global_bypass", 1.0f);

    GestureCounter counter;
    // Added after the values are set, so only the load's own gestures are counted.
    for (auto* p : e.getParameters())
        p->addListener(&counter);
    e.loadSketchText("");
    // The counter is destroyed before the processor, so it must not stay registered.
    for (auto* p : e.getParameters())
        p->removeListener(&counter);

    // Four parameters were moved but three count: the bypass is not reset, and parameters already
    // at their default get no gesture.
    EXPECT_EQ(counter.begins.size(), 3u);
    for (const auto& [index, count] : counter.begins)
    {
        EXPECT_EQ(count, 1);
        // A missing end would read as 0 here, because operator[] creates the entry.
        EXPECT_EQ(counter.ends[index], 1);
    }
    for (auto* p : e.getParameters())
    {
        if (p != e.getBypassParameter())
        {
            EXPECT_EQ(p->getValue(), p->getDefaultValue());
        }
    }
    EXPECT_EQ(raw(e.tree(), "global_bypass"), 1.0f);

    // A text sets exactly what it names on top of the defaults.
    e.loadSketchText("sq_on = 1\nsq_type = Omnipressor");
    EXPECT_EQ(raw(e.tree(), "sq_on"), 1.0f);
    // A choice reads back as its index, and Omnipressor is number 8.
    EXPECT_EQ(raw(e.tree(), "sq_type"), 8.0f);
    EXPECT_EQ(raw(e.tree(), "cass_on"), 0.0f);
}

TEST(StateText, LoadingSketchFiles)
{
    const auto folder =
        juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("sketches");
    folder.createDirectory();

    SketchProcessor e(-1, -1);
    setParam(e.tree(), "cass_pos", 4.0f);
    e.setCurrentSketch("Mine", "/somewhere/Mine.sketch", true);

    // A file that does not exist, a folder and an empty path must each leave the values, the name
    // and the path as they were.
    for (const auto& missing : {folder.getChildFile("nothing.sketch"), folder, juce::File()})
    {
        e.loadSketchFile(missing);
        EXPECT_EQ(raw(e.tree(), "cass_pos"), 4.0f);
        EXPECT_EQ(e.sketchView().name, "Mine");
        EXPECT_EQ(e.sketchView().file, "/somewhere/Mine.sketch");
    }

    // The sketch takes its name from the file name without the extension, spaces kept.
    const auto file = folder.getChildFile("Kick Room.sketch");
    file.replaceWithText("# Tessarin state\r\ncass_on = 1.00000\r\ntape_pos = 2\r\n");
    e.loadSketchFile(file);
    EXPECT_EQ(e.sketchView().name, "Kick Room");
    EXPECT_EQ(e.sketchView().file, file.getFullPathName());
    EXPECT_FALSE(e.isSketchModified());
    EXPECT_EQ(raw(e.tree(), "cass_on"), 1.0f);
    EXPECT_EQ(raw(e.tree(), "cass_pos"), 0.0f); // back to its default
    EXPECT_EQ(raw(e.tree(), "tape_pos"), 2.0f);

    // Nothing stands before the extension, so the name is empty. The empty content still counts as
    // a text and resets cass_on from 1 to 0.
    const auto bare = folder.getChildFile(".sketch");
    bare.replaceWithText("");
    e.loadSketchFile(bare);
    EXPECT_EQ(e.sketchView().name, "");
    EXPECT_EQ(raw(e.tree(), "cass_on"), 0.0f);
}

} // namespace BRIZZER_TEST_FILE
