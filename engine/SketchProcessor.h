#pragma once

#include "ModuleIndex.h"
#include "ParameterTable.h"

#include "../modules/Boom.h"
#include "../modules/Cassette.h"
#include "../modules/Clip.h"
#include "../modules/Color.h"
#include "../modules/DelayRing.h"
#include "../modules/Drive.h"
#include "../modules/Dust.h"
#include "../modules/EchoBuss.h"
#include "../modules/Filter.h"
#include "../modules/Finisher.h"
#include "../modules/Glue.h"
#include "../modules/Harmonics.h"
#include "../modules/KessomEq.h"
#include "../modules/Knock.h"
#include "../modules/Leveler.h"
#include "../modules/Presence.h"
#include "../modules/Punch.h"
#include "../modules/Spring.h"
#include "../modules/Squeeze.h"
#include "../modules/Tape.h"
#include "../modules/Texture.h"
#include "../modules/Tone.h"
#include "../modules/Vulf.h"
#include "../modules/Width.h"
#include "../platform/MessageTimer.h"
#include "../platform/ParameterTree.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <vector>

struct BlockContext;

// One of the engine's four compare slots.
struct SketchSlot
{
    bool empty = true;
    juce::String name;
    juce::String file;
    bool modified = false;
    std::vector<float> values;   // normalised, in parameter order
    std::vector<float> baseline; // the values the slot's sketch started from
};

enum SlotFadeState : int
{
    slotFadeIdle = 0,
    slotFadeOut = 1,
    slotFadeSilent = 2,
    slotFadeIn = 3
};

// What an owner sets: the rate factor and lookahead before it prepares, the chain range around
// a processBlock call, and whether the output stage meters for readers the owner has not got.
struct SketchSettings
{
    int rateFactor = 1;    // the engine's rate over the host's; before prepareToPlay
    int lookaheadMode = 2; // the squeeze's lookahead; before the first prepare
    int chainStart = 0;    // the chain positions a processBlock runs
    int chainEnd = numModules;
    bool runPreChain = true; // the input stage; false continues a block an earlier call began
    // False for an owner that never reads the slots' loudness: the slots stay unmetered.
    bool meterSlots = true;
    // False for an owner that never turns the level match on: with the match off, the output
    // stage then keeps no powers for it.
    bool trackLevelMatch = true;
};

// What the module passes in engine/passes/ receive: the module states and the processing state
// of the parameter pass and the chain loop around them. The engine owns it privately.
struct SketchCore
{
    SketchCore(ModuleMask modules, TypeMask types);

    int moduleLatency(int module) const;
    int chainInDelay() const;
    // Sum of the six effective module latencies, at the engine's own rate.
    int engineLatency() const
    {
        return cassLatency + sqLatency + punLatency + vulfLatency + drvLatency + keqLatency;
    }

    std::array<StereoRing*, 7> dryRings()
    {
        return {&sqDryRing,    &punDryRing, &vulfDryRing, &drvDryRing,
                &drvInnerRing, &keqDryRing, &keqInnerRing};
    }

    struct ModuleParamRefs
    {
        std::atomic<float>* pos = nullptr;
        std::atomic<float>* in = nullptr;
        std::atomic<float>* out = nullptr;
        std::atomic<float>* mix = nullptr;
    };

    SketchSettings settings;
    double sampleRate = 44100.0;
    const ModuleMask moduleMask;
    const TypeMask typeMask;
    ModuleMask processMask;
    int baseLatency[6] = {};   // cassette, squeeze, punch, vulf, drive, Kessom EQ
    int preparedBlockSize = 1; // the maximum block of the last prepare; module blocks never exceed it

    // Module state records, each owned by its unit in modules/ and driven through its pass in
    // engine/passes/.
    CassetteState cassette;
    LevelerState leveler;
    BoomState boom;
    HarmonicsState harmonics;
    KnockState knock;
    PresenceState presence;
    ToneState tone;
    TapeState tape;
    GlueState glue;
    FinisherState finisher;
    EchoBussState echoBuss;
    ColorState color;
    DriveState drive;
    TextureState texture;
    SqueezeState squeeze;
    WidthState width;
    DustState dust;
    KessomEqState kessomEq;
    ClipState clip;
    FilterState filter;
    PunchState punch;
    VulfState vulf;
    SpringState spring;

    StereoRing alignedDryRing;

    int cassLatency = 0, sqLatency = 0, punLatency = 0, vulfLatency = 0, drvLatency = 0, keqLatency = 0;
    int sqShortLookahead = 0;
    int alignedDryLength = 1;

    int chainOrder[numModules] = {};
    float moduleInGain[numModules] = {};
    float moduleOutGain[numModules] = {};
    float moduleMix[numModules] = {};
    float moduleInLog[numModules] = {};
    float moduleOutLog[numModules] = {};

    float currentIntensity = 1.0f;
    float blockStartIntensity = 1.0f; // what the parameter passes of the current block read
    // The smoothing runs in double: in float a slow one-pole stops short of its target once
    // each step falls below half an ulp, and would never snap (4x engines, level match).
    double intensityState = 1.0;

