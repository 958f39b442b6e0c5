#include "Vulf.h"

#include "EchoBussVulfPolyphase.h"
#include "FirDesign.h"
#include "FastMath.h"
#include "FirKernel.h"
#include "ImpulseResampler.h"
#include "VulfTables.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace
{
constexpr double storedRate = 44100.0;

// Time constants in ms at the rate sr: a smoothing coefficient and a decay factor.
double smoothing(double ms, double sr)
{
    return 1.0 - std::exp(-1.0 / (ms * sr * 0.001));
}
double decay(double ms, double sr)
{
    return std::exp(-1.0 / (ms * sr * 0.001));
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

// The row's constants in the form the detector uses them, and each channel's level logarithm
// against the row's reference level.
void deriveLaw(VulfState& s)
{
    s.levelRefInverse = 1.0 / (double)s.row[4];
    s.lawLogScale = std::log((double)s.row[1]);
    s.ceilingLog = std::log((double)s.row[3]);
    for (auto& ch : s.channels)
        ch.levelLog = std::log(std::max(1e-7, ch.level * s.levelRefInverse));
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
    deriveLaw(s);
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

VulfState::VulfState()
{
    std::copy(vulfCalibrationTable[32], vulfCalibrationTable[32] + vulfColumns, row);
    deriveLaw(*this);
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
    // Below the stored rate the stored band is cut at the new Nyquist frequency. Its first taps
    // then fall between samples, and a causal resampling would lose the part of their image before
    // the first tap; the minimum-phase filter with the stored magnitude keeps the magnitude without
    // adding latency.
    constexpr int grid = 8192;
    std::vector<double> magnitude(grid / 2 + 1);
    for (int k = 0; k <= grid / 2; ++k)
    {
        const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * k * q / grid);
        std::complex<double> z = 1.0, sum = 0.0;
        for (int n = 0; n < vulfImpulseLength; ++n)
        {
            sum += (double)vulfImpulseResponse[n] * z;
            z *= step;
        }
        magnitude[(size_t)k] = std::abs(sum);
    }
    std::vector<double> taps;
    designMinPhaseFromMagnitude(magnitude, (int)std::ceil(vulfImpulseLength * q), taps);
    out.assign(taps.begin(), taps.end());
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
        ch.delayLine.assign((size_t)s.lookahead + 1, 0.0f);
    // Raised rates convolve each polyphase branch at the base rate; at rate factor 1 the response
    // grows with the rate, and so does the block that balances the direct head against the
    // partitions.
    const std::vector<double> taps(s.impulse.begin(), s.impulse.end());
    s.convolver.prepare(s.rateFactor >= 2 ? 64 : convolverBlockFor(length), 1, length, 2 * s.rateFactor);
    s.convolver.loadImpulse(0, taps.data(), length);
    s.phase = 0;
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
    resetConvolverChannels(s.convolver, 0, (int)s.convolver.channels.size());
    s.phase = 0;
    for (auto& ch : s.channels)
    {
        ch.meanSquare = ch.envelope = 1e-14;
        ch.level = 1e-7;
        ch.levelLog = std::log(std::max(1e-7, ch.level * s.levelRefInverse));
        ch.pumpAccum = ch.pumpAmount = 0.0;
        ch.lastGain = s.row[3];
        ch.lastGainDb = 20.0 * std::log10(ch.lastGain);
        ch.shelf1State[0] = ch.shelf1State[1] = 0.0;
        ch.shelf2State[0] = ch.shelf2State[1] = 0.0;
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

namespace
{
constexpr double timeExponent = 0.90200841426849365;
constexpr double longestTimeMs = 645.38055419921875;
constexpr double clipCeiling = 2.9539999961853027;
constexpr double clipExponent = 14.430000305175781;
constexpr double clipRoot = 0.06930006783446276;
constexpr double dbPerNeper = 8.6858896380650366; // 20/ln 10

// One detector step. The logarithm of the normalised level serves both the gain law of this
// sample and the time law of the next one (while the level falls), so each power of the laws is
// one exponential.
template <bool Fma> FAST_MATH_INLINE double vulfStep(const VulfState& s, VulfChannel& ch, double x)
{
    const float* row = s.row;
    x = x * s.refGain;
    const double z = biquad(s.shelf2, ch.shelf2State, biquad(s.shelf1, ch.shelf1State, x));

    ch.meanSquare += (z * z - ch.meanSquare) * s.rmsCoeff;
    ch.envelope += (ch.meanSquare - ch.envelope) * (ch.meanSquare > ch.envelope ? s.riseCoeff : s.fallCoeff);
    const double r = std::sqrt(ch.meanSquare);
    const double e = std::sqrt(ch.envelope);

    double g;
    const bool rising = e > ch.level;
    if (rising && r > row[9])
        g = s.fastCoeff;
    else
    {
        const double logB = rising ? fastmath::log<Fma>(std::max(1e-7, e * s.levelRefInverse)) : ch.levelLog;
        const double t =
            std::min(longestTimeMs, (rising ? row[7] : row[8]) * fastmath::exp<Fma>(-timeExponent * logB) +
                                        (rising ? row[5] : row[6]));
        g = t > 0.0 ? -fastmath::expm1<Fma>(-1.0 / (t * s.sampleRate * 0.001)) : 1.0;
    }
    ch.level += (e - ch.level) * g;
    ch.levelLog = fastmath::log<Fma>(std::max(1e-7, ch.level * s.levelRefInverse));

    const double lawLog = s.lawLogScale - (double)row[2] * ch.levelLog;
    const bool ceiling = lawLog >= s.ceilingLog;
    const double G = ceiling ? (double)row[3] : fastmath::exp<Fma>(lawLog);

    ch.pumpAccum = ch.pumpAccum * s.pumpDecay;
    if (s.pumps)
    {
        const double gainDb = dbPerNeper * (ceiling ? s.ceilingLog : lawLog);
        if (r > row[9] && ch.lastGainDb - gainDb > 0.0) ch.pumpAccum += row[11] * (ch.lastGainDb - gainDb);
        ch.lastGainDb = gainDb;
    }
    ch.lastGain = G;
    ch.pumpAmount += (ch.pumpAccum - ch.pumpAmount) * s.pumpSmooth;

    const double pumped = ch.pumpAmount == 0.0 ? G : G * fastmath::exp<Fma>(-ch.pumpAmount / dbPerNeper);
    return pumped + row[0];
}

template <bool Fma> FAST_MATH_INLINE float softClip(double v)
{
    // Below 0.2 the clip's term rounds away against 1, so the sample passes exactly; beyond 1e21
    // the quotient is the ceiling in single precision.
    const double a = std::abs(v);
    if (a < 0.2) return (float)v;
    if (!(a < 1e21)) return a == a ? std::copysign((float)clipCeiling, (float)v) : (float)v;
    const double d = 1.0 + fastmath::exp<Fma>(clipExponent * fastmath::log<Fma>(a * (1.0 / clipCeiling)));
    if (d == 1.0) return (float)v;
    return (float)(v * fastmath::exp<Fma>(-clipRoot * fastmath::log<Fma>(d)));
}

// The detector and the clip over one chunk of both channels, into wet.
template <bool Fma>
FAST_MATH_INLINE void vulfChunkKernel(VulfState& s, const float* left, const float* right, int count,
                                      float* wetLeft, float* wetRight)
{
    auto& chL = s.channels[0];
    auto& chR = s.channels[1];
    const int lineLength = s.lookahead + 1;
    for (int i = 0; i < count; ++i)
    {
        // Both channels in one iteration, so that their independent chains overlap.
        const double gL = vulfStep<Fma>(s, chL, left[i]);
        const double gR = vulfStep<Fma>(s, chR, right[i]);
        const double g = std::min(gL, gR);
        chL.delayLine[(size_t)chL.delayIndex] = left[i];
        chR.delayLine[(size_t)chR.delayIndex] = right[i];
        chL.delayIndex = chL.delayIndex + 1 == lineLength ? 0 : chL.delayIndex + 1;
        chR.delayIndex = chR.delayIndex + 1 == lineLength ? 0 : chR.delayIndex + 1;
        wetLeft[i] = softClip<Fma>(g * chL.delayLine[(size_t)chL.delayIndex]);
        wetRight[i] = softClip<Fma>(g * chR.delayLine[(size_t)chR.delayIndex]);
    }
}

void vulfChunkPortable(VulfState& s, const float* l, const float* r, int count, float* wl, float* wr)
{
    vulfChunkKernel<false>(s, l, r, count, wl, wr);
}
double vulfStepPortable(VulfState& s, int channel, double x)
{
    return vulfStep<false>(s, s.channels[channel], x);
}
float softClipPortable(double v)
{
    return softClip<false>(v);
}
#if defined(__x86_64__)
__attribute__((target("avx,fma"))) void vulfChunkFma(VulfState& s, const float* l, const float* r, int count,
                                                     float* wl, float* wr)
{
    vulfChunkKernel<true>(s, l, r, count, wl, wr);
}
__attribute__((target("avx,fma"))) double vulfStepFma(VulfState& s, int channel, double x)
{
    return vulfStep<true>(s, s.channels[channel], x);
}
__attribute__((target("avx,fma"))) float softClipFma(double v)
{
    return softClip<true>(v);
}
#endif
} // namespace

double processVulfSample(VulfState& s, int channel, double x)
{
#if defined(__x86_64__)
    if (fastmath::fmaAvailable()) return vulfStepFma(s, channel, x);
#endif
    return vulfStepPortable(s, channel, x);
}

float vulfSoftClip(double v)
{
#if defined(__x86_64__)
    if (fastmath::fmaAvailable()) return softClipFma(v);
#endif
    return softClipPortable(v);
}

void processVulf(VulfState& s, float* left, float* right, int n)
{
    float* io[2] = {left, right};
    for (int done = 0; done < n;)
    {
        const int count = std::min(vulfChunk, n - done);
        float* wet[2] = {s.chunkOut.data(), s.chunkOut.data() + vulfChunk};

#if defined(__x86_64__)
        if (fastmath::fmaAvailable())
            vulfChunkFma(s, left + done, right + done, count, wet[0], wet[1]);
        else
#endif
            vulfChunkPortable(s, left + done, right + done, count, wet[0], wet[1]);

        for (int c = 0; c < 2; ++c)
        {
            float* out = io[c] + done;
            if (s.rateFactor < 2)
            {
                double* outputs[1] = {s.branchOut.data()};
                s.convolver.process(c, wet[c], count, outputs);
                for (int i = 0; i < count; ++i)
                    out[i] = (float)s.branchOut[(size_t)i];
                continue;
            }
            convolvePolyphase(s.convolver, s.rateFactor, s.phase, c, wet[c], count, s.branchIn.data(),
                              s.branchOut.data(), out);
        }
        if (s.rateFactor >= 2) s.phase = (s.phase + count) % s.rateFactor;
        done += count;
    }
}
