#include "Filter.h"

#include "DesignCache.h"
#include "Headroom.h"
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

// One piece of the correction section over both channels in one loop, so that their recursions
// overlap; each channel's arithmetic is that of a loop of its own. Compiled twice by widepath::twin.
[[gnu::always_inline]] inline void correctionPieceBody(const CorrectionCoefficients& k,
                                                       double (&history)[2][4], float* left, float* right,
                                                       int length)
{
    double lx1 = history[0][0], lx2 = history[0][1], ly1 = history[0][2], ly2 = history[0][3];
    double rx1 = history[1][0], rx2 = history[1][1], ry1 = history[1][2], ry2 = history[1][3];
    for (int t = 0; t < length; ++t)
    {
        const double inL = left[t], inR = right[t];
        const double yl = k.b0 * inL + k.b1 * lx1 + k.b2 * lx2 - k.a1 * ly1 - k.a2 * ly2;
        const double yr = k.b0 * inR + k.b1 * rx1 + k.b2 * rx2 - k.a1 * ry1 - k.a2 * ry2;
        lx2 = lx1;
        lx1 = inL;
        ly2 = ly1;
        ly1 = yl;
        rx2 = rx1;
        rx1 = inR;
        ry2 = ry1;
        ry1 = yr;
        left[t] = (float)yl;
        right[t] = (float)yr;
    }
    history[0][0] = lx1;
    history[0][1] = lx2;
    history[0][2] = ly1;
    history[0][3] = ly2;
    history[1][0] = rx1;
    history[1][1] = rx2;
    history[1][2] = ry1;
    history[1][3] = ry2;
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

    // Blocks never exceed the prepared size inside the engine; a direct caller may still grow it.
    ensureSize(s.filterScratch, n, true);
    float* y[2] = {s.filterScratch.getWritePointer(0), s.filterScratch.getWritePointer(1)};
    // The ladder's saturation table must never be indexed with a non-finite value.
    for (int t = 0; t < n; ++t)
    {
        y[0][t] = withinHeadroom(left[t]);
        y[1][t] = withinHeadroom(right[t]);
    }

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
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < count; ++i)
                    z[ch][i] = y[ch][j0 + i * P];
            runLadder(s.phaseLadders[(size_t)k], cutoff, z, count);
            if (s.compensationActive)
                runCorrection(s.phaseCorrections[(size_t)k], s.compensation, fc, s.hostRate, z, count);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < count; ++i)
                    y[ch][j0 + i * P] = z[ch][i];
        }
        s.phaseOffset = (s.phaseOffset + n) % P;
    }

    // Output: the filtered block while the request is below 19 kHz, else the input, with a
    // 10 ms raised-cosine crossfade between them.
    const float target = c < 19000.0f ? 1.0f : 0.0f;
    if (s.bypassBlend < 0.0f) s.bypassBlend = target;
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
