#pragma once

#include <juce_core/juce_core.h>

// Module numbering shared by the engine, the product and both editors. The index is the
// module's bit in a ModuleMask, the value stored in the chain order and the dispatcher case.

using ModuleMask = int;
using TypeMask = int;

constexpr int numModules = 23;
constexpr ModuleMask allModulesMask = 0x7fffff;
constexpr TypeMask allTypesMask = 0x7f;

enum ModuleIndex : int
{
    modCassette = 0,
    modLeveler = 1,
    modBoom = 2,
    modHarmonics = 3,
    modKnock = 4,
    modPresence = 5,
    modTone = 6,
    modTape = 7,
    modGlue = 8,
    modFinisher = 9,
    modEchoBuss = 10,
    modColor = 11,
    modDrive = 12,
    modTexture = 13,
    modSqueeze = 14,
    modWidth = 15,
    modSpring = 16,
    modDust = 17,
    modKessomEq = 18,
    modClip = 19,
    modFilter = 20,
    modPunch = 21,
    modVulf = 22
};

// Costly sub-types, one TypeMask bit each.
enum TypeBit : int
{
    typeSqDmg = 1,
    typeSqOmnipressor = 2,
    typeSqCla76Blue = 4,
    typeSq76D = 8,
    typeDrvZenerThd = 16,
    typeDrvDecapE = 32,
    typeKeqSpectre = 64
};

// 23 prefixes in module index order, then a null entry.
extern const char* const modulePrefixes[numModules + 1];

// Exact, case-sensitive comparison of the whole prefix; -1 when no module has it.
int moduleIndexFromPrefix(const char* prefix);

// The TypeMask bit of a key such as "sq:Omnipressor"; 0 for any other key.
int specialTypeBit(const juce::String& key);

constexpr bool maskHas(ModuleMask mask, int module)
{
    return (mask & (1 << module)) != 0;
}
