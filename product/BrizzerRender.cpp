#include "BrizzerProcessor.h"

#include "../modules/BypassCrossfade.h"
#include "../modules/DelayRing.h"
#include "../modules/FirKernel.h"

#include <cmath>
#include <limits>

namespace
{
inline float decibelsToGain(float db)
{
    return db > -100.0f ? std::pow(10.0f, 0.05f * db) : 0.0f;
}

// A two-channel buffer that refers to existing channel data (no allocation for two channels).
juce::AudioBuffer<float> view(float* left, float* right, int numSamples)
{
    float* channels[2] = {left, right};
    return juce::AudioBuffer<float>(channels, 2, numSamples);
}

// The product's delay rings, used as rings of length d + 1 whatever their size: write at the
// index, advance, read at the new index, so both channels are delayed by exactly d samples.
void delayBoth(std::vector<float> (&ring)[2], int& index, int d, float* left, float* right, int n)
{
    if (d <= 0 || n <= 0) return;
    if (index > d) index = 0;
    delayRunsInPlace(ring[0].data(), ring[1].data(), d + 1, index, left, right, n);
}

// Runs one engine over part of its chain and puts its settings back.
void runEngine(SketchProcessor& engine, juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi, int start,
               int end, bool preChain)
{
    const SketchSettings whole = engine.currentSettings();
    SketchSettings part = whole;
    part.chainStart = start;
    part.chainEnd = end;
    part.runPreChain = preChain;
    engine.setSettings(part);
    engine.processBlock(audio, midi);
    engine.setSettings(whole);
}
} // namespace

void BrizzerProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;

    const int n = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    if (n == 0 || channels == 0) return;

    // Before the first prepare nothing is sized: the audio passes untouched.
    if (dryDelay[0].empty()) return;

    // A restore marked the instance: when no block has run since the last prepare or reset, its
    // configuration is in force from this block on, as a prepare would have left it.
    if (restartPending.load(std::memory_order_relaxed) && restartPending.exchange(false) &&
        !processedSinceReset)
        startClean();

    if (channels >= 2)
    {
        if (getMainBusNumInputChannels() == 1 && !buffer.hasBeenCleared())
            buffer.copyFrom(1, 0, buffer, 0, 0, n);
        renderSlices(buffer, midi);
        return;
    }

    const int capacity = monoScratch.getNumChannels() == 2 ? monoScratch.getNumSamples() : 0;
    if (capacity <= 0) return;

    float* mono = buffer.getWritePointer(0); // marks the host buffer as not silent
    for (int offset = 0; offset < n; offset += capacity)
    {
        const int len = std::min(capacity, n - offset);
        float* l = monoScratch.getWritePointer(0);
        float* r = monoScratch.getWritePointer(1);
        std::copy(mono + offset, mono + offset + len, l);
        std::copy(mono + offset, mono + offset + len, r);
        auto chunk = view(l, r, len);
        renderBlock(chunk, midi);
        for (int i = 0; i < len; ++i)
            mono[offset + i] = (l[i] + r[i]) * 0.5f;
    }
}

// A block longer than prepared goes through in slices of the prepared size, exactly as if the
// host had sent them one by one: no work buffer ever grows on the audio thread.
void BrizzerProcessor::renderSlices(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const int n = buffer.getNumSamples();
    if (n <= blockSize)
    {
        renderBlock(buffer, midi);
        return;
    }
    float* l = buffer.getWritePointer(0);
    float* r = buffer.getWritePointer(1);
    for (int offset = 0; offset < n; offset += blockSize)
    {
        auto slice = view(l + offset, r + offset, std::min(blockSize, n - offset));
        renderBlock(slice, midi);
    }
}