    // Level match (output stage).
    double levelMatchDryPower = 1.0e-9;
    double levelMatchWetPower = 1.0e-9;
    double levelMatchGain = 1.0;

    std::vector<float> intensityCurve, alignedDryL, alignedDryR, cassetteBlend;
    juce::AudioBuffer<float> moduleScratch;
    std::vector<float> moduleDryL, moduleDryR;
    std::vector<float> clipScratchL, clipScratchR;

    // Dry references of the latency modules; drive and Kessom EQ keep a second pair inside.
    StereoRing sqDryRing, punDryRing, vulfDryRing;
    StereoRing drvDryRing, drvInnerRing;
    StereoRing keqDryRing, keqInnerRing;

    juce::RangedAudioParameter* bypassParameter = nullptr;
    float bypassRamp = 0.0f;

    ModuleParamRefs paramRefs[numModules];
    // Raw values of each module's own parameters, in the order its ModulePass lists them.
    std::vector<std::atomic<float>*> moduleParamRefs[numModules];
    std::atomic<float>* drvTweaks[6] = {};
    std::atomic<float>* sqTweaks[6] = {};

    std::vector<float> chainInputL, chainInputR;
    int chainInputPos = 0;

    int lastColorType = -1, lastDriveType = -1, lastSqueezeType = -1;
    int springTank = -1;
    bool prepared = false;
};

// The module-chain engine: 23 effect modules in a chain ordered by their position parameters,
// with input and output stages, a state text, four compare slots and a saved state.
class SketchProcessor : public juce::AudioProcessor, private SketchCore
{
public:
    SketchProcessor(int moduleMaskArg, int typeMaskArg);
    // In two steps, for an owner of many engines: built unfinished (its tree without parameters),
    // then finished with the parameters of createParameterLayout(). The owner builds all of its
    // engines unfinished under one fence and finishes them after it let the fence go, so the
    // message thread is kept out only while the trees start and stop their timers. Nothing but
    // finish() and the destructor may be called before finish().
    struct Unfinished
    {
    };
    SketchProcessor(int moduleMaskArg, int typeMaskArg, Unfinished);
    void finish(ParameterList layout);
    ~SketchProcessor() override;

