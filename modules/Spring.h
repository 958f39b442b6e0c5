#pragma once

#include "PartitionedConvolver.h"
#include "SpringImpulse.h"
#include "../platform/WorkerPool.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// Spring module (16): a spring reverb that only drum hits excite. Eight band detectors of the mid
// signal find hits in the snare range and open gates that let them through to a convolution with
// a tank response; the reverb is added to the unchanged input.
constexpr int springDetectorBands = 8;

// The spring's convolution layout: a direct head, then partitions of the head's block up to the
// first level, and longer ones beyond. Costs least per sample for responses of seconds; above
// 96 kHz, where a response holds over half a million taps, a further level keeps the cost in
// proportion to the rate.
constexpr int springHeadBlock = 128;
const std::vector<int>& springLevelBlocks(double sampleRate);

// A tank response ready to play: shaped, scaled for the rate, and transformed into the partition
// spectra of the spring's layout (a convolver without inputs that only holds them). Immutable and
// shared by every engine that plays the same response at the same rate.
using SpringResponse = PartitionedConvolver;

// The wet level at a given frequency is the one at 48 kHz at every rate: a response normalised to
// a fixed energy has an in-band gain that grows with the square root of its rate.
double springRateLevel(double sampleRate);

// The response for the settings at the rate: the tank file when there is one that decodes (its
// time in fileTime, 0 without one), else the synthesised tank. Taps beyond maxLength are dropped.
// Built once per response, rate and length, and shared while anyone holds it. Off the audio thread.
std::shared_ptr<const SpringResponse> springResponse(const SpringSettings& settings, const SpringTrims& trims,
                                                     double sampleRate, int maxLength, juce::int64& fileTime);

// What the producers (preparation, the file poll, the background build) share with the audio
// thread, and with builds still running after the engine is gone. Responses reach the audio
// thread through `slots`: a producer fills a slot the audio thread is not reading, then stores
// its number + 1 in handoff with release ordering; the audio thread takes it and stores 0. The
// audio thread only ever reads the slots, never copies or drops them, so every response is freed
// on another thread.
struct SpringExchange
{
    static constexpr int slotCount = 4; // playing, ringing out, waiting, and one being handed on
    juce::CriticalSection lock;         // producers only; the audio thread never takes it
    std::array<std::shared_ptr<const SpringResponse>, slotCount> slots;
    std::atomic<int> handoff{0};       // 0 nothing pending, else the pending slot + 1
    std::atomic<int> busy{0};          // bit k: the audio thread may read slot k
    unsigned long long generation = 0; // a prepare makes builds started before it stale
    bool building = false;             // a background build is on its way
};

struct SpringState
{
    SpringTrims trims = defaultSpringTrims();
    juce::String key;         // change key of the response last built
    juce::int64 fileTime = 0; // modification time of the tank file the last build saw; 0 without one

    std::shared_ptr<SpringExchange> exchange = std::make_shared<SpringExchange>();
    // Preparation and the poll build under this lock, and so does a background build when it
    // hands its result on. The audio thread never takes it.
    juce::CriticalSection& buildLock = exchange->lock;
    // The poll's builds: one still queued when the engine goes is never run.
    WorkerPool::Owner builds;

    // Two convolution streams that play shared responses: one takes the excitation; the other
    // rings out the response before on silence once a new one took over, so nothing is cut or
    // clicks. Each holds the signal of its stream only, with room for the longest response the
    // rate can have.
    std::array<PartitionedConvolver, 2> convolver;
    std::array<int, 2> slotOf{-1, -1}; // the exchange slot each stream plays; -1 none
    int active = 0;                    // the stream that receives the excitation
    int waitingSlot = -1;              // a response taken from the hand-off, not yet playing
    int busyBits = 0;                  // the audio thread's copy of exchange->busy
    int capacity = 0;                  // the longest response the streams can play
    double preparedRate = 0.0;

    enum SpareState : int
    {
        spareIdle,    // cleared, silent
        spareRinging, // the previous response rings out on silence after a switch
        spareFading   // a ring-out cut short by a newer response
    };
    int spare = spareIdle;
    int spareCountdown = 0; // samples left in the ring-out
    float spareGain = 1.0f; // fading ring-out
    std::vector<double> wetOut, spareOut;
    std::vector<float> silence;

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

    // Block values from the parameter pass.
    float amount = 0.0f;
    int tank = 0;
    // Set by the parameter pass while the module is off: the tails and gates it left stand still
    // meanwhile, and are cleared when it comes back rather than played late.
    bool paused = false;
};

// Builds the response for the settings (the tank file when there is a readable one, else by
// synthesis), records its key and file time, and puts it in place at once, dropping any pending
// one. Then the streams, detectors and gates are set up for the rate and block size.
void prepareSpring(SpringState& state, const SpringSettings& settings, double sampleRate,
                   int maximumBlockSize);

// The response prepareSpring will ask for, as a job that makes it beforehand on another thread
// (into the shared cache), so that other set-ups go on meanwhile.
std::function<void()> springDesignAhead(const SpringState& state, const SpringSettings& settings,
                                        double sampleRate);

// Detectors, gates, envelopes and the streams' signal cleared; a pending response stays.
void resetSpring(SpringState& state);

// The file poll: when the tank, the key or the file's time changed, records them and starts the
// build of the new response on the process's pool, which leaves it for the audio
// thread. Does nothing while a response is pending or being built. True when it started a build.
// Also lets go of responses the audio thread no longer plays.
bool pollSpring(SpringState& state, const SpringSettings& settings, int& springTank, double sampleRate);

// Whether a response is being built or waits for the audio thread.
bool springResponsePending(const SpringState& state);

// A block in place: takes a pending response, then (for amounts above 0.001) detects, gates,
// shapes and convolves, and adds the reverb to both channels. Allocates nothing.
void processSpring(SpringState& state, float* left, float* right, int n, double sampleRate, float amount,
                   int tank);

// The response the excitation plays through now.
const SpringResponse* activeSpringResponse(const SpringState& state);

// Convolves n samples in place with the playing stream. Audio thread; allocates nothing.
void runSpringConvolution(SpringState& state, float* samples, int n);
