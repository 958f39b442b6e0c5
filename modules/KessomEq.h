#pragma once

#include "DelayRing.h"
#include "KessomEqSpectre.h"
#include "MatchedOnePole.h"

// Kessom EQ module (18): a three-band tone equaliser whose boosts pass through a saturating
// voice ("Kessomer"), or the oversampled five-band "Spectre". Both report five samples of
// latency.
constexpr int kessomEqLatencySamples = 5;

enum KessomEqModel : int
{
    keqKessomer = 0,
    keqSpectre = 1
};

enum KessomerVoice : int
{
    keqTube = 0,
    keqTape = 1,
    keqSolid = 2
};

// The Kessomer's filters: one-poles at 200, 400, 2200, 4500 and 8000 Hz (the last only for the
// "Tape" voice), replaced above 44.1 kHz by sections matched to their 44.1 kHz response.
constexpr int kessomerFilters = 5;

struct KessomerState
{
    float onePole[kessomerFilters][2] = {}; // filter, channel
    double matchedRate = 0.0;               // 0: the plain one-poles run
    MatchedOnePoleCoefficients matched[kessomerFilters];
    double matchedState[kessomerFilters][2][2] = {}; // filter, channel, s1/s2
};

struct KessomEqState
{
    KessomerState kessomer;
    SpectreState spectre;
    int modelCache = -1;
    bool paused = false; // the last block ran with the module off

    // Block values from the parameter pass.
    int model = keqKessomer;
    int voice = keqTape;
    float low = 0.0f, mid = 0.0f, high = 0.0f; // dB, scaled by the intensity
    SpectreBand bands[spectreBands];
};

// Matched sections for rates above 44.1 kHz; the first unstable fit keeps the plain one-poles.
void prepareKessomer(KessomerState& state, double sampleRate);
void resetKessomer(KessomerState& state);

// The three bands in place; boosts through the voice, cuts linear. Gains within 0.05 dB of 0
// leave samples and state untouched.
void processKessomerEq(KessomerState& state, float* left, float* right, int n, int voice, double sampleRate,
                       float lowDb, float midDb, float highDb);

void prepareKessomEq(KessomEqState& state, double sampleRate, bool withSpectre);
void resetKessomEq(KessomEqState& state);

// The model of this block: a switch to "Spectre" clears its stage and snaps its blend.
void selectKessomEqModel(KessomEqState& state, int model);

// An active block: the model in place, the Kessomer through its five-sample output delay.
// "Spectre" in an engine that never prepared it passes the input through that delay.
void processKessomEq(KessomEqState& state, StereoRing& outputDelay, float* left, float* right, int n,
                     double sampleRate);

// A block with the module off: the output is the chain's delayed dry copy. The Kessomer's output
// delay keeps following the input meanwhile, and "Spectre" starts afresh from those samples when
// the module comes back, so that no stale audio comes out of either.
void pauseKessomEq(KessomEqState& state, StereoRing& outputDelay, const float* left, const float* right,
                   int n);
