#pragma once

#include "../engine/SketchProcessor.h"
#include "../platform/TimerFence.h"
#include "FlavourTable.h"
#include "HalfBandOversampler.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

// What an entry of the engine list does: the member engine at the host rate, an oversampled
// engine, or a phase engine running one polyphase branch at the host rate.
using EngineKind = int;
enum : EngineKind
{
    engineMember = 0,
    engineOversampled = 1,
    enginePhase = 2
};

// A run of chain positions of one flavour, processed by the oversampled engine or, when
// baseRate, by the phase engines.
struct ChainSegment
{
    int first = 0;
    int end = 23;
    bool baseRate = false;
};

// Raw values of every engine parameter after a flavour text, with the trim added to out_gain.
using FlavourSnapshot = std::vector<float>;

using ConfigFadeState = int;
enum : ConfigFadeState
{
    configFadeIdle = 0,
    configFadeOut = 1,
    configFadeSilent = 2,
    configFadeIn = 3
};

ModuleMask fullEngineModuleMask();
// A flavour's output gain plus its trim, kept within the engine's -24..24 dB.
float trimmedOutputGain(float outGainDb, float trimDb);
ModuleMask phaseEngineModuleMask();

// The host-facing processor of Vidu Brizzer.
class BrizzerProcessor : public juce::AudioProcessor
{
public:
    BrizzerProcessor();
    ~BrizzerProcessor() override;

private:
    explicit BrizzerProcessor(TimerFence&& fence);

public:
    const juce::String getName() const override { return "Vidu Brizzer"; }
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 0.5; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    void reset() override;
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

    // The tree's own properties, for the editor on the message thread. Hosts save and restore on
    // any thread and the tree is not safe to share, so every use of it goes through stateLock.
    // The editor reads a copy that every change refreshes, so no tick or paint waits while a
    // host's restore is under way.
    struct StateLabels
    {
        juce::String presetName{"DEFAULT"}; // "DEFAULT" while the state names no preset
        juce::String leverTouched;
    };
    StateLabels stateLabels() const;
    void setStateProperty(const juce::Identifier& name, const juce::var& value);
    void removeStateProperty(const juce::Identifier& name);

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    void applyFlavour(int flavour, bool extra);
    void renderBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);

    // ----------------------------------------------------------------------------------------
    // Members in declaration order; the destructor releases them in reverse.

    ParameterTree parameters;
    SketchProcessor mainEngine;
    std::array<std::unique_ptr<SketchProcessor>, 10> engineSlots;
    std::atomic<float> hitLevel{0.0f};
    juce::RangedAudioParameter* bypassParameter = nullptr;
    std::vector<SketchProcessor*> engineList;
    std::vector<EngineKind> engineKinds;
    std::vector<std::vector<std::atomic<float>*>> engineParamValues;
    FlavourSnapshot snapshots[numFlavours][2];
    std::vector<std::atomic<float>*> intensityValues, globalBypassValues, intMatchValues;
    std::vector<ChainSegment> segments[numFlavours];
    ModuleMask oversampledGroupMask[numFlavours] = {};
    ModuleMask baseRateGroupMask[numFlavours] = {};
    ModuleMask appliedOversampledMask = 0;
    ModuleMask appliedBaseRateMask = 0;
    juce::AudioBuffer<float> phaseScratch, silentScratch;
    int currentFlavour = 0;
    int currentExtra = 0;
    int currentOs = 0;
    ModuleMask unionMask[numFlavours] = {};
    ModuleMask appliedUnionMask = -1;
    juce::AudioBuffer<float> monoScratch;
    bool defaultPresetApplied = false;
    std::atomic<bool> firstRestoreDone{false}; // hosts restore on any thread, two at once included
    bool processedSinceReset = false;
    // Set by a first restore after a default-preset start: the restored configuration takes over
    // at the next prepare, or at once at the first block when none has run since the last one.
    std::atomic<bool> restartPending{false};
    int fadeState = configFadeIdle;
    int fadeHold = 0;
    float fadePos = 1.0f;
    double sampleRate = 44100.0;
    int blockSize = 512;
    std::unique_ptr<juce::dsp::Oversampling<float>> oversampler2x, oversampler4x;
    // The render stage's up- and down-sampling: the same filters and results as the
    // oversamplers above (which give the latency and the dry path's measurement), in less time.
    HalfBandOversampler halfBand[2];
    int configLatency[3][numFlavours] = {};
    int maxLatency = 0;
    int oversamplingPad[3][numFlavours] = {};
    std::vector<float> padDelay[2];
    int padIndex = 0;
    std::vector<float> alignDelay[2];
    int alignIndex = 0;
    std::vector<double> dryMixFir[2];
    int dryFirDelay[2] = {};
    std::vector<double> dryHistory[2];
    int dryHistoryLength = 1;
    int dryHistoryChunk[2] = {1, 1};
    int dryHistoryPos[2] = {};
    juce::AudioBuffer<float> dryFirOut[2];
    juce::AudioBuffer<float> dryBlendScratch;
    int dryFromOs = 0;
    float dryCrossfade = 1.0f;
    double shelfB0 = 1.0, shelfB1 = 0.0, shelfB2 = 0.0, shelfA1 = 0.0, shelfA2 = 0.0;
    double shelfState[2][2] = {};
    float shelfGainDb = 0.0f;
    double shelfFrequency = 8000.0;
    double shelfSlope = 1.0;
    juce::AudioBuffer<float> dryCopy;
    std::vector<float> dryDelay[2];
    int dryDelayIndex = 0;
    float inputGainCurrent = 1.0f, outputGainCurrent = 1.0f, compGainCurrent = 1.0f, mixCurrent = 1.0f;
    float bypassMix = 0.0f;
    float fastEnvelope = 0.0f, slowEnvelope = 0.0f;
    bool detectorArmed = true;
    float attackCoeff = 0.0f, releaseCoeff = 0.0f, slowCoeff = 0.0f;

