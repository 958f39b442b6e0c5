#include "StateTrees.h"

#include "OutsideData.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace
{
const juce::Identifier idParam{"PARAM"};
const juce::Identifier idId{"id"};
const juce::Identifier idValue{"value"};

float floatFromBits(std::uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::uint32_t bitsOfFloat(float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// A normalised value n in [0, 1] with plainOf(n) == plain, where plainOf does not decrease with n:
// first the range's own mapping, then a binary search over the floats of [0, 1] (whose bit
// patterns are ordered like their values), then the few floats around the mapping in case
// rounding bends the order. Falls back to the range's own mapping.
template <typename PlainOf> float findNormalised(float plain, float mapped, PlainOf&& plainOf)
{
    if (!std::isfinite(plain) || plainOf(mapped) == plain) return mapped;

    std::uint32_t lo = 0, hi = bitsOfFloat(1.0f);
    while (lo < hi)
    {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (plainOf(floatFromBits(mid)) >= plain)
            hi = mid;
        else
            lo = mid + 1;
    }
    if (plainOf(floatFromBits(lo)) == plain) return floatFromBits(lo);

    float down = mapped, up = mapped;
    for (int i = 0; i < 16; ++i)
    {
        down = std::nextafter(down, 0.0f);
        up = std::nextafter(up, 1.0f);
        for (float n : {down, up})
            if (plainOf(n) == plain) return n;
    }
    return mapped;
}

// Whether the framework reads the number without overflow: it collects the exponent's digits in
// an int, so more than nine of them (after leading zeros) overflow it.
bool frameworkReadsNumber(const juce::String& text)
{
    const int e = text.indexOfAnyOf("eE");
    if (e < 0) return true;
    auto digits =
        text.substring(e + 1).trimCharactersAtStart("+-").initialSectionContainingOnly("0123456789");
    return digits.trimCharactersAtStart("0").length() <= 9;
}
} // namespace

bool readFiniteNumber(const juce::var& value, double& out)
{
    if (value.isVoid() || value.isUndefined()) return false;
    if (value.isString())
    {
        const auto text = value.toString().trim();
        const auto lower = text.toLowerCase();
        if (text.isEmpty() || lower.contains("nan") || lower.contains("inf")) return false;
    }
    const double d = value.isString() ? readLeadingNumber(value.toString()) : (double)value;
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
}

void keepCurrentValuesWhereEntriesAreMissing(juce::ValueTree& tree, juce::AudioProcessorValueTreeState& state)
{
    std::map<juce::String, juce::RangedAudioParameter*> byId;
    for (auto* p : state.processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p)) byId[ranged->paramID] = ranged;
    const auto current = [](juce::RangedAudioParameter* p)
    { return (double)p->convertFrom0to1(p->getValue()); };

    // Every entry of a parameter, since the parameter tree takes its value from the last one.
    std::set<juce::String> present;
    for (auto entry : tree)
    {
        const auto id = entry.getProperty(idId).toString();
        const auto found = byId.find(id);
        if (found == byId.end()) continue;
        present.insert(id);
        double stored = 0.0;
        const auto value = entry.getProperty(idValue);
        if (!readFiniteNumber(value, stored))
            entry.setProperty(idValue, current(found->second), nullptr);
        else if (value.isString() && !frameworkReadsNumber(value.toString()))
            entry.setProperty(idValue, stored, nullptr);
    }

    for (auto* p : state.processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p);
        if (ranged == nullptr || present.count(ranged->paramID) > 0) continue;
        juce::ValueTree entry(idParam);
        entry.setProperty(idId, ranged->paramID, nullptr);
        entry.setProperty(idValue, current(ranged), nullptr);
        tree.appendChild(entry, nullptr);
    }
}

float normalisedForExactPlain(const juce::RangedAudioParameter& parameter, float plain)
{
    return findNormalised(plain, parameter.convertTo0to1(plain),
                          [&](float n) { return parameter.convertFrom0to1(n); });
}

void replaceStateKeepingPlainValues(juce::AudioProcessorValueTreeState& state, const juce::ValueTree& tree)
{
    // The stored values first: the replace writes the values it arrived at back into the tree.
    // The tree connects a parameter to the last entry that carries its ID.
    std::map<juce::String, juce::ValueTree> lastEntry;
    for (const auto& child : tree)
        lastEntry[child.getProperty(idId).toString()] = child;

    std::vector<std::pair<juce::RangedAudioParameter*, float>> stored;
    for (auto* p : state.processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p);
        if (ranged == nullptr) continue;
        const auto found = lastEntry.find(ranged->paramID);
        const auto entry = found != lastEntry.end() ? found->second : juce::ValueTree();
        double value = 0.0;
        if (entry.isValid() && readFiniteNumber(entry.getProperty(idValue), value) &&
            std::abs(value) <= (double)std::numeric_limits<float>::max())
            stored.emplace_back(ranged, (float)value);
    }

    state.replaceState(tree);

    for (const auto& [ranged, plain] : stored)
    {
        auto* reported = state.getRawParameterValue(ranged->paramID);
        if (reported == nullptr || reported->load() == plain) continue;

        // The tree reports the plain value of the parameter's normalised value, and the
        // parameter keeps the plain value of what it was given.
        const auto reportedFor = [p = ranged](float n)
        { return p->convertFrom0to1(p->convertTo0to1(p->convertFrom0to1(n))); };
        const float n = findNormalised(plain, ranged->convertTo0to1(plain), reportedFor);
        if (reportedFor(n) == plain) ranged->setValueNotifyingHost(n);
    }
}
