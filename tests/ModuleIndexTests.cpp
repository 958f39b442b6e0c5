/*
 * Holds two text lookups to tables of literal cases: a prefix gives a module index or -1, and a
 * full "prefix:type" key gives one bit or 0. Both must match the whole text with its case.
 */
#include "../engine/ModuleIndex.h"

#include <gtest/gtest.h>

namespace BRIZZER_TEST_FILE
{
TEST(ModuleIndex, PrefixLookupIsExactAndCaseSensitive)
{
    // "cas" and "cassette" lie either side of "cass", so a lookup comparing just the shared length
    // would fail here.
    const std::pair<const char*, int> cases[] = {{"cass", 0},      {"keq", 18}, {"vulf", 22}, {"flt", 20},
                                                 {"pun", 21},      {"sq", 14},  {"Cass", -1}, {"cas", -1},
                                                 {"cassette", -1}, {"", -1},    {"sq ", -1}};
    for (const auto& [prefix, expected] : cases)
        EXPECT_EQ(moduleIndexFromPrefix(prefix), expected) << prefix;
    EXPECT_EQ(moduleIndexFromPrefix(nullptr), -1);

    // Walks the table back through the lookup, so two modules with the same prefix would fail for
    // one of them.
    for (int i = 0; i < numModules; ++i)
        EXPECT_EQ(moduleIndexFromPrefix(modulePrefixes[i]), i);
    // A null entry follows the last prefix.
    EXPECT_EQ(modulePrefixes[numModules], nullptr);
}

TEST(ModuleIndex, TypeBitsMatchWholeKeysOnly)
{
    // Each known key has its own power of two, so bits can be combined in one mask.
    const std::pair<const char*, int> cases[] = {{"sq:DMG", 1},
                                                 {"sq:Omnipressor", 2},
                                                 {"sq:CLA-76 Blue", 4},
                                                 {"sq:76D", 8},
                                                 {"drv:Zener THD", 16},
                                                 {"drv:Decap E", 32},
                                                 {"keq:Spectre", 64},
                                                 {"sq:omnipressor", 0},
                                                 {"Omnipressor", 0},
                                                 {"sq:Omni", 0},
                                                 {"", 0},
                                                 {"keq:Spectre ", 0}};
    for (const auto& [key, bit] : cases)
        EXPECT_EQ(specialTypeBit(key), bit) << key;
}

} // namespace BRIZZER_TEST_FILE