// At most blockSize samples: every work buffer was sized for that by prepare.
void BrizzerProcessor::renderBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const int n = buffer.getNumSamples();
    jassert(n <= blockSize);
    processedSinceReset = true;

    // A non-finite input sample would live on in the dry path, the dry-path FIR histories and
    // the hit detector (the engines clean their own input): it becomes silence here.
    if (!buffer.hasBeenCleared())
        for (int c = 0; c < 2; ++c)
        {
            float* x = buffer.getWritePointer(c);
            for (int i = 0; i < n; ++i)
                x[i] = std::abs(x[i]) <= std::numeric_limits<float>::max() ? x[i] : 0.0f; // NaN too
        }

    // Parameters, once per block.
    const int flavour = juce::jlimit(0, numFlavours - 1, (int)refs.flavor->load());
    const bool extra = refs.extra->load() > 0.5f;
    const int os = juce::jlimit(0, 2, (int)refs.os->load());
    const bool bypassed = refs.bypass->load() > 0.5f;
    const float brizz = refs.brizz->load();
    const float inputDb = refs.input->load();
    const float outputDb = refs.output->load();
    const float mix = refs.mix->load();

    // Configuration change: at once while bypassed, else a fade through silence.
    if (flavour != currentFlavour || (extra ? 1 : 0) != currentExtra || os != currentOs)
    {
        if (bypassed)
        {
            applyFlavour(flavour, extra);
            if (os != currentOs) switchOversampling(os, false);
            fadeState = configFadeIdle;
            fadePos = 1.0f;
        }
        else if (fadeState == configFadeIdle || fadeState == configFadeIn)
        {
            fadeState = configFadeOut;
        }
    }

    copyDry(buffer, n, mix, os);

    applyGainRamp(buffer, n, bypassed ? 1.0f : decibelsToGain(inputDb), inputGainCurrent);
    runDetector(buffer.getReadPointer(0), n);

    writeEngineIntensity(brizz);

    // The engines take a new configuration at the sample where the fade-out reaches silence rather
    // than where the host's block ends, so that their running state (hold cycles, adaptive
    // coefficients) does not depend on how the host cuts its blocks. The rest of the block is
    // silent either way; the render stages around the engines keep the configuration of the block.
    const int flavourBefore = currentFlavour;
    const int extraBefore = currentExtra;
    const int osBefore = currentOs;
    const int silentAt = fadeState == configFadeOut ? samplesToSilence(n) : -1;
    if (silentAt < 0)
    {
        runWet(buffer, midi, n);
    }
    else
    {
        float* l = buffer.getWritePointer(0);
        float* r = buffer.getWritePointer(1);
        auto head = view(l, r, silentAt);
        runWet(head, midi, silentAt);
        applyFlavour(flavour, extra);
        if (os != currentOs)
        {
            currentOs = os;
            clearPadAndAlign();
        }
        if (silentAt < n)
        {
            auto tail = view(l + silentAt, r + silentAt, n - silentAt);
            runWet(tail, midi, n - silentAt);
        }
    }

    runBrightnessMatch(buffer, n, brizz, osBefore, flavourBefore, extraBefore);
    runConfigFade(buffer, n, os != osBefore);

    // Input compensation: takes back a share of the input gain that shrinks as brizz rises.
    {
        float target = 1.0f;
        if (!bypassed)
        {
            const auto& row = inputCompensationTable[currentFlavour][currentExtra];
            const float x = 4.0f * juce::jlimit(0.0f, 1.0f, brizz);
            const int i = std::min((int)x, 3);
            const float r = row[i] + (x - (float)i) * (row[i + 1] - row[i]);
            target = decibelsToGain(-r * inputDb);
        }
        applyGainRamp(buffer, n, target, compGainCurrent);
    }

    // Dry delay, then the mix against the dry path of the mode in force.
    {
        float* dl = dryCopy.getWritePointer(0);
        float* dr = dryCopy.getWritePointer(1);
        delayBoth(dryDelay, dryDelayIndex, maxLatency, dl, dr, n);

        if (!(mix >= 0.9999f && mixCurrent >= 0.9999f) && n > 0)
        {
            const auto& dry = chooseDry(n);
            float* l = buffer.getWritePointer(0);
            float* r = buffer.getWritePointer(1);
            const float* xl = dry.getReadPointer(0);
            const float* xr = dry.getReadPointer(1);
            const float step = (mix - mixCurrent) / (float)n;
            for (int i = 0; i < n; ++i)
            {
                const float m = mixCurrent + (float)(i + 1) * step;
                l[i] = l[i] * m + xl[i] * (1.0f - m);
                r[i] = r[i] * m + xr[i] * (1.0f - m);
            }
        }
        mixCurrent = mix;
    }

    applyGainRamp(buffer, n, bypassed ? 1.0f : decibelsToGain(outputDb), outputGainCurrent);

    // Bypass: an equal-power crossfade to the latency-aligned dry copy.
    crossfadeBypass(bypassMix, bypassed, sampleRate, buffer.getWritePointer(0), buffer.getWritePointer(1),
                    dryCopy.getReadPointer(0), dryCopy.getReadPointer(1), n);
}

// Stages 8 and 9: the engines, then the wet alignment that brings every configuration to
// maxLatency samples.
void BrizzerProcessor::runWet(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int n)
{
    runEngines(buffer, midi, n);
    float* l = buffer.getWritePointer(0);
    float* r = buffer.getWritePointer(1);
    delayBoth(alignDelay, alignIndex, maxLatency - configLatency[currentOs][currentFlavour], l, r, n);
}

