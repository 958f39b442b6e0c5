#include "Vulf.h"

#include "EchoBussVulfPolyphase.h"
#include "FirKernel.h"
#include "ImpulseResampler.h"
#include "VulfTables.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace
{
constexpr double storedRate = 44100.0;
constexpr int historyRoom = 2048; // appended samples before the history window moves back

// Time constants in ms at the rate sr: a smoothing coefficient and a decay factor.
double smoothing(double ms, double sr)
{
    return 1.0 - std::exp(-1.0 / (ms * sr * 0.001));
}
double decay(double ms, double sr)
{
    return std::exp(-1.0 / (ms * sr * 0.001));
}

double sinc(double d)
{
    if (d == 0.0) return 1.0;
    const double x = std::numbers::pi * d;
    return std::sin(x) / x;
}

void designLowShelf(double* out, double omega0, double A, double q2)
{
    const double alpha = std::sin(omega0) / q2;
    const double c = std::cos(omega0);
    const double k = 2.0 * std::sqrt(A) * alpha;
    const double a0 = (A + 1.0) + (A - 1.0) * c + k;
    out[0] = A * ((A + 1.0) - (A - 1.0) * c + k) / a0;
    out[1] = 2.0 * A * ((A - 1.0) - (A + 1.0) * c) / a0;
    out[2] = A * ((A + 1.0) - (A - 1.0) * c - k) / a0;
    out[3] = -2.0 * ((A - 1.0) + (A + 1.0) * c) / a0;
    out[4] = ((A + 1.0) + (A - 1.0) * c - k) / a0;
}

double referenceGain(float ref)
{
    return std::pow(10.0, (((double)ref - 0.75) * -36.0 + 0.29435199499130249) / 20.0);
}

void loadRow(VulfState& s, float comp)
{
    s.comp = std::clamp(comp, 0.0f, 1.0f);
    const long index = std::clamp(std::lroundf(100.0f * s.comp), 0L, 100L);
    std::copy(vulfCalibrationTable[index], vulfCalibrationTable[index] + vulfColumns, s.row);
    const double sr = s.sampleRate;
    s.fastCoeff = s.row[10] > 0.0f ? smoothing(s.row[10], sr) : 1.0;
    s.pumpDecay = s.row[13] > 0.0f ? decay(s.row[13], sr) : 0.0;
    s.pumpSmooth = s.row[12] > 0.0f ? smoothing(s.row[12], sr) : 1.0;
    const bool pumps = s.row[11] > 0.0f;
    // The pump compares with the previous sample's gain in dB, kept only while a row pumps.
    if (pumps && !s.pumps)
        for (auto& ch : s.channels)
            ch.lastGainDb = 20.0 * std::log10(ch.lastGain);
    s.pumps = pumps;
}

inline double biquad(const double* b, double* state, double x)
{
    const double y = b[0] * x + state[0];
    state[0] = b[1] * x - b[3] * y + state[1];
    state[1] = b[2] * x - b[4] * y;
    return y;
}
} // namespace

#if defined(__x86_64__) || defined(__i386__)
namespace
{
// Groups of 32 outputs in 8-wide registers: the same products and the same ascending sums per
// output as the plain loop, about twice the throughput of the 4-wide groups. Returns the number of
// outputs done.
__attribute__((target("avx"))) int convolveVulfDirectAvx(const float* taps, int numTaps, const float* x,
                                                         float* out, int numOut)
{
    int i = 0;
    for (; i + 32 <= numOut; i += 32)
    {
        __m256d s[8];
        for (auto& v : s)
            v = _mm256_setzero_pd();
        for (int k = 0; k < numTaps; ++k)
        {
            const __m256 t = _mm256_set1_ps(taps[k]);
            const float* w = x + i - k;
            for (int g = 0; g < 4; ++g)
            {
                const __m256 p = _mm256_mul_ps(t, _mm256_loadu_ps(w + 8 * g));
                s[2 * g] = _mm256_add_pd(s[2 * g], _mm256_cvtps_pd(_mm256_castps256_ps128(p)));
                s[2 * g + 1] = _mm256_add_pd(s[2 * g + 1], _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)));
            }
        }
        for (int g = 0; g < 4; ++g)
            _mm256_storeu_ps(out + i + 8 * g,
                             _mm256_set_m128(_mm256_cvtpd_ps(s[2 * g + 1]), _mm256_cvtpd_ps(s[2 * g])));
    }
    return i;
}
} // namespace
#endif

