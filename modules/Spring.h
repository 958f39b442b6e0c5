#pragma once

#include "SpringImpulse.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>

// Spring module (16): a spring reverb that only drum hits excite. Eight band detectors of the mid
// signal find hits in the snare range and open gates that let them through to the library
// convolution with a tank response; the reverb is added to the unchanged input.
constexpr int springDetectorBands = 8;

// How a response reaches a library convolution. A plain function and its context, so the audio
// thread hands responses on without allocating; the library's own load by default.
using SpringResponseLoad = void (*)(void* context, juce::dsp::Convolution& convolution,
                                    juce::AudioBuffer<float>&& response, double sampleRate);

// The library's load: mono, trimmed, normalised, queued for the convolutions' loader thread.
void loadSpringResponse(void* context, juce::dsp::Convolution& convolution,
                        juce::AudioBuffer<float>&& response, double sampleRate);

struct SpringState
{
    SpringTrims trims = defaultSpringTrims();
    juce::String key;         // change key of the response last built
    juce::int64 fileTime = 0; // modification time of the tank file the last build saw; 0 without one

    // Two library convolutions on one loader thread of their own, whatever the engine's modules.
    // One plays; a new response loads into the other, which takes over the excitation once it
    // reports the response in place while the first rings out its tail, so nothing is cut or
    // clicks. The library says only how long its response is, so the spare is emptied to a single
    // silent tap first and the new response is known by a length other than 1, however long the
    // loader takes. Preparation replaces them when the partitioning that suits the rate changes.
    // The loader's queue holds a few loads and disposals at a time; the library's default of a
    // thousand entries would be 400 kB of memory touched by every engine at construction.
    std::unique_ptr<juce::dsp::ConvolutionMessageQueue> loader =
        std::make_unique<juce::dsp::ConvolutionMessageQueue>(64);
    std::array<std::unique_ptr<juce::dsp::Convolution>, 2> convolution{
        std::make_unique<juce::dsp::Convolution>(*loader), std::make_unique<juce::dsp::Convolution>(*loader)};
    // At rates where the head would outgrow its longest, each response is split at farBoundary:
    // the taps before it stay in `convolution`, the rest go to a library convolution of its own
    // in `far`, whose latency is the boundary, fed the same excitation and summed. Two uniform
    // levels in one convolution would cost more per sample than the rate grows. Null (and a
    // boundary of 0) at lower rates.
    std::array<std::unique_ptr<juce::dsp::Convolution>, 2> far;
    int farBoundary = 0;
    int spareFarLength = 0; // taps of the far part on its way into the spare
    juce::AudioBuffer<float> farScratch;
    int active = 0;           // the instance that receives the excitation
    int convolutionHead = 0;  // head size they were built with; 0 for the library's default
    int convolutionBlock = 0; // the block they were prepared for; longer blocks are fed in pieces
    SpringResponseLoad loadResponse = loadSpringResponse; // every response goes in through this
    void* loadContext = nullptr;

    enum SpareState : int
    {
        spareIdle,     // nothing to do
        spareClearing, // a silent tap is on its way into the spare; the new response waits
        spareLoading,  // a new response is on its way into the spare
        spareSettling, // it arrived; the library's own crossfade inside the spare runs out
        spareRinging,  // the previous response rings out on silence after the switch
        spareFading    // a ring-out cut short by a newer response
    };
    int spare = spareIdle;
    int spareCountdown = 0; // samples left in the settling and ringing states
    // A response taken from the hand-off that waits for the spare to be emptied.
    juce::AudioBuffer<float> waitingBuffer, waitingSilence, waitingFar, waitingFarSilence;
    double waitingRate = 0.0;
    bool waiting = false;
    float spareGain = 1.0f; // fading ring-out
    juce::AudioBuffer<float> spareScratch;

    juce::AudioBuffer<float> excitation;
    std::array<juce::dsp::StateVariableTPTFilter<float>, springDetectorBands> detector;
    float envFast[springDetectorBands] = {};
    float envSlow[springDetectorBands] = {};
    float gate[springDetectorBands] = {};
    int hold[springDetectorBands] = {};
    float globalGate = 0.0f;
    float excitationLow = 0.0f;
    float env636 = 0.0f, low636 = 0.0f;
    int globalHold = 0;

    // The single-slot hand-off of a new response to the audio thread: the producer writes the
    // buffer and its rate, then stores 1 with release ordering; the audio thread takes it and
    // stores 0. The producer writes only after seeing 0.
    juce::AudioBuffer<float> pendingBuffer;
    juce::AudioBuffer<float> pendingSilence; // the single silent tap that empties the spare first
    // With a split response: pendingBuffer holds the taps before the boundary, shaped as the
    // library shapes a whole response, and these the rest and the far convolution's silent tap.
    juce::AudioBuffer<float> pendingFar, pendingFarSilence;
    double pendingRate = 0.0;
    std::atomic<int> handoff{0};

    // Preparation and the file poll may run on different threads; they build under this lock.
    // The audio thread never takes it.
    juce::CriticalSection buildLock;

    // What the last full set-up loaded: a prepare that finds the same rate, partitioning, settings,
    // trims and file only clears the convolutions instead of building them again. A hand-off to
    // the audio thread changes what they hold, so it clears `valid`.
    struct Loaded
    {
        bool valid = false;
        double rate = 0.0;
        int piece = 0;
        SpringSettings settings;
        SpringTrims trims{};
        juce::int64 fileTime = 0;
    } loaded;

    // The pair a prepare at another rate or block replaced, kept with what it holds: a host that
    // goes back to where it was (44.1 to 48 kHz and back) takes it up again instead of building
    // the response into the library's convolutions once more. Costs the memory of a second pair.
    struct Parked
    {
        std::array<std::unique_ptr<juce::dsp::Convolution>, 2> convolution, far;
        int head = 0;
        int farBoundary = 0;
        Loaded loaded;
    } parked;

    // Block values from the parameter pass.
    float amount = 0.0f;
    int tank = 0;
    // Set by the parameter pass while the module is off: the tails and gates it left stand still
    // meanwhile, and are cleared when it comes back rather than played late.
    bool paused = false;
};

// Builds the response for the settings (the tank file when there is a readable one, else by
// synthesis), records its key and file time, and loads it into the convolution at once.
// Then the convolution, detectors and gates are set up for the rate and block size.
void prepareSpring(SpringState& state, const SpringSettings& settings, double sampleRate,
                   int maximumBlockSize);

// Detectors, gates, envelopes and the convolutions' tails cleared; a pending response stays.
void resetSpring(SpringState& state);

// The file poll: rebuilds when the tank, the key or the file's time changed, leaving the result
// for the audio thread. Does nothing while a response is pending. True when it rebuilt.
bool pollSpring(SpringState& state, const SpringSettings& settings, int& springTank, double sampleRate);

// A block in place: takes a pending response, then (for amounts above 0.001) detects, gates,
// shapes and convolves, and adds the reverb to both channels. Allocates nothing.
void processSpring(SpringState& state, float* left, float* right, int n, double sampleRate, float amount,
                   int tank);

// The convolution that receives the excitation (with a split response, its taps before the
// boundary).
inline juce::dsp::Convolution& activeSpringConvolution(SpringState& state)
{
    return *state.convolution[(size_t)state.active];
}

// The taps the convolutions of instance `slot` hold between them.
int springResponseLength(SpringState& state, int slot);

// Convolves n <= the prepared block's samples in place with instance `slot`'s response, both
// parts of a split one. Audio thread; allocates nothing.
void runSpringConvolution(SpringState& state, int slot, float* samples, int n);
