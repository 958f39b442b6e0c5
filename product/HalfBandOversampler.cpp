#include "HalfBandOversampler.h"

#include "../modules/FirKernel.h"

#include <algorithm>

namespace
{
// out[i] = the sum over even k < (N - 1) / 2 of (x[i - (N - 1 - k) / 2] + x[i - k / 2]) x taps[k],
// added in ascending k to a zero start: the folded even taps of a half-band filter of odd length
// N over a history of every other sample, x[i] being the newest sample of output i.
void foldedSumsPortable(const float* taps, int length, const float* x, float* out, int n)
{
    const int half = length / 2;
    for (int i = 0; i < n; ++i)
    {
        float s = 0.0f;
        for (int k = 0; k < half; k += 2)
            s += (x[i - (length - 1 - k) / 2] + x[i - k / 2]) * taps[k];
        out[i] = s;
    }
}

#if BRIZZER_X86
// The same sums, sixteen or eight outputs side by side; each output's terms are rounded as above.
BRIZZER_WIDE void foldedSumsAvx(const float* taps, int length, const float* x, float* out, int n)
{
    const int half = length / 2;
    int i = 0;
    for (; i + 16 <= n; i += 16)
    {
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
        for (int k = 0; k < half; k += 2)
        {
            const float* old = x + i - (length - 1 - k) / 2;
            const float* recent = x + i - k / 2;
            const __m256 t = _mm256_broadcast_ss(taps + k);
            s0 = _mm256_add_ps(
                s0, _mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(old), _mm256_loadu_ps(recent)), t));
            s1 = _mm256_add_ps(
                s1, _mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(old + 8), _mm256_loadu_ps(recent + 8)), t));
        }
        _mm256_storeu_ps(out + i, s0);
        _mm256_storeu_ps(out + i + 8, s1);
    }
    for (; i + 8 <= n; i += 8)
    {
        __m256 s0 = _mm256_setzero_ps();
        for (int k = 0; k < half; k += 2)
        {
            const __m256 t = _mm256_broadcast_ss(taps + k);
            const __m256 a = _mm256_loadu_ps(x + i - (length - 1 - k) / 2);
            const __m256 b = _mm256_loadu_ps(x + i - k / 2);
            s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_add_ps(a, b), t));
        }
        _mm256_storeu_ps(out + i, s0);
    }
    if (i < n) foldedSumsPortable(taps, length, x + i, out + i, n - i);
}
#endif

void foldedSums(const float* taps, int length, const float* x, float* out, int n)
{
#if BRIZZER_X86
    if (widepath::active())
    {
        foldedSumsAvx(taps, length, x, out, n);
        return;
    }
#endif
    foldedSumsPortable(taps, length, x, out, n);
}

std::vector<float> design(float transitionWidth, float stopbandDb, int& length)
{
    auto coefficients =
        juce::dsp::FilterDesign<float>::designFIRLowpassHalfBandEquirippleMethod(transitionWidth, stopbandDb);
    length = (int)coefficients->getFilterOrder() + 1;
    const float* raw = coefficients->getRawCoefficients();
    return std::vector<float>(raw, raw + length);
}

// Keeps the newest `past` samples of a history whose block of n samples was just used.
void keepPast(std::vector<float>& history, int past, int n)
{
    std::copy(history.begin() + n, history.begin() + n + past, history.begin());
}
} // namespace

