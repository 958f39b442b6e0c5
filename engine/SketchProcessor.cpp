/*
 * Builds, prepares and resets the engine around its table of module passes. Construction adopts
 * the parameters, caches their raw-value pointers and lets the built modules construct themselves.
 * prepareToPlay then sets the modules up for a rate and block size, adds up their latencies and
 * sizes the buffers that depend on the sum, while clearRunningState only brings signal state back
 * to its start. Hooks in the pass table may be null, and moduleMask decides which modules are
 * asked at all. The parameters must be adopted before a prepare, and a prepare must come before a
 * clear has any effect.
 */
#include "SketchProcessor.h"

#include "../engine_editor/SketchEditor.h"
#include "../platform/EmbeddedView.h"
#include "../platform/WorkerPool.h"
#include "ModulePass.h"

#include <cmath>

// Once the delegated constructor returns, the object counts as constructed, so an exception thrown
// by finish() still runs the destructor.
SketchProcessor::SketchProcessor(int moduleMaskArg, int typeMaskArg)
    : SketchProcessor(moduleMaskArg, typeMaskArg, Unfinished{})
{
    finish(createParameterLayout());
}

SketchProcessor::SketchProcessor(int moduleMaskArg, int typeMaskArg, Unfinished)
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this), moduleMask(moduleMaskArg & allModulesMask), typeMask(typeMaskArg & allTypesMask),
      processMask(moduleMask)
{
}

void SketchProcessor::finish(ParameterList layout)
{
    // Must come first: the lookups by id below search the tree that this call fills.
    parameters.adopt(juce::Identifier("SKETCH"), std::move(layout));
    for (int i = 0; i < numModules; ++i)
        chainOrder[i] = i;

    for (int k = 0; k < 4; ++k)
    {
        // The atomic arrays have no initialiser in the class. Zero seconds also marks a slot as
        // unmeasured, which keeps its match gain at 0 dB.
        slotLoudness[k].store(0.0f);
        slotSeconds[k].store(0.0f);
    }

    // Kept as a pointer because the slot code compares against it to leave the bypass out of
    // sketches.
    bypassParameter = parameters.getParameter("global_bypass");

    for (int m = 0; m < numModules; ++m)
    {
        const juce::String prefix(modulePrefixes[m]);
        paramRefs[m].pos = parameters.getRawParameterValue(prefix + "_pos");
        paramRefs[m].in = parameters.getRawParameterValue(prefix + "_in");
        paramRefs[m].out = parameters.getRawParameterValue(prefix + "_out");
        paramRefs[m].mix = parameters.getRawParameterValue(prefix + "_mix");
        refs.on[m] = parameters.getRawParameterValue(prefix + "_on");
    }
    for (int n = 0; n < 6; ++n)
    {
        // The ids count from 1: n = 0 binds drv_tw1 and sq_tw1, n = 5 binds drv_tw6 and sq_tw6.
        drvTweaks[n] = parameters.getRawParameterValue("drv_tw" + juce::String(n + 1));
        sqTweaks[n] = parameters.getRawParameterValue("sq_tw" + juce::String(n + 1));
    }

    refs.intensity = parameters.getRawParameterValue("intensity");
    refs.inGain = parameters.getRawParameterValue("in_gain");
    refs.outGain = parameters.getRawParameterValue("out_gain");
    refs.mix = parameters.getRawParameterValue("mix");
    refs.intMatch = parameters.getRawParameterValue("int_match");
    refs.globalBypass = parameters.getRawParameterValue("global_bypass");
    refs.fltFollow = parameters.getRawParameterValue("flt_follow");

    for (int m = 0; m < numModules; ++m)
        for (const char* id : modulePass(m).params)
        {
            auto* value = parameters.getRawParameterValue(id);
            jassert(value != nullptr); // a module lists only parameters of the table
            // Pushed in list order, so a value's index here is its index in the module's params.
            moduleParamRefs[m].push_back(value);
        }

    // A parameter that fails the cast still takes a place, as null, so indexes stay in step with
    // getParameters(). Users of the list have to test for null.
    for (auto* p : getParameters())
        parameterList.push_back(dynamic_cast<juce::RangedAudioParameter*>(p));

    for (int m = 0; m < numModules; ++m)
        if (maskHas(moduleMask, m) && modulePass(m).construct != nullptr) modulePass(m).construct(*this);

    // Needs parameterList filled: the snapshot taken here is the baseline that later edits are
    // compared with.
    setCurrentSketch("Init", {}, true);
    construction_faults::checkpoint();

    // Last: nothing after it can fail, and the poll finds the engine complete.
    if (maskHas(moduleMask, modSpring)) springPoll.startTimer(2500);
}

