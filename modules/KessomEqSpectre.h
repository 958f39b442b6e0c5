#pragma once

// Kessom EQ model "Spectre": five boost-only bands whose boosts are saturated and high-passed at
// an oversampled rate reached through cascaded polyphase IIR half-band stages, blended against
// the input delayed by five samples when no band boosts. Double precision throughout.

constexpr int spectreMaxStages = 3;
constexpr int spectreMaxSections = 5; // per branch
constexpr int spectreBands = 5;
constexpr int spectreDryLength = 5;

// One branch of a half-band stage: first-order all-pass sections in cascade.
struct SpectreBranch
{
    int sections = 0;
    double coef[spectreMaxSections] = {};
};

struct SpectreBranchMemory
{
    double prevIn[spectreMaxSections] = {};
    double prevOut[spectreMaxSections] = {};
};

struct SpectreBand
{
    int type = -1; // 0 low shelf, 1 peak, 2 high shelf
    double frequency = -1.0, gain = -1.0, q = -1.0;

    bool operator==(const SpectreBand&) const = default;
};

struct SpectreState
{
    // Set only by prepareSpectre: an engine without the type bit never runs this model.
    bool prepared = false;

    double rate = 44100.0;
    int factor = 8, stageCount = 3;

    struct StageSpec
    {
        int coefficients = 0;
        double transition = 0.0;
    } stages[spectreMaxStages];

    // Coefficients per stage, shared by the up- and down-sampler of both channels.
    SpectreBranch branchA[spectreMaxStages], branchB[spectreMaxStages];

    struct ChannelStage
    {
        SpectreBranchMemory upA, upB, downA, downB;
        double downLastB = 0.0;
    } memory[2][spectreMaxStages];

    SpectreBand designed[spectreBands]; // as last designed
    bool active[spectreBands] = {};
    double bandCoef[spectreBands][5] = {}; // b0, b1, b2, a1, a2 over a0
    double bandState[spectreBands][2][2] = {};

    double postHighPass[5] = {};
    double postState[2][2] = {};

    double dryHistory[2][spectreDryLength] = {};
    int dryIndex = 0;

    double blend = 0.0;
    bool firstBlock = true;
};

// n coefficients of a polyphase IIR half-band filter with transition bandwidth tbw (fraction of
// the rate).
void designHalfBandCoefficients(int n, double tbw, double* out);

// Oversampling stages for the rate, post high-pass, every memory cleared, bands undesigned.
void prepareSpectre(SpectreState& state, double sampleRate);

// Clears every filter memory, the dry history and its index, and snaps the next block's blend
// (model switch, reset). Band coefficients stay.
void clearSpectre(SpectreState& state);

// Redesigns the bands whose values differ from the last design (types fixed: low shelf, three
// peaks, high shelf). A band is active while its gain is above 0 dB.
void designSpectreBands(SpectreState& state, const SpectreBand (&bands)[spectreBands]);

// One input sample of a channel (0 left, 1 right) through up-sampling, the saturated bands and
// down-sampling.
double processSpectreStage(SpectreState& state, int channel, double x);

// A block in place: the blend between the processed signal and the five-sample dry history.
void processSpectre(SpectreState& state, float* left, float* right, int n);