private:
    // Raw-value pointers of the product's own parameters, read once per block.
    struct ParamRefs
    {
        std::atomic<float>* brizz = nullptr;
        std::atomic<float>* input = nullptr;
        std::atomic<float>* output = nullptr;
        std::atomic<float>* flavor = nullptr;
        std::atomic<float>* extra = nullptr;
        std::atomic<float>* mix = nullptr;
        std::atomic<float>* os = nullptr;
        std::atomic<float>* bypass = nullptr;
        std::atomic<float>* bright = nullptr;
    } refs;

    juce::CriticalSection stateLock;
    mutable juce::SpinLock labelsLock;
    StateLabels lastLabels;
    void refreshLabels(); // with stateLock held, or while nothing else can reach the instance
    void applyRestoredTree(const juce::XmlElement& xml, const juce::Identifier& stateType);

    void buildFlavours();
    void applyFlavourFromParameters();
    void startClean();
    void renderSlices(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
    void writeEngineIntensity(float brizz);
    void splitChains(const std::array<std::array<int, numModules>, numFlavours>& chainOrders,
                     const bool crush[numFlavours]);
    void measureDryFir(int mode);
    void runEngines(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int n);
    void runOversampled(juce::AudioBuffer<float>& buffer, int n);
    void applyGainRamp(juce::AudioBuffer<float>& buffer, int n, float target, float& current);
    void runDetector(const float* left, int n);
    void runWet(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int n);
    int samplesToSilence(int n) const;
    void runBrightnessMatch(juce::AudioBuffer<float>& buffer, int n, float brizz, int mode, int flavour,
                            int extra);
    void runConfigFade(juce::AudioBuffer<float>& buffer, int n, bool osChanged);
    void copyDry(const juce::AudioBuffer<float>& buffer, int n, float mix, int os);
    const juce::AudioBuffer<float>& chooseDry(int n);
    void switchOversampling(int os, bool crossfadeDry);
    void clearPadAndAlign();
    void snapRenderState();

    juce::dsp::Oversampling<float>* oversamplerFor(int mode) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BrizzerProcessor)
};