// The timers, declared last, go first; nothing else of the engine runs on the message thread.
SketchProcessor::~SketchProcessor() = default;

bool SketchProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    return in == juce::AudioChannelSet::stereo() && out == juce::AudioChannelSet::stereo();
}

juce::AudioProcessorEditor* SketchProcessor::createEditor()
{
    // The caller takes ownership of the editor, as JUCE's createEditor contract has it.
    auto* editor = new SketchEditor(*this);
#if JUCE_LINUX || JUCE_BSD
    if (wrapperType == juce::AudioProcessor::wrapperType_LV2) keepEmbeddedViewInSync(*editor);
#endif
    return editor;
}

void SketchProcessor::springPollCallback()
{
    for (int m = 0; m < numModules; ++m)
        if (maskHas(moduleMask, m) && modulePass(m).timer != nullptr) modulePass(m).timer(*this);
}

// Works in dependent stages: rate and block size, module set-ups, latencies, then the rings and
// buffers sized from the latency sum. Moving a stage up would make it read values of the previous
// prepare.
void SketchProcessor::prepareToPlay(double newSampleRate, int maximumBlockSize)
{
    // A maximum of 0 or less still gives buffers of one sample.
    const int n = std::max(maximumBlockSize, 1);
    // The spring's file poll runs on the message thread and reads what a prepare writes.
    const juce::ScopedLock pollLock(spring.buildLock);

    // A host that sends no usable rate gets the rate every design assumes by default.
    sampleRate = std::isfinite(newSampleRate) && newSampleRate > 0.0 ? newSampleRate : 44100.0;
    preparedBlockSize = n;
    // 10 ms in samples, rounded down: 441 at 44100 Hz, 480 at 48000 Hz.
    slotHoldLength.store((int)(sampleRate * 0.01));

    // Module set-ups in the order their tables depend on: the cassette and squeeze fix latencies,
    // the per-sample modules come last.
    static constexpr int setUpOrder[numModules] = {
        modCassette,  modSqueeze, modPunch,    modVulf, modEchoBuss, modColor, modDrive,   modTexture,
        modFilter,    modBoom,    modWidth,    modDust, modKessomEq, modClip,  modSpring,  modLeveler,
        modHarmonics, modKnock,   modPresence, modTone, modTape,     modGlue,  modFinisher};
    // The costly first designs of a rate (the spring's response, the filter's fit) are made on the
    // process's pool meanwhile, while the set-ups below run; a set-up that comes to a design still
    // being made waits for it, and one whose design no thread has taken yet makes it itself.
    WorkerPool::Group designs;
    for (int m : setUpOrder)
        if (maskHas(moduleMask, m) && modulePass(m).designAhead != nullptr)
            if (auto job = modulePass(m).designAhead(*this)) designs.post(std::move(job));

    for (int m : setUpOrder)
        if (maskHas(moduleMask, m) && modulePass(m).prepare != nullptr) modulePass(m).prepare(*this);

    // Latencies are read only after the posted designs have finished.
    designs.wait();

    // Latencies of the modules this engine is built with, in baseLatency order.
    int* effective[6] = {&cassLatency, &sqLatency, &punLatency, &vulfLatency, &drvLatency, &keqLatency};
    int total = 0;
    for (int i = 0; i < 6; ++i)
    {
        // The index ties three lists together: i = 1 is the squeeze in latencyModules, baseLatency
        // and effective alike. A change of order in one has to be made in the others. A module
        // that is not built counts 0.
        const int m = latencyModules[i];
        const int value = maskHas(moduleMask, m) ? modulePass(m).latency(*this) : 0;
        baseLatency[i] = value;
        *effective[i] = value;
        total += value;
    }
    // One millisecond, but never more than the squeeze's full latency: at 44100 Hz this is 44
    // samples, or 30 if sqLatency is 30.
    sqShortLookahead =
        maskHas(moduleMask, modSqueeze) ? std::min((int)std::lround(0.001 * sampleRate), sqLatency) : 0;

    alignedDryLength = total + 1;
    alignedDryRing.resize(total);

    // Starts at the end that matches the switch, so playback does not open with a bypass fade.
    bypassRamp = refs.globalBypass->load() > 0.5f ? 1.0f : 0.0f;

    intensityCurve.assign((size_t)n, 1.0f);
    cassetteBlend.assign((size_t)n, 0.0f);
    alignedDryL.assign((size_t)n, 0.0f);
    alignedDryR.assign((size_t)n, 0.0f);

    setLatencySamples(total);

    sqDryRing.resize(sqLatency);
    punDryRing.resize(punLatency);
    vulfDryRing.resize(vulfLatency);
    drvDryRing.resize(drvLatency);
    drvInnerRing.resize(drvLatency);
    keqDryRing.resize(keqLatency);
    keqInnerRing.resize(keqLatency);

    // Room for one block on top of the whole latency sum, plus 8: n = 512 and total = 100 give 620
    // samples.
    chainInputL.assign((size_t)(n + 8 + total), 0.0f);
    chainInputR.assign((size_t)(n + 8 + total), 0.0f);
    chainInputPos = 0;

    // Reallocates only when the shape changes. Unlike the vectors around it, this buffer is not
    // cleared, so it has to be written before it is read.
    if (moduleScratch.getNumChannels() != 2 || moduleScratch.getNumSamples() != n)
        moduleScratch.setSize(2, n);
    moduleDryL.assign((size_t)n, 0.0f);
    moduleDryR.assign((size_t)n, 0.0f);
    clipScratchL.assign((size_t)n, 0.0f);
    clipScratchR.assign((size_t)n, 0.0f);

    // No type has index -1, so a type remembered from before this prepare cannot pass for the
    // current one.
    lastColorType = lastDriveType = lastSqueezeType = -1;

    prepared = true;
    updateModuleLatencies();

    // Both the value and its smoothing state jump to the parameter, so no glide from an old
    // intensity is heard.
    currentIntensity = refs.intensity->load();
    intensityState = currentIntensity;

    // Equal powers agree with the gain of 1, and being above zero they keep a ratio of the two
    // defined.
    levelMatchDryPower = 1.0e-9;
    levelMatchWetPower = 1.0e-9;
    levelMatchGain = 1.0;

    designKWeighting();
}

