#include "Spring.h"

#include "../platform/WorkerPool.h"
#include "DesignCache.h"
#include "DriveMath.h"
#include "Headroom.h"
#include "ResponseShaping.h"
#include "TanhRun.h"

#include <algorithm>
#include <cmath>

#include "../platform/WidePath.h"

const std::vector<int>& springLevelBlocks(double sampleRate)
{
    static const std::vector<int> levels{1024, 8192}, highRateLevels{1024, 8192, 65536};
    return sampleRate > 96000.0 ? highRateLevels : levels;
}

double springRateLevel(double sampleRate)
{
    return sampleRate > 0.0 ? std::sqrt(48000.0 / sampleRate) : 1.0;
}

namespace
{
bool sameSettings(const SpringSettings& a, const SpringSettings& b)
{
    return a.tank == b.tank && a.decay == b.decay && a.tone == b.tone && a.body == b.body && a.drip == b.drip;
}

// A response is known by what it is made from: a tank file (its path and time) or the synthesis
// settings and trims; then the rate it plays at and the taps kept.
struct ResponseKey
{
    bool file = false;
    juce::String path;
    juce::int64 fileTime = 0;
    SpringSettings settings;
    SpringTrims trims{};
    double rate = 0.0;
    int maxLength = 0;
    bool operator==(const ResponseKey& o) const
    {
        return file == o.file && rate == o.rate && maxLength == o.maxLength &&
               (file ? path == o.path && fileTime == o.fileTime
                     : sameSettings(settings, o.settings) && trims == o.trims);
    }
};

// Shaped as the framework shapes a response, scaled for the rate, cut to maxLength, transformed.
SpringResponse makeResponse(const float* taps, int length, double rate, double engineRate, int maxLength)
{
    const auto shaped = shapeResponse(taps, length, rate, engineRate);
    const int n = std::min(shaped.getNumSamples(), std::max(maxLength, 1));
    const double level = springRateLevel(engineRate);
    std::vector<double> scaled((size_t)n);
    const float* y = shaped.getReadPointer(0);
    for (int i = 0; i < n; ++i)
        scaled[(size_t)i] = (double)y[i] * level;
    SpringResponse response;
    response.prepareLevels(springHeadBlock, springLevelBlocks(engineRate), 1, n, 0);
    response.loadImpulse(0, scaled.data(), n);
    return response;
}

// Four responses stay cached beyond those in use: a host that goes back to the rate or tank it
// had finds them ready.
DesignCache<ResponseKey, SpringResponse>& responseCache()
{
    static DesignCache<ResponseKey, SpringResponse> cache(4);
    return cache;
}
} // namespace

std::shared_ptr<const SpringResponse> springResponse(const SpringSettings& settings, const SpringTrims& trims,
                                                     double sampleRate, int maxLength, juce::int64& fileTime)
{
    const auto path = springIrPath(settings.tank);
    fileTime = springFileTimeMs(path);
    if (fileTime != 0)
    {
        ResponseKey key;
        key.file = true;
        key.path = path.getFullPathName();
        key.fileTime = fileTime;
        key.rate = sampleRate;
        key.maxLength = maxLength;
        // A file that does not decode is no response (no taps): the synthesised tank plays
        // instead, and the poll does not retry until the file's time changes.
        auto fromFile =
            responseCache().get(key,
                                [&]
                                {
                                    juce::AudioBuffer<float> taps;
                                    double rate = 0.0;
                                    if (!readSpringResponseFile(path, taps, rate)) return SpringResponse{};
                                    return makeResponse(taps.getReadPointer(0), taps.getNumSamples(), rate,
                                                        sampleRate, maxLength);
                                });
        if (fromFile->irLength > 0) return fromFile;
    }
    ResponseKey key;
    key.settings = settings;
    key.trims = trims;
    key.rate = sampleRate;
    key.maxLength = maxLength;
    return responseCache().get(key,
                               [&]
                               {
                                   const auto taps = synthesiseSpringResponse(settings, trims, sampleRate);
                                   return makeResponse(taps.getReadPointer(0), taps.getNumSamples(),
                                                       sampleRate, sampleRate, maxLength);
                               });
}

namespace
{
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

// Room for the longest synthesised tank; a tank file found at preparation may be longer.
int springCapacity(double sampleRate)
{
    return (int)std::ceil(springLongestTankSeconds() * sampleRate) + 1;
}

// Lets go of the responses the audio thread no longer reads, on the pool. Under the lock, with
// nothing pending.
void releaseIdleSlots(SpringExchange& x)
{
    const int busy = x.busy.load(std::memory_order_acquire);
    for (int k = 0; k < SpringExchange::slotCount; ++k)
        if ((busy & (1 << k)) == 0 && x.slots[(size_t)k] != nullptr)
            WorkerPool::shared().post([released = std::move(x.slots[(size_t)k])] {});
}
} // namespace

