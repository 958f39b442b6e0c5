#pragma once

constexpr int numFlavours = 4;

struct FlavourRecord
{
    const char* key;
    const char* label;
    const char* identifier;
    float plainTrimDb;
    const char* plainStateText;
    float extraTrimDb;
    const char* note;
    const char* extraStateText;
};

// In choice order: Butter, Honey, Jam, Charred.
extern const FlavourRecord flavourTable[numFlavours];

// Share of the input gain in decibels taken back, at macro amounts 0, 0.25, 0.5, 0.75 and 1.
extern const float inputCompensationTable[numFlavours][2][5];

struct BrightnessMatch
{
    float frequency;
    float gainDb;
    float slope;
};

// [flavour][extra][2x, 4x]
extern const BrightnessMatch brightnessMatchTable[numFlavours][2][2];