// Where in a block of n samples the fade-out reaches silence: one past that sample, or -1 when it
// does not within the block. The same steps as the fade itself.
int BrizzerProcessor::samplesToSilence(int n) const
{
    const float step = 1.0f / (float)(0.005 * sampleRate);
    float pos = fadePos;
    for (int i = 0; i < n; ++i)
    {
        pos -= step;
        if (pos <= 0.0f) return i + 1;
    }
    return -1;
}

void BrizzerProcessor::switchOversampling(int os, bool crossfadeDry)
{
    currentOs = os;
    clearPadAndAlign();
    if (crossfadeDry)
    {
        dryCrossfade = 0.0f;
    }
    else
    {
        dryFromOs = os;
        dryCrossfade = 1.0f;
    }
}

void BrizzerProcessor::applyGainRamp(juce::AudioBuffer<float>& buffer, int n, float target, float& current)
{
    if (target == 1.0f && current == 1.0f) return;
    if (!buffer.hasBeenCleared() && n > 0)
    {
        const float step = (target - current) / (float)n;
        for (int c = 0; c < 2; ++c)
        {
            float* x = buffer.getWritePointer(c);
            for (int i = 0; i < n; ++i)
                x[i] *= current + (float)i * step;
        }
    }
    current = target;
}

void BrizzerProcessor::runDetector(const float* left, int n)
{
    float hit = 0.0f;
    float fast = fastEnvelope, slow = slowEnvelope;
    for (int i = 0; i < n; ++i)
    {
        const float a = std::abs(left[i]);
        fast += (a > fast ? attackCoeff : releaseCoeff) * (a - fast);
        slow += slowCoeff * (a - slow);
        if (detectorArmed)
        {
            if (fast > 2.2f * slow + 0.015f)
            {
                detectorArmed = false;
                hit = std::max(hit, juce::jlimit(0.4f, 1.0f, 3.0f * fast));
            }
        }
        else if (fast < 1.4f * slow + 0.01f)
        {
            detectorArmed = true;
        }
    }
    fastEnvelope = fast;
    slowEnvelope = slow;
    if (hit > hitLevel.load()) hitLevel.exchange(hit);
}

void BrizzerProcessor::runEngines(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int n)
{
    if (currentOs == 0)
        mainEngine.processBlock(buffer, midi);
    else
        runOversampled(buffer, n);
}

void BrizzerProcessor::runOversampled(juce::AudioBuffer<float>& buffer, int n)
{
    if (n == 0) return;

    const int factor = currentOs == 1 ? 2 : 4;
    auto& oversampler = halfBand[currentOs - 1];
    auto& oversampled = *engineSlots[currentOs == 1 ? 0 : 1];
    SketchProcessor* phases[4] = {};
    for (int p = 0; p < factor; ++p)
        phases[p] = engineSlots[(size_t)(currentOs == 1 ? 2 + p : 6 + p)].get();

    const int pad = oversamplingPad[currentOs][currentFlavour];
    juce::MidiBuffer noMidi;
    float* hostL = buffer.getWritePointer(0); // marks the host buffer as not silent
    float* hostR = buffer.getWritePointer(1);

    for (int offset = 0; offset < n; offset += blockSize)
    {
        const int c = std::min(blockSize, n - offset);
        float* hostChannels[2] = {hostL + offset, hostR + offset};

        float* upChannels[2] = {};
        oversampler.processUp(hostChannels, c, upChannels);
        const int u = c * factor;
        float* upL = upChannels[0];
        float* upR = upChannels[1];
        auto upBuffer = view(upL, upR, u);

        bool firstOversampledRun = true;
        bool firstPhaseRun = true;
        for (const auto& segment : segments[currentFlavour])
        {
            const int s = juce::jlimit(0, numModules, segment.first);
            const int e = std::max(s, std::min(segment.end, numModules));
            if (!segment.baseRate)
            {
                runEngine(oversampled, upBuffer, noMidi, s, e, firstOversampledRun);
                firstOversampledRun = false;
                continue;
            }

            float* pl = phaseScratch.getWritePointer(0);
            float* pr = phaseScratch.getWritePointer(1);
            for (int p = 0; p < factor; ++p)
            {
                for (int i = 0; i < c; ++i)
                {
                    pl[i] = upL[p + i * factor];
                    pr[i] = upR[p + i * factor];
                }
                auto branch = view(pl, pr, c);
                runEngine(*phases[p], branch, noMidi, s, e, firstPhaseRun);
                for (int i = 0; i < c; ++i)
                {
                    upL[p + i * factor] = pl[i];
                    upR[p + i * factor] = pr[i];
                }
            }
            firstPhaseRun = false;
        }

        // Engines without a segment still run their smoothing and output stage, on silence.
        if (firstOversampledRun)
        {
            silentScratch.clear();
            auto silence = view(silentScratch.getWritePointer(0), silentScratch.getWritePointer(1), u);
            runEngine(oversampled, silence, noMidi, numModules, numModules, true);
        }
        if (firstPhaseRun)
        {
            for (int p = 0; p < factor; ++p)
            {
                silentScratch.clear();
                auto silence = view(silentScratch.getWritePointer(0), silentScratch.getWritePointer(1), c);
                runEngine(*phases[p], silence, noMidi, numModules, numModules, true);
            }
        }

        delayBoth(padDelay, padIndex, pad, upL, upR, u);

        oversampler.processDown(hostChannels, c);
    }
}

