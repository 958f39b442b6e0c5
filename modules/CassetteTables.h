#pragma once

// The cassette's tape responses: 3 tape types (I, II, IV) x 4 qualities (cheap, value, std,
// master) x 11 age steps, stored type-major, then quality, then age. Each holds the tape's
// response relative to flat, in dB, at the 128 points of cassetteFrequencyAxis. Generated at build
// time by tools/CassetteTableGenerator from its documented model.
constexpr int cassetteNumTapeTypes = 3;
constexpr int cassetteNumQualities = 4;
constexpr int cassetteNumAgeSteps = 11;
constexpr int cassetteNumResponses = cassetteNumTapeTypes * cassetteNumQualities * cassetteNumAgeSteps;
constexpr int cassetteNumPoints = 128;

extern const float cassetteTapeResponses[cassetteNumResponses][cassetteNumPoints];

// Index of the response of tape type 1 .. 3, quality 0 .. 3 and age step 0 .. 10.
constexpr int cassetteResponseIndex(int tapeType, int quality, int ageStep)
{
    return ((tapeType - 1) * cassetteNumQualities + quality) * cassetteNumAgeSteps + ageStep;
}
