/*
 * Builds the processor and switches it between flavours. The constructor creates the main,
 * oversampled and phase engines, takes snapshots of raw parameter values from the flavour texts
 * and splits each flavour's chain into runs at the oversampled or the host rate. From then on
 * applyFlavour only copies a snapshot into the engines and updates their masks, with no text to
 * parse. engineList, engineKinds and the per-engine value tables share one index, so their order
 * must stay the same. startClean returns a prepared instance to a fresh state for reset().
 */
#include "BrizzerProcessor.h"

#include "../editor/VerarudOvovor.h"
#include "../modules/SortIndices.h"
#include "BrizzPreset.h"

namespace
{
ParameterList createBrizzerLayout()
{
    using Range = juce::NormalisableRange<float>;
    ParameterList layout;
    // In these ranges an interval of 0 means continuous and a skew of 1 means linear.
    layout.push_back(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"brizz", 0}, "Brizz",
                                                                 Range(0, 1, 0, 1), 0.5f));
    layout.push_back(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"input", 0}, "Input (dB)",
                                                                 Range(-12, 12, 0, 1), 0.0f));
    layout.push_back(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"output", 0},
                                                                 "Output (dB)", Range(-12, 12, 0, 1), 0.0f));
    // The raw value of a choice is its index, which selects the row in the flavour arrays, so the
    // order of these names must match the flavour table.
    layout.push_back(std::make_unique<juce::AudioParameterChoice>(
        juce::ParameterID{"flavor", 0}, "Flavor", juce::StringArray{"Butter", "Honey", "Jam", "Charred"}, 0));
    layout.push_back(
        std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"extra", 0}, "Extra Brizzed", false));
    layout.push_back(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"mix", 0}, "Mix",
                                                                 Range(0, 1, 0, 1), 1.0f));
    // The index is the oversampling mode used throughout: 0 off, 1 for 2x, 2 for 4x.
    layout.push_back(std::make_unique<juce::AudioParameterChoice>(juce::ParameterID{"os", 0}, "Oversample",
                                                                  juce::StringArray{"Off", "2x", "4x"}, 0));
    layout.push_back(
        std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"bypass", 0}, "Bypass", false));
    layout.push_back(std::make_unique<juce::AudioParameterBool>(
        juce::ParameterID{"bright", 1}, "Brightness Match", false,
        juce::AudioParameterBoolAttributes().withAutomatable(false)));
    return layout;
}

// Sets one bit per module index, so index 3 contributes 8. A prefix that yields a negative index
// is skipped without notice, so a misspelt one simply leaves its module out.
ModuleMask maskOf(std::initializer_list<const char*> prefixes)
{
    ModuleMask mask = 0;
    for (const char* p : prefixes)
        if (const int m = moduleIndexFromPrefix(p); m >= 0) mask |= 1 << m;
    return mask;
}
} // namespace

float trimmedOutputGain(float outGainDb, float trimDb)
{
    // For example, 20 dB with a trim of 6 gives 24, not 26.
    const float s = outGainDb + trimDb;
    return s < -24.0f ? -24.0f : std::min(s, 24.0f);
}

ModuleMask fullEngineModuleMask()
{
    return maskOf({"cass", "harm", "pres", "tone", "tape", "glue", "buss", "col", "drv", "tex", "sq", "wid",
                   "keq", "clip", "flt", "pun", "vulf"});
}

// The intersection drops lev, knock and fin, which the full engine's list does not have, so a
// phase engine holds no module that the full engines lack.
ModuleMask phaseEngineModuleMask()
{
    return maskOf({"lev", "harm", "knock", "pres", "tone", "tape", "glue", "fin", "col", "drv", "tex", "wid",
                   "keq", "flt"}) &
           fullEngineModuleMask();
}

// The fence is built as an argument, hence before the base class and members of the delegated
// constructor, whose trees it has to cover.
BrizzerProcessor::BrizzerProcessor() : BrizzerProcessor(TimerFence()) {}

