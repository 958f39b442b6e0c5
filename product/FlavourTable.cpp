/*
 * Holds the constant data of the flavours in three tables that share one row number, which is also
 * the subscript into the state text arrays. A flavour that moves in one table has to move in all
 * of them. A row left out would still compile, filled with null pointers and zeros.
 */
#include "FlavourTable.h"

#include "FlavourTexts.h"

const FlavourRecord flavourTable[numFlavours] = {
    {"butter", "Butter", "flavour.butter", 0.0f, flavourPlainTexts[0], -0.19f, "cassette and vulf glue",
     flavourExtraTexts[0]},
    {"honey", "Honey", "flavour.honey", -0.49f, flavourPlainTexts[1], -4.02f, "warm, wide and soft",
     flavourExtraTexts[1]},
    {"jam", "Jam", "flavour.jam", 0.61f, flavourPlainTexts[2], 0.45f, "squeezed and present",
     flavourExtraTexts[2]},
    {"charred", "Charred", "flavour.charred", -0.96f, flavourPlainTexts[3], -0.80f, "crushed and driven",
     flavourExtraTexts[3]},
};

// Charred with Extra at amount 0.5 reads [3][1][2] = 0.352, so 3.52 dB of a 10 dB input gain.
const float inputCompensationTable[numFlavours][2][5] = {
    {{1.0f, 0.855f, 0.710f, 0.591f, 0.501f}, {1.0f, 0.759f, 0.578f, 0.404f, 0.362f}},
    {{1.0f, 0.853f, 0.746f, 0.668f, 0.576f}, {1.0f, 0.796f, 0.663f, 0.549f, 0.433f}},
    {{1.0f, 0.869f, 0.758f, 0.650f, 0.520f}, {1.0f, 0.822f, 0.666f, 0.515f, 0.410f}},
    {{1.0f, 0.596f, 0.426f, 0.334f, 0.251f}, {1.0f, 0.503f, 0.352f, 0.270f, 0.186f}},
};

// Oversampling off has no entry, so the last index is 0 for 2x and 1 for 4x.
const BrightnessMatch brightnessMatchTable[numFlavours][2][2] = {
    {{{5355.0f, -0.05f, 2.0f}, {5110.0f, -0.2f, 0.5f}}, {{16506.0f, 0.45f, 2.0f}, {8168.0f, -0.15f, 0.5f}}},
    {{{4236.0f, -0.1f, 2.0f}, {5355.0f, -0.15f, 0.5f}}, {{16506.0f, 0.2f, 2.0f}, {5612.0f, -0.05f, 2.0f}}},
    {{{19000.0f, 2.0f, 1.5f}, {18129.0f, 1.3f, 1.5f}}, {{17299.0f, 1.1f, 2.0f}, {18129.0f, 1.1f, 2.0f}}},
    {{{13683.0f, 2.9f, 0.5f}, {13056.0f, 3.35f, 0.5f}}, {{13056.0f, 2.65f, 0.5f}, {13056.0f, 3.25f, 0.5f}}},
};