// The wide groups keep one accumulator per output and add the taps in ascending order, so they
// give the same values as the plain loop.
void convolveVulfDirect(const float* taps, int numTaps, const float* window, float* out, int numOut)
{
    const float* x = window + (numTaps - 1);
    int i = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (firWidePathAvailable()) i = convolveVulfDirectAvx(taps, numTaps, x, out, numOut);
#endif
#if defined(__SSE2__)
    for (; i + 16 <= numOut; i += 16)
    {
        __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
        __m128d s4 = _mm_setzero_pd(), s5 = _mm_setzero_pd(), s6 = _mm_setzero_pd(), s7 = _mm_setzero_pd();
        for (int k = 0; k < numTaps; ++k)
        {
            const __m128 t = _mm_set1_ps(taps[k]);
            const float* w = x + i - k;
            const __m128 p0 = _mm_mul_ps(t, _mm_loadu_ps(w));
            const __m128 p1 = _mm_mul_ps(t, _mm_loadu_ps(w + 4));
            const __m128 p2 = _mm_mul_ps(t, _mm_loadu_ps(w + 8));
            const __m128 p3 = _mm_mul_ps(t, _mm_loadu_ps(w + 12));
            s0 = _mm_add_pd(s0, _mm_cvtps_pd(p0));
            s1 = _mm_add_pd(s1, _mm_cvtps_pd(_mm_movehl_ps(p0, p0)));
            s2 = _mm_add_pd(s2, _mm_cvtps_pd(p1));
            s3 = _mm_add_pd(s3, _mm_cvtps_pd(_mm_movehl_ps(p1, p1)));
            s4 = _mm_add_pd(s4, _mm_cvtps_pd(p2));
            s5 = _mm_add_pd(s5, _mm_cvtps_pd(_mm_movehl_ps(p2, p2)));
            s6 = _mm_add_pd(s6, _mm_cvtps_pd(p3));
            s7 = _mm_add_pd(s7, _mm_cvtps_pd(_mm_movehl_ps(p3, p3)));
        }
        _mm_storeu_ps(out + i, _mm_movelh_ps(_mm_cvtpd_ps(s0), _mm_cvtpd_ps(s1)));
        _mm_storeu_ps(out + i + 4, _mm_movelh_ps(_mm_cvtpd_ps(s2), _mm_cvtpd_ps(s3)));
        _mm_storeu_ps(out + i + 8, _mm_movelh_ps(_mm_cvtpd_ps(s4), _mm_cvtpd_ps(s5)));
        _mm_storeu_ps(out + i + 12, _mm_movelh_ps(_mm_cvtpd_ps(s6), _mm_cvtpd_ps(s7)));
    }
    for (; i + 4 <= numOut; i += 4)
    {
        __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd();
        for (int k = 0; k < numTaps; ++k)
        {
            const __m128 p = _mm_mul_ps(_mm_set1_ps(taps[k]), _mm_loadu_ps(x + i - k));
            s0 = _mm_add_pd(s0, _mm_cvtps_pd(p));
            s1 = _mm_add_pd(s1, _mm_cvtps_pd(_mm_movehl_ps(p, p)));
        }
        _mm_storeu_ps(out + i, _mm_movelh_ps(_mm_cvtpd_ps(s0), _mm_cvtpd_ps(s1)));
    }
#endif
    for (; i < numOut; ++i)
    {
        double sum = 0.0;
        for (int k = 0; k < numTaps; ++k)
            sum += (double)(taps[k] * x[i - k]);
        out[i] = (float)sum;
    }
}

VulfState::VulfState()
{
    std::copy(vulfCalibrationTable[32], vulfCalibrationTable[32] + vulfColumns, row);
}

int vulfLatencyFor(double sampleRate)
{
    return std::max(1, (int)std::lround(16.0 * sampleRate / 44100.0));
}

void designVulfImpulse(std::vector<float>& out, double baseRate)
{
    const double q = baseRate / storedRate;
    if (std::abs(q - 1.0) < 1e-9)
    {
        out.assign(vulfImpulseResponse, vulfImpulseResponse + vulfImpulseLength);
        return;
    }
    if (q > 1.0)
    {
        resampleImpulse(out, vulfImpulseResponse, vulfImpulseLength, baseRate);
        return;
    }
    const int length = (int)std::ceil(vulfImpulseLength * q);
    out.assign((size_t)std::max(length, 0), 0.0f);
    for (int j = 0; j < length; ++j)
    {
        const double u = j / q;
        const int c = (int)std::floor(u);
        double sum = 0.0;
        for (int k = std::max(c - 8, 0); k <= std::min(c, vulfImpulseLength - 10) + 9; ++k)
        {
            const double d = u - k;
            if (std::abs(d) < 8.0)
                sum += vulfImpulseResponse[k] * sinc(d) * (0.5 + 0.5 * std::cos(std::numbers::pi * d / 8.0));
        }
        out[(size_t)j] = (float)(sum / q);
    }
}

