#include "Spring.h"

#include "DesignCache.h"
#include "DriveMath.h"
#include "Headroom.h"

#include <algorithm>
#include <cmath>

void loadSpringResponse(void*, juce::dsp::Convolution& convolution, juce::AudioBuffer<float>&& response,
                        double sampleRate)
{
    using Convolution = juce::dsp::Convolution;
    convolution.loadImpulseResponse(std::move(response), sampleRate, Convolution::Stereo::no,
                                    Convolution::Trim::yes, Convolution::Normalise::yes);
}

namespace
{
using Convolution = juce::dsp::Convolution;

// Per-block work of the library convolution grows with the block it was prepared for, even for
// short calls; pieces of this size keep both short and long host blocks cheap.
constexpr int convolutionPiece = 256;

struct BuiltResponse
{
    juce::AudioBuffer<float> buffer;
    double rate = 0.0;
};

bool sameSettings(const SpringSettings& a, const SpringSettings& b)
{
    return a.tank == b.tank && a.decay == b.decay && a.tone == b.tone && a.body == b.body && a.drip == b.drip;
}

struct SynthesisKey
{
    SpringSettings settings;
    SpringTrims trims;
    double rate;
    bool operator==(const SynthesisKey& other) const
    {
        return sameSettings(settings, other.settings) && trims == other.trims && rate == other.rate;
    }
};

// A synthesised response depends only on the settings, the trims and the rate; engines that ask
// for the same one share its synthesis.
juce::AudioBuffer<float> synthesisedResponse(const SpringSettings& settings, const SpringTrims& trims,
                                             double sampleRate)
{
    static DesignCache<SynthesisKey, juce::AudioBuffer<float>> cache(8);
    const auto response = cache.get(SynthesisKey{settings, trims, sampleRate},
                                    [&] { return synthesiseSpringResponse(settings, trims, sampleRate); });
    return *response;
}

BuiltResponse buildResponse(SpringState& state, const SpringSettings& settings, double sampleRate)
{
    state.key = springIrKey(state.trims, settings);

    BuiltResponse built;
    const auto path = springIrPath(settings.tank);
    state.fileTime = springFileTimeMs(path);
    // A file that does not decode is no response: synthesise rather than hand the library
    // something it cannot use. The poll does not retry until the file's time changes.
    if (state.fileTime != 0 && readSpringResponseFile(path, built.buffer, built.rate)) return built;

    built.buffer = synthesisedResponse(settings, state.trims, sampleRate);
    built.rate = sampleRate;
    return built;
}

void load(SpringState& s, Convolution& convolution, juce::AudioBuffer<float>&& buffer, double rate)
{
    s.loadResponse(s.loadContext, convolution, std::move(buffer), rate);
}

void clearDetectors(SpringState& s)
{
    for (int k = 0; k < springDetectorBands; ++k)
    {
        s.detector[(size_t)k].reset();
        s.envFast[k] = s.envSlow[k] = s.gate[k] = 0.0f;
        s.hold[k] = 0;
    }
    s.globalGate = s.excitationLow = s.env636 = s.low636 = 0.0f;
    s.globalHold = 0;
}
// Builds the response for the settings and hands it to the audio thread.
void rebuildSpringAsync(SpringState& state, const SpringSettings& settings, double sampleRate)
{
    auto built = buildResponse(state, settings, sampleRate);
    state.pendingBuffer = std::move(built.buffer);
    state.pendingRate = built.rate;
    state.pendingSilence.setSize(1, 1);
    state.pendingSilence.clear();
    state.handoff.store(1, std::memory_order_release);
}

// The convolutions' head size for a rate and block: zero latency for any block, with a tail
// partition that keeps long responses cheap.
int springConvolutionHead(double sampleRate, int block)
{
    // About 40 ms of head: the tail then costs a few complex products per sample even for the
    // longest tanks. Very short blocks pay for every head segment on every sample, so their head
    // stays short.
    const int head = juce::nextPowerOfTwo((int)std::ceil(sampleRate * 0.04));
    return juce::jlimit(64, 16384, std::min(head, 256 * std::max(block, 1)));
}
} // namespace

