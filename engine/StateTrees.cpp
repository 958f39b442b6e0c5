#include "StateTrees.h"

#include <cmath>

namespace
{
const juce::Identifier idParam{"PARAM"};
const juce::Identifier idId{"id"};
const juce::Identifier idValue{"value"};
} // namespace

bool readFiniteNumber(const juce::var& value, double& out)
{
    if (value.isVoid() || value.isUndefined())
        return false;
    if (value.isString())
    {
        const auto text = value.toString().trim();
        const auto lower = text.toLowerCase();
        if (text.isEmpty() || lower.contains("nan") || lower.contains("inf"))
            return false;
    }
    const double d = value.isString() ? value.toString().getDoubleValue() : (double) value;
    if (!std::isfinite(d))
        return false;
    out = d;
    return true;
}

void keepCurrentValuesWhereEntriesAreMissing(juce::ValueTree& tree, juce::AudioProcessorValueTreeState& state)
{
    auto& processor = state.processor;
    for (auto* p : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p);
        if (ranged == nullptr)
            continue;

        const double current = ranged->convertFrom0to1(ranged->getValue());
        auto entry = tree.getChildWithProperty(idId, ranged->paramID);
        double stored = 0.0;
        if (!entry.isValid())
        {
            entry = juce::ValueTree(idParam);
            entry.setProperty(idId, ranged->paramID, nullptr);
            entry.setProperty(idValue, current, nullptr);
            tree.appendChild(entry, nullptr);
        }
        else if (!readFiniteNumber(entry.getProperty(idValue), stored))
        {
            entry.setProperty(idValue, current, nullptr);
        }
    }
}
