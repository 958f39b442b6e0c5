#pragma once

#include "Cla76Blue.h"
#include "Omnipressor.h"
#include "Squeeze76D.h"
#include "SqueezeLevels.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <vector>

// Squeeze module (14): a look-ahead delay with an undelayed side-chain, one compressor chosen
// from eleven types, and a punch stage ("Clean" transient shaper or "Choke" expander).

enum SqueezeType : int
{
    sqSmooth = 0,
    sqPump = 1,
    sqFet76 = 2,
    sqDevil = 3,
    sqSpectra = 4,
    sqOmni = 5,
    sqGulp = 6,
    sqDmg = 7,
    sqOmnipressor = 8,
    sqCla76Blue = 9,
    sq76D = 10
};

// Shared state of the generic types, one value per channel.
struct SqueezeTypeState
{
    std::array<float, 2> env1{}, env2{}, gain{1.0f, 1.0f}, filt{}, dryLevel{}, wetLevel{}, slowLevel{},
        lowpass{};
};

// The parametric feed-forward type "DMG".
struct DmgState
{
    float sampleRate = 44100.0f;
    // Cached controls: threshold dB, ratio, attack ms, release ms, knee dB, side-chain HPF Hz, RMS ms.
    float threshold = -30.0f, ratio = 4.0f, attackMs = 1.0f, releaseMs = 100.0f, kneeDb = 0.0f, hpfHz = 0.0f,
          rmsMs = 0.0f;
    bool dirty = true;
    bool rmsOn = false, hpfOn = false;
    float slope = 0.75f, kneeWidth = 0.0f, attackCoeff = 0.0f, releaseCoeff = 0.0f, rmsCoeff = 0.0f;
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    std::array<float, 2> smoothedGr{}, heldGr{}, meanSquare{}, z1{}, z2{};
};

struct DmgControls
{
    float threshold, ratio, attackMs, releaseMs, kneeDb, hpfHz, rmsMs;
};

// The squeeze's own punch stage.
struct SqueezePunchState
{
    static constexpr int ringSize = 2048;
    std::array<std::array<float, ringSize>, 2> punchRing{};
    int punchPos = 0;
    std::array<float, 2> fastEnv{}, slowEnv{}, bassLow{}, detectLow{}, fastGainA{}, fastGainB{}, slowGain{};
    float chokeEnv = 0.0f, chokeGainDb = 0.0f;
};

// What the parameter pass hands to the kernel for one block.
struct SqueezeBlock
{
    int type = sqSpectra;
    bool active = false;
    float amount = 0.0f;   // a: "sq_amt" x intensity for an active generic type, else 0
    float depth = 0.0f;    // "sq_amt" x intensity, the DMG depth
    float modelMix = 0.0f; // the depth clamped to 0..1, the mix of the modelled types
    float tweak[6] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    int punchType = 0;     // 0 "Clean", 1 "Choke"
    float punch = 0.0f;    // p
    int latency = 0;       // L, the squeeze latency that counts now
    int detectorDelay = 0; // Ds
    int punchDelay = 0;    // Dp
};

// Which costly sub-types the engine was built with.
struct SqueezeSubTypes
{
    bool dmg = false, omnipressor = false, cla76Blue = false, d76 = false;
};

struct SqueezeState
{
    static constexpr int ringSize = 2048; // the latency never exceeds 2000 samples
    std::array<std::array<float, ringSize>, 2> delayRing{};
    std::array<std::array<float, ringSize>, 2> sideRing{};
    int ringPos = 0;
    int latency = 0;  // base latency fixed at prepare
    int capacity = 1; // the prepared maximum block; longer blocks run in slices of it
    float sampleRate = 44100.0f;
    SqueezeSubTypes subTypes;

    std::array<std::vector<float>, 2> sideChain, dry;
    juce::dsp::Compressor<float> compressor;
    SqueezeTypeState types;
    DmgState dmg;
    SqueezePunchState punch;
    OmnipressorState omni;
    Cla76State cla;
    Squeeze76DState d76;

    SqueezeBlock block;
};

constexpr int squeezeMaxLatency = 2000;

// Base latency for a look-ahead mode (above 1: 4 ms, 1: 1 ms, below: one sample), raised to the
// Omnipressor delay in modes 1 and below when that type is available.
int squeezeBaseLatency(int lookaheadMode, double sampleRate, bool withOmnipressor);

// Detector delay Ds and punch delay Dp inside latency L for a look-ahead choice (0 "Off",
// 1 "1 ms", 2 "4 ms"), L1 being the 1 ms look-ahead.
void squeezeDelays(int latency, int shortLookahead, int look, int& detectorDelay, int& punchDelay);

void prepareSqueeze(SqueezeState& state, int lookaheadMode, double sampleRate, int maximumBlockSize,
                    SqueezeSubTypes subTypes);
// Clears every ring, envelope and sub-type state.
void resetSqueeze(SqueezeState& state);
// Clears the delay rings only (the latencies changed).
void clearSqueezeRings(SqueezeState& state);
// The reset on a change of "sq_type".
void squeezeTypeChanged(SqueezeState& state);

void updateDmg(DmgState& dmg, const DmgControls& controls);

// Processes one block in place with state.block; n may exceed the prepared maximum.
void processSqueeze(SqueezeState& state, float* left, float* right, int n);

// --- the generic types, on one channel of the delayed block in place -------------------------
struct GenericTypeInput
{
    float amount;
    const float* tweak;
    float sampleRate;
    int channel;
    const float* side; // the undelayed side-chain of the block ("Spectra", "Omni")
    float* sideRing;   // that channel's detector ring
    int ringPos;
    int detectorDelay;
};

void runFet76(SqueezeTypeState& s, const GenericTypeInput& in, float* x, int n);
void runDevil(SqueezeTypeState& s, const GenericTypeInput& in, float* x, int n);
void runSpectra(SqueezeTypeState& s, const GenericTypeInput& in, float* x, int n);
// "Spectra" over up to four channels at once, in[c] and x[c] for each.
void runSpectraChannels(SqueezeTypeState& s, const GenericTypeInput* in, float* const* x, int channels,
                        int n);
void runOmni(SqueezeTypeState& s, const GenericTypeInput& in, float* x, int n);
void runGulp(SqueezeTypeState& s, const GenericTypeInput& in, float* x, int n);

// The make-up curve of "Devil" in dB at amount a.
float devilMakeupDb(float amount);

// The notation shared by the types.
inline float squeezeDb(float v)
{
    const float u = v + 1.0e-6f;
    return u <= 0.0f ? -100.0f : std::max(-100.0f, levelDb(u));
}
inline float squeezeGain(float db)
{
    return db > -100.0f ? dbGain(db) : 0.0f;
}
// The coefficient 1 - e^(-1/(tau sr)) that moves a state toward its target with time constant tau
// seconds, accurate also for slow constants at high rates.
inline float squeezeCoeff(float tau, float sampleRate)
{
    return -std::expm1(-1.0f / (tau * sampleRate));
}