void prepareVulf(VulfState& s, double sampleRate, int rateFactor)
{
    const double sr = sampleRate;
    s.sampleRate = sr;
    s.rateFactor = std::max(1, rateFactor);
    s.lookahead = vulfLatencyFor(sr);

    s.rmsCoeff = smoothing(0.001644117059186101, sr);
    s.riseCoeff = smoothing(0.003501933068037033, sr);
    s.fallCoeff = smoothing(1.6779488325119019, sr);

    designLowShelf(s.shelf1, 473.90735349279527 / sr, std::pow(10.0, -0.1079414963722229),
                   0.6000000238418579);
    designLowShelf(s.shelf2, 4181.9940307373954 / sr, std::pow(10.0, -0.030223500728607178),
                   1.4140000343322754);
    s.refGain = referenceGain(s.ref);

    designVulfImpulse(s.impulse, sr / s.rateFactor);
    const int length = (int)s.impulse.size();
    for (auto& ch : s.channels)
    {
        ch.delayLine.assign((size_t)s.lookahead + 1, 0.0f);
        ch.historyTaps = std::max(length, 1);
        ch.historyCapacity = historyRoom;
        ch.history.assign((size_t)(ch.historyTaps + historyRoom - 1), 0.0f);
        ch.historyPos = 0;
    }
    if (s.rateFactor >= 2)
    {
        const std::vector<double> taps(s.impulse.begin(), s.impulse.end());
        s.convolver.prepare(64, 1, length, 2 * s.rateFactor);
        s.convolver.loadImpulse(0, taps.data(), length);
        s.phase = 0;
    }
    s.chunkOut.assign(2 * vulfChunk, 0.0f);
    s.branchIn.assign(vulfChunk, 0.0f);
    s.branchOut.assign(vulfChunk, 0.0);

    resetVulf(s);
    s.pumps = false;
    loadRow(s, s.comp);
    s.lastCompRaw = s.lastRefRaw = -1.0f;
}

void resetVulf(VulfState& s)
{
    if (s.rateFactor >= 2)
    {
        resetConvolverChannels(s.convolver, 0, (int)s.convolver.channels.size());
        s.phase = 0;
    }
    for (auto& ch : s.channels)
    {
        ch.meanSquare = ch.envelope = 1e-14;
        ch.level = 1e-7;
        ch.pumpAccum = ch.pumpAmount = 0.0;
        ch.lastGain = s.row[3];
        ch.lastGainDb = 20.0 * std::log10(ch.lastGain);
        ch.shelf1State[0] = ch.shelf1State[1] = 0.0;
        ch.shelf2State[0] = ch.shelf2State[1] = 0.0;
        std::fill(ch.history.begin(), ch.history.end(), 0.0f);
        ch.historyPos = 0;
    }
    clearVulfDelays(s);
}

void clearVulfDelays(VulfState& s)
{
    for (auto& ch : s.channels)
    {
        std::fill(ch.delayLine.begin(), ch.delayLine.end(), 0.0f);
        ch.delayIndex = 0;
    }
}

void updateVulf(VulfState& s, float compRaw, float refRaw)
{
    if (compRaw != s.lastCompRaw)
    {
        loadRow(s, compRaw);
        s.lastCompRaw = compRaw;
    }
    if (refRaw != s.lastRefRaw)
    {
        // The shelves do not depend on the reference; only its gain changes.
        const float r = std::clamp(refRaw, 0.0f, 1.0f);
        if (r != s.ref)
        {
            s.ref = r;
            s.refGain = referenceGain(r);
        }
        s.lastRefRaw = refRaw;
    }
}

