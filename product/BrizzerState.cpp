#include "BrizzerProcessor.h"

#include "../engine/OutsideData.h"
#include "../engine/StateTrees.h"

void BrizzerProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    juce::ValueTree state;
    {
        const juce::ScopedLock guard(stateLock);
        state = parameters.copyState();
    }
    for (const char* legacy : {"autoLin", "autoR0", "autoW0"})
        if (state.hasProperty(legacy)) state.removeProperty(legacy, nullptr);

    if (auto xml = state.createXml()) copyXmlToBinary(*xml, destData);
}

void BrizzerProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0) return;
    // The lock covers the tree only: the editor's writes never wait on the parameters' host calls.
    juce::Identifier stateType;
    {
        const juce::ScopedLock guard(stateLock);
        stateType = parameters.state.getType();
    }
    const auto xml = xmlFromStateBytes(data, sizeInBytes, stateType.toString().toRawUTF8());
    if (xml == nullptr || !xml->getTagName().equalsIgnoreCase(stateType.toString())) return;

    // The first restore after a start on the user's default preset: whatever the state does not
    // hold must end at its default, not at the preset's value. The parameters are atomics, so
    // neither the audio thread nor a host's prepare on another thread waits on this.
    const bool restart = !firstRestoreDone.exchange(true) && defaultPresetApplied;
    if (restart)
        for (auto* p : getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p))
                ranged->setValueNotifyingHost(ranged->getDefaultValue());

    for (auto* p : getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p);
        const bool discrete = dynamic_cast<juce::AudioParameterBool*>(p) != nullptr ||
                              dynamic_cast<juce::AudioParameterChoice*>(p) != nullptr;
        if (ranged == nullptr || !discrete) continue;
        const float v = ranged->getValue();
        const float s = ranged->convertTo0to1(ranged->convertFrom0to1(v));
        if (std::abs(v - s) > 1.0e-6f) ranged->setValueNotifyingHost(s);
    }

    applyRestoredTree(*xml, stateType);

    // Marked once every parameter holds its restored value: the next prepare, or else the first
    // block, puts that configuration in force at once, with no fade.
    if (restart) restartPending.store(true);
}

void BrizzerProcessor::applyRestoredTree(const juce::XmlElement& xml, const juce::Identifier& stateType)
{
    auto restored = juce::ValueTree::fromXml(xml);
    if (!restored.isValid()) return;
    if (restored.getType() != stateType)
    {
        // A root in another letter case is accepted, but saves keep writing the real type.
        juce::ValueTree renamed(stateType);
        renamed.copyPropertiesAndChildrenFrom(restored, nullptr);
        restored = renamed;
    }
    const juce::ScopedLock guard(stateLock);
    keepCurrentValuesWhereEntriesAreMissing(restored, parameters);
    replaceStateKeepingPlainValues(parameters, restored);

    auto& state = parameters.state;
    if (!state.hasProperty("stateVersion"))
    {
        if (auto* os = parameters.getParameter("os")) os->setValueNotifyingHost(os->convertTo0to1(0.0f));
        state.setProperty("stateVersion", "0.7.1", nullptr);
    }
    if (!state.hasProperty("leverTouched")) state.setProperty("leverTouched", "1", nullptr);
    refreshLabels();
}

BrizzerProcessor::StateLabels BrizzerProcessor::stateLabels() const
{
    const juce::SpinLock::ScopedLockType guard(labelsLock);
    return lastLabels;
}

void BrizzerProcessor::refreshLabels()
{
    const auto& state = parameters.state;
    StateLabels labels;
    if (state.hasProperty("presetName")) labels.presetName = state.getProperty("presetName").toString();
    labels.leverTouched = state.getProperty("leverTouched").toString();
    const juce::SpinLock::ScopedLockType guard(labelsLock);
    lastLabels = std::move(labels);
}

void BrizzerProcessor::setStateProperty(const juce::Identifier& name, const juce::var& value)
{
    const juce::ScopedLock guard(stateLock);
    parameters.state.setProperty(name, value, nullptr);
    refreshLabels();
}

void BrizzerProcessor::removeStateProperty(const juce::Identifier& name)
{
    const juce::ScopedLock guard(stateLock);
    parameters.state.removeProperty(name, nullptr);
    refreshLabels();
}
