#include "SketchProcessor.h"

#include <cmath>

void SketchProcessor::setCurrentSketch(const juce::String& name, const juce::String& file, bool restartLoudness)
{
    const juce::ScopedLock lock(sketchLock);
    if (restartLoudness)
        slotSeconds[juce::jlimit(0, 3, activeSlot)].store(0.0f);
    currentName = name;
    currentFile = file;
    currentModified = false;
    currentBaseline = snapshotParameterValues();
}

std::vector<float> SketchProcessor::snapshotParameterValues() const
{
    std::vector<float> values;
    values.reserve(parameterList.size());
    for (auto* p : parameterList)
        values.push_back(p != nullptr ? p->getValue() : 0.0f);
    return values;
}

bool SketchProcessor::isSketchModified()
{
    const juce::ScopedLock lock(sketchLock);
    if (currentModified)
        return true;

    const size_t count = std::min(parameterList.size(), currentBaseline.size());
    for (size_t i = 0; i < count; ++i)
    {
        auto* p = parameterList[i];
        if (p == nullptr || p == bypassParameter)
            continue;
        // A NaN on either side counts as a difference.
        if (!(std::abs(p->getValue() - currentBaseline[i]) <= 1.0e-6f))
        {
            currentModified = true;
            return true;
        }
    }
    return false;
}

float SketchProcessor::slotMatchGainDb(int slot) const
{
    if (slot < 0 || slot > 3)
        return 0.0f;

    auto measured = [this](int k) { return slotSeconds[k].load() >= 1.0f; };
    auto loudness = [this](int k)
    { return 10.0f * std::log10(std::max(slotLoudness[k].load(), 1.0e-12f)) - 0.691f; };

    if (!measured(slot))
        return 0.0f;

    const float own = loudness(slot);
    float quietest = own;
    for (int k = 0; k < 4; ++k)
        if (measured(k))
            quietest = std::min(quietest, loudness(k));

    return juce::jlimit(-24.0f, 0.0f, quietest - own);
}

void SketchProcessor::requestSlotSwitch(int slot)
{
    if (slot < 0 || slot > 3)
        return;
    if (slot == activeSlot && pendingSlot < 0)
        return;

    pendingSlot = slot;
    const double now = millisecondClock();
    if (now - lastAudioMs.load() > 100.0)
    {
        performSlotSwitch();
        return;
    }

    requestTimeMs = now;
    slotFadeState.exchange(slotFadeOut);
    cmpTimer.startTimer(5);
}

void SketchProcessor::compareTimerCallback()
{
    if (pendingSlot < 0)
    {
        cmpTimer.stopTimer();
        return;
    }

    const double now = millisecondClock();
    if (slotFadeState.load() == slotFadeSilent || now - requestTimeMs > 200.0
        || now - lastAudioMs.load() > 100.0)
        performSlotSwitch();
}

int SketchProcessor::performSlotSwitch()
{
    const int a = pendingSlot;
    pendingSlot = -1;
    cmpTimer.stopTimer();
    if (a < 0)
        return 0;

    {
        const juce::ScopedLock lock(sketchLock);
        const int b = activeSlot;
        if (a != b)
        {
            auto& stored = slots[b];
            stored.values = snapshotParameterValues();
            stored.name = currentName;
            stored.file = currentFile;
            stored.modified = isSketchModified();
            stored.baseline = currentBaseline;
            stored.empty = false;

            auto& target = slots[a];
            if (target.empty)
            {
                target = stored;
                slotLoudness[a].store(slotLoudness[b].load());
                slotSeconds[a].store(slotSeconds[b].load());
            }

            activeSlot = a;
            currentName = target.name;
            currentFile = target.file.isNotEmpty() ? juce::File::getCurrentWorkingDirectory()
                                                         .getChildFile(target.file)
                                                         .getFullPathName()
                                                   : juce::String();
            currentModified = target.modified;
            currentBaseline = target.baseline;

            const size_t count = std::min(parameterList.size(), target.values.size());
            for (size_t i = 0; i < count; ++i)
            {
                auto* p = parameterList[i];
                if (p == nullptr || p == bypassParameter)
                    continue;
                const float wanted = target.values[i];
                if (!(p->getValue() == wanted))
                {
                    p->beginChangeGesture();
                    p->setValueNotifyingHost(wanted);
                    p->endChangeGesture();
                }
            }
        }
    }

    meterSlot.exchange(a);

    const int state = slotFadeState.load();
    if (state != slotFadeIdle)
    {
        fadeHoldSamples.exchange((int) (sampleRate * 0.01));
        slotFadeState.exchange(slotFadeIn);
    }
    return state;
}

void SketchProcessor::copyCurrentToSlot(int slot)
{
    if (slot < 0 || slot > 3 || slot == activeSlot)
        return;

    const juce::ScopedLock lock(sketchLock);
    auto& s = slots[slot];
    s.values = snapshotParameterValues();
    s.name = currentName;
    s.file = currentFile;
    s.modified = isSketchModified();
    s.baseline = currentBaseline;
    s.empty = false;
    slotLoudness[slot].store(slotLoudness[activeSlot].load());
    slotSeconds[slot].store(slotSeconds[activeSlot].load());
}