// Computes both K-weighting sections for the current sampleRate, so it has to run again after a
// rate change. Each set holds the numerator in c[0] to c[2] and the feedback terms in c[3] and
// c[4], with a0 divided out of the latter.
void SketchProcessor::designKWeighting()
{
    auto design = [this](double pif0, double q, double vh, double vb, double* c, bool highPass)
    {
        // Tangent warping of the bilinear transform: for the shelf at 48000 Hz, k = tan(5284.08 /
        // 48000), about 0.1105.
        const double k = std::tan(pif0 / sampleRate);
        const double a0 = 1.0 + k / q + k * k;
        if (highPass)
        {
            // The terms sum to 0, so DC is blocked. They are not divided by a0, and vh and vb play
            // no part here.
            c[0] = 1.0;
            c[1] = -2.0;
            c[2] = 1.0;
        }
        else
        {
            // At DC numerator and denominator both come to 4k²/a0, a gain of 1. At half the sample
            // rate the gain is vh, here 1.585 or about 4 dB.
            c[0] = (vh + vb * k / q + k * k) / a0;
            c[1] = 2.0 * (k * k - vh) / a0;
            c[2] = (vh - vb * k / q + k * k) / a0;
        }
        c[3] = 2.0 * (k * k - 1.0) / a0;
        c[4] = (1.0 - k / q + k * k) / a0;
    };

    design(5284.078578647628, 0.7071752369554196, 1.5848647011308556, 1.2587209302325617, kShelf, false);
    design(119.8061151453059, 0.5003270373238773, 0.0, 0.0, kHighPass, true);

    // Filter memory gathered under other coefficients would ring through the new ones.
    for (auto& channel : kState)
        for (auto& section : channel)
            for (auto& v : section)
                v = 0.0;
}

void SketchProcessor::clearRunningState()
{
    // Before the first prepare the buffers have no size and the modules no set-up to return to.
    if (!prepared) return;

    // dryRings() does not include this ring, so it is cleared on its own.
    alignedDryRing.clear();
    for (auto* ring : dryRings())
        ring->clear();
    std::fill(chainInputL.begin(), chainInputL.end(), 0.0f);
    std::fill(chainInputR.begin(), chainInputR.end(), 0.0f);
    chainInputPos = 0;

    // Resets run in index order; the dependency order of prepareToPlay matters only for set-ups.
    for (int m = 0; m < numModules; ++m)
        if (maskHas(moduleMask, m) && modulePass(m).reset != nullptr) modulePass(m).reset(*this);

    for (auto& channel : kState)
        for (auto& section : channel)
            for (auto& v : section)
                v = 0.0;

    // The same starting values as in prepareToPlay; a change to one place belongs in the other
    // too.
    bypassRamp = refs.globalBypass->load() > 0.5f ? 1.0f : 0.0f;
    currentIntensity = refs.intensity->load();
    intensityState = currentIntensity;
    levelMatchDryPower = 1.0e-9;
    levelMatchWetPower = 1.0e-9;
    levelMatchGain = 1.0;
    std::fill(intensityCurve.begin(), intensityCurve.end(), 1.0f);
    lastColorType = lastDriveType = lastSqueezeType = -1;
}
