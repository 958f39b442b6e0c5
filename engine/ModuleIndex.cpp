/*
 * Turns text into the engine's numbers by linear search: a module prefix becomes the position of
 * its entry in modulePrefixes, and a sub-type key becomes its mask bit.
 */
#include "ModuleIndex.h"

#include <cstring>

const char* const modulePrefixes[numModules + 1] = {
    "cass", "lev", "boom", "harm", "knock", "pres", "tone", "tape", "glue", "fin", "buss", "col",
    "drv",  "tex", "sq",   "wid",  "spr",   "dust", "keq",  "clip", "flt",  "pun", "vulf", nullptr};

int moduleIndexFromPrefix(const char* prefix)
{
    if (prefix == nullptr) return -1;

    // Stops before the closing null entry, which strcmp must not be given.
    for (int i = 0; i < numModules; ++i)
        if (std::strcmp(modulePrefixes[i], prefix) == 0) return i;

    return -1;
}

int specialTypeBit(const juce::String& key)
{
    struct Entry
    {
        const char* key;
        int bit;
    };
    static constexpr Entry entries[] = {{"sq:DMG", typeSqDmg},
                                        {"sq:Omnipressor", typeSqOmnipressor},
                                        {"sq:CLA-76 Blue", typeSqCla76Blue},
                                        {"sq:76D", typeSq76D},
                                        {"drv:Zener THD", typeDrvZenerThd},
                                        {"drv:Decap E", typeDrvDecapE},
                                        {"keq:Spectre", typeKeqSpectre}};

    for (const auto& e : entries)
        if (key == e.key) return e.bit;

    // Zero sets no bit when ORed into a TypeMask.
    return 0;
}