// One fence covers all ten trees: each fence costs the message thread a round trip, and a host
// building instances on several threads would otherwise queue ten of them per instance ahead of
// its own messages. The engines' trees need it as much as the product's, although no host ever
// sees them: the race is between a tree's constructor and the framework's timer callbacks on the
// message thread, whoever owns the tree. The trees' own fences find this one open and do nothing.
// It keeps the message thread out for as long as it is held, so it covers only the building of the
// bare trees and engines; their parameters (most of their cost) come after it went.
BrizzerProcessor::BrizzerProcessor(TimerFence&& fence)
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this),
      mainEngine(fullEngineModuleMask(), specialTypeBit("sq:Omnipressor"), SketchProcessor::Unfinished{})
{
    const int omnipressor = specialTypeBit("sq:Omnipressor");
    // Slots 0 and 1 are the 2x and 4x engines and hold the same modules as the main engine, since
    // a run at the oversampled rate may contain any of them. Slots 4 and 5 stay null, so loops
    // over engineSlots must check.
    for (int slot : {0, 1})
        engineSlots[(size_t)slot] = std::make_unique<SketchProcessor>(fullEngineModuleMask(), omnipressor,
                                                                      SketchProcessor::Unfinished{});
    const ModuleMask phaseMask = phaseEngineModuleMask();
    for (int slot : {2, 3, 6, 7, 8, 9})
        engineSlots[(size_t)slot] =
            std::make_unique<SketchProcessor>(phaseMask, 0, SketchProcessor::Unfinished{});
    fence.release();

    parameters.adopt(juce::Identifier("BRIZZER"), createBrizzerLayout());
    mainEngine.finish(createParameterLayout());
    for (auto& engine : engineSlots)
        if (engine != nullptr) engine->finish(createParameterLayout());

    bypassParameter = parameters.getParameter("bypass");
    parameters.state.setProperty("stateVersion", "0.7.2", nullptr);

    // Looked up once here, so that later reads are a plain atomic load instead of a search by
    // name.
    refs.brizz = parameters.getRawParameterValue("brizz");
    refs.input = parameters.getRawParameterValue("input");
    refs.output = parameters.getRawParameterValue("output");
    refs.flavor = parameters.getRawParameterValue("flavor");
    refs.extra = parameters.getRawParameterValue("extra");
    refs.mix = parameters.getRawParameterValue("mix");
    refs.os = parameters.getRawParameterValue("os");
    refs.bypass = parameters.getRawParameterValue("bypass");
    refs.bright = parameters.getRawParameterValue("bright");
    construction_faults::checkpoint();

    // Index 0 must be the main engine: buildFlavours reads engineParamValues[0] as that engine's
    // table. The kinds below follow the same order.
    engineList = {&mainEngine,          engineSlots[0].get(), engineSlots[1].get(),
                  engineSlots[2].get(), engineSlots[3].get(), engineSlots[6].get(),
                  engineSlots[7].get(), engineSlots[8].get(), engineSlots[9].get()};
    engineKinds = {engineMember, engineOversampled, engineOversampled, enginePhase, enginePhase,
                   enginePhase,  enginePhase,       enginePhase,       enginePhase};

    for (auto* engine : engineList)
    {
        // The engines' slots are never compared here and their level match stays off, so nothing
        // reads their loudness or the match's powers.
        auto settings = engine->currentSettings();
        settings.meterSlots = false;
        settings.trackLevelMatch = false;
        engine->setSettings(settings);
        std::vector<std::atomic<float>*> values;
        for (auto* p : engine->getParameters())
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p);
            // A parameter that is not ranged still gets a null entry, so a position in this table
            // stays equal to the parameter's position in the engine.
            values.push_back(ranged != nullptr ? engine->tree().getRawParameterValue(ranged->paramID)
                                               : nullptr);
        }
        engineParamValues.push_back(std::move(values));
    }

    // Has to come after the value tables it reads and before applyFlavour, which needs the
    // snapshots and masks it makes.
    buildFlavours();
    construction_faults::checkpoint();

    for (auto* engine : engineList)
    {
        intensityValues.push_back(engine->tree().getRawParameterValue("intensity"));
        globalBypassValues.push_back(engine->tree().getRawParameterValue("global_bypass"));
        intMatchValues.push_back(engine->tree().getRawParameterValue("int_match"));
    }

    // appliedUnionMask starts at -1, with all bits set, so this first call sees a difference and
    // hands the engines their masks.
    applyFlavour(0, false);

    BrizzPreset preset;
    if (loadDefaultPreset(preset))
    {
        // Converts a plain value to the 0..1 range that the parameter's setter takes. Only the
        // product's parameters change here; the engines follow when prepareToPlay applies the
        // flavour from them.
        auto set = [this](const char* id, float plain)
        {
            if (auto* p = parameters.getParameter(id)) p->setValueNotifyingHost(p->convertTo0to1(plain));
        };
        set("flavor", (float)preset.flavor);
        set("brizz", preset.lever);
        set("extra", preset.extra ? 1.0f : 0.0f);
        set("input", preset.input);
        set("output", preset.output);
        set("mix", preset.mix);
        set("os", (float)preset.os);
        defaultPresetApplied = true;
    }

    parameters.state.setProperty("leverTouched", "0", nullptr);
    // Comes after the state properties are set, so the editor's copy includes them. No lock is
    // needed, as nothing else can reach the instance during construction.
    refreshLabels();
    construction_faults::checkpoint();
}