std::function<void()> springDesignAhead(const SpringState& state, const SpringSettings& settings,
                                        double sampleRate)
{
    return [settings, trims = state.trims, sampleRate,
            length = std::max(springCapacity(sampleRate), state.capacity)]
    {
        try
        {
            juce::int64 fileTime = 0;
            springResponse(settings, trims, sampleRate, length, fileTime);
        }
        catch (...)
        {
            // The set-up tries again and meets the failure itself.
        }
    };
}

void prepareSpring(SpringState& state, const SpringSettings& settings, double sampleRate,
                   int maximumBlockSize)
{
    auto& x = *state.exchange;
    const juce::ScopedLock lock(x.lock);
    ++x.generation; // a background build started before this is stale
    x.building = false;
    x.handoff.store(0, std::memory_order_release);

    const int wanted = springCapacity(sampleRate);
    auto response =
        springResponse(settings, state.trims, sampleRate, std::max(wanted, state.capacity), state.fileTime);
    state.key = springIrKey(state.trims, settings);
    // Room for the longest tank, or for a longer file found now.
    const int capacity = std::max(wanted, response->irLength);
    if (capacity != state.capacity || sampleRate != state.preparedRate)
    {
        for (auto& c : state.convolver)
            c.prepareLevels(springHeadBlock, springLevelBlocks(sampleRate), 1, capacity, 1, false);
        state.capacity = capacity;
        state.preparedRate = sampleRate;
    }
    for (auto& c : state.convolver)
    {
        resetConvolverChannels(c, 0, 1);
        c.useResponses(nullptr);
    }

    // Only the new response stays; the others go, here, off the audio thread.
    for (auto& slot : x.slots)
        slot.reset();
    x.slots[0] = std::move(response);
    state.busyBits = 1;
    x.busy.store(1, std::memory_order_release);
    state.active = 0;
    state.slotOf = {0, -1};
    state.convolver[0].useResponses(x.slots[0].get());
    state.waitingSlot = -1;
    state.spare = SpringState::spareIdle;
    state.spareCountdown = 0;
    state.spareGain = 1.0f;
    state.paused = false;

    const int block = std::max(maximumBlockSize, 1);
    if (state.excitation.getNumChannels() != 1 || state.excitation.getNumSamples() != block)
        state.excitation.setSize(1, block);
    state.wetOut.assign((size_t)block, 0.0);
    state.spareOut.assign((size_t)block, 0.0);
    state.silence.assign((size_t)block, 0.0f);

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

namespace
{
// The spare stream stops: its response is let go (by the producers, at their next turn) and its
// signal cleared. Audio thread.
void idleSpare(SpringState& s)
{
    const int spareIndex = 1 - s.active;
    const int slot = s.slotOf[(size_t)spareIndex];
    auto& c = s.convolver[(size_t)spareIndex];
    resetConvolverChannels(c, 0, 1);
    c.useResponses(nullptr);
    s.slotOf[(size_t)spareIndex] = -1;
    if (slot >= 0)
    {
        s.busyBits &= ~(1 << slot);
        s.exchange->busy.store(s.busyBits, std::memory_order_release);
    }
    s.spare = SpringState::spareIdle;
}
} // namespace

void resetSpring(SpringState& state)
{
    clearDetectors(state);
    resetConvolverChannels(state.convolver[(size_t)state.active], 0, 1);
    if (state.spare != SpringState::spareIdle) idleSpare(state);
}

bool springResponsePending(const SpringState& state)
{
    const juce::ScopedLock lock(state.exchange->lock);
    return state.exchange->building || state.exchange->handoff.load(std::memory_order_acquire) != 0;
}

bool pollSpring(SpringState& state, const SpringSettings& settings, int& springTank, double sampleRate)
{
    auto& x = *state.exchange;
    const juce::ScopedLock lock(x.lock);
    if (x.building || x.handoff.load(std::memory_order_acquire) != 0) return false;
    releaseIdleSlots(x);

    const auto time = springFileTimeMs(springIrPath(settings.tank));
    const auto key = springIrKey(state.trims, settings);
    if (time == state.fileTime && key == state.key && settings.tank == springTank) return false;

    springTank = settings.tank;
    state.key = key;
    state.fileTime = time;
    x.building = true;
    auto build = [exchange = state.exchange, generation = x.generation, settings, trims = state.trims,
                  sampleRate, capacity = state.capacity]
    {
        std::shared_ptr<const SpringResponse> response;
        try
        {
            juce::int64 fileTime = 0;
            response = springResponse(settings, trims, sampleRate, capacity, fileTime);
        }
        catch (...)
        {
        }
        const juce::ScopedLock handOnLock(exchange->lock);
        if (exchange->generation != generation) return; // a prepare came in between
        exchange->building = false;
        if (response == nullptr) return;
        const int busy = exchange->busy.load(std::memory_order_acquire);
        for (int k = 0; k < SpringExchange::slotCount; ++k)
            if ((busy & (1 << k)) == 0)
            {
                exchange->slots[(size_t)k] = std::move(response);
                exchange->handoff.store(k + 1, std::memory_order_release);
                return;
            }
    };
    WorkerPool::shared().post(state.builds, std::move(build));
    return true;
}

namespace
{
// Takes a pending response; puts the waiting one in place once the spare stream is idle: the
// new response takes the excitation from the next sample on, the old one rings out what it
// already holds. A ring-out still running when a newer response comes fades out first.
void takeHandOff(SpringState& s, double sampleRate)
{
    auto& x = *s.exchange;
    const int pending = x.handoff.load(std::memory_order_acquire);
    if (pending != 0 && s.waitingSlot < 0)
    {
        s.waitingSlot = pending - 1;
        s.busyBits |= 1 << s.waitingSlot;
        x.busy.store(s.busyBits, std::memory_order_release);
        x.handoff.store(0, std::memory_order_release);
    }
    if (s.waitingSlot < 0) return;
    if (s.spare == SpringState::spareRinging)
    {
        s.spare = SpringState::spareFading;
        s.spareGain = 1.0f;
    }
    if (s.spare != SpringState::spareIdle) return;

    const int next = 1 - s.active;
    const auto* response = x.slots[(size_t)s.waitingSlot].get();
    s.convolver[(size_t)next].useResponses(response);
    s.slotOf[(size_t)next] = s.waitingSlot;
    s.waitingSlot = -1;
    const auto* old = x.slots[(size_t)s.slotOf[(size_t)s.active]].get();
    s.spareCountdown = (old != nullptr ? old->appliedLength() : 0) + 2 * s.convolver[0].longestBlock();
    s.active = next;
    s.spare = SpringState::spareRinging;
    s.spareGain = 1.0f;
    (void)sampleRate;
}

// The spare stream over n samples of silence into spareOut. True when that belongs to the wet
// signal (a ring-out, faded when cut short).
bool runSpare(SpringState& s, int n, double sampleRate)
{
    if (s.spare == SpringState::spareIdle) return false;
    double* out = s.spareOut.data();
    s.convolver[(size_t)(1 - s.active)].process(0, s.silence.data(), n, &out);
    s.spareCountdown -= n;
    if (s.spare == SpringState::spareFading)
    {
        const float step = 1.0f / (float)std::max(1, (int)(0.05 * sampleRate));
        for (int i = 0; i < n; ++i)
        {
            s.spareGain = std::max(0.0f, s.spareGain - step);
            out[i] *= (double)s.spareGain;
        }
    }
    return true;
}

void endSpareIfDone(SpringState& s)
{
    if ((s.spare == SpringState::spareRinging && s.spareCountdown <= 0) ||
        (s.spare == SpringState::spareFading && s.spareGain <= 0.0f))
        idleSpare(s);
}
} // namespace

const SpringResponse* activeSpringResponse(const SpringState& state)
{
    const int slot = state.slotOf[(size_t)state.active];
    return slot >= 0 ? state.exchange->slots[(size_t)slot].get() : nullptr;
}

void runSpringConvolution(SpringState& state, float* samples, int n)
{
    const int capacity = (int)state.wetOut.size();
    double* out = state.wetOut.data();
    for (int done = 0; done < n && capacity > 0; done += capacity)
    {
        const int count = std::min(capacity, n - done);
        state.convolver[(size_t)state.active].process(0, samples + done, count, &out);
        for (int i = 0; i < count; ++i)
            samples[done + i] = (float)out[i];
    }
}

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

        // The new stream takes the excitation; a ring-out adds what the old one still holds.
        const bool ringOut = runSpare(s, count, sampleRate);
        double* wetOut = s.wetOut.data();
        s.convolver[(size_t)s.active].process(0, excitation, count, &wetOut);
        if (ringOut)
            for (int i = 0; i < count; ++i)
                excitation[i] = (float)(wetOut[i] + s.spareOut[(size_t)i]);
        else
            for (int i = 0; i < count; ++i)
                excitation[i] = (float)wetOut[i];
        endSpareIfDone(s);

        for (int i = 0; i < count; ++i)
        {
            l[i] += wet * excitation[i];
            r[i] += wet * excitation[i];
        }
    }
}