void BrizzerProcessor::runBrightnessMatch(juce::AudioBuffer<float>& buffer, int n, float brizz, int mode,
                                          int flavour, int extra)
{
    const bool bright = refs.bright->load() > 0.5f;
    float target = 0.0f;
    const BrightnessMatch* entry = nullptr;
    if (mode != 0)
    {
        entry = &brightnessMatchTable[flavour][extra][mode - 1];
        target = bright ? entry->gainDb * juce::jlimit(0.0f, 1.0f, brizz) : 0.0f;
    }

    if (target == 0.0f && shelfGainDb == 0.0f)
    {
        for (auto& channel : shelfState)
            channel[0] = channel[1] = 0.0;
        return;
    }

    if (entry != nullptr)
    {
        shelfFrequency = entry->frequency;
        shelfSlope = entry->slope;
    }

    float* channels[2] = {buffer.getWritePointer(0), buffer.getWritePointer(1)};
    for (int start = 0; start < n; start += 32)
    {
        const int len = std::min(32, n - start);
        shelfGainDb = shelfGainDb < target ? std::min(shelfGainDb + 0.25f, target)
                                           : std::max(shelfGainDb - 0.25f, target);

        // The design is stable exactly when 0 < w0 < pi: with P = (A + 1) - (A - 1) cos w0 > 0 and
        // k = 2 sqrt(A) alpha, the poles need |a2| < 1, that is k > 0 (sin w0 > 0), and |a1| < 1 + a2,
        // that is -1 < cos w0 < 1. A stored corner at or above Nyquist (low host rates) moves to
        // 0.45 fs; every other corner is used as stored.
        const double frequency = shelfFrequency < 0.5 * sampleRate ? shelfFrequency : 0.45 * sampleRate;
        const double A = std::pow(10.0, shelfGainDb / 40.0);
        const double w0 = 2.0 * juce::MathConstants<double>::pi * frequency / sampleRate;
        const double cosW = std::cos(w0);
        const double alpha =
            std::sin(w0) / 2.0 * std::sqrt(std::max(0.0, (A + 1.0 / A) * (1.0 / shelfSlope - 1.0) + 2.0));
        const double k = 2.0 * std::sqrt(A) * alpha;
        const double a0 = (A + 1.0) - (A - 1.0) * cosW + k;
        shelfB0 = A * ((A + 1.0) + (A - 1.0) * cosW + k) / a0;
        shelfB1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * cosW) / a0;
        shelfB2 = A * ((A + 1.0) + (A - 1.0) * cosW - k) / a0;
        shelfA1 = 2.0 * ((A - 1.0) - (A + 1.0) * cosW) / a0;
        shelfA2 = ((A + 1.0) - (A - 1.0) * cosW - k) / a0;

        for (int c = 0; c < 2; ++c)
        {
            float* x = channels[c] + start;
            double s1 = shelfState[c][0], s2 = shelfState[c][1];
            for (int i = 0; i < len; ++i)
            {
                const double in = x[i];
                const double y = shelfB0 * in + s1;
                s1 = shelfB1 * in - shelfA1 * y + s2;
                s2 = shelfB2 * in - shelfA2 * y;
                x[i] = (float)y;
            }
            shelfState[c][0] = s1;
            shelfState[c][1] = s2;
        }
    }
}

