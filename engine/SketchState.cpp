/*
 * Saves the parameters, the current sketch and the filled inactive slots as one XML state in
 * binary form, and restores them from it. Saving copies the shared fields under sketchLock and
 * builds the slot tree after releasing it. Restoring takes the sketch data out of the tree,
 * replaces the parameters, and only then swaps in the slots and sketch fields under the lock.
 * RestoreInProgress spans that whole replacement.
 */
#include "OutsideData.h"
#include "SketchProcessor.h"
#include "StateTrees.h"

#include <cmath>
#include <limits>

namespace
{
const juce::Identifier idSketchName{"sketchName"};
const juce::Identifier idSketchFile{"sketchFile"};
const juce::Identifier idSketchModified{"sketchModified"};
const juce::Identifier idSketchSlots{"SKETCH_SLOTS"};
const juce::Identifier idSlot{"SLOT"};
const juce::Identifier idValues{"VALUES"};
const juce::Identifier idParam{"PARAM"};
const juce::Identifier idId{"id"};
const juce::Identifier idValue{"value"};

// A relative path is resolved against the working directory. An empty one stays empty, since
// resolving it would yield the working directory itself.
juce::String fullPathOrEmpty(const juce::String& path)
{
    if (path.isEmpty()) return {};
    return juce::File::getCurrentWorkingDirectory().getChildFile(path).getFullPathName();
}

// Finite numbers beyond float's range become its largest values; the range clamps them anyway.
float narrowToFloat(double value)
{
    const double limit = (double)std::numeric_limits<float>::max();
    return (float)juce::jlimit(-limit, limit, value);
}

} // namespace

void SketchProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    auto state = parameters.copyState();

    // A copy under the lock; the tree is built from it afterwards.
    SketchSlot slotCopies[4];
    int active = 0;
    {
        const juce::ScopedLock lock(sketchLock);
        state.setProperty(idSketchName, currentName, nullptr);
        state.setProperty(idSketchFile, currentFile, nullptr);
        state.setProperty(idSketchModified, isSketchModified(), nullptr);
        active = activeSlot;
        // The active slot is left out because its values are the live parameters, already held by
        // the copied state.
        for (int k = 0; k < 4; ++k)
            if (k != active && !slots[k].empty) slotCopies[k] = slots[k];
    }

    juce::ValueTree slotsTree(idSketchSlots);
    slotsTree.setProperty("active", active, nullptr);
    for (int k = 0; k < 4; ++k)
    {
        const auto& slot = slotCopies[k];
        if (slot.empty) continue;

        juce::ValueTree slotTree(idSlot);
        slotTree.setProperty("index", k, nullptr);
        slotTree.setProperty("name", slot.name, nullptr);
        slotTree.setProperty("file", slot.file, nullptr);
        slotTree.setProperty("modified", slot.modified, nullptr);

        // Plain values keyed by parameter ID, so reading them back does not depend on the order of
        // parameterList.
        juce::ValueTree values(idValues);
        const size_t count = std::min(slot.values.size(), parameterList.size());
        for (size_t j = 0; j < count; ++j)
            if (auto* p = parameterList[j])
                values.setProperty(p->paramID, (double)p->convertFrom0to1(slot.values[j]), nullptr);

        slotTree.appendChild(values, nullptr);
        slotsTree.appendChild(slotTree, nullptr);
    }
    state.appendChild(slotsTree, nullptr);

    if (auto xml = state.createXml()) copyXmlToBinary(*xml, destData);
}

// Marks a restore as under way for as long as it lives, and moves the generation on at both
// ends: a slot switch neither starts nor keeps writing while the parameters are being replaced.
struct SketchProcessor::RestoreInProgress
{
    explicit RestoreInProgress(SketchProcessor& e) : engine(e)
    {
        const juce::ScopedLock lock(engine.sketchLock);
        // A count rather than a flag: when restores overlap, it stays above zero until the last
        // one ends.
        ++engine.restoresRunning;
        ++engine.sketchGeneration;
    }
    ~RestoreInProgress()
    {
        const juce::ScopedLock lock(engine.sketchLock);
        --engine.restoresRunning;
        ++engine.sketchGeneration;
    }
    SketchProcessor& engine;
};

void SketchProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // The early returns all come before the first change to the processor, so unusable data leaves
    // it as it was.
    if (data == nullptr || sizeInBytes <= 0) return;
    const auto xml = xmlFromStateBytes(data, sizeInBytes);
    if (xml == nullptr) return;

    auto tree = juce::ValueTree::fromXml(*xml);
    if (!tree.isValid()) return;

    const juce::String name = tree.getProperty(idSketchName, "Untitled");
    const juce::String file = tree.getProperty(idSketchFile, juce::String());
    const bool modified = readFlag(tree.getProperty(idSketchModified), false);
    // Taken before the lists are removed below. Without a list the copy is invalid, so the active
    // slot becomes 0 and the loop over the children does nothing.
    const auto slotsCopy = tree.getChildWithName(idSketchSlots).createCopy();

    tree.removeProperty(idSketchName, nullptr);
    tree.removeProperty(idSketchFile, nullptr);
    tree.removeProperty(idSketchModified, nullptr);
    // Every slot list goes, not just the first, so later saves never carry stale copies.
    for (int i = tree.getNumChildren(); --i >= 0;)
        if (tree.getChild(i).hasType(idSketchSlots)) tree.removeChild(i, nullptr);

    bool hasFollow = false;
    for (const auto& child : tree)
        if (child.getProperty(idId).toString() == "flt_follow") hasFollow = true;
    // Must run before the missing entries are filled in, which would otherwise give this parameter
    // its current value instead of 1.
    if (!hasFollow)
    {
        juce::ValueTree follow(idParam);
        follow.setProperty(idId, "flt_follow", nullptr);
        follow.setProperty(idValue, 1.0, nullptr);
        tree.appendChild(follow, nullptr);
    }

    // Declared before the final lock and so destroyed after it is released: the generation moves
    // on again only once the slots and names are in place.
    const RestoreInProgress restoring(*this);
    {
        const juce::ScopedLock lock(sketchLock);
        cancelPendingSwitch();
    }

    keepCurrentValuesWhereEntriesAreMissing(tree, parameters);
    replaceStateKeepingPlainValues(parameters, tree);

    // The slots are built outside the lock and swapped in under it.
    const int active =
        slotsCopy.isValid() ? juce::jlimit(0, 3, readWholeNumber(slotsCopy.getProperty("active"), 0)) : 0;
    SketchSlot restored[4];
    for (const auto& child : slotsCopy)
    {
        // With active 2, a child with index 2 is skipped because the parameters already hold that
        // slot; -1 and 4 are skipped as out of range.
        const int index = readWholeNumber(child.getProperty("index"), -1);
        if (!child.hasType(idSlot) || index < 0 || index > 3 || index == active) continue;

        auto& slot = restored[index];
        const auto values = child.getChildWithName(idValues);
        // A later child with the same index replaces the earlier one, so the list must not grow to
        // twice its length.
        slot.values.clear();
        // Pushes one value per list entry, null ones included, to keep the indices aligned with
        // parameterList. An unreadable value becomes the parameter's current one, which by now is
        // the restored one.
        for (auto* p : parameterList)
        {
            double stored = 0.0;
            if (p != nullptr && values.isValid() && readFiniteNumber(values.getProperty(p->paramID), stored))
                slot.values.push_back(normalisedForExactPlain(*p, narrowToFloat(stored)));
            else
                slot.values.push_back(p != nullptr ? p->getValue() : 0.0f);
        }
        slot.baseline = slot.values;
        slot.name = child.getProperty("name", "Untitled").toString();
        slot.file = child.getProperty("file", juce::String()).toString();
        slot.modified = readFlag(child.getProperty("modified"), false);
        slot.empty = false;
    }
    const auto fullFile = fullPathOrEmpty(file);

    const juce::ScopedLock lock(sketchLock);
    // A request made while the parameters were being replaced is dropped too.
    cancelPendingSwitch();
    // After the swap the old slots sit in restored, which outlives the lock, so their memory is
    // freed outside it.
    for (int k = 0; k < 4; ++k)
        std::swap(slots[k], restored[k]);
    activeSlot = active;

    for (int k = 0; k < 4; ++k)
    {
        slotLoudness[k].store(0.0f);
        slotSeconds[k].store(0.0f);
    }
    meterSlot.store(activeSlot);

    setCurrentSketch(name, fullFile, true);
    // Set after setCurrentSketch so that the stored flag has the last word.
    currentModified = modified;
}
