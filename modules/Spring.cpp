#include "Spring.h"

#include "DesignCache.h"
#include "DriveMath.h"
#include "Headroom.h"
#include "TanhRun.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Sse2.h"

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

// Every call of the library convolution transforms a whole block of the size it was prepared for,
// however few samples the call carries, and the head's partitions multiply as that block shrinks:
// pieces of this size keep both short and long host blocks cheap.
constexpr int convolutionPiece = 512;

// The tail's transform is twice the head. The framework's portable FFT takes its work space from
// the heap beyond 16384 points; the engines it runs on here (FFTW, the system's vector library)
// never do. Beyond this head one convolution's two uniform levels cost more per sample than the
// rate grows, and a longer head did not help.
constexpr int longestConvolutionHead = 16384;

// Rates whose head would be longer than that split a response (see SpringState::far): the
// boundary is twice that head, the near part's head a quarter of it (measured the cheapest of
// boundaries 32768 and 65536 with heads 2048 to 8192 at 192 kHz).
int springFarBoundary(double sampleRate)
{
    const int head = juce::nextPowerOfTwo((int)std::ceil(sampleRate * 0.17));
    return head > longestConvolutionHead ? 2 * head : 0;
}

void loadPiece(juce::dsp::Convolution& convolution, juce::AudioBuffer<float>&& piece, double sampleRate)
{
    using C = juce::dsp::Convolution;
    convolution.loadImpulseResponse(std::move(piece), sampleRate, C::Stereo::no, C::Trim::no,
                                    C::Normalise::no);
}

// What the library makes of a mono response loaded trimmed and normalised at `rate` into a
// convolution prepared for `engineRate`, step for step: trimmed where it stays below -80 dB,
// resampled, then scaled to an energy of 1/64. A split response is shaped whole, so its parts
// together are what one convolution would hold.
juce::AudioBuffer<float> shapedAsTheLibraryDoes(const juce::AudioBuffer<float>& response, double rate,
                                                double engineRate)
{
    const int n = response.getNumSamples();
    const float threshold = juce::Decibels::decibelsToGain(-80.0f);
    const float* x = response.getReadPointer(0);
    int begin = 0;
    while (begin < n && !(std::abs(x[begin]) >= threshold))
        ++begin;
    juce::AudioBuffer<float> shaped(1, 1);
    shaped.clear();
    if (begin == n) return shaped;
    int end = n;
    while (end > begin && !(std::abs(x[end - 1]) >= threshold))
        --end;
    shaped.setSize(1, end - begin);
    shaped.copyFrom(0, 0, x + begin, end - begin);

    if (rate != engineRate)
    {
        const double factorReading = rate / engineRate;
        juce::MemoryAudioSource memorySource(shaped, false);
        juce::ResamplingAudioSource resamplingSource(&memorySource, false, 1);
        const int finalSize = juce::roundToInt(juce::jmax(1.0, shaped.getNumSamples() / factorReading));
        resamplingSource.setResamplingRatio(factorReading);
        resamplingSource.prepareToPlay(finalSize, rate);
        juce::AudioBuffer<float> resampled(1, finalSize);
        resamplingSource.getNextAudioBlock({&resampled, 0, resampled.getNumSamples()});
        shaped = std::move(resampled);
    }

    float* y = shaped.getWritePointer(0);
    const int m = shaped.getNumSamples();
    const float energy =
        juce::jmax(0.0f, std::accumulate(y, y + m, 0.0f, [](float sum, float v) { return sum + v * v; }));
    const float factor = energy < 1e-8f ? 1.0f : 0.125f / std::sqrt(energy);
    juce::FloatVectorOperations::multiply(y, factor, m);
    return shaped;
}

