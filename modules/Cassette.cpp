#include "Cassette.h"

#include "CassetteTables.h"
#include "FastMath.h"
#include "FirKernel.h"
#include "../platform/WidePath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
// Compander law against the amount, knots at 0, 0.25, 0.5, 0.75 and 1.
constexpr float amountSlope[5] = {0.9084f, 0.7927f, 0.6652f, 0.5586f, 0.4735f};
constexpr float amountOffset[5] = {-1.809f, -0.915f, 0.233f, 1.258f, 2.063f};

constexpr double pivotDb = 23.010000228881836;      // 23.01 in single precision
constexpr double nepersPerDb = 0.11512925464970229; // ln 10 / 20
constexpr int historyRoom = 2048;
constexpr int maxDesignLength = 8191; // the designs work on an 8192-point grid

inline float clamp01(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; // NaN gives 0
}

// The same on four lanes: _mm_max_ps(v, 0) is v > 0 ? v : 0 and _mm_min_ps(u, 1) is u < 1 ? u : 1.
inline __m128 clamp01(__m128 v)
{
    return _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f));
}

double amountTable(const float* table, double amount)
{
    if (amount <= 0.0) return table[0];
    if (amount > 1.0) return table[4];
    int k = 1;
    while (k < 4 && 0.25 * k < amount)
        ++k;
    const double fraction = (amount - 0.25 * (k - 1)) / 0.25;
    return table[k - 1] + ((double)table[k] - table[k - 1]) * fraction;
}

// Odd length nearest to rate x taps / 44100, within the design grid.
int oddLength(double rate, int taps, int* half)
{
    const double exact = rate * taps / 44100.0;
    const int nearest =
        exact < maxDesignLength ? (int)std::lround(std::max(exact, 0.0)) : maxDesignLength - 1;
    if (half != nullptr) *half = nearest >> 1;
    return nearest | 1;
}

// Moving a history's window back copies the past taps: with room for a few windows' worth
// between moves, that copy stays the same share of each sample at every rate.
int historyCapacityFor(int taps)
{
    return std::max(historyRoom, 4 * taps);
}

void preparePhaseSet(PhaseHistorySet& set, int rateFactor, int taps)
{
    set.phaseCount = rateFactor >= 2 ? std::min(rateFactor, 8) : 0;
    set.phaseCounter = 0;
    for (int p = 0; p < 8; ++p)
    {
        if (p < set.phaseCount)
            prepareFirHistory(set.phases[(size_t)p], taps, historyCapacityFor(taps));
        else
            set.phases[(size_t)p] = FirHistory{};
    }
}

void clearPhaseSet(PhaseHistorySet& set)
{
    set.phaseCounter = 0;
    for (auto& h : set.phases)
        clearFirHistory(h);
}

// First position in a chunk of the samples of phase p, and how many there are.
inline int phaseStart(const PhaseHistorySet& set, int p)
{
    const int count = set.phaseCount;
    return ((p - set.phaseCounter) % count + count) % count;
}
inline int phaseSamples(int start, int count, int m)
{
    return start < m ? (m - start + count - 1) / count : 0;
}

// The breakpoint FIRs of one channel at the engine rate, and the input delayed by firHalf.
void splitDirect(CassetteState& s, int c, const float* x, int m)
{
    auto& w = *s.scratch;
    FirHistoryOf<float>& h = s.splitHistory[(size_t)c];
    const float* window = appendFirHistory(h, x, m);
    double* outputs[3] = {w.split[c], w.lowDetector[c], w.highDetector[c]};
    s.convolver.process(c, x, m, outputs);
    w.delayedIn[c] = window + (h.historyTaps - 1 - s.firHalf);
    h.historyPos += m;
}

