#include "Filter.h"

#include "DesignCache.h"
#include "Headroom.h"
#include "PairedSection.h"
#include "Texture.h"
#include "../platform/WidePath.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace
{
constexpr double compensationThreshold = 44100.000001;
constexpr int correctionPiece = 16;

void prepareLadder(FilterState::Ladder& ladder, double sampleRate, int maximumBlock)
{
    ladder.prepare({sampleRate, (juce::uint32)std::max(maximumBlock, 1), 2});
    ladder.setMode(juce::dsp::LadderFilterMode::LPF24); // the framework skips an unchanged mode
    ladder.setResonance(0.1f);
}

void clearCorrection(CompensationCorrection& s, bool unityCoefficients)
{
    s.currentLogHz = s.targetLogHz = s.stepLogHz = 0.0;
    s.stepsLeft = 0;
    s.initialised = false;
    for (auto& channel : s.history)
        std::fill(std::begin(channel), std::end(channel), 0.0);
    if (unityCoefficients) s.k = CorrectionCoefficients{};
}

void ensureSize(juce::AudioBuffer<float>& buffer, int samples, bool keepSmaller)
{
    if (buffer.getNumChannels() == 2 &&
        (buffer.getNumSamples() == samples || (keepSmaller && buffer.getNumSamples() > samples)))
        return;
    buffer.setSize(2, samples);
}

void useCompensationFor(FilterState& s, double rate)
{
    s.compensationActive = rate > compensationThreshold;
    if (s.compensationActive && !(s.compensation.valid && s.compensation.rate == rate))
        fitLadderCompensation(s.compensation, rate);
}

float ladderCutoffFor(const FilterState& s, float fc)
{
    if (!s.compensationActive) return fc;
    const float mapped = (float)std::exp(compensationLookup(s.compensation.logCutoff, 1, fc));
    return std::isfinite(mapped) && mapped > 0.0f ? mapped : fc;
}

// One piece of the correction section over both channels, left and right side by side in one
// register, so that their recursions overlap; each lane's arithmetic is that of the scalar section.
// Compiled twice by widepath::twin.
[[gnu::always_inline]] inline void correctionPieceBody(const CorrectionCoefficients& k,
                                                       double (&history)[2][4], float* left, float* right,
                                                       int length)
{
    auto pair = [&](int j) { return _mm_setr_pd(history[0][j], history[1][j]); };
    __m128d x1 = pair(0), x2 = pair(1), y1 = pair(2), y2 = pair(3);
    const __m128d b0 = _mm_set1_pd(k.b0), b1 = _mm_set1_pd(k.b1), b2 = _mm_set1_pd(k.b2);
    const __m128d a1 = _mm_set1_pd(k.a1), a2 = _mm_set1_pd(k.a2);
    auto input = [&](int t)
    { return _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(left + t), _mm_load_ss(right + t))); };
    auto section = [&](__m128d in, __m128d inX1, __m128d inX2, __m128d outY1, __m128d outY2)
    {
        __m128d y;
        biquadLanes(b0, b1, b2, a1, a2, in, inX1, inX2, outY1, outY2, y);
        return y;
    };
    auto output = [&](int t, __m128d y)
    {
        const __m128 out = _mm_cvtpd_ps(y);
        _mm_store_ss(left + t, out);
        _mm_store_ss(right + t, _mm_shuffle_ps(out, out, 1));
    };
    // Two samples a round, so that the histories move by renaming rather than by copies.
    int t = 0;
    for (; t + 2 <= length; t += 2)
    {
        const __m128d inA = input(t), inB = input(t + 1);
        const __m128d yA = section(inA, x1, x2, y1, y2);
        const __m128d yB = section(inB, inA, x1, yA, y1);
        output(t, yA);
        output(t + 1, yB);
        x2 = inA;
        x1 = inB;
        y2 = yA;
        y1 = yB;
    }
    if (t < length)
    {
        const __m128d in = input(t);
        const __m128d y = section(in, x1, x2, y1, y2);
        output(t, y);
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
    }
    const __m128d state[4] = {x1, x2, y1, y2};
    for (int j = 0; j < 4; ++j)
    {
        _mm_storel_pd(&history[0][j], state[j]);
        _mm_storeh_pd(&history[1][j], state[j]);
    }
}

void runCorrectionPiece(const CorrectionCoefficients& k, double (&history)[2][4], float* left, float* right,
                        int length)
{
    widepath::twin<correctionPieceBody>(k, history, left, right, length);
}