BrizzerProcessor::~BrizzerProcessor()
{
    // Heap engines go from the last slot down, before the member engine.
    for (int slot = (int)engineSlots.size(); --slot >= 0;)
        engineSlots[(size_t)slot].reset();
}

bool BrizzerProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    // A layout without input buses becomes the disabled set, which matches none of the accepted
    // pairs and is refused. Stereo into mono is refused too.
    const auto in = layouts.inputBuses.isEmpty() ? juce::AudioChannelSet() : layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    using Set = juce::AudioChannelSet;
    return (in == Set::stereo() && out == Set::stereo()) || (in == Set::mono() && out == Set::stereo()) ||
           (in == Set::mono() && out == Set::mono());
}

juce::AudioProcessorEditor* BrizzerProcessor::createEditor()
{
    return new VerarudOvovor(*this);
}

namespace
{
// What the flavour texts make of an engine's parameters: the same for every instance, so the
// first instance works it out with its member engine and every later one copies it.
struct FlavourDesign
{
    // The second index is 0 for the plain text and 1 for the extra one.
    FlavourSnapshot snapshots[numFlavours][2];
    // Covers the modules switched on in either text, so toggling extra never changes a flavour's
    // mask.
    ModuleMask unionMask[numFlavours] = {};
    std::array<std::array<int, numModules>, numFlavours> chainOrders{};
    // True when either text of the flavour has tex_crush above zero.
    bool crush[numFlavours] = {};
};

// Loads each text into the engine and reads the result back through table, which must therefore
// hold that same engine's values. The engine is left with the last text loaded; the constructor
// overwrites it through applyFlavour.
FlavourDesign designFlavours(SketchProcessor& engine, const std::vector<std::atomic<float>*>& table)
{
    FlavourDesign design;
    const int outGainIndex = engineParameterIndex("out_gain");
    auto* texCrush = engine.tree().getRawParameterValue("tex_crush");

    for (int f = 0; f < numFlavours; ++f)
    {
        for (int extra = 0; extra < 2; ++extra)
        {
            const auto& record = flavourTable[f];
            engine.loadSketchText(extra == 0 ? record.plainStateText : record.extraStateText);
            const float trim = extra == 0 ? record.plainTrimDb : record.extraTrimDb;

            for (int m = 0; m < numModules; ++m)
                if (auto* on = engine.tree().getRawParameterValue(juce::String(modulePrefixes[m]) + "_on"))
                    if (on->load() > 0.5f) design.unionMask[f] |= 1 << m;

            // The chain order comes from the plain text alone and serves both variants, since a
            // flavour has one set of segments.
            if (extra == 0)
            {
                float positions[numModules];
                for (int m = 0; m < numModules; ++m)
                    positions[m] =
                        engine.tree().getRawParameterValue(juce::String(modulePrefixes[m]) + "_pos")->load();
                sortIndicesByKey(positions, design.chainOrders[(size_t)f].data(), numModules);
            }

            if (texCrush != nullptr && texCrush->load() > 0.0f) design.crush[f] = true;

            auto& snapshot = design.snapshots[f][extra];
            // Null entries stay 0 in the snapshot to keep the indices aligned; applyFlavour skips
            // null values when writing.
            snapshot.assign(table.size(), 0.0f);
            for (size_t i = 0; i < table.size(); ++i)
            {
                if (table[i] == nullptr) continue;
                const float value = table[i]->load();
                snapshot[i] = (int)i == outGainIndex ? trimmedOutputGain(value, trim) : value;
            }
        }
    }
    return design;
}
} // namespace