// The parts of a response before and from the boundary (the far part a silent tap when there is
// nothing beyond it), at the engine's rate.
void splitResponse(const juce::AudioBuffer<float>& response, double rate, double engineRate, int boundary,
                   juce::AudioBuffer<float>& nearPart, juce::AudioBuffer<float>& farPart)
{
    const auto shaped = shapedAsTheLibraryDoes(response, rate, engineRate);
    const int length = shaped.getNumSamples();
    nearPart.setSize(1, std::min(length, boundary));
    nearPart.copyFrom(0, 0, shaped, 0, 0, nearPart.getNumSamples());
    farPart.setSize(1, std::max(1, length - boundary));
    farPart.clear();
    if (length > boundary) farPart.copyFrom(0, 0, shaped, 0, boundary, length - boundary);
}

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
    if (state.farBoundary > 0)
    {
        splitResponse(built.buffer, built.rate, sampleRate, state.farBoundary, state.pendingBuffer,
                      state.pendingFar);
        state.pendingRate = sampleRate;
        state.pendingFarSilence.setSize(1, 1);
        state.pendingFarSilence.clear();
    }
    else
    {
        state.pendingBuffer = std::move(built.buffer);
        state.pendingRate = built.rate;
        state.pendingFar = {};
        state.pendingFarSilence = {};
    }
    state.pendingSilence.setSize(1, 1);
    state.pendingSilence.clear();
    state.handoff.store(1, std::memory_order_release);
}

// The convolutions' head size for a rate and block: zero latency for any block, with a tail
// partition that keeps long responses cheap.
int springConvolutionHead(double sampleRate, int block)
{
    // About 170 ms of head: the tail's transforms and complex products then cost least per sample
    // for tanks of seconds. Very short blocks pay for every head segment on every sample, so their
    // head stays short.
    const int head = juce::nextPowerOfTwo((int)std::ceil(sampleRate * 0.17));
    return juce::jlimit(64, longestConvolutionHead, std::min(head, 256 * std::max(block, 1)));
}
} // namespace