double processVulfSample(VulfState& s, int channel, double x)
{
    auto& ch = s.channels[channel];
    const float* row = s.row;
    x = x * s.refGain;
    const double z = biquad(s.shelf2, ch.shelf2State, biquad(s.shelf1, ch.shelf1State, x));

    ch.meanSquare += (z * z - ch.meanSquare) * s.rmsCoeff;
    ch.envelope += (ch.meanSquare - ch.envelope) * (ch.meanSquare > ch.envelope ? s.riseCoeff : s.fallCoeff);
    const double r = std::sqrt(ch.meanSquare);
    const double e = std::sqrt(ch.envelope);

    double g;
    if (e > ch.level && r > row[9])
        g = s.fastCoeff;
    else
    {
        const bool rising = e > ch.level;
        const double b = std::max(1e-7, (rising ? e : ch.level) / row[4]);
        const double t =
            std::min(645.38055419921875, (rising ? row[7] : row[8]) / std::pow(b, 0.90200841426849365) +
                                             (rising ? row[5] : row[6]));
        g = t > 0.0 ? 1.0 - std::exp(-1.0 / (t * s.sampleRate * 0.001)) : 1.0;
    }
    ch.level += (e - ch.level) * g;

    const double G =
        std::min((double)row[3], row[1] * std::pow(std::max(1e-7, ch.level / row[4]), -(double)row[2]));

    ch.pumpAccum = ch.pumpAccum * s.pumpDecay;
    if (s.pumps)
    {
        const double gainDb = 20.0 * std::log10(G);
        if (r > row[9] && ch.lastGainDb - gainDb > 0.0) ch.pumpAccum += row[11] * (ch.lastGainDb - gainDb);
        ch.lastGainDb = gainDb;
    }
    ch.lastGain = G;
    ch.pumpAmount += (ch.pumpAccum - ch.pumpAmount) * s.pumpSmooth;

    const double pumped = ch.pumpAmount == 0.0 ? G : G * std::pow(10.0, -ch.pumpAmount / 20.0);
    return pumped + row[0];
}

float vulfSoftClip(double v)
{
    // Below 0.2 the clip's term rounds away against 1, so the sample passes exactly.
    const double a = std::abs(v);
    if (a < 0.2) return (float)v;
    const double d = 1.0 + std::pow(a / 2.9539999961853027, 14.430000305175781);
    if (d == 1.0) return (float)v;
    // Beyond about 7e21 the power overflows and the quotient would collapse to 0; the clip's
    // limit there is its ceiling.
    if (std::isinf(d)) return std::copysign(2.9539999961853027f, (float)v);
    return (float)(v / std::pow(d, 0.06930006783446276));
}

void processVulf(VulfState& s, float* left, float* right, int n)
{
    float* io[2] = {left, right};
    const int lineLength = s.lookahead + 1;
    for (int done = 0; done < n;)
    {
        const int count = std::min(vulfChunk, n - done);
        float* wet[2];
        for (int c = 0; c < 2; ++c)
        {
            auto& ch = s.channels[c];
            if (s.rateFactor >= 2)
                wet[c] = s.chunkOut.data() + c * vulfChunk;
            else
            {
                if (ch.historyPos + count > ch.historyCapacity)
                {
                    std::copy(ch.history.begin() + ch.historyPos,
                              ch.history.begin() + ch.historyPos + ch.historyTaps - 1, ch.history.begin());
                    ch.historyPos = 0;
                }
                wet[c] = ch.history.data() + ch.historyPos + ch.historyTaps - 1;
            }
        }

        for (int i = 0; i < count; ++i)
        {
            const float x[2] = {left[done + i], right[done + i]};
            const double g = std::min(processVulfSample(s, 0, x[0]), processVulfSample(s, 1, x[1]));
            for (int c = 0; c < 2; ++c)
            {
                auto& ch = s.channels[c];
                ch.delayLine[(size_t)ch.delayIndex] = x[c];
                ch.delayIndex = ch.delayIndex + 1 == lineLength ? 0 : ch.delayIndex + 1;
                wet[c][i] = vulfSoftClip(g * ch.delayLine[(size_t)ch.delayIndex]);
            }
        }

        for (int c = 0; c < 2; ++c)
        {
            auto& ch = s.channels[c];
            float* out = io[c] + done;
            if (s.rateFactor < 2)
            {
                convolveVulfDirect(s.impulse.data(), (int)s.impulse.size(), ch.history.data() + ch.historyPos,
                                   out, count);
                ch.historyPos += count;
                continue;
            }
            convolvePolyphase(s.convolver, s.rateFactor, s.phase, c, wet[c], count, s.branchIn.data(),
                              s.branchOut.data(), out);
        }
        if (s.rateFactor >= 2) s.phase = (s.phase + count) % s.rateFactor;
        done += count;
    }
}