// The static design is initialised under the language's own guard: instances constructed at once
// on several threads wait for the first to finish it, then copy it. Each instance still sets its
// own look-ahead and segments.
void BrizzerProcessor::buildFlavours()
{
    // Made once per process (parsing the eight texts was a quarter of constructing an instance),
    // immutable afterwards.
    static const FlavourDesign design = designFlavours(mainEngine, engineParamValues[0]);
    for (int f = 0; f < numFlavours; ++f)
    {
        unionMask[f] = design.unionMask[f];
        for (int extra = 0; extra < 2; ++extra)
            snapshots[f][extra] = design.snapshots[f][extra];
    }

    // Reserve the largest squeeze look-ahead any flavour uses with the squeeze switched on.
    const int lookIndex = engineParameterIndex("sq_look");
    const int onIndex = engineParameterIndex("sq_on");
    int best = -1;
    for (const auto& flavour : snapshots)
        for (const auto& snapshot : flavour)
            if (snapshot[(size_t)lookIndex] >= 0.0f && snapshot[(size_t)onIndex] > 0.5f)
                best = std::max(best, (int)std::lround(snapshot[(size_t)lookIndex]));
    // With no squeeze switched on, best stays -1 and the engines keep their setting. Otherwise all
    // of them get the same mode, capped at 2, so a look value of 3 reserves mode 2.
    if (best >= 0)
        for (auto* engine : engineList)
        {
            auto settings = engine->currentSettings();
            settings.lookaheadMode = std::min(best, 2);
            engine->setSettings(settings);
        }

    // Reads unionMask, so it must follow the loop that fills it.
    splitChains(design.chainOrders, design.crush);
}

