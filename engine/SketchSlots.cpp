/*
 * Keeps the current sketch and the compare slots, and moves between them without a click. A
 * request marks a slot as pending; while audio is running it starts a fade-out and a timer, whose
 * poll carries out the switch once the output is silent or a time limit has passed, and without
 * audio the switch happens at once. The records are swapped under sketchLock, then the parameters
 * are written outside it and the output is told to fade back in. Several methods take the lock
 * while a caller holds it, which works because juce::CriticalSection is re-entrant.
 */
#include "SketchProcessor.h"

#include <cmath>

void SketchProcessor::setCurrentSketch(const juce::String& name, const juce::String& file,
                                       bool restartLoudness)
{
    const juce::ScopedLock lock(sketchLock);
    // Zero seconds is enough to make the slot count as unmeasured; the old loudness figure may
    // stay.
    if (restartLoudness) slotSeconds[juce::jlimit(0, 3, activeSlot)].store(0.0f);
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

// The answer latches: after one difference is seen, turning the control back does not clear it.
// Setting a new sketch or switching slots replaces the flag.
bool SketchProcessor::isSketchModified()
{
    const juce::ScopedLock lock(sketchLock);
    if (currentModified) return true;

    const size_t count = std::min(parameterList.size(), currentBaseline.size());
    for (size_t i = 0; i < count; ++i)
    {
        auto* p = parameterList[i];
        if (p == nullptr || p == bypassParameter) continue;
        // A NaN on either side counts as a difference.
        if (!(std::abs(p->getValue() - currentBaseline[i]) <= 1.0e-6f))
        {
            currentModified = true;
            return true;
        }
    }
    return false;
}

float SketchProcessor::slotLoudnessLufs(int slot) const
{
    // The floor keeps the logarithm finite: silence reads -120.691, a mean square of 1 reads
    // -0.691. The slot index is not checked here.
    return 10.0f * std::log10(std::max(slotLoudness[slot].load(), 1.0e-12f)) - 0.691f;
}

// Only ever turns down, towards the quietest measured slot. With slots at -14, -18 and -20 LUFS
// the first gets -6 dB and the last 0 dB; a gap of 30 dB is held at -24 dB.
float SketchProcessor::slotMatchGainDb(int slot) const
{
    if (slot < 0 || slot > 3) return 0.0f;

    // Under one second of metered audio a slot neither gets a gain nor pulls the others down.
    auto measured = [this](int k) { return slotSeconds[k].load() >= 1.0f; };
    if (!measured(slot)) return 0.0f;

    const float own = slotLoudnessLufs(slot);
    float quietest = own;
    for (int k = 0; k < 4; ++k)
        if (measured(k)) quietest = std::min(quietest, slotLoudnessLufs(k));

    return juce::jlimit(-24.0f, 0.0f, quietest - own);
}

void SketchProcessor::requestSlotSwitch(int slot)
{
    if (slot < 0 || slot > 3) return;

    bool immediate = false;
    {
        const juce::ScopedLock lock(sketchLock);
        // Asking for the active slot still counts while another switch is pending: it replaces
        // that switch and lets the sound return.
        if (slot == activeSlot && pendingSlot < 0) return;

        pendingSlot = slot;
        const double now = millisecondClock();
        // lastAudioMs starts far in the past, so before any audio has run the switch is immediate.
        immediate = now - lastAudioMs.load() > 100.0;
        if (!immediate)
        {
            requestTimeMs = now;
            slotFadeState.exchange(slotFadeOut);
        }
    }

    // Outside the lock, because the switch notifies the host.
    if (immediate)
        performSlotSwitch();
    else
        cmpTimer.startTimer(5);
}

void SketchProcessor::pollSlotSwitch()
{
    bool pending = false, due = false;
    {
        const juce::ScopedLock lock(sketchLock);
        pending = pendingSlot >= 0;
        if (pending)
        {
            const double now = millisecondClock();
            // Besides reached silence, two limits keep a switch from hanging: 200 ms since the
            // request, or 100 ms without audio, when no fade can advance.
            due = slotFadeState.load() == slotFadeSilent || now - requestTimeMs > 200.0 ||
                  now - lastAudioMs.load() > 100.0;
        }
    }

    // The switch looks at the pending slot again: a restore may have dropped it meanwhile.
    if (!pending)
        cmpTimer.stopTimer();
    else if (due)
        performSlotSwitch();
}

void SketchProcessor::cancelPendingSwitch()
{
    if (pendingSlot < 0) return;
    pendingSlot = -1;
    // The output fades back in, as after a switch to the slot that is already active.
    if (slotFadeState.load() != slotFadeIdle)
    {
        // The hold length goes in before the state, so a thread that sees slotFadeIn also sees its
        // hold.
        fadeHoldSamples.exchange(slotHoldLength.load());
        slotFadeState.exchange(slotFadeIn);
    }
}

// Expects sketchLock to be held, so that values, names and baseline belong to the same sketch.
void SketchProcessor::storeCurrentInto(SketchSlot& slot)
{
    slot.values = snapshotParameterValues();
    slot.name = currentName;
    slot.file = currentFile;
    slot.modified = isSketchModified();
    slot.baseline = currentBaseline;
    slot.empty = false;
}

// Returns the fade state it found before starting the fade-in; 0 means idle or that no switch was
// made.
int SketchProcessor::performSlotSwitch()
{
    int a = -1;
    unsigned generation = 0;
    std::vector<float> recalled;
    {
        const juce::ScopedLock lock(sketchLock);
        // A restore under way drops the switch when it lands; until then it stays pending.
        if (restoresRunning > 0) return 0;
        a = pendingSlot;
        pendingSlot = -1;
        if (a >= 0)
        {
            const int b = activeSlot;
            if (a != b)
            {
                // The outgoing sketch is saved first, since an empty target is filled from that
                // record just below.
                storeCurrentInto(slots[b]);
                auto& target = slots[a];
                if (target.empty)
                {
                    // An empty slot starts as a copy of the one being left, loudness included, so
                    // the first visit changes neither sound nor match gain.
                    target = slots[b];
                    slotLoudness[a].store(slotLoudness[b].load());
                    slotSeconds[a].store(slotSeconds[b].load());
                }

                activeSlot = a;
                currentName = target.name;
                // A relative path is resolved against the working directory and an absolute one is
                // kept. An empty one must stay empty, or it would turn into the directory itself.
                currentFile =
                    target.file.isNotEmpty()
                        ? juce::File::getCurrentWorkingDirectory().getChildFile(target.file).getFullPathName()
                        : juce::String();
                currentModified = target.modified;
                currentBaseline = target.baseline;
                recalled = target.values;
            }
            meterSlot.exchange(a);
            // Read under the same lock that showed no restore running, so any later restore
            // changes the count and ends the loop below.
            generation = sketchGeneration.load();
        }
    }

    cmpTimer.stopTimer();
    if (a < 0) return 0;

    // The recall notifies the host of every value it changes, so it runs outside the lock; a
    // restore that begins meanwhile owns the parameters from then on.
    const size_t count = std::min(parameterList.size(), recalled.size());
    for (size_t i = 0; i < count && sketchGeneration.load() == generation; ++i)
    {
        auto* p = parameterList[i];
        if (p == nullptr || p == bypassParameter) continue;
        const float wanted = recalled[i];
        // Unchanged parameters are skipped, sparing the host needless gestures.
        if (!(p->getValue() == wanted))
        {
            p->beginChangeGesture();
            p->setValueNotifyingHost(wanted);
            p->endChangeGesture();
        }
    }

    const int state = slotFadeState.load();
    if (state != slotFadeIdle)
    {
        fadeHoldSamples.exchange(slotHoldLength.load());
        slotFadeState.exchange(slotFadeIn);
    }
    return state;
}

void SketchProcessor::copyCurrentToSlot(int slot)
{
    const juce::ScopedLock lock(sketchLock);
    // The active slot's live values are in the parameters, so copying onto it has no purpose.
    if (slot < 0 || slot > 3 || slot == activeSlot) return;

    storeCurrentInto(slots[slot]);
    // The loudness goes along, so the copy is matched at once instead of after another second of
    // metering.
    slotLoudness[slot].store(slotLoudness[activeSlot].load());
    slotSeconds[slot].store(slotSeconds[activeSlot].load());
}

SketchProcessor::SketchView SketchProcessor::sketchView()
{
    const juce::ScopedLock lock(sketchLock);
    SketchView view;
    view.name = currentName;
    view.file = currentFile;
    // This flag is computed live, while the per-slot flags below tell what was last stored, also
    // for the active slot.
    view.modified = isSketchModified();
    view.activeSlot = activeSlot;
    view.pendingSlot = pendingSlot;
    for (int k = 0; k < 4; ++k)
    {
        view.slotEmpty[k] = slots[k].empty;
        view.slotModified[k] = slots[k].modified;
    }
    return view;
}

SketchSlot SketchProcessor::slotContents(int slot)
{
    const juce::ScopedLock lock(sketchLock);
    // An index out of range is clamped: -1 reads slot 0 and 9 reads slot 3. The copy is complete
    // before the lock is released.
    return slots[juce::jlimit(0, 3, slot)];
}