void BrizzerProcessor::runConfigFade(juce::AudioBuffer<float>& buffer, int n, bool osChanged)
{
    if (fadeState == configFadeIdle || n == 0) return;

    const float step = 1.0f / (float)(0.005 * sampleRate);
    const float pi = juce::MathConstants<float>::pi;
    auto shape = [pi](float p) { return p >= 1.0f ? 1.0f : 0.5f - 0.5f * std::cos(pi * p); };
    float* l = buffer.getWritePointer(0);
    float* r = buffer.getWritePointer(1);

    for (int i = 0; i < n; ++i)
    {
        float gain = 1.0f;
        switch (fadeState)
        {
        case configFadeOut:
            fadePos -= step;
            if (fadePos <= 0.0f)
            {
                fadePos = 0.0f;
                fadeState = configFadeSilent;
            }
            gain = shape(fadePos);
            break;
        case configFadeSilent:
            fadePos = 0.0f;
            gain = 0.0f;
            break;
        case configFadeIn:
            if (fadeHold > 0)
            {
                --fadeHold;
                fadePos = 0.0f;
                gain = 0.0f;
            }
            else
            {
                fadePos += step;
                if (fadePos >= 1.0f)
                {
                    fadePos = 1.0f;
                    fadeState = configFadeIdle;
                }
                gain = shape(fadePos);
            }
            break;
        default:
            break;
        }
        l[i] *= gain;
        r[i] *= gain;
    }

    if (fadeState == configFadeSilent)
    {
        // The engines switched where the silence began (renderBlock); the hold counts from here.
        if (osChanged)
        {
            dryCrossfade = 0.0f;
            fadeHold = (int)(0.06 * sampleRate);
        }
        else
        {
            fadeHold = (int)(0.01 * sampleRate);
        }
        fadeState = configFadeIn;
    }
}

void BrizzerProcessor::copyDry(const juce::AudioBuffer<float>& buffer, int n, float mix, int os)
{
    for (int c = 0; c < 2; ++c)
    {
        if (buffer.hasBeenCleared())
            juce::FloatVectorOperations::clear(dryCopy.getWritePointer(c), n);
        else
            juce::FloatVectorOperations::copy(dryCopy.getWritePointer(c), buffer.getReadPointer(c), n);
    }

    bool needed[2] = {false, false};
    if (mix < 0.9999f || mixCurrent < 0.9999f)
        for (int mode = 1; mode <= 2; ++mode)
            needed[mode - 1] = currentOs == mode || (dryCrossfade < 1.0f && dryFromOs == mode) || os == mode;

    const int historyLength = dryHistoryLength;
    double firOut[1024];
    for (int offset = 0; offset < n; offset += 1024)
    {
        const int k = std::min(1024, n - offset);
        for (int c = 0; c < 2; ++c)
        {
            auto& history = dryHistory[c];
            int& p = dryHistoryPos[c];
            if (p + k > dryHistoryChunk[c])
            {
                if (historyLength >= 2)
                    std::copy(history.begin() + p, history.begin() + p + historyLength - 1, history.begin());
                p = 0;
            }
            const float* dry = dryCopy.getReadPointer(c) + offset;
            for (int i = 0; i < k; ++i)
                history[(size_t)(p + historyLength - 1 + i)] = dry[i];

            for (int m = 0; m < 2; ++m)
            {
                if (!needed[m]) continue;
                const auto& taps = dryMixFir[m];
                const int numTaps = (int)taps.size();
                applyFir(taps.data(), numTaps, history.data() + p + historyLength - numTaps - dryFirDelay[m],
                         firOut, k);
                float* out = dryFirOut[m].getWritePointer(c) + offset;
                for (int i = 0; i < k; ++i)
                    out[i] = (float)firOut[i];
            }
            p += k;
        }
    }
}

const juce::AudioBuffer<float>& BrizzerProcessor::chooseDry(int n)
{
    auto path = [this](int mode) -> const juce::AudioBuffer<float>&
    { return mode == 0 ? dryCopy : dryFirOut[mode - 1]; };

    if (dryCrossfade >= 1.0f) return path(currentOs);

    const float inc = 1.0f / std::max((float)(0.01 * sampleRate), 1.0f);
    const auto& a = path(dryFromOs);
    const auto& b = path(currentOs);
    float x = dryCrossfade;
    for (int c = 0; c < 2; ++c)
    {
        const float* pa = a.getReadPointer(c);
        const float* pb = b.getReadPointer(c);
        float* out = dryBlendScratch.getWritePointer(c);
        x = dryCrossfade;
        for (int i = 0; i < n; ++i)
        {
            x = std::min(x + inc, 1.0f);
            out[i] = pa[i] + (pb[i] - pa[i]) * x;
        }
    }
    dryCrossfade = x;
    if (dryCrossfade >= 1.0f) dryFromOs = currentOs;
    return dryBlendScratch;
}