void prepareSpring(SpringState& state, const SpringSettings& settings, double sampleRate,
                   int maximumBlockSize)
{
    const juce::ScopedLock lock(state.buildLock);
    state.handoff.store(0, std::memory_order_release);
    state.pendingBuffer = {};

    // Hosts at blocks of 256 or more share one piece, so a change between such block sizes does
    // not rebuild the convolutions: a shorter call costs the library one more transform, no more.
    const int piece =
        maximumBlockSize >= convolutionPiece / 2 ? convolutionPiece : std::max(1, maximumBlockSize);
    const int farBoundary = springFarBoundary(sampleRate);
    const int head = farBoundary > 0
                         ? juce::jlimit(64, longestConvolutionHead, std::min(farBoundary / 8, 256 * piece))
                         : springConvolutionHead(sampleRate, piece);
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
        std::swap(state.far, parked.far);
        std::swap(state.farBoundary, parked.farBoundary);
        std::swap(state.convolutionHead, parked.head);
        std::swap(state.loaded, parked.loaded);
    }
    const bool unchanged = settled && holds(state.loaded);
    if (unchanged)
    {
        // The response in place is the one a rebuild would make: only the signal is forgotten.
        for (auto& c : state.convolution)
            c->reset();
        for (auto& c : state.far)
            if (c) c->reset();
        state.key = springIrKey(state.trims, settings);
        state.fileTime = state.loaded.fileTime;
    }
    else
    {
        if (settled && state.loaded.valid)
        {
            parked.convolution = std::move(state.convolution);
            parked.far = std::move(state.far);
            parked.farBoundary = state.farBoundary;
            parked.head = state.convolutionHead;
            parked.loaded = state.loaded;
        }
        else
        {
            parked.convolution = {};
            parked.far = {};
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
        for (auto& c : state.far)
        {
            c = farBoundary > 0
                    ? std::make_unique<Convolution>(Convolution::Latency{farBoundary}, *state.loader)
                    : nullptr;
            if (c) c->prepare(setup);
        }
        state.convolutionHead = head;
        state.farBoundary = farBoundary;

        auto built = buildResponse(state, settings, sampleRate);
        if (farBoundary > 0)
        {
            juce::AudioBuffer<float> nearPart, farPart;
            splitResponse(built.buffer, built.rate, sampleRate, farBoundary, nearPart, farPart);
            loadPiece(*state.convolution[0], std::move(nearPart), sampleRate);
            loadPiece(*state.far[0], std::move(farPart), sampleRate);
            juce::AudioBuffer<float> farSilence(1, 1);
            farSilence.clear();
            loadPiece(*state.far[1], std::move(farSilence), sampleRate);
        }
        else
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
        for (auto* c :
             {state.convolution[0].get(), state.convolution[1].get(), state.far[0].get(), state.far[1].get()})
        {
            if (c == nullptr) continue;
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
    state.waitingFar = {};
    state.waitingFarSilence = {};
    state.pendingFar = {};
    state.pendingFarSilence = {};
    state.convolutionBlock = piece;
    if (state.spareScratch.getNumSamples() != piece) state.spareScratch.setSize(1, piece);
    if (state.farScratch.getNumSamples() != piece) state.farScratch.setSize(1, piece);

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
    for (auto& c : state.far)
        if (c) c->reset();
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
    // A split response comes with both parts and the far part's silent tap: the producer splits
    // by the boundary of the prepare it runs after, and a prepare drops what waits.
    auto* spareFar = s.far[(size_t)(1 - s.active)].get();
    if (s.spare == SpringState::spareIdle &&
        (spare.getCurrentIRSize() != 1 || (spareFar != nullptr && spareFar->getCurrentIRSize() != 1)))
    {
        // At the engine's own rate, so the library keeps it a single tap.
        load(s, spare, std::move(s.waitingSilence), sampleRate);
        if (spareFar != nullptr) loadPiece(*spareFar, std::move(s.waitingFarSilence), sampleRate);
        s.spare = SpringState::spareClearing;
        return;
    }
    if (s.spare != SpringState::spareIdle && s.spare != SpringState::spareLoading) return;
    if (spareFar != nullptr)
    {
        s.spareFarLength = s.waitingFar.getNumSamples();
        loadPiece(spare, std::move(s.waitingBuffer), s.waitingRate);
        loadPiece(*spareFar, std::move(s.waitingFar), s.waitingRate);
    }
    else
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
            s.waitingFar = std::move(s.pendingFar);
            s.waitingFarSilence = std::move(s.pendingFarSilence);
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

    const int slot = 1 - s.active;
    auto& spare = *s.convolution[(size_t)slot];
    const auto* spareFar = s.far[(size_t)slot].get();
    float* out = s.spareScratch.getWritePointer(0);
    std::fill(out, out + n, 0.0f);
    runSpringConvolution(s, slot, out, n);
    s.spareCountdown -= n;

    switch (s.spare)
    {
    case SpringState::spareClearing:
        if (spare.getCurrentIRSize() == 1 && (spareFar == nullptr || spareFar->getCurrentIRSize() == 1))
        {
            s.spare = SpringState::spareIdle;
            loadWaiting(s, sampleRate);
        }
        return false;
    case SpringState::spareLoading:
        // Only the new response is longer than the silent tap; until it is in place the active
        // convolution keeps playing, however slow the loader.
        if (spare.getCurrentIRSize() != 1 && (spareFar == nullptr || s.spareFarLength == 1 ||
                                              spareFar->getCurrentIRSize() == s.spareFarLength))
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

namespace
{
// The band envelopes, holds and gates of one sample, four bands to a register: each band's
// arithmetic is the scalar one, operation for operation, so the lanes change no value.
struct BandLanes
{
    __m128 attack, slowAttack, release, gateOpen, gateClose, threshold, ratio, one;
    __m128i holdLength;

    BandLanes(float at, float slowAt, float rel, float open, float close, int hold)
        : attack(_mm_set1_ps(at)), slowAttack(_mm_set1_ps(slowAt)), release(_mm_set1_ps(rel)),
          gateOpen(_mm_set1_ps(open)), gateClose(_mm_set1_ps(close)), threshold(_mm_set1_ps(0.006f)),
          ratio(_mm_set1_ps(1.8f)), one(_mm_set1_ps(1.0f)), holdLength(_mm_set1_epi32(hold))
    {
    }

    static __m128 select(__m128 mask, __m128 a, __m128 b)
    {
        return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
    }

    // Four bands from `first` on; their products y x gate go to `out`. Returns the bands that hit.
    int four(SpringState& s, int first, const float* y, float* out) const
    {
        const __m128 yk = _mm_load_ps(y + first);
        const __m128 e = _mm_andnot_ps(_mm_set1_ps(-0.0f), yk);
        __m128 fast = _mm_loadu_ps(s.envFast + first);
        __m128 slow = _mm_loadu_ps(s.envSlow + first);
        fast =
            _mm_add_ps(fast, _mm_mul_ps(_mm_sub_ps(e, fast), select(_mm_cmpgt_ps(e, fast), attack, release)));
        slow = _mm_add_ps(
            slow, _mm_mul_ps(_mm_sub_ps(e, slow), select(_mm_cmpgt_ps(e, slow), slowAttack, release)));
        _mm_storeu_ps(s.envFast + first, fast);
        _mm_storeu_ps(s.envSlow + first, slow);

        const __m128 hit =
            _mm_and_ps(_mm_cmpgt_ps(fast, threshold), _mm_cmpgt_ps(fast, _mm_mul_ps(ratio, slow)));
        const __m128i hitBits = _mm_castps_si128(hit);
        __m128i hold = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.hold + first));
        hold = _mm_or_si128(_mm_and_si128(hitBits, holdLength), _mm_andnot_si128(hitBits, hold));
        const __m128i held = _mm_cmpgt_epi32(hold, _mm_setzero_si128());
        hold = _mm_add_epi32(hold, held); // one less where held
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s.hold + first), hold);

        const __m128 target = _mm_and_ps(_mm_castsi128_ps(held), one);
        __m128 gate = _mm_loadu_ps(s.gate + first);
        gate = _mm_add_ps(gate, _mm_mul_ps(_mm_sub_ps(target, gate),
                                           select(_mm_cmpgt_ps(target, gate), gateOpen, gateClose)));
        _mm_storeu_ps(s.gate + first, gate);
        _mm_store_ps(out + first, _mm_mul_ps(yk, gate));
        return _mm_movemask_ps(hit);
    }

    // All bands of one sample: the gated sum, summed in band order, and the mid bands' hits.
    float gateBands(SpringState& s, const float* y, int& midHits) const
    {
        static_assert(springDetectorBands == 8);
        alignas(16) float gated[springDetectorBands];
        const int low = four(s, 0, y, gated);
        const int high = four(s, 4, y, gated);
        const int mids = ((low >> 2) & 3) | ((high & 3) << 2); // bands 2 to 5
        midHits = (mids & 1) + ((mids >> 1) & 1) + ((mids >> 2) & 1) + ((mids >> 3) & 1);
        float sum = 0.0f;
        for (int k = 0; k < springDetectorBands; ++k)
            sum += gated[k];
        return sum;
    }
};
} // namespace