void prepareSpring(SpringState& state, const SpringSettings& settings, double sampleRate,
                   int maximumBlockSize)
{
    const juce::ScopedLock lock(state.buildLock);
    state.handoff.store(0, std::memory_order_release);
    state.pendingBuffer = {};

    const int piece = juce::jlimit(1, convolutionPiece, maximumBlockSize);
    const int head = springConvolutionHead(sampleRate, piece);
    const auto fileTime = springFileTimeMs(springIrPath(settings.tank));
    const bool settled = state.active == 0 && state.spare == SpringState::spareIdle;
    auto holds = [&](const SpringState::Loaded& loaded)
    {
        return loaded.valid && loaded.rate == sampleRate && loaded.piece == piece &&
               sameSettings(loaded.settings, settings) && loaded.trims == state.trims &&
               loaded.fileTime == fileTime;
    };
    auto& parked = state.parked;
    if (settled && !holds(state.loaded) && holds(parked.loaded))
    {
        // Back to the rate and block of the pair put aside: it takes over, the other goes aside.
        std::swap(state.convolution, parked.convolution);
        std::swap(state.convolutionHead, parked.head);
        std::swap(state.loaded, parked.loaded);
    }
    const bool unchanged = settled && holds(state.loaded);
    if (unchanged)
    {
        // The response in place is the one a rebuild would make: only the signal is forgotten.
        for (auto& c : state.convolution)
            c->reset();
        state.key = springIrKey(state.trims, settings);
        state.fileTime = state.loaded.fileTime;
    }
    else
    {
        if (settled && state.loaded.valid)
        {
            parked.convolution = std::move(state.convolution);
            parked.head = state.convolutionHead;
            parked.loaded = state.loaded;
        }
        else
        {
            parked.convolution = {};
            parked.loaded.valid = false;
        }
        state.loaded.valid = false;
        // Fresh convolutions prepared for the rate before the responses go in, so the library
        // builds each engine at the right rate instead of converting the response to its default
        // rate first.
        const juce::dsp::ProcessSpec setup{sampleRate, (juce::uint32)piece, 1};
        for (auto& c : state.convolution)
        {
            c = std::make_unique<Convolution>(Convolution::NonUniform{head}, *state.loader);
            c->prepare(setup);
        }
        state.convolutionHead = head;

        auto built = buildResponse(state, settings, sampleRate);
        load(state, *state.convolution[0], std::move(built.buffer), built.rate);
        // The spare starts from a single silent tap, which costs nothing to set up.
        juce::AudioBuffer<float> silentTap(1, 1);
        silentTap.clear();
        load(state, *state.convolution[1], std::move(silentTap), sampleRate);
        // The library builds a loaded response for the set-up the convolution was prepared for,
        // and builds it all over again when it is prepared once more. Instead, a convolution
        // prepared on the same queue runs the queued loads here, and each convolution takes its
        // new response with one silent sample; the reset then drops the crossfade from the
        // single tap it held and that sample, so it sounds as if prepared with the response.
        {
            Convolution flush(*state.loader);
            flush.prepare(setup);
        }
        juce::AudioBuffer<float> silence(1, 1);
        for (auto& c : state.convolution)
        {
            silence.clear();
            juce::dsp::AudioBlock<float> block(silence);
            c->process(juce::dsp::ProcessContextReplacing<float>(block));
            c->reset();
        }

        state.loaded = {true, sampleRate, piece, settings, state.trims, state.fileTime};
    }
    state.active = 0;
    state.paused = false;
    state.spare = SpringState::spareIdle;
    state.spareCountdown = 0;
    state.waiting = false;
    state.waitingBuffer = {};
    state.waitingSilence = {};
    state.convolutionBlock = piece;
    if (state.spareScratch.getNumSamples() != piece) state.spareScratch.setSize(1, piece);

    const int block = std::max(maximumBlockSize, 1);
    if (state.excitation.getNumChannels() != 1 || state.excitation.getNumSamples() != block)
        state.excitation.setSize(1, block);

    for (int k = 0; k < springDetectorBands; ++k)
    {
        auto& d = state.detector[(size_t)k];
        d.prepare({sampleRate, (juce::uint32)block, 1});
        d.setType(juce::dsp::StateVariableTPTFilterType::bandpass);
        const double hz = 200.0 * std::pow(16.0, k / 7.0);
        d.setCutoffFrequency((float)std::min(hz, 0.45 * sampleRate));
        d.setResonance(2.2f);
    }
    clearDetectors(state);
}

void resetSpring(SpringState& state)
{
    clearDetectors(state);
    for (auto& c : state.convolution)
        c->reset();
    if (state.spare == SpringState::spareRinging || state.spare == SpringState::spareFading)
        state.spare = SpringState::spareIdle;
}