// The same on every polyphase branch of one channel, at the base rate through the convolver. The
// strided copies are unrolled: otherwise they are mostly loop overhead.
void splitPhased(CassetteState& s, int c, const float* x, int m)
{
    auto& w = *s.scratch;
    PhaseHistorySet& set = s.splitPhases[(size_t)c];
    const int count = set.phaseCount;
    double* outputs[3] = {w.phaseOutputs[0], w.phaseOutputs[1], w.phaseOutputs[2]};
    for (int p = 0; p < count; ++p)
    {
        const int start = phaseStart(set, p);
        const int n = phaseSamples(start, count, m);
        if (n == 0) continue;
#pragma GCC unroll 4
        for (int i = 0; i < n; ++i)
            w.phaseIn[i] = x[start + i * count];

        FirHistory& h = set.phases[(size_t)p];
        const double* delayed = appendFirHistory(h, w.phaseIn, n) + (h.historyTaps - 1 - s.firHalf);
        s.convolver.process(p + count * c, w.phaseIn, n, outputs);
#pragma GCC unroll 4
        for (int i = 0; i < n; ++i)
        {
            const int t = start + i * count;
            w.split[c][t] = outputs[0][i];
            w.lowDetector[c][t] = outputs[1][i];
            w.highDetector[c][t] = outputs[2][i];
            w.delayed[c][t] = (float)delayed[i]; // an input sample, exact
        }
        h.historyPos += n;
    }
    w.delayedIn[c] = w.delayed[c];
    set.phaseCounter = (set.phaseCounter + m) % count;
}

// The colour FIR of a weight between eighths: slot k (the unit impulse at k = 0) moved towards
// slot k + 1 by the fraction. A settled intensity keeps one weight over many chunks, so the last
// one is kept.
const double* blendedColour(CassetteState& s, int k, float fraction)
{
    if (s.blendedStep == k && s.blendedFraction == fraction && s.blendedGeneration == s.slotGeneration)
        return s.blendedTaps.data();
    const int taps = s.minPhaseLength;
    const double* next = s.colourSlots.data() + (size_t)(k + 1) * (size_t)taps;
    const double* slot = s.colourSlots.data() + (size_t)k * (size_t)taps;
    for (int n = 0; n < taps; ++n)
    {
        const double a = k > 0 ? slot[n] : (n == 0 ? 1.0 : 0.0);
        s.blendedTaps[(size_t)n] = a + fraction * (next[n] - a);
    }
    s.blendedStep = k;
    s.blendedFraction = fraction;
    s.blendedGeneration = s.slotGeneration;
    return s.blendedTaps.data();
}

// Puts the colour FIR of one weight (slot k, or its blend towards k + 1) into the convolver.
void loadColour(CassetteState& s, int k, float fraction)
{
    if (s.loadedStep == k && s.loadedFraction == fraction && s.loadedGeneration == s.slotGeneration) return;
    const int taps = s.minPhaseLength;
    const double* fir =
        fraction != 0.0f ? blendedColour(s, k, fraction) : s.colourSlots.data() + (size_t)k * (size_t)taps;
    s.colourConvolver.loadImpulse(0, fir, taps);
    s.loadedStep = k;
    s.loadedFraction = fraction;
    s.loadedGeneration = s.slotGeneration;
}