    const juce::String getName() const override { return "Tessarin"; }
    void prepareToPlay(double sampleRate, int maximumBlockSize) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 6.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorParameter* getBypassParameter() const override { return bypassParameter; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // --- module latencies -------------------------------------------------------------------
    // The latency modules in the order of baseLatency.
    static constexpr int latencyModules[6] = {modCassette, modSqueeze, modPunch,
                                              modVulf,     modDrive,   modKessomEq};

    using SketchCore::chainInDelay;
    using SketchCore::engineLatency;
    using SketchCore::moduleLatency;

    // --- what an owner sets ---------------------------------------------------------------------
    const SketchSettings& currentSettings() const { return settings; }
    void setSettings(const SketchSettings& newSettings) { settings = newSettings; }
    ModuleMask builtModules() const { return moduleMask; }
    TypeMask builtTypes() const { return typeMask; }
    ModuleMask processedModules() const { return processMask; }
    // Runs only the built modules of mask from the next block, with the latencies that follow.
    void setProcessMask(ModuleMask mask);

    bool isPrepared() const { return prepared; }

    ParameterTree& tree() { return parameters; }
    const ParameterTree& tree() const { return parameters; }

    // What the parameter pass and the chain loop keep, read-only: for benches and for tests that
    // check what a module's pass set up.
    const SketchCore& processingState() const { return *this; }

    // Clears running signal state without redesign or reallocation; only once prepared.
    void clearRunningState();

    // True while the spring file poll runs (only in engines built with the spring module).
    bool springPollRunning() const { return springPoll.isTimerRunning(); }
    // One turn of that poll (message thread).
    void pollSpringFile();

    // --- state text -------------------------------------------------------------------------
    juce::String createSketchText() const;
    void applySketchText(const juce::String& text);
    void loadSketchText(const juce::String& text);
    void loadSketchFile(const juce::File& file);

    // --- current sketch and compare slots ---------------------------------------------------
    void setCurrentSketch(const juce::String& name, const juce::String& file, bool restartLoudness);
    std::vector<float> snapshotParameterValues() const;
    bool isSketchModified();
    float slotMatchGainDb(int slot) const;
    void requestSlotSwitch(int slot);
    int performSlotSwitch();
    void copyCurrentToSlot(int slot);

    // What the editor shows of the current sketch and the slots: a copy taken under sketchLock.
    struct SketchView
    {
        juce::String name;
        juce::String file;
        bool modified = false; // isSketchModified
        int activeSlot = 0;
        int pendingSlot = -1;
        bool slotEmpty[4] = {true, true, true, true};
        bool slotModified[4] = {};
    };
    SketchView sketchView();
    // What a slot holds: a copy taken under sketchLock.
    SketchSlot slotContents(int slot);

    // The loudness match of the compare slots, which the editor's button turns on and off.
    bool loudMatchOn() const { return loudMatch.load(); }
    void setLoudMatch(bool on) { loudMatch.store(on); }
    // The slot's K-weighted loudness (LUFS) and the seconds of audio it was measured over.
    float slotLoudnessLufs(int slot) const;
    float slotMeteredSeconds(int slot) const { return slotSeconds[slot].load(); }
    // Replaces the monotonic clock the slot switch reads (milliseconds).
    void setMillisecondClock(std::function<double()> clock) { millisecondClock = std::move(clock); }
    // True while a slot switch waits for its fade; one turn of the timer that completes it
    // (message thread).
    bool slotSwitchPollRunning() const { return cmpTimer.isTimerRunning(); }
    void pollSlotSwitch();

private:
    // ----------------------------------------------------------------------------------------
    // Fields, in the order of declaration that construction and destruction follow; the
    // processing state, a base, comes before them.

    std::atomic<bool> loudMatch{false};
    ParameterTree parameters;
    // Milliseconds of a monotonic clock.
    std::function<double()> millisecondClock = [] { return juce::Time::getMillisecondCounterHiRes(); };

    // Compare slots, the current sketch and the pending switch. A host restores on a thread of
    // its own while the editor works on the message thread: every field here is read and written
    // under sketchLock, and the lock is held for copies and swaps only, never across parameter
    // writes, host notifications or parsing, so neither side waits on slow work of the other.
    SketchSlot slots[4];
    int activeSlot = 0;
    juce::CriticalSection sketchLock;
    juce::String currentName{"Init"};
    juce::String currentFile;
    bool currentModified = false;
    std::vector<float> currentBaseline;
    int pendingSlot = -1;
    double requestTimeMs = 0.0;
    // Restores under way, and a count every restore moves on when it starts and when it lands: a
    // switch decided before a restore stops writing its slot's values as soon as one begins.
    int restoresRunning = 0;
    std::atomic<unsigned> sketchGeneration{0};

    // Slot fade and loudness, shared with the audio thread through atomics.
    std::atomic<int> slotFadeState{slotFadeIdle};
    std::atomic<int> fadeHoldSamples{0};
    // The silent hold of a switch (10 ms at the engine's rate), set by prepare: the message
    // thread never reads the rate a host thread may be preparing.
    std::atomic<int> slotHoldLength{441};
    float fadeGain = 1.0f;
    double slotMatchGain = 1.0;
    std::atomic<double> lastAudioMs{-1.0e9};
    std::atomic<int> meterSlot{0};
    std::atomic<float> slotLoudness[4];
    std::atomic<float> slotSeconds[4];

    // K-weighting of the slot loudness: shelf then high-pass, direct form I.
    double kShelf[5] = {};
    double kHighPass[5] = {};
    double kState[2][2][4] = {};

    // The message-thread timers come last: they start once everything else is built and stop
    // before anything else goes. The compare timer completes a pending slot switch; the spring's
    // file poll runs only in engines built with the spring.
    MessageTimer cmpTimer{[this] { pollSlotSwitch(); }};
    MessageTimer springPoll{[this] { pollSpringFile(); }};

    struct RestoreInProgress;

    // With sketchLock held: drops a pending switch and lets a fade it began come back in.
    void cancelPendingSwitch();
    void storeCurrentInto(SketchSlot& slot);

    // Cached raw-value pointers of the parameters read every block.
    struct GlobalRefs
    {
        std::atomic<float>* intensity = nullptr;
        std::atomic<float>* inGain = nullptr;
        std::atomic<float>* outGain = nullptr;
        std::atomic<float>* mix = nullptr;
        std::atomic<float>* intMatch = nullptr;
        std::atomic<float>* globalBypass = nullptr;
        std::atomic<float>* fltFollow = nullptr;
        std::atomic<float>* on[numModules] = {};
    } refs;

    std::vector<juce::RangedAudioParameter*> parameterList; // in layout order

    // Decibels behind moduleInGain/moduleOutGain, so the exponentials run only on a change.
    struct GainCache
    {
        float inDb = std::numeric_limits<float>::quiet_NaN();
        float outDb = std::numeric_limits<float>::quiet_NaN();
    } gainCache[numModules];
    bool blockIntensityConstant = false;

    void processSlice(float* left, float* right, int n);
    void processOwnBlock(const BlockContext& context, int module, float* left, float* right);
    void runInputStage(float* left, float* right, int n, float target, float smoothing, float lnIn);
    double smoothingStart() const;
    void runIntensityOnly(int n, float target, float smoothing);
    double smoothIntensity(double start, int n, float target, float smoothing);
    void runChain(BlockContext& context, float* left, float* right, int n, int start, int end);
    void runOutputStage(float* left, float* right, int n);
    double matchGainAndMix(float* left, float* right, int n, bool measure);
    void meterSlotLoudness(double weightedSquares, int n);
    void applySlotGainAndFade(float* left, float* right, int n, int s);
    void designKWeighting();
    void updateModuleLatencies();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SketchProcessor)
};