bool pollSpring(SpringState& state, const SpringSettings& settings, int& springTank, double sampleRate)
{
    const juce::ScopedLock lock(state.buildLock);
    if (state.handoff.load(std::memory_order_acquire) != 0) return false;

    const auto time = springFileTimeMs(springIrPath(settings.tank));
    const auto key = springIrKey(state.trims, settings);
    if (time == state.fileTime && key == state.key && settings.tank == springTank) return false;

    springTank = settings.tank;
    rebuildSpringAsync(state, settings, sampleRate);
    return true;
}

namespace
{
// A pending response goes into the spare convolution, unless the spare still rings out the
// response before; then that ring-out fades first and the response waits a little. A spare that
// holds a response is emptied to a single silent tap first, so that the new one shows by its
// length. Buffers only move here (the library queues the moves and builds on its own thread), so
// nothing allocates.
void loadWaiting(SpringState& s, double sampleRate)
{
    if (!s.waiting) return;
    auto& spare = *s.convolution[(size_t)(1 - s.active)];
    if (s.spare == SpringState::spareIdle && spare.getCurrentIRSize() != 1)
    {
        // At the engine's own rate, so the library keeps it a single tap.
        load(s, spare, std::move(s.waitingSilence), sampleRate);
        s.spare = SpringState::spareClearing;
        return;
    }
    if (s.spare != SpringState::spareIdle && s.spare != SpringState::spareLoading) return;
    load(s, spare, std::move(s.waitingBuffer), s.waitingRate);
    s.waiting = false;
    s.loaded.valid = false;
    s.spare = SpringState::spareLoading;
}

void takeHandOff(SpringState& s, double sampleRate)
{
    if (s.handoff.load(std::memory_order_acquire) == 1)
    {
        if (s.spare == SpringState::spareRinging)
            s.spare = SpringState::spareFading;
        else if (!s.waiting && (s.spare == SpringState::spareIdle || s.spare == SpringState::spareLoading))
        {
            s.waitingBuffer = std::move(s.pendingBuffer);
            s.waitingSilence = std::move(s.pendingSilence);
            s.waitingRate = s.pendingRate;
            s.waiting = true;
            s.handoff.store(0, std::memory_order_release);
        }
    }
    loadWaiting(s, sampleRate);
}

// The spare convolution over one piece of silence. Returns true when its output belongs to the
// wet signal (a ring-out), then scaled in place by the fade.
bool runSpare(SpringState& s, int n, double sampleRate, bool& switchNow)
{
    switchNow = false;
    if (s.spare == SpringState::spareIdle) return false;

    auto& spare = *s.convolution[(size_t)(1 - s.active)];
    float* out = s.spareScratch.getWritePointer(0);
    std::fill(out, out + n, 0.0f);
    juce::dsp::AudioBlock<float> block(&out, 1, 0, (size_t)n);
    spare.process(juce::dsp::ProcessContextReplacing<float>(block));
    s.spareCountdown -= n;

    switch (s.spare)
    {
    case SpringState::spareClearing:
        if (spare.getCurrentIRSize() == 1)
        {
            s.spare = SpringState::spareIdle;
            loadWaiting(s, sampleRate);
        }
        return false;
    case SpringState::spareLoading:
        // Only the new response is longer than the silent tap; until it is in place the active
        // convolution keeps playing, however slow the loader.
        if (spare.getCurrentIRSize() != 1)
        {
            s.spare = SpringState::spareSettling;
            s.spareCountdown = (int)(0.06 * sampleRate);
        }
        return false;
    case SpringState::spareSettling:
        switchNow = s.spareCountdown <= 0;
        return false;
    case SpringState::spareRinging:
        if (s.spareCountdown <= 0) s.spare = SpringState::spareIdle;
        return true;
    default: // fading
    {
        const float step = 1.0f / (float)std::max(1, (int)(0.05 * sampleRate));
        for (int i = 0; i < n; ++i)
        {
            s.spareGain = std::max(0.0f, s.spareGain - step);
            out[i] *= s.spareGain;
        }
        if (s.spareGain <= 0.0f) s.spare = SpringState::spareIdle;
        return true;
    }
    }
}
} // namespace