int springResponseLength(SpringState& state, int slot)
{
    const auto* farPart = state.far[(size_t)slot].get();
    return state.convolution[(size_t)slot]->getCurrentIRSize() + (farPart ? farPart->getCurrentIRSize() : 0);
}

void runSpringConvolution(SpringState& state, int slot, float* samples, int n)
{
    auto* farPart = state.far[(size_t)slot].get();
    float* farOut = nullptr;
    if (farPart != nullptr)
    {
        farOut = state.farScratch.getWritePointer(0);
        std::copy(samples, samples + n, farOut);
        juce::dsp::AudioBlock<float> block(&farOut, 1, 0, (size_t)n);
        farPart->process(juce::dsp::ProcessContextReplacing<float>(block));
    }
    juce::dsp::AudioBlock<float> block(&samples, 1, 0, (size_t)n);
    state.convolution[(size_t)slot]->process(juce::dsp::ProcessContextReplacing<float>(block));
    if (farOut != nullptr)
        for (int i = 0; i < n; ++i)
            samples[i] += farOut[i];
}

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
    const BandLanes lanes(attack, slowAttack, release, gateOpen, gateClose, holdLength);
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
            alignas(16) float y[springDetectorBands];
            for (int k = 0; k < springDetectorBands; ++k)
                y[k] = s.detector[(size_t)k].processSample(0, mid);
            int midHits = 0;
            const float sum = lanes.gateBands(s, y, midHits);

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
            excitation[i] = x;
        }
        // The saturator feeds nothing back: one pass over the run, four samples at a time.
        saturateRun(excitation, count);
        for (int i = 0; i < count; ++i)
            excitation[i] *= 0.7f;

        for (int done = 0; done < count; done += s.convolutionBlock)
        {
            const int piece = std::min(s.convolutionBlock, count - done);
            bool switchNow = false;
            const bool ringOut = runSpare(s, piece, sampleRate, switchNow);
            runSpringConvolution(s, s.active, excitation + done, piece);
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
                const int ringLength = springResponseLength(s, s.active);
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