// Colour FIRs over n consecutive samples of stream `input`, in place: runs of equal slot share
// one FIR call, and a run needs the next slot only where the weight lies between eighths.
// `uniform`: every sample has the same step and fraction, so a run ends at its convolver block.
void colourRuns(CassetteState& s, int input, const double* window, float* x, const int* step,
                const float* fraction, int n, bool uniform)
{
    enum : unsigned char
    {
        untouched,
        fromConvolver,
        direct
    };
    auto& w = *s.scratch;
    const int taps = s.minPhaseLength;
    const double* slots = s.colourSlots.data();
    PartitionedConvolver& convolver = s.colourConvolver;
    const bool convolved = input < convolver.numInputs;
    int t = 0;
    while (t < n)
    {
        const int k = step[t];
        int limit = n;
        if (convolved)
        {
            const int blockPos = convolver.channels[(size_t)input].blockPos;
            limit = std::min(n, t + convolver.blockSize - blockPos);
            if (blockPos == 0)
            {
                s.blockStep[(size_t)input] = k > 0 || fraction[t] != 0.0f ? k : -1;
                s.blockFraction[(size_t)input] = fraction[t];
            }
        }
        int end = uniform ? limit : t + 1;
        while (end < limit && step[end] == k)
            ++end;
        int length = end - t;
        const bool blockWeight = convolved && s.blockStep[(size_t)input] == k;
        const float blockFraction = s.blockFraction[(size_t)input];

        // Mostly the whole run keeps the weight its convolver block began with: all of it comes
        // from the convolver, without a path per sample.
        bool whole = blockWeight && !(k == 0 && blockFraction == 0.0f);
        for (int i = t; i < (uniform ? t + 1 : end) && whole; ++i)
            whole = fraction[i] == blockFraction;
        if (whole)
        {
            // Every later block of a chunk of one weight begins with this block's weight: one call
            // serves them all.
            if (uniform)
            {
                end = n;
                length = n - t;
            }
            loadColour(s, k, blockFraction);
            double* out[1] = {w.convolved + t};
            convolver.process(input, x + t, length, out);
            for (int i = t; i < end; ++i)
                x[i] = (float)w.convolved[i];
            t = end;
            continue;
        }

        bool anyConvolved = false, anyDirect = false, between = false;
        for (int i = t; i < end; ++i)
        {
            const float f = fraction[i];
            if (k == 0 && f == 0.0f)
                w.path[i] = untouched;
            else if (blockWeight && f == blockFraction)
            {
                w.path[i] = fromConvolver;
                anyConvolved = true;
            }
            else
            {
                w.path[i] = direct;
                anyDirect = true;
                between = between || f != 0.0f;
            }
        }

        if (anyConvolved)
        {
            loadColour(s, k, blockFraction);
            double* out[1] = {w.convolved + t};
            convolver.process(input, x + t, length, out);
        }
        else if (convolved)
            convolver.process(input, x + t, length, nullptr);
        if (anyDirect && k > 0) applyFir(slots + (size_t)k * (size_t)taps, taps, window + t, w.a + t, length);
        if (between) applyFir(slots + (size_t)(k + 1) * (size_t)taps, taps, window + t, w.b + t, length);

        for (int i = t; i < end; ++i)
        {
            if (w.path[i] == fromConvolver)
                x[i] = (float)w.convolved[i];
            else if (w.path[i] == direct)
            {
                const float f = fraction[i];
                double y = k > 0 ? w.a[i] : (double)x[i];
                if (f != 0.0f) y = y + f * (w.b[i] - y);
                x[i] = (float)y;
            }
        }
        t = end;
    }
}

// Each band's gain from its level over a chunk: the same operations in every build, four
// samples at a time in the kernel's wide build. The gains take the family's reproducible log and
// exp, so the compander's output is the same on every processor; their short series, as the gains
// are rounded to float.
struct GainLaw
{
    double slopeLess1, lowAtPivot, highAtPivot, slowBlend;
};

[[gnu::always_inline]] inline void companderGains(const GainLaw& law, CassetteState::Scratch& w, int m)
{
    using fastmath::reproducible::expShort, fastmath::reproducible::logShort;
    const double slopeLess1 = law.slopeLess1, lowAtPivot = law.lowAtPivot, highAtPivot = law.highAtPivot;
    const double slowBlend = law.slowBlend;
    const double fastBlend = 1.0 - slowBlend;
    // One band per loop: the series' constants then stay in registers.
    for (int t = 0; t < m; ++t)
        w.lowGain[t] = (float)expShort((slopeLess1 * logShort(w.lowLevel[t]) + lowAtPivot) * w.weights[t]);
    if (slowBlend > 0.0)
        for (int t = 0; t < m; ++t)
        {
            const double lnHigh = fastBlend * logShort(w.highLevel[t]) + slowBlend * logShort(w.slowLevel[t]);
            w.highGain[t] = (float)expShort((slopeLess1 * lnHigh + highAtPivot) * w.weights[t]);
        }
    else
        for (int t = 0; t < m; ++t)
            w.highGain[t] =
                (float)expShort((slopeLess1 * logShort(w.highLevel[t]) + highAtPivot) * w.weights[t]);
}

