/*
 * Feeds damaged, oversized and hostile input to the functions that take in data from outside the
 * program: byte decoding, XML parsing, number and flag reading, preset and sketch loading, and the
 * editor's settings. The first tests call the parsers directly on text in memory. The later ones
 * write real files in the user's home directory, call the code that opens them, and remove them at
 * the end. Most tests are tables, where a row pairs an input with the result it must give.
 */
#include "../editor/EditorEnvironment.h"
#include "../editor/VerarudOvovor.h"
#include "../engine/OutsideData.h"
#include "../engine_editor/SketchEditor.h"
#include "../product/BrizzPreset.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace BRIZZER_TEST_FILE
{
TEST(OutsideData, TextFromBytes)
{
    struct Case
    {
        // A std::string carries its own length, so rows with zero bytes are built with an explicit
        // count; a bare literal would end at the first zero.
        std::string bytes;
        juce::String expected;
    };
    // Bytes that are not valid UTF-8 are read as Windows-1252 as a whole. In the last row e4 opens
    // a three-byte sequence but one byte follows, so e4 and 80 become two characters, an a with
    // diaeresis and the euro sign. Some literals are split after a hex escape because a following
    // "a" or "b" would be taken as another hex digit.
    const Case cases[] = {
        {"", ""},
        {"\xef\xbb\xbf", ""}, // a byte order mark alone
        {"\xef\xbb\xbf"
         "abc",
         "abc"},
        {"a", "a"},
        {"a\xc3\xa9", juce::String(juce::CharPointer_UTF8("a\xc3\xa9"))},
        {"a\xe9", juce::String(juce::CharPointer_UTF8("a\xc3\xa9"))}, // Windows-1252
        {"a\x80", juce::String(juce::CharPointer_UTF8("a\xe2\x82\xac"))},
        {std::string("ab\0\xf0", 4), "ab"}, // ends at its zero byte
        {std::string("\xff\xfe"
                     "a\0b\0",
                     6),
         "ab"},                                   // UTF-16, little end first
        {std::string("\xfe\xff\0a\0b", 6), "ab"}, // and big end first
        {std::string("\xff\xfe", 2), ""},
        {std::string("\xff\xfe"
                     "a",
                     3),
         ""}, // half a unit
        {"\xef\xbb\xbf\xff\xfe"
         "m",
         juce::String(
             juce::CharPointer_UTF8("\xc3\xbf\xc3\xbem"))}, // a UTF-16 mark after a UTF-8 one is text
        {"a\xe4\x80", juce::String(juce::CharPointer_UTF8("a\xc3\xa4\xe2\x82\xac"))}, // cut short
    };
    for (const auto& c : cases)
        EXPECT_EQ(textFromBytes(c.bytes.data(), c.bytes.size()), c.expected) << juce::String(c.bytes.c_str());
    // A null pointer gives empty text even with a length of 5.
    EXPECT_EQ(textFromBytes(nullptr, 5), "");
}

TEST(OutsideData, RefusedDocuments)
{
    // Builds elements nested exactly depth deep, so the two calls below sit on the limit and one
    // past it. The attribute makes every opening tag carry an escaped bracket.
    auto nested = [](int depth)
    {
        juce::String text;
        for (int i = 0; i < depth; ++i)
            text << "<a x=\"&gt;\">";
        for (int i = 0; i < depth; ++i)
            text << "</a>";
        return text;
    };
    struct Case
    {
        juce::String text;
        bool parsed;
    };
    // Tags inside comments, CDATA and quoted values are not elements, and 1000 siblings add no
    // depth. Character references must name a real character: 1114112 is hex 110000, one past the
    // 10FFFF accepted above, and D800 is half of a surrogate pair. The predefined entities pass in
    // any letter case.
    const Case cases[] = {
        {"<a/>", true},
        {"  <?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a b=\"1\"/>", true},
        {nested(maxOutsideXmlDepth), true},
        {nested(maxOutsideXmlDepth + 1), false},
        {"<a><!-- <b><b><b> --><![CDATA[<c><c>]]><d/><e x='<f>'/></a>", true},
        {"<a>" + juce::String::repeatedString("<b/>", 1000) + "</a>", true}, // wide is fine
        {"<!DOCTYPE a [<!ENTITY e \"&e;\">]><a>&e;</a>", false},
        {"<a><?pi?>text</a>", false},
        {"<a b=<?\"?>>text", false},
        {"<a/><?pi?>", false},
        {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><a/>", false},
        {"<a b=\"&#10;&#x41;&#X10FFFF;\">&#65;&amp;&lt;</a>", true},
        {"<a>&#x", false},
        {"<a>&#x</a>", false},
        {"<a>&#</a>", false},
        {"<a>&#xZZ;</a>", false},
        {"<a>&#1114112;</a>", false}, // beyond Unicode
        {"<a>&#0;</a>", false},
        {"<a>&#xD800;</a>", false},
        {"<a>&#x123456789;</a>", false},
        {"<a b=\"&QUOT;&Apos;&GT;\"/>", true},
        {"<a>&b;</a>", false}, // no entities but the predefined ones
        {"<a>&<y>&#X5;</a>", false},
        {"<a>fish & chips</a>", false},
        {"<a>&", false},
    };
    for (const auto& c : cases)
    {
        // Shown with the first 80 characters of the text when a row fails, since the nested
        // documents are long.
        juce::String error;
        const auto xml = parseOutsideXml(c.text, &error);
        EXPECT_EQ(xml != nullptr, c.parsed) << c.text.substring(0, 80) << " " << error;
    }
}

TEST(OutsideData, NumbersFromText)
{
    struct Case
    {
        const char* text;
        double expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Leading white space is skipped and text after the number ignored, so "  -3e2 dB" is -300.
    // The range applies to the finished value, not the exponent: 0.001e312 is 1e309, above the
    // largest double, hence infinity, while 100e-400 is 1e-398, too small to hold, hence 0.
    const Case cases[] = {
        {"12.5", 12.5},    {"  -3e2 dB", -300.0},    {"+4", 4.0},      {"--4", 0.0},    {"abc", 0.0},
        {"", 0.0},         {"1e400", inf},           {"-1e400", -inf}, {"1e-400", 0.0}, {"0.001e312", inf},
        {"100e-400", 0.0}, {"3.7E78328704834", inf}, {"\t\n7", 7.0},   {"inf", inf},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readLeadingNumber(c.text), c.expected) << c.text;
    // Kept out of the table because NaN compares unequal even to itself.
    EXPECT_TRUE(std::isnan(readLeadingNumber("nan")));

    struct Whole
    {
        juce::var value;
        int expected;
    };
    // Fractions are cut off and values outside int stop at its ends. The fallback, 42, comes back
    // for an empty var and for NaN, but "abc" reads as 0. The lowest int is written as a
    // subtraction because 2147483648 does not fit an int literal.
    const Whole wholes[] = {
        {"3", 3},
        {"-2", -2},
        {"1.9", 1},
        {"abc", 0},
        {"2147483648", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-99999999999", -2147483647 - 1},
        {juce::var(), 42},
        {5, 5},
        {"nan", 42},
    };
    for (const auto& w : wholes)
        EXPECT_EQ(readWholeNumber(w.value, 42), w.expected) << w.value.toString();

    struct Flag
    {
        juce::var value;
        bool expected;
    };
    // The fallback passed below is true, so every false here comes from the value itself; the
    // empty var is the row that takes the fallback.
    const Flag flags[] = {{"1", true},     {"0", false},          {"true", true},
                          {" YES ", true}, {"-2147483648", true}, {"0.5", false},
                          {"no", false},   {juce::var(), true},   {false, false}};
    for (const auto& f : flags)
        EXPECT_EQ(readFlag(f.value, true), f.expected) << f.value.toString();
}

// Every reader of a user's file stops at its bound: a valid file padded past it is not read, the
// same file within it is.
TEST(OutsideData, FileReadersStopAtTheirBound)
{
    BrizzPreset preset;
    preset.flavor = 2;
    // The real writer makes the valid text, which is read back now because the cases below
    // overwrite this file.
    ASSERT_TRUE(writePresetFile(defaultPresetFile(), preset));
    const auto presetText = defaultPresetFile().loadFileAsString();
    const auto sketches =
        juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("bounded");
    sketches.createDirectory();
    const auto sketch = sketches.getChildFile("Room.sketch");
    // -1 sets every bit of both masks. The editor refers to this engine, so it is declared after
    // it and goes first.
    SketchProcessor engine(-1, -1);
    SketchEditor editor(engine);

    struct Case
    {
        const char* what;
        juce::File file;
        juce::String text;
        juce::int64 bound;
        std::function<bool()> read;
    };
    // Two readers share the default preset file, so each must keep to the bound by itself.
    const Case cases[] = {
        {"default preset", defaultPresetFile(), presetText, maxPresetBytes,
         []
         {
             BrizzPreset p;
             return loadDefaultPreset(p);
         }},
        {"preset list", defaultPresetFile(), presetText, maxPresetBytes,
         []
         {
             BrizzPreset p;
             return readPresetLeniently(defaultPresetFile(), p);
         }},
        {"sketch", sketch, "# Tessarin state\ncass_on = 1.00000\n", maxStateTextBytes,
         [&] { return editor.loadSketch(sketch); }},
    };
    for (const auto& c : cases)
        for (const bool past : {false, true})
        {
            SCOPED_TRACE(juce::String(c.what) + (past ? ", past its bound" : ", within"));
            // Trailing white space leaves each document what it was.
            const auto padding = (int)(c.bound - c.text.getNumBytesAsUTF8()) + (past ? 1 : 0);
            // The sketch text is 35 bytes, so it gets bound - 35 spaces, or one more to go past.
            // The null last argument keeps line ends as they are; the default would turn each into
            // two bytes and spoil the count.
            ASSERT_TRUE(c.file.replaceWithText(c.text + juce::String::repeatedString(" ", padding), false,
                                               false, nullptr));
            // A file of exactly the bound must still be read; one byte more must not.
            ASSERT_EQ(c.file.getSize(), c.bound + (past ? 1 : 0));
            EXPECT_EQ(c.read(), !past);
        }
    // A preset left here could become the starting state of a product instance built later.
    defaultPresetFile().deleteFile();
    sketches.deleteRecursively();
}

// The editor's settings file: what the framework cannot read safely (it reads binary settings
// through a decompressor without bound, and XML without our guards) goes; what it can stays.
TEST(OutsideData, EditorSettingsTheFrameworkCannotReadSafelyGo)
{
    const auto file = juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                          .getChildFile("settings-test")
                          .getChildFile("Vidu Brizzer.settings");
    file.getParentDirectory().createDirectory();
    const juce::String good = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                              "  <VALUE name=\"uiW_1920x1080\" val=\"900\"/>\n</PROPERTIES>\n";
    // Ten thousand openings with no closing tag: a parser that recurses per element would go that
    // deep before finding the end.
    juce::String deep;
    for (int i = 0; i < 10000; ++i)
        deep << "<a>";

    struct Case
    {
        const char* what;
        juce::MemoryBlock bytes;
        bool kept;
    };
    auto text = [](const juce::String& t) { return juce::MemoryBlock(t.toRawUTF8(), t.getNumBytesAsUTF8()); };
    // The entity row would expand to just 5 x 8 = 40 characters, so its form is refused, not its
    // size. The last row is the good text plus spaces, so size alone sets it apart from the first.
    const Case cases[] = {
        {"settings as the editor writes them", text(good), true},
        {"nested past any parser's stack", text("<PROPERTIES>" + deep), false},
        {"entities that expand themselves",
         text("<!DOCTYPE p [<!ENTITY a \"aaaaaaaa\"><!ENTITY b "
              "\"&a;&a;&a;&a;&a;\">]><PROPERTIES>&b;</PROPERTIES>"),
         false},
        {"the framework's compressed binary form", text("CPRP" + juce::String::repeatedString("x", 64)),
         false},
        {"another document", text("<OTHER/>"), false},
        {"far too large", text(good + juce::String::repeatedString(" ", (int)maxEditorSettingsBytes)), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Written afresh for each case, since opening a refused file deletes it.
        ASSERT_TRUE(file.replaceWithData(c.bytes.getData(), c.bytes.getSize()));
        const auto settings = openEditorSettings(file);
        // Refusing a file still yields usable, empty settings, so the lookup below falls back to
        // 0.
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(file.existsAsFile(), c.kept);
        EXPECT_EQ(settings->getIntValue("uiW_1920x1080"), c.kept ? 900 : 0);
    }
    file.getParentDirectory().deleteRecursively();
}

} // namespace BRIZZER_TEST_FILE