void processSpring(SpringState& s, float* left, float* right, int n, double sampleRate, float a, int tank)
{
    if (s.paused)
    {
        s.paused = false;
        resetSpring(s);
    }
    takeHandOff(s, sampleRate);
    if (!(a > 0.001f)) return;

    const float fs = (float)sampleRate;
    auto coefficient = [fs](float tau) { return 1.0f - std::exp(-1.0f / (tau * fs)); };
    const float attack = coefficient(0.0005f), slowAttack = coefficient(0.03f), release = coefficient(0.06f);
    const float gateOpen = coefficient(0.001f), gateClose = coefficient(0.07f);
    const float c6000 = 1.0f - std::exp(-37699.113f / fs);
    const float c2500 = 1.0f - std::exp(-15707.964f / fs);
    const float compAttack = coefficient(0.015f), compRelease = coefficient(0.35f);
    const int holdLength = (int)(0.13f * fs);
    const float drive = 0.6f + 0.32f * a;
    const float wet = (0.32f * a) * 1.3f;

    float* excitation = s.excitation.getWritePointer(0);
    const int capacity = s.excitation.getNumSamples();

    for (int offset = 0; offset < n; offset += capacity)
    {
        const int count = std::min(capacity, n - offset);
        float* l = left + offset;
        float* r = right + offset;

        for (int i = 0; i < count; ++i)
        {
            const float mid = withinHeadroom(0.5f * (l[i] + r[i]));
            float sum = 0.0f;
            int midHits = 0;
            for (int k = 0; k < springDetectorBands; ++k)
            {
                const float y = s.detector[(size_t)k].processSample(0, mid);
                const float e = std::abs(y);
                s.envFast[k] += (e - s.envFast[k]) * (e > s.envFast[k] ? attack : release);
                s.envSlow[k] += (e - s.envSlow[k]) * (e > s.envSlow[k] ? slowAttack : release);
                if (s.envFast[k] > 0.006f && s.envFast[k] > 1.8f * s.envSlow[k])
                {
                    s.hold[k] = holdLength;
                    if (k >= 2 && k <= 5) ++midHits;
                }
                float target = 0.0f;
                if (s.hold[k] >= 1)
                {
                    target = 1.0f;
                    --s.hold[k];
                }
                s.gate[k] += (target - s.gate[k]) * (target > s.gate[k] ? gateOpen : gateClose);
                sum += y * s.gate[k];
            }

            if (midHits >= 2) s.globalHold = holdLength;
            float target = 0.0f;
            if (s.globalHold >= 1)
            {
                target = 1.0f;
                --s.globalHold;
            }
            s.globalGate += (target - s.globalGate) * (target > s.globalGate ? gateOpen : gateClose);

            s.excitationLow += (sum * s.globalGate * drive - s.excitationLow) * c6000;
            float x = 1.6f * s.excitationLow;

            if (tank == 3)
            {
                // A compressor with a bright boost.
                const float ax = std::abs(x);
                s.env636 += (ax - s.env636) * (ax > s.env636 ? compAttack : compRelease);
                const float ratio = s.env636 / 0.3f;
                const float xc = ratio > 1.0f ? x * std::pow(ratio, -0.667f) : x;
                s.low636 += (xc - s.low636) * c2500;
                x = (xc + std::min(3.0f * s.env636, 1.0f) * (xc - s.low636) * 0.78f) *
                    (1.1f + 0.8f * std::max(ratio - 3.16f, 0.0f));
            }
            excitation[i] = 0.7f * saturate(x);
        }

        for (int done = 0; done < count; done += s.convolutionBlock)
        {
            const int piece = std::min(s.convolutionBlock, count - done);
            bool switchNow = false;
            const bool ringOut = runSpare(s, piece, sampleRate, switchNow);
            juce::dsp::AudioBlock<float> block(&excitation, 1, (size_t)done, (size_t)piece);
            s.convolution[(size_t)s.active]->process(juce::dsp::ProcessContextReplacing<float>(block));
            if (ringOut)
            {
                const float* tail = s.spareScratch.getReadPointer(0);
                for (int i = 0; i < piece; ++i)
                    excitation[done + i] += tail[i];
            }
            if (switchNow)
            {
                // The new response takes the excitation from the next sample on; the old one
                // rings out what it already holds.
                const int ringLength = s.convolution[(size_t)s.active]->getCurrentIRSize();
                s.active = 1 - s.active;
                s.spare = SpringState::spareRinging;
                s.spareCountdown = ringLength + s.convolutionBlock;
                s.spareGain = 1.0f;
            }
        }

        for (int i = 0; i < count; ++i)
        {
            l[i] += wet * excitation[i];
            r[i] += wet * excitation[i];
        }
    }
}