// The intensity weights of a chunk, clamped, and the last one kept; the stored one without them.
void chunkWeights(CassetteState& s, const float* weights, int m)
{
    auto& w = *s.scratch;
    if (weights == nullptr)
    {
        std::fill(w.weights, w.weights + m, (double)s.weight);
        return;
    }
    int t = 0;
    for (; t + 4 <= m; t += 4)
    {
        const __m128 v = clamp01(_mm_loadu_ps(weights + t));
        _mm_storeu_pd(w.weights + t, _mm_cvtps_pd(v));
        _mm_storeu_pd(w.weights + t + 2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
    for (; t < m; ++t)
        w.weights[t] = clamp01(weights[t]);
    s.weight = clamp01(weights[m - 1]);
}

// The detectors and envelopes sample by sample. A channel's two mean squares (low, high) share
// one SSE2 register, as do the low and high envelopes; each lane's arithmetic is the scalar one.
// std::max(x, floor) is x < floor ? floor : x, which _mm_max_pd(floor, x) is, NaN included.
template <int channels> void chunkLevels(CassetteState& s, int m)
{
    auto& w = *s.scratch;
    const __m128d smoothing = _mm_setr_pd(s.lowSmoothing, s.highSmoothing);
    const __m128d release = _mm_setr_pd(s.lowRelease, s.highRelease);
    const __m128d slowRelease = _mm_set1_pd(s.slowRelease);
    const __m128d meanFloor = _mm_set1_pd(1e-20), levelFloor = _mm_set1_pd(1e-10);
    auto select = [](__m128d mask, __m128d a, __m128d b)
    { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); };
    __m128d ms[2];
    for (int c = 0; c < 2; ++c)
        ms[c] = _mm_setr_pd(s.lowMeanSquare[c], s.highMeanSquare[c]);
    __m128d env = _mm_setr_pd(s.lowEnvelope, s.highEnvelope);
    __m128d slow = _mm_set1_pd(s.highSlowEnvelope);

#pragma GCC unroll 2
    for (int t = 0; t < m; ++t)
    {
        for (int c = 0; c < channels; ++c)
        {
            const __m128d d = _mm_loadh_pd(_mm_load_sd(&w.lowDetector[c][t]), &w.highDetector[c][t]);
            ms[c] = _mm_add_pd(ms[c], _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(d, d), ms[c]), smoothing));
        }
        // The mean over the channels: one channel, or the sum of two halved. (The sum that began
        // at 0.0 differs from this one only at -0.0, which the floor makes the same.)
        const __m128d mean = channels == 2 ? _mm_mul_pd(_mm_add_pd(ms[0], ms[1]), _mm_set1_pd(0.5)) : ms[0];
        const __m128d r = _mm_sqrt_pd(_mm_max_pd(meanFloor, mean)); // low, high
        env = select(_mm_cmpgt_pd(r, env), r, _mm_mul_pd(env, release));
        const __m128d rh = _mm_unpackhi_pd(r, r);
        slow = select(_mm_cmpgt_pd(rh, slow), rh, _mm_mul_pd(slow, slowRelease));

        // Levels floor at -200 dB.
        const __m128d level = _mm_max_pd(levelFloor, env);
        _mm_storel_pd(&w.lowLevel[t], level);
        _mm_storeh_pd(&w.highLevel[t], level);
        _mm_storel_pd(&w.slowLevel[t], _mm_max_pd(levelFloor, slow));
    }

    for (int c = 0; c < channels; ++c)
    {
        _mm_storel_pd(&s.lowMeanSquare[c], ms[c]);
        _mm_storeh_pd(&s.highMeanSquare[c], ms[c]);
    }
    _mm_storel_pd(&s.lowEnvelope, env);
    _mm_storeh_pd(&s.highEnvelope, env);
    _mm_storel_pd(&s.highSlowEnvelope, slow);
}

// The compander over a chunk whose FIR outputs are in the scratch: the detectors and envelopes
// sample by sample, then the gains and the outputs over the whole chunk.
template <int channels> void compandChunk(CassetteState& s, float* const* io, int m, const float* weights)
{
    auto& w = *s.scratch;
    chunkWeights(s, weights, m);
    chunkLevels<channels>(s, m);

    // A level of L dB is 20 log10 of the envelope and a gain of G dB is 10^(G / 20), so each band's
    // gain is exp(weight x ((slope - 1) ln(envelope) + its gain at the pivot in nepers)). At weight
    // 0 both gains are exactly 1 whatever the levels.
    const double slopeLess1 = s.slope - 1.0;
    const double lowAtPivot = (pivotDb * slopeLess1 + s.offset) * nepersPerDb;
    const double highAtPivot = (pivotDb * slopeLess1 + s.offset + s.highOffset) * nepersPerDb;
    const GainLaw law{slopeLess1, lowAtPivot, highAtPivot, s.slowBlend};
    companderGains(law, w, m);

    for (int c = 0; c < channels; ++c)
    {
        float* out = io[c];
        const double* split = w.split[c];
        const float* delayed = w.delayedIn[c];
        for (int t = 0; t < m; ++t)
        {
            const float lo = (float)split[t];
            const float hi = (float)((double)delayed[t] - split[t]);
            out[t] = lo * w.lowGain[t] + hi * w.highGain[t];
        }
    }
}
} // namespace

