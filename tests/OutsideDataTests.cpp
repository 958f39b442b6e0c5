#include "../engine/OutsideData.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

TEST(OutsideData, TextFromBytes)
{
    struct Case
    {
        std::string bytes;
        juce::String expected;
    };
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
    EXPECT_EQ(textFromBytes(nullptr, 5), "");
}

TEST(OutsideData, RefusedDocuments)
{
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
    const Case cases[] = {
        {"12.5", 12.5},    {"  -3e2 dB", -300.0},    {"+4", 4.0},      {"--4", 0.0},    {"abc", 0.0},
        {"", 0.0},         {"1e400", inf},           {"-1e400", -inf}, {"1e-400", 0.0}, {"0.001e312", inf},
        {"100e-400", 0.0}, {"3.7E78328704834", inf}, {"\t\n7", 7.0},   {"inf", inf},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readLeadingNumber(c.text), c.expected) << c.text;
    EXPECT_TRUE(std::isnan(readLeadingNumber("nan")));

    struct Whole
    {
        juce::var value;
        int expected;
    };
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
    const Flag flags[] = {{"1", true},     {"0", false},          {"true", true},
                          {" YES ", true}, {"-2147483648", true}, {"0.5", false},
                          {"no", false},   {juce::var(), true},   {false, false}};
    for (const auto& f : flags)
        EXPECT_EQ(readFlag(f.value, true), f.expected) << f.value.toString();
}
