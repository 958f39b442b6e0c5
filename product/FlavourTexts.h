#pragma once

// The eight flavour configurations as state texts, generated at build time from the engine's
// defaults and the override files in tools/flavours.
extern const char* const flavourPlainTexts[4];
extern const char* const flavourExtraTexts[4];