void runCorrection(CompensationCorrection& s, const LadderCompensation& comp, double fc, double rampRate,
                   float* const* channels, int n)
{
    const double L = std::log(fc);
    if (!s.initialised)
    {
        s.currentLogHz = s.targetLogHz = L;
        s.stepsLeft = 0;
        s.initialised = true;
        s.k = compensationCorrectionAt(comp, fc);
    }
    if (L != s.targetLogHz)
    {
        s.targetLogHz = L;
        s.stepsLeft = std::max(1, (int)std::lround(0.05 * rampRate));
        s.stepLogHz = (L - s.currentLogHz) / s.stepsLeft;
    }

    for (int start = 0, length = 0; start < n; start += length)
    {
        // Pieces of the ramp; once the ramp is done, the rest of the block in one.
        length = s.stepsLeft > 0 ? std::min(correctionPiece, n - start) : n - start;
        if (s.stepsLeft > 0)
        {
            const int a = std::min(length, s.stepsLeft);
            const bool reached = length >= s.stepsLeft;
            s.currentLogHz += a * s.stepLogHz;
            s.stepsLeft -= a;
            if (reached) s.currentLogHz = s.targetLogHz;
            s.k = compensationCorrectionAt(comp, std::exp(s.currentLogHz));
        }
        runCorrectionPiece(s.k, s.history, channels[0] + start, channels[1] + start, length);
    }
}

// withinHeadroom on both channels, four samples at a time: the clamp to the limit, where a NaN
// takes the lower bound (the second operand of the max) and the ordered mask then makes it 0.
void limitIntoHeadroom(const float* const* in, float* const* out, int n)
{
    const __m128 low = _mm_set1_ps(-headroomLimit), high = _mm_set1_ps(headroomLimit);
    int t = 0;
    for (; t + 4 <= n; t += 4)
        for (int ch = 0; ch < 2; ++ch)
        {
            const __m128 x = _mm_loadu_ps(in[ch] + t);
            const __m128 limited = _mm_min_ps(_mm_max_ps(x, low), high);
            _mm_storeu_ps(out[ch] + t, _mm_and_ps(_mm_cmpord_ps(x, x), limited));
        }
    for (; t < n; ++t)
        for (int ch = 0; ch < 2; ++ch)
            out[ch][t] = withinHeadroom(in[ch][t]);
}

void runLadder(FilterState::Ladder& ladder, float cutoff, float* const* channels, int n)
{
    ladder.setCutoffFrequencyHz(cutoff);
    juce::dsp::AudioBlock<float> block(channels, 2, 0, (size_t)n);
    ladder.process(juce::dsp::ProcessContextReplacing<float>(block));
}
} // namespace

CorrectionCoefficients compensationCorrectionAt(const LadderCompensation& comp, double fc)
{
    double p[5];
    for (int j = 0; j < 5; ++j)
        p[j] = compensationLookup(&comp.params[0][j], 5, fc);
    CorrectionCoefficients k;
    correctionCoefficients(p, comp.rate, k);
    return k;
}

float filterRequest(float hzParam, float crush, bool follow, float intensity)
{
    const float H = 20000.0f * std::pow(hzParam / 20000.0f, intensity);
    const double followRate = follow ? textureCrushRate(crush) : 44100.0;
    return std::min((float)(0.45 * followRate), H);
}

void prepareFilter(FilterState& s, double sampleRate, int maximumBlock, int rateFactor)
{
    const int B = std::max(maximumBlock, 1);
    prepareLadder(s.ladder, sampleRate, B);
    ensureSize(s.filterScratch, B, false);
    s.bypassBlendStep = (float)(1.0 / (0.01 * sampleRate));
    s.bypassBlend = -1.0f;

    if (rateFactor < 2)
    {
        s.phaseCount = 1;
        s.hostRate = sampleRate;
        useCompensationFor(s, sampleRate);
        clearCorrection(s.correction, false);
        return;
    }

    s.phaseCount = std::min(rateFactor, FilterState::maxPhases);
    s.phaseOffset = 0;
    s.hostRate = sampleRate / rateFactor;
    const int componentBlock = B / s.phaseCount + 2;
    for (int k = 0; k < s.phaseCount; ++k)
    {
        prepareLadder(s.phaseLadders[(size_t)k], s.hostRate, componentBlock);
        clearCorrection(s.phaseCorrections[(size_t)k], true);
    }
    ensureSize(s.phaseScratch, componentBlock, false);
    useCompensationFor(s, s.hostRate);
}

std::function<void()> filterDesignAhead(double sampleRate, int rateFactor)
{
    const double rate = rateFactor < 2 ? sampleRate : sampleRate / rateFactor;
    if (!(rate > compensationThreshold) || storedLadderCompensation(rate) != nullptr) return {};
    return [rate]
    {
        try
        {
            LadderCompensation fit;
            fitLadderCompensation(fit, rate);
        }
        catch (...)
        {
            // The set-up tries again and meets the failure itself.
        }
    };
}