void HalfBandOversampler::prepare(int numStages, int newMaxBlock)
{
    maxBlock = std::max(newMaxBlock, 1);
    stages.assign((size_t)juce::jlimit(1, 2, numStages), Stage{});
    int inputs = maxBlock;
    for (size_t n = 0; n < stages.size(); ++n)
    {
        auto& s = stages[n];
        // The framework's maximum-quality settings for stage n.
        const float widthUp = 0.10f * (n == 0 ? 0.5f : 1.0f);
        const float widthDown = 0.12f * (n == 0 ? 0.5f : 1.0f);
        s.upTaps = design(widthUp, -90.0f + 10.0f * (float)n, s.upLength);
        s.downTaps = design(widthDown, -75.0f + 10.0f * (float)n, s.downLength);
        jassert(s.upLength % 2 == 1 && s.downLength % 2 == 1);
        s.upPast = (s.upLength - 1) / 2;
        s.evenPast = (s.downLength - 1) / 2;
        s.oddPast = s.downLength / 4 + 1;
        for (int c = 0; c < 2; ++c)
        {
            s.upHistory[c].assign((size_t)(s.upPast + inputs), 0.0f);
            s.evenHistory[c].assign((size_t)(s.evenPast + inputs), 0.0f);
            s.oddHistory[c].assign((size_t)(s.oddPast + inputs), 0.0f);
            s.output[c].assign((size_t)(2 * inputs), 0.0f);
        }
        inputs *= 2;
    }
}

void HalfBandOversampler::reset()
{
    for (auto& s : stages)
        for (int c = 0; c < 2; ++c)
            for (auto* v : {&s.upHistory[c], &s.evenHistory[c], &s.oddHistory[c], &s.output[c]})
                std::fill(v->begin(), v->end(), 0.0f);
}

void HalfBandOversampler::upStage(Stage& s, int c, const float* input, int n)
{
    const int length = s.upLength;
    const int past = s.upPast;
    float* x = s.upHistory[c].data() + past; // x[i]: twice input i
    for (int i = 0; i < n; ++i)
        x[i] = 2 * input[i];

    // The even outputs into the second half of the output buffer, which the odd ones then
    // interleave with from the front.
    float* out = s.output[c].data();
    float* sums = out + n;
    foldedSums(s.upTaps.data(), length, x, sums, n);

    const float centre = s.upTaps[(size_t)(length / 2)];
    // The centre tap meets the sample half the filter back, or, where that falls between the
    // samples of the history, a zero.
    const int centreOffset = length - 2 - length / 2;
    for (int i = 0; i < n; ++i)
    {
        const float even = sums[i];
        const float odd = (centreOffset % 2 == 0 ? x[i - centreOffset / 2] : 0.0f) * centre;
        out[2 * i] = even;
        out[2 * i + 1] = odd;
    }
    keepPast(s.upHistory[c], past, n);
}

void HalfBandOversampler::downStage(Stage& s, int c, const float* input, float* output, int n)
{
    const int length = s.downLength;
    float* even = s.evenHistory[c].data() + s.evenPast;
    float* odd = s.oddHistory[c].data() + s.oddPast;
    for (int i = 0; i < n; ++i)
    {
        even[i] = input[2 * i];
        odd[i] = input[2 * i + 1];
    }

    foldedSums(s.downTaps.data(), length, even, output, n);
    const float centre = s.downTaps[(size_t)(length / 2)];
    const float* delayed = odd - s.oddPast;
    for (int i = 0; i < n; ++i)
        output[i] += delayed[i] * centre;

    keepPast(s.evenHistory[c], s.evenPast, n);
    keepPast(s.oddHistory[c], s.oddPast, n);
}

void HalfBandOversampler::processUp(const float* const* input, int n, float** output)
{
    n = juce::jlimit(0, maxBlock, n);
    for (int c = 0; c < 2; ++c)
    {
        const float* x = input[c];
        int count = n;
        for (auto& s : stages)
        {
            upStage(s, c, x, count);
            x = s.output[c].data();
            count *= 2;
        }
        output[c] = stages.back().output[c].data();
    }
}

void HalfBandOversampler::processDown(float* const* output, int n)
{
    n = juce::jlimit(0, maxBlock, n);
    for (int c = 0; c < 2; ++c)
    {
        for (size_t k = stages.size(); k-- > 0;)
        {
            const int count = n << k;
            float* target = k == 0 ? output[c] : stages[k - 1].output[c].data();
            downStage(stages[k], c, stages[k].output[c].data(), target, count);
        }
    }
}