void designCassetteLengths(CassetteState& state, double baseRate)
{
    // The colour stage runs at the base rate, as the band split does.
    state.baseRate = baseRate;
    state.colourBaseRate = baseRate;
    state.firLength = oddLength(baseRate, 255, &state.firHalf);
    state.minPhaseLength = oddLength(state.colourBaseRate, 257, nullptr);
}

void prepareCassette(CassetteState& s, double sampleRate, int rateFactor)
{
    s.rateFactor = std::max(rateFactor, 1);
    s.sampleRate = sampleRate;
    s.colourRateFactor = s.rateFactor;
    designCassetteLengths(s, sampleRate / s.rateFactor);
    const int n = s.firLength;

    s.design = cassetteDesignFor(s.baseRate, n, s.firHalf, s.minPhaseLength);
    s.minPhaseBank = s.design->colourBank();
    for (auto& h : s.splitHistory)
        prepareFirHistory(h, n, historyCapacityFor(n));

    for (auto& set : s.splitPhases)
        preparePhaseSet(set, s.rateFactor, n);
    // At rate factor 1 the filters' length follows the rate; the convolver balances its direct
    // head against its partitions for the length.
    s.convolver.prepare(s.rateFactor >= 2 ? 64 : convolverBlockFor(n), 3, n, 2 * s.rateFactor);
    s.convolver.loadImpulse(0, s.design->splitFir.data(), n);
    s.convolver.loadImpulse(1, s.design->lowDetectorFir.data(), n);
    s.convolver.loadImpulse(2, s.design->highDetectorFir.data(), n);

    for (int c = 0; c < 2; ++c)
        s.lowMeanSquare[c] = s.highMeanSquare[c] = 0.0;
    s.lowEnvelope = s.highEnvelope = s.highSlowEnvelope = 0.0;

    s.coefficientRate = 0.0; // forces the update
    setCassetteAmountBrightness(s);

    const int m = s.minPhaseLength;
    for (auto& h : s.colourHistory)
        prepareFirHistory(h, m, historyCapacityFor(m));
    for (auto& set : s.colourPhases)
        preparePhaseSet(set, s.colourRateFactor, m);

    // One stream per channel and phase, as the histories.
    const int streams = std::max(s.colourPhases[0].phaseCount, 1);
    s.colourConvolver.prepare(convolverBlockFor(m), 1, m, 2 * streams);
    s.loadedStep = -1;
    s.blockStep.fill(-1);

    s.colourSlots.assign((size_t)(9 * m), 0.0);
    s.blendedTaps.assign((size_t)m, 0.0);
    ++s.slotGeneration;
    s.lastTapeType = s.lastQuality = -1;
    s.lastAge = -1.0f;
    setCassetteTypeQualityAge(s, s.tapeType, s.quality, s.age);

    s.latency = s.rateFactor * s.firHalf;
    s.latencyL.assign((size_t)s.latency + 1, 0.0f);
    s.latencyR.assign((size_t)s.latency + 1, 0.0f);
    s.latencyPos = 0;

    if (!s.scratch) s.scratch = std::make_unique<CassetteState::Scratch>();
}

void resetCassette(CassetteState& s)
{
    for (auto& h : s.splitHistory)
        clearFirHistory(h);
    for (auto& set : s.splitPhases)
        clearPhaseSet(set);
    resetConvolverChannels(s.convolver, 0, s.convolver.numInputs);
    for (int c = 0; c < 2; ++c)
        s.lowMeanSquare[c] = s.highMeanSquare[c] = 0.0;
    s.lowEnvelope = s.highEnvelope = s.highSlowEnvelope = 0.0;
    for (auto& h : s.colourHistory)
        clearFirHistory(h);
    for (auto& set : s.colourPhases)
        clearPhaseSet(set);
    resetConvolverChannels(s.colourConvolver, 0, s.colourConvolver.numInputs);
    clearCassetteLines(s);
}