void resetFilter(FilterState& s)
{
    s.ladder.reset();
    clearCorrection(s.correction, false);
    for (size_t k = 0; k < FilterState::maxPhases; ++k)
    {
        s.phaseLadders[k].reset();
        clearCorrection(s.phaseCorrections[k], true);
    }
    s.phaseOffset = 0;
    s.bypassBlend = -1.0f;
}

void processFilter(FilterState& s, float* left, float* right, int n)
{
    if (n <= 0) return;
    const float c = s.request;

    // Output: the filtered block while the request is below 19 kHz, else the input, with a
    // 10 ms raised-cosine crossfade between them. Once the crossfade has arrived at the filtered
    // block, the input is not needed and the filter runs in place.
    const float target = c < 19000.0f ? 1.0f : 0.0f;
    if (s.bypassBlend < 0.0f) s.bypassBlend = target;
    const bool inPlace = target == 1.0f && s.bypassBlend == target;

    // Blocks never exceed the prepared size inside the engine; a direct caller may still grow it.
    float* y[2] = {left, right};
    if (!inPlace)
    {
        ensureSize(s.filterScratch, n, true);
        y[0] = s.filterScratch.getWritePointer(0);
        y[1] = s.filterScratch.getWritePointer(1);
    }
    // The ladder's saturation table must never be indexed with a non-finite value.
    const float* x[2] = {left, right};
    limitIntoHeadroom(x, y, n);

    const float fc = std::clamp(c, 200.0f, 20000.0f);
    const float cutoff = ladderCutoffFor(s, fc);

    if (s.phaseCount < 2)
    {
        runLadder(s.ladder, cutoff, y, n);
        if (s.compensationActive) runCorrection(s.correction, s.compensation, fc, s.hostRate, y, n);
    }
    else
    {
        const int P = s.phaseCount;
        for (int k = 0; k < P; ++k)
        {
            const int j0 = ((k - s.phaseOffset) % P + P) % P;
            if (j0 >= n) continue;
            const int count = (P + n - 1 - j0) / P;
            ensureSize(s.phaseScratch, count, true);
            float* z[2] = {s.phaseScratch.getWritePointer(0), s.phaseScratch.getWritePointer(1)};
            // Unrolled: a strided copy is all loop overhead otherwise.
            for (int ch = 0; ch < 2; ++ch)
            {
#pragma GCC unroll 4
                for (int i = 0; i < count; ++i)
                    z[ch][i] = y[ch][j0 + i * P];
            }
            runLadder(s.phaseLadders[(size_t)k], cutoff, z, count);
            if (s.compensationActive)
                runCorrection(s.phaseCorrections[(size_t)k], s.compensation, fc, s.hostRate, z, count);
            for (int ch = 0; ch < 2; ++ch)
            {
#pragma GCC unroll 4
                for (int i = 0; i < count; ++i)
                    y[ch][j0 + i * P] = z[ch][i];
            }
        }
        s.phaseOffset = (s.phaseOffset + n) % P;
    }

    if (inPlace) return;
    float* out[2] = {left, right};
    int t = 0;
    for (; t < n && s.bypassBlend != target; ++t)
    {
        s.bypassBlend = target > s.bypassBlend ? std::min(target, s.bypassBlend + s.bypassBlendStep)
                                               : std::max(target, s.bypassBlend - s.bypassBlendStep);
        const float w = 0.5f - 0.5f * std::cos(3.14159265f * s.bypassBlend);
        for (int ch = 0; ch < 2; ++ch)
            out[ch][t] = out[ch][t] + w * (y[ch][t] - out[ch][t]);
    }
    // Once the crossfade has arrived, the rest is the filtered block or the input as it is.
    if (target == 1.0f)
        for (int ch = 0; ch < 2; ++ch)
            std::copy(y[ch] + t, y[ch] + n, out[ch] + t);
}

void fitLadderCompensation(LadderCompensation& out, double sampleRate)
{
    // The common rates were fitted when the program was built.
    if (const LadderCompensation* stored = storedLadderCompensation(sampleRate))
    {
        out = *stored;
        return;
    }

    // One design per rate for the whole process: every engine after the first to ask for another
    // rate reuses its fit. Only preparation comes here; the audio thread reads its engine's own copy.
    static DesignCache<double, LadderCompensation> cache(16);
    out = *cache.get(sampleRate, [sampleRate] { return designLadderCompensation(sampleRate); });
}