// Gives each active module a rate, then groups neighbours of equal rate into segments and collects
// the two group masks. The masks are only ever added to, so they must be zero on entry.
void BrizzerProcessor::splitChains(const std::array<std::array<int, numModules>, numFlavours>& chainOrders,
                                   const bool crush[numFlavours])
{
    // These also appear in phaseCapable, but the test for them comes first, so they are fixed to
    // the host rate and do not follow their neighbours.
    const ModuleMask baseRateModules = maskOf({"col", "drv", "tape", "tex"});
    const ModuleMask phaseCapable = maskOf({"lev", "harm", "knock", "pres", "tone", "tape", "glue", "fin",
                                            "col", "drv", "tex", "wid", "keq", "flt"});

    for (int f = 0; f < numFlavours; ++f)
    {
        const auto& order = chainOrders[(size_t)f];
        // With crush in use the texture module loses its host-rate permission and falls through to
        // code 0, the oversampled run.
        const ModuleMask allowed = crush[f] ? (allModulesMask & ~(1 << modTexture)) : allModulesMask;

        // Run codes: -1 off, 0 oversampled, 1 host rate, 2 either.
        int code[numModules];
        for (int k = 0; k < numModules; ++k)
        {
            const int m = order[(size_t)k];
            if (!maskHas(unionMask[f], m))
                code[k] = -1;
            else if (maskHas(baseRateModules, m) && maskHas(allowed, m))
                code[k] = 1;
            else if (maskHas(phaseCapable, m) && maskHas(allowed, m))
                code[k] = 2;
            else
                code[k] = 0;
        }

        // An "either" module joins the nearest preceding decided run, else the following one.
        int last = -1;
        // Joining a neighbour avoids needless changes of rate. With codes 2, 0, 2, 1, 2 this pass
        // gives 2, 0, 0, 1, 1, and the backward pass turns the leading 2 into 0. Modules that are
        // off do not interrupt a run.
        for (int k = 0; k < numModules; ++k)
        {
            if (code[k] == 0 || code[k] == 1)
                last = code[k];
            else if (code[k] == 2 && last >= 0)
                code[k] = last;
        }
        // Zero is the fallback: a chain with no decided module at all runs oversampled. A 2 still
        // standing in the last place means exactly that, since the forward pass found nothing
        // before it.
        int next = 0;
        if (code[numModules - 1] == 0 || code[numModules - 1] == 1)
            next = code[numModules - 1];
        else if (code[numModules - 1] == 2)
            code[numModules - 1] = 0;
        for (int k = numModules - 2; k >= 0; --k)
        {
            if (code[k] == 0 || code[k] == 1)
                next = code[k];
            else if (code[k] == 2)
                code[k] = next;
        }

        auto& list = segments[f];
        list.clear();
        int prev = -1, start = 0;
        for (int k = 0; k < numModules; ++k)
        {
            // An inactive module neither starts nor ends a run. It may lie within a segment's
            // range, but it is in neither group mask.
            if (code[k] == -1) continue;
            const int m = order[(size_t)k];
            if (code[k] == 1)
                baseRateGroupMask[f] |= 1 << m;
            else
                oversampledGroupMask[f] |= 1 << m;
            if (prev < 0) prev = code[k];
            if (code[k] != prev)
            {
                // The end is exclusive and the next run starts at the same position, so segments
                // meet without gaps. The codes 0, 0, 0, 1, 1 yield {0, 3, false} here and a
                // host-rate run from 3.
                list.push_back({start, k, prev == 1});
                prev = code[k];
                start = k;
            }
        }
        // Closes the last run at the end of the chain. If every module is off, prev is still -1
        // and the flavour gets one oversampled segment over the whole chain, so the list is never
        // empty.
        list.push_back({start, numModules, prev == 1});
        list.front().first = 0;
    }
}

// Switches all engines to one flavour variant by storing the snapshot straight into their raw
// values, then updates the masks if they differ. The flavour is clamped, so an index out of range
// picks the nearest valid one.
void BrizzerProcessor::applyFlavour(int flavour, bool extra)
{
    const int c = juce::jlimit(0, numFlavours - 1, flavour);
    const auto& snapshot = snapshots[c][extra ? 1 : 0];

    for (size_t i = 0; i < engineList.size(); ++i)
    {
        const auto& values = engineParamValues[i];
        for (size_t j = 0; j < values.size() && j < snapshot.size(); ++j)
        {
            auto* value = values[j];
            // Intensity and global bypass belong to writeEngineIntensity; copying them from the
            // snapshot would undo the user's macro amount.
            if (value != nullptr && value != intensityValues[i] && value != globalBypassValues[i])
                value->exchange(snapshot[j]);
        }
        // Comes after the copy so that it overrides whatever the flavour text held for int_match.
        if (intMatchValues[i] != nullptr) intMatchValues[i]->exchange(0.0f);
    }

    const ModuleMask u = unionMask[c], o = oversampledGroupMask[c], b = baseRateGroupMask[c];
    // Toggling extra keeps the masks, so the pad and align delays run on. A change of masks clears
    // them, because they hold audio from the previous chain.
    if (u != appliedUnionMask || o != appliedOversampledMask || b != appliedBaseRateMask)
    {
        appliedUnionMask = u;
        appliedOversampledMask = o;
        appliedBaseRateMask = b;
        for (size_t i = 0; i < engineList.size(); ++i)
        {
            auto* engine = engineList[i];
            const ModuleMask kindMask = engineKinds[i] == engineMember        ? u
                                        : engineKinds[i] == engineOversampled ? o
                                                                              : b;
            engine->setProcessMask(kindMask);
        }
        clearPadAndAlign();
    }

    currentFlavour = c;
    currentExtra = extra ? 1 : 0;
}