void clearCassetteLines(CassetteState& s)
{
    std::fill(s.latencyL.begin(), s.latencyL.end(), 0.0f);
    std::fill(s.latencyR.begin(), s.latencyR.end(), 0.0f);
    s.latencyPos = 0;
}

void setCassetteAmountBrightness(CassetteState& s)
{
    s.amount = clamp01(s.amount);
    s.brightness = clamp01(s.brightness);
    if (s.amount == s.coefficientAmount && s.brightness == s.coefficientBrightness &&
        s.sampleRate == s.coefficientRate)
        return;
    s.coefficientAmount = s.amount;
    s.coefficientBrightness = s.brightness;
    s.coefficientRate = s.sampleRate;

    const double amount = s.amount;
    const double brightness = s.brightness;
    s.slope = amountTable(amountSlope, amount);
    s.offset = amountTable(amountOffset, amount);

    const double b = std::clamp(2.0 * (amount - 0.5), -1.0, 1.0);
    s.highOffset = (brightness - 0.5) * 4.9 + (double)1.98f;
    if (b > 0.0) s.highOffset -= (double)0.58f * b;
    s.slowBlend = (1.0 - b) * (double)0.05f;

    const double rate = s.sampleRate;
    const double highSeconds = b > 0.0 ? (80.0 + 10.0 * b) * 0.001 : 0.080;
    s.lowSmoothing = 1.0 - std::exp(-1.0 / (0.007 * rate));
    s.highSmoothing = 1.0 - std::exp(-1.0 / (0.005 * rate));
    s.lowRelease = std::exp(-1.0 / (0.015 * rate));
    s.highRelease = std::exp(-1.0 / (highSeconds * rate));
    s.slowRelease = std::exp(-1.0 / (0.2 * rate));
}

void setCassetteTypeQualityAge(CassetteState& s, int type, int quality, float age)
{
    s.tapeType = std::clamp(type, 0, 3);
    s.quality = std::clamp(quality, 0, 3);
    s.age = clamp01(age);

    if (s.tapeType == s.lastTapeType && s.quality == s.lastQuality && std::abs(s.age - s.lastAge) < 0.0001f)
        return;
    s.lastTapeType = s.tapeType;
    s.lastQuality = s.quality;
    s.lastAge = s.age;

    const int m = s.minPhaseLength;
    if (s.tapeType == 0 || s.minPhaseBank.taps == nullptr || s.minPhaseBank.length != m || m < 1 ||
        s.colourSlots.size() < (size_t)(9 * m))
        return;

    const float steps = 10.0f * s.age;
    const int d = std::clamp((int)std::floor(steps), 0, 10);
    const double f = steps - (float)d;
    const int group = cassetteResponseIndex(s.tapeType, s.quality, 0);
    const int low = group + d;
    const int high = group + std::min(d, 9) + 1; // age 1 uses the last step twice, with f = 0
    for (int k = 1; k <= 8; ++k)
    {
        const double* a = s.minPhaseBank.fir(low, k);
        const double* b = s.minPhaseBank.fir(high, k);
        double* slot = s.colourSlots.data() + (size_t)k * (size_t)m;
        for (int n = 0; n < m; ++n)
            slot[n] = a[n] + (b[n] - a[n]) * f;
    }
    ++s.slotGeneration;
}

int cassetteStep(float value, int lo, int hi)
{
    if (!(value >= (float)lo)) return lo;
    if (value >= (float)hi) return hi;
    return (int)std::lround(value);
}

namespace
{
// The split and the compander, compiled twice by widepath::twin.
[[gnu::always_inline]] inline int cassetteBlockBody(CassetteState& s, float* left, float* right, int count,
                                                    const float* weights)
{
    if (count < 1) return 0;
    const int m = std::min(count, cassetteChunk);
    if (!s.scratch || !s.design) return m; // never prepared: passes through

    const int channels = right != nullptr ? 2 : 1;
    float* io[2] = {left, right};
    for (int c = 0; c < channels; ++c)
    {
        if (s.rateFactor >= 2)
            splitPhased(s, c, io[c], m);
        else
            splitDirect(s, c, io[c], m);
    }

    if (channels == 2)
        compandChunk<2>(s, io, m, weights);
    else
        compandChunk<1>(s, io, m, weights);
    return m;
}
} // namespace

int processCassetteBlock(CassetteState& s, float* left, float* right, int count, const float* weights)
{
    return widepath::twin<cassetteBlockBody>(s, left, right, count, weights);
}

