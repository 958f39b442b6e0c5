#pragma once

#include <cstdint>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>

// Impulse responses of the spring tanks: read from a file the user puts in place, or synthesised
// from a per-tank recipe (a decaying three-band noise body and trains of dispersed chirps),
// shaped by the spring's decay, tone, body and drip and by optional per-tank trims.

constexpr int springTanks = 4;

// Per tank: decay factor, tone offset, body factor, drip factor.
using SpringTrims = std::array<std::array<float, 4>, springTanks>;

SpringTrims defaultSpringTrims();

// The user's settings for one build, read raw (never scaled by the intensity).
struct SpringSettings
{
    int tank = 0;
    float decay = 1.0f, tone = 0.0f, body = 1.0f, drip = 1.0f;
};

// "Tessarin" in the user's application-data folder (Application Support on macOS).
juce::File springDataFolder();
juce::File springTrimsFile();
juce::File springIrPath(int tank);

// Trims text: lines of a tank number and four numbers separated by single spaces. Later lines
// override earlier ones; lines that do not parse, and fields that read as non-finite, change
// nothing.
void parseSpringTrims(const juce::String& text, SpringTrims& trims);
// A trims file is a few lines; anything larger is not one and is not read.
constexpr juce::int64 maxSpringTrimsBytes = 1 << 20;

// The change key "tank:decay:tone:body:drip" with the trims applied, three decimals each.
juce::String springIrKey(const SpringTrims& trims, const SpringSettings& settings);

// Modification time in milliseconds; 0 when the path is missing, a folder or cannot be examined.
juce::int64 springFileTimeMs(const juce::File& file);

// passes runs of the first-order all-pass y[k] = -0.6 x[k] + x[k-1] + 0.6 y[k-1] over x, in place,
// each from zero history.
void applySpringAllPass(float* x, int n, int passes);

constexpr std::uint64_t springSeed = 19740214;

// The synthesised response for the tank at the rate; always finite. Another seed draws another
// noise of the same recipe (for measuring what the recipe gives on average).
juce::AudioBuffer<float> synthesiseSpringResponse(const SpringSettings& settings, const SpringTrims& trims,
                                                  double sampleRate, std::uint64_t seed = springSeed);

// The longest synthesised tank in seconds: the longest recipe length at decay 1 times the
// largest decay the length follows.
double springLongestTankSeconds();

// The longest response a tank file may hold: recorded tanks may ring on a little longer than the
// synthesised ones, so a few seconds more. Anything longer is no tank response and is refused
// before a sample is read, so a stated length (streaming writers leave 0xFFFFFFFE in the header)
// never sizes a buffer.
constexpr double springFileMarginSeconds = 4.0;
double springFileCeilingSeconds();

// The rates a tank file may state: from 1 kHz to four times 192 kHz, the highest rate an engine
// runs at.
constexpr double springFileMinRate = 1000.0;
constexpr double springFileMaxRate = 768000.0;

// A tank file is read whole before it is decoded; this is the most it may hold: two channels of
// 32-bit samples at the ceiling and the highest rate, and a megabyte of header and metadata.
juce::int64 maxSpringFileBytes();

// The first channel of a WAV (RIFF or RF64) or AIFF file, non-finite samples as 0. False when the
// file is larger than maxSpringFileBytes, a length its container states runs past its bytes, it
// does not decode, or its response is empty, past the ceiling or at a rate outside the bounds.
bool readSpringResponseFile(const juce::File& file, juce::AudioBuffer<float>& response, double& fileRate);
// The same for the bytes of such a file.
bool readSpringResponse(const void* data, std::size_t size, juce::AudioBuffer<float>& response,
                        double& fileRate);