void BrizzerProcessor::applyFlavourFromParameters()
{
    applyFlavour(juce::jlimit(0, numFlavours - 1, (int)refs.flavor->load()), refs.extra->load() > 0.5f);
}

// The macro amount is every engine's intensity; global bypass is the product's own business.
void BrizzerProcessor::writeEngineIntensity(float brizz)
{
    for (size_t i = 0; i < engineList.size(); ++i)
    {
        // Both pointers are checked, since a lookup may have found no such parameter in the
        // engine's tree.
        if (intensityValues[i] != nullptr) intensityValues[i]->exchange(brizz);
        if (globalBypassValues[i] != nullptr) globalBypassValues[i]->exchange(0.0f);
    }
}

// No fade, unity gains, the oversampling mode of the parameters in force, a fresh detector.
void BrizzerProcessor::snapRenderState()
{
    // Both ends of the dry crossfade get the same mode, and with dryCrossfade at 1 there is
    // nothing left to blend.
    currentOs = dryFromOs = juce::jlimit(0, 2, (int)refs.os->load());
    dryCrossfade = 1.0f;
    fadeState = configFadeIdle;
    fadeHold = 0;
    fadePos = 1.0f;
    inputGainCurrent = outputGainCurrent = compGainCurrent = 1.0f;
    // Starts at the parameter's value, unlike the gains, which restart at unity.
    mixCurrent = refs.mix->load();
    bypassMix = refs.bypass->load() > 0.5f ? 1.0f : 0.0f;
    fastEnvelope = slowEnvelope = 0.0f;
    detectorArmed = true;
}

// Fills the rings without resizing them, so it works on empty ones before the first prepare too.
// The dry delay is left alone, because the dry signal does not depend on the flavour.
void BrizzerProcessor::clearPadAndAlign()
{
    for (auto& ring : padDelay)
        std::fill(ring.begin(), ring.end(), 0.0f);
    for (auto& ring : alignDelay)
        std::fill(ring.begin(), ring.end(), 0.0f);
    padIndex = 0;
    alignIndex = 0;
}

void BrizzerProcessor::reset()
{
    // dryDelay is empty until the first prepare, which gives it at least one sample. A second
    // reset with nothing processed in between returns here as well, since the state is already
    // clean.
    if (dryDelay[0].empty() || !processedSinceReset) return;
    processedSinceReset = false;
    startClean();
}

// Every engine, oversampler, delay line and render value clean, with the configuration of the
// parameters in force and no fade: what a prepare leaves, without designing or allocating.
void BrizzerProcessor::startClean()
{
    // Cleared before the parameters are read, as in prepareToPlay: a restore that sets the flag
    // after this point keeps it set for a later restart instead of being lost.
    restartPending.store(false);
    applyFlavourFromParameters();
    writeEngineIntensity(refs.brizz->load());
    // Engines that have not been prepared are passed over.
    for (auto* engine : engineList)
        if (engine->isPrepared()) engine->clearRunningState();

    if (oversampler2x != nullptr) oversampler2x->reset();
    if (oversampler4x != nullptr) oversampler4x->reset();
    for (auto& o : halfBand)
        o.reset();

    clearPadAndAlign();
    for (auto& ring : dryDelay)
        std::fill(ring.begin(), ring.end(), 0.0f);
    dryDelayIndex = 0;
    for (int c = 0; c < 2; ++c)
    {
        // Position and contents go back together, so the dry filter starts from silence as after a
        // prepare.
        std::fill(dryHistory[c].begin(), dryHistory[c].end(), 0.0);
        dryHistoryPos[c] = 0;
    }
    // Only the shelf's memory is cleared; its coefficients stay.
    for (auto& channel : shelfState)
        channel[0] = channel[1] = 0.0;

    snapRenderState();
    hitLevel.exchange(0.0f);
}

juce::dsp::Oversampling<float>* BrizzerProcessor::oversamplerFor(int mode) const
{
    // Any mode other than 1 or 2 gives null, so a caller that dereferences the result must pass
    // one of those after prepareToPlay has created the oversamplers. Ownership stays with the
    // processor.
    return mode == 1 ? oversampler2x.get() : mode == 2 ? oversampler4x.get() : nullptr;
}