void processCassetteColour(CassetteState& s, float* left, float* right, int count, const float* weights)
{
    const int taps = s.minPhaseLength;
    if (count < 1 || !s.scratch || taps < 1 || s.colourSlots.size() < (size_t)(9 * taps)) return;
    auto& w = *s.scratch;
    const int m = std::min(count, cassetteChunk);

    if (weights == nullptr)
    {
        const float eighths = 8.0f * s.colourWeight;
        // Truncation, not floor: the two differ only below 0, where the clamp makes both 0.
        const int k = std::clamp((int)eighths, 0, 8);
        std::fill(w.step, w.step + m, k);
        std::fill(w.fraction, w.fraction + m, k == 8 ? 0.0f : eighths - (float)k);
    }
    else
    {
        // A clamped weight has 0 <= eighths <= 8, so the step needs no clamp of its own, and at
        // step 8 the fraction is 8 - 8 = 0.
        int t = 0;
        for (; t + 4 <= m; t += 4)
        {
            const __m128 eighths = _mm_mul_ps(_mm_set1_ps(8.0f), clamp01(_mm_loadu_ps(weights + t)));
            const __m128i k = _mm_cvttps_epi32(eighths);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w.step + t), k);
            _mm_storeu_ps(w.fraction + t, _mm_sub_ps(eighths, _mm_cvtepi32_ps(k)));
        }
        for (; t < m; ++t)
        {
            const float eighths = 8.0f * clamp01(weights[t]);
            const int k = (int)eighths;
            w.step[t] = k;
            w.fraction[t] = eighths - (float)k;
        }
        s.colourWeight = clamp01(weights[m - 1]);
    }
    // Each element equal to the next: one weight over the chunk, as a settled intensity keeps it.
    const bool uniform =
        weights == nullptr || (std::memcmp(w.step, w.step + 1, sizeof(int) * (size_t)(m - 1)) == 0 &&
                               std::memcmp(w.fraction, w.fraction + 1, sizeof(float) * (size_t)(m - 1)) == 0);

    const int channels = right != nullptr ? 2 : 1;
    float* io[2] = {left, right};
    for (int c = 0; c < channels; ++c)
    {
        float* x = io[c];
        if (s.colourRateFactor < 2)
        {
            FirHistory& h = s.colourHistory[(size_t)c];
            colourRuns(s, c, appendFirHistory(h, x, m), x, w.step, w.fraction, m, uniform);
            h.historyPos += m;
            continue;
        }

        PhaseHistorySet& set = s.colourPhases[(size_t)c];
        const int phases = set.phaseCount;
        for (int p = 0; p < phases; ++p)
        {
            const int start = phaseStart(set, p);
            const int n = phaseSamples(start, phases, m);
            if (n == 0) continue;
            for (int i = 0; i < n; ++i)
                w.phaseIn[i] = x[start + i * phases];
            // Steps and fractions of one weight read the same from any n of them.
            if (!uniform)
                for (int i = 0; i < n; ++i)
                {
                    w.phaseStep[i] = w.step[start + i * phases];
                    w.phaseFraction[i] = w.fraction[start + i * phases];
                }
            FirHistory& h = set.phases[(size_t)p];
            colourRuns(s, p + phases * c, appendFirHistory(h, w.phaseIn, n), w.phaseIn,
                       uniform ? w.step : w.phaseStep, uniform ? w.fraction : w.phaseFraction, n, uniform);
            h.historyPos += n;
            for (int i = 0; i < n; ++i)
                x[start + i * phases] = w.phaseIn[i];
        }
        set.phaseCounter = (set.phaseCounter + m) % phases;
    }
}

void processCassette(CassetteState& s, float* left, float* right, int count, const float* weights)
{
    for (int done = 0; done < count;)
    {
        float* r = right != nullptr ? right + done : nullptr;
        const float* chunkWeights = weights != nullptr ? weights + done : nullptr;
        const int m = processCassetteBlock(s, left + done, r, count - done, chunkWeights);
        if (s.tapeType != 0)
            processCassetteColour(s, left + done, r, m, chunkWeights);
        else
            s.colourWeight = chunkWeights != nullptr ? clamp01(chunkWeights[m - 1]) : s.weight;
        done += m;
    }
}
