#include "Tape.h"

#include "FastMathFloat.h"

// One row per machine; the integer columns 4, 5, 19, 56 and 60 are kept as stored but not read.
const float tapeModelRows[tapeModelCount][tapeRowLength] = {
    {26.1f,   1.14f, 32.4f,  1.32f,    1.0f,  1.0f,   25.5f,  0.8f,  3.2f, 100.0f, 0.0f, 0.0f,  0.9f,
     8000.0f, -2.4f, -6.79f, 16000.0f, -3.0f, -8.49f, 0.0f,   0.0f,  0.0f, 0.0f,   0.3f, 2.69f, 1.71f,
     2.21f,   0.56f, 2.85f,  20.0f,    0.0f,  1.0f,   -15.1f, 0.15f, 1.0f, 0.0f,   0.0f, 0.0f,  5.0f,
     55.0f,   2.0f,  4.0f,   56.0f,    2.0f,  4.65f,  0.63f,  2.39f, 5.0f, 1.2f,   1.0f, 8.99f, 0.26f,
     2.48f,   -3.7f, 1.2f,   1.0f,     0.0f,  1.0f,   6.0f,   70.0f, 0.0f},
    {18.2f,   0.56f, 33.0f,  0.62f,    1.0f,  1.0f,    12.0f, 0.0f,  0.33f, 100.0f, 1.0f, 2.0f,   0.9f,
     3000.0f, -1.6f, -4.53f, 12000.0f, -6.0f, -16.97f, 0.0f,  0.0f,  0.0f,  0.0f,   0.6f, 6.34f,  1.68f,
     1.9f,    0.55f, 2.54f,  20.0f,    0.0f,  1.0f,    0.8f,  1.2f,  4.6f,  0.0f,   0.0f, 0.0f,   15.8f,
     20.0f,   2.0f,  5.9f,   40.0f,    2.0f,  6.02f,   0.65f, 2.19f, 1.4f,  1.2f,   1.6f, 11.42f, 0.32f,
     2.18f,   -5.9f, 1.2f,   1.0f,     0.0f,  1.0f,    6.0f,  70.0f, 0.0f},
    {22.19f,  0.72f, 27.85f, 0.72f,    2.0f,   2.0f,    3.0f,  -1.33f, -3.09f, 221.86f, 1.92f, 3.84f, 0.68f,
     3447.5f, -1.8f, -5.09f, 16992.7f, -4.76f, -13.46f, 0.0f,  0.0f,   0.0f,   0.0f,    1.4f,  5.12f, 1.98f,
     2.11f,   0.58f, 2.78f,  20.0f,    0.0f,   1.0f,    4.2f,  1.2f,   6.0f,   0.0f,    0.0f,  0.0f,  12.2f,
     100.0f,  2.0f,  10.0f,  137.0f,   2.0f,   5.29f,   0.63f, 2.49f,  2.8f,   1.2f,    1.0f,  9.16f, 0.24f,
     2.65f,   -6.1f, 1.2f,   1.0f,     1.0f,   1.0f,    6.0f,  70.0f,  1.0f},
    {29.3f,   0.5f,  70.9f,  0.63f,   1.0f,  1.0f,   12.0f, 0.08f,    0.42f,   300.0f, 0.5f,  1.0f,   0.7f,
     5000.0f, -1.5f, -4.24f, 9000.0f, -3.0f, -8.49f, 1.0f,  11500.0f, 9000.0f, 0.0f,   0.63f, 4.66f,  1.68f,
     2.0f,    0.56f, 2.53f,  20.0f,   0.0f,  1.0f,   3.8f,  1.2f,     5.6f,    0.0f,   0.0f,  0.0f,   16.1f,
     33.0f,   2.0f,  15.5f,  35.0f,   2.0f,  5.35f,  0.66f, 2.13f,    3.0f,    1.2f,   1.0f,  10.04f, 0.28f,
     2.14f,   -5.0f, 1.2f,   1.0f,    0.0f,  1.0f,   6.0f,  70.0f,    0.0f},
    {11.14f, 0.4f,  48.86f,  0.4f,   1.0f,   1.0f,     37.67f, -1.3f,   -1.25f, 246.71f, 3.22f,
     6.44f,  0.5f,  2178.6f, -3.01f, -8.51f, 14200.6f, -7.49f, -21.19f, 0.0f,   0.0f,    0.0f,
     0.0f,   1.42f, 5.48f,   1.49f,  2.21f,  0.44f,    2.22f,  -17.9f,  0.24f,  1.0f,    -5.0f,
     0.79f,  5.4f,  0.07f,   0.135f, 0.147f, 0.0f,     140.0f, 1.0f,    9.0f,   145.0f,  2.0f,
     6.73f,  0.53f, 2.57f,   -23.8f, 0.24f,  6.0f,     11.49f, 0.21f,   2.95f,  -19.5f,  0.47f,
     6.0f,   1.0f,  1.0f,    6.0f,   70.0f,  1.0f},
    {24.29f,  0.4f,  23.39f,  0.4f,   1.0f,   2.0f,    3.0f,   -1.4f,  -6.56f, 148.71f,  4.95f,
     16.0f,   0.37f, 6015.1f, -3.72f, -16.0f, 7348.7f, -4.92f, 3.11f,  257.0f, 11360.6f, 9167.0f,
     9174.1f, 0.55f, 3.73f,   1.62f,  1.82f,  0.3f,    5.67f,  -16.1f, 0.38f,  1.0f,     0.6f,
     1.48f,   3.7f,  0.105f,  0.054f, 0.069f, 0.0f,    140.0f, 1.0f,   0.0f,   141.0f,   2.0f,
     7.09f,   0.58f, 2.2f,    -23.7f, 0.34f,  1.0f,    13.04f, 0.24f,  2.39f,  -24.5f,   0.44f,
     6.0f,    1.0f,  2.53f,   1.5f,   38.0f,  0.0f},
};

namespace
{
float lerp(float u, float v, float x)
{
    return u + (v - u) * x;
}

// The exact inverse of a section: de-emphasis undoes emphasis.
BiquadCoefficients inverseOf(const BiquadCoefficients& c)
{
    return {1.0 / c.b0, c.a1 / c.b0, c.a2 / c.b0, c.b1 / c.b0, c.b2 / c.b0};
}

} // namespace

void resetTape(TapeState& state)
{
    auto& f = state.filters;
    for (auto* section : {&f.highPass1, &f.highPass2, &f.shelf400, &f.bump, &f.highShelf1, &f.highShelf2,
                          &f.lowPass1[0], &f.lowPass1[1], &f.lowPass2[0], &f.lowPass2[1], &f.grit[0], &f.grit[1],
                          &f.emphasis[0], &f.emphasis[1], &f.deemphasis[0], &f.deemphasis[1], &f.detectorShelf})
        section->clear();
    f.lowCut[0] = f.lowCut[1] = 0.0;
    state.detector = 1.0e-10;
    state.eraseEnvelope = 1.0e-10;
    state.gritEnvelope = 1.0e-6;
}

void updateTape(TapeState& s, const TapeParams& params, float intensity, double fs)
{
    TapeBlock& b = s.block;

    // 1. Amount and drive, both scaled by the intensity.
    const float amount = params.amount * intensity;
    const int m = std::clamp((int)params.model, 0, tapeModelCount - 1);
    const float* c = tapeModelRows[m];
    const float a = std::max(amount, 0.0f);
    const float a1 = std::min(a, 1.0f);
    const float t = std::clamp(a - 1.0f, 0.0f, 1.0f);
    const float drive = params.driveDb * intensity;
    const float d = std::max(drive, 0.0f);
    const float u1 = std::min(d, 12.0f) / 12.0f;
    const float u2 = std::clamp((d - 12.0f) / 12.0f, 0.0f, 1.0f);
    const float dn = std::min(drive, 0.0f);
    const bool below = a < 1.0f;
    b.model = m;
    b.a1 = a1;

    // 2. Nothing to do: the kernel still runs its filters but hands back its input.
    b.bypass = amount <= 0.0f && drive == 0.0f;

    // 3. Filter stage.
    const auto highPass = designHighPass(fs, lerp(c[0], c[2], t), lerp(c[1], c[3], t));
    s.filters.highPass1.setCoefficients(highPass);
    s.filters.highPass2.setCoefficients(highPass);
    b.H = m == 2 ? 1.0f : (m == 5 ? t : 0.0f);
    b.lowCut = 1.0f - std::exp(-6.2831855f * c[6] / (float)fs);
    const auto shelf400 = designLowShelf(fs, 400.0, lerp(c[7], c[8], t) * a1);
    s.filters.shelf400.setCoefficients(shelf400);
    const auto bump = designPeaking(fs, c[9], below ? a * c[10] : lerp(c[10], c[11], t), c[12]);
    s.filters.bump.setCoefficients(bump);

    // 4. High shelves.
    const float p = std::pow(std::max(0.01f, a), 1.5f);
    const auto shelf1 = designHighShelf(fs, c[13], below ? p * c[14] : lerp(c[14], c[15], t));
    const auto shelf2 = designHighShelf(fs, c[16], below ? p * c[17] : lerp(c[17], c[18], t));
    s.filters.highShelf1.setCoefficients(shelf1);
    s.filters.highShelf2.setCoefficients(shelf2);

    // 5. Fourth-order Butterworth low-passes, two sections each.
    double atOneKilohertz = biquadMagnitude(shelf400, fs, 1000.0) * biquadMagnitude(bump, fs, 1000.0) *
                            biquadMagnitude(shelf1, fs, 1000.0) * biquadMagnitude(shelf2, fs, 1000.0);
    b.lowPass1 = m == 3 || m == 5;
    b.lowPass2 = m == 5;
    const double butterworthQ[2] = {0.5412, 1.3066};
    if (b.lowPass1)
    {
        const float f = below ? (1.0f - a) * (20000.0f - c[20]) + c[20] : lerp(c[20], c[21], t);
        for (int k = 0; k < 2; ++k)
        {
            const auto section = designLowPass(fs, f, butterworthQ[k]);
            s.filters.lowPass1[k].setCoefficients(section);
            atOneKilohertz *= biquadMagnitude(section, fs, 1000.0);
        }
    }
    if (b.lowPass2)
    {
        const float f = lerp(20000.0f, c[22], t);
        for (int k = 0; k < 2; ++k)
        {
            const auto section = designLowPass(fs, f, butterworthQ[k]);
            s.filters.lowPass2[k].setCoefficients(section);
            atOneKilohertz *= biquadMagnitude(section, fs, 1000.0);
        }
    }

    // 6. Input gain; negative drive does not lower it.
    float gin = a <= 1.0f ? c[23] * a : lerp(c[23], c[24], t);
    gin += d <= 12.0f ? (c[44] - c[23]) * u1 : (c[44] - c[23]) + (c[50] - c[44]) * u2;
    b.inputGainDb = gin;

    // 7. Undo the filters' level at 1 kHz.
    b.inputGain = (float)(gainFromDecibels((double)gin) / std::max(atOneKilohertz, 0.001));

    // 8. Saturator.
    float level, exponent;
    if (below)
    {
        level = std::log(c[25] / std::max(0.05f, a));
        exponent = c[26];
    }
    else
    {
        level = lerp(std::log(c[25]), std::log(c[27]), t);
        exponent = lerp(c[26], c[28], t);
    }
    if (drive > 0.0f)
    {
        if (d <= 12.0f)
        {
            level += (std::log(c[45]) - std::log(c[25])) * u1;
            exponent += (c[46] - c[26]) * u1;
        }
        else
        {
            level += (std::log(c[45]) - std::log(c[25])) + (std::log(c[51]) - std::log(c[45])) * u2;
            exponent += (c[46] - c[26]) + (c[52] - c[46]) * u2;
        }
    }
    b.saturation = std::exp(level - 2.3025851f * dn / 20.0f);
    b.exponent = std::max(exponent, 1.2f);
    b.inverseExponent = 1.0f / b.exponent;
    b.inverseSaturation = 1.0f / b.saturation;

    // 9. Sag.
    float threshold, depth, knee;
    if (below)
    {
        threshold = c[29];
        depth = a * c[30];
        knee = c[31];
    }
    else
    {
        threshold = lerp(c[29], c[32], t);
        depth = lerp(c[30], c[33], t);
        knee = lerp(c[31], c[34], t);
    }
    if (drive > 0.0f)
    {
        const float targets[3] = {d <= 12.0f ? c[47] : lerp(c[47], c[53], u2),
                                  d <= 12.0f ? c[48] : lerp(c[48], c[54], u2),
                                  d <= 12.0f ? c[49] : lerp(c[49], c[55], u2)};
        threshold += (targets[0] - threshold) * u1;
        depth += (targets[1] - depth) * u1;
        knee += (targets[2] - knee) * u1;
    }
    else if (drive < 0.0f)
        depth *= std::max(0.0f, 1.0f + dn / 12.0f);
    b.sagDepth = 2.0f * depth * params.sag;
    b.sagThreshold = threshold;
    b.sagKnee = std::max(knee, 0.5f);

    // 10. Emphasis and its exact inverse.
    const float emphasisDb = below ? a * c[38] : lerp(c[38], c[41], t);
    const float emphasisHz = below ? c[39] : lerp(c[39], c[42], t);
    b.sections = !(emphasisDb > 0.05f) ? 0 : (int)(t < 0.5f ? c[40] : c[43]);
    b.sections = std::clamp(b.sections, 0, 2);
    if (b.sections > 0)
    {
        const auto emphasis = designLowShelf(fs, emphasisHz, emphasisDb / (float)b.sections);
        const auto deemphasis = inverseOf(emphasis);
        for (int k = 0; k < 2; ++k)
        {
            s.filters.emphasis[k].setCoefficients(emphasis);
            s.filters.deemphasis[k].setCoefficients(deemphasis);
        }
    }

    // 11. Detector.
    b.detectorPreFilter = m == 2 || m == 4;
    s.filters.detectorShelf.setCoefficients(designLowShelf(fs, 600.0, -6.0));
    b.attack = std::exp(-1.0 / ((double)c[58] * 0.001 * fs));
    b.release = std::exp(-1.0 / ((double)c[59] * 0.001 * fs));

    // 12. Grit and erase, machines 4 and 5 only.
    const bool gritMachine = m == 4 || m == 5;
    b.grit = gritMachine ? 2.0f * a * (0.064f * c[57]) * params.grit : 0.0f;
    b.erase = gritMachine ? 2.0f * params.erase : 0.0f;
    b.eraseSlopeAbove = gritMachine ? (below ? a * c[35] : lerp(c[35], c[36], t)) : 0.0f;
    b.eraseSlopeBelow = gritMachine ? (below ? a * c[35] : lerp(c[35], c[37], t)) : 0.0f;
    b.gritDecay = std::exp(-1.0 / (0.05 * fs));
    b.eraseCoefficient = std::exp(-1.0 / (0.005 * fs));
    const auto gritLowPass = designLowPass(fs, 250.0);
    for (auto& section : s.filters.grit)
        section.setCoefficients(gritLowPass);

    // 13. Ride: the 400 Hz shelf dips as the level nears saturation (one block late).
    if (params.ride > 0.0f)
    {
        const float x = std::max(1.0e-4f, (float)std::sqrt(s.detector) / b.saturation);
        const float q = std::clamp((20.0f * std::log10(x) + 15.0f) / 15.0f, 0.0f, 1.0f);
        s.filters.shelf400.setCoefficients(designLowShelf(fs, 400.0, -(a * params.ride * 8.0f * q)));
    }
}

namespace
{
constexpr float dbPerLog2Power = 3.0102999566398120f; // 10 log10(2): power levels
constexpr float log2PerDb = 0.16609640474436813f;     // log2(10) / 20: amplitude gains
constexpr float ln2 = 0.6931471805599453f;
constexpr int chunk = 64;

// Everything before the sag, per sample: filters, input gain, grit, erase, emphasis and the
// detector, whose mean square (plus the floor) is handed on for the sag.
inline void beforeSag(TapeState& s, float& left, float& right, float& detector)
{
    const TapeBlock& b = s.block;
    auto& f = s.filters;

    processTapeFilterStage(s, b.a1, b.H, left, right);

    f.highShelf1.process(left, right);
    f.highShelf2.process(left, right);
    if (b.lowPass1)
    {
        f.lowPass1[0].process(left, right);
        f.lowPass1[1].process(left, right);
    }
    if (b.lowPass2)
    {
        f.lowPass2[0].process(left, right);
        f.lowPass2[1].process(left, right);
    }
    left *= b.inputGain;
    right *= b.inputGain;

    if (b.grit > 0.0f)
    {
        float lowL = left, lowR = right;
        f.grit[0].process(lowL, lowR);
        f.grit[1].process(lowL, lowR);
        s.gritEnvelope =
            std::max(s.gritEnvelope * b.gritDecay, (double)std::max(std::abs(lowL), std::abs(lowR)));
        const float g = (float)std::max(s.gritEnvelope, 1.0e-5);
        const float qL = lowL / g, qR = lowR / g;
        left += b.grit * (qL * qL * qL) * g;
        right += b.grit * (qR * qR * qR) * g;
    }

    if (b.erase > 0.0f && b.eraseSlopeAbove > 0.0f)
    {
        const double peak = std::max(std::abs(left), std::abs(right));
        s.eraseEnvelope = b.eraseCoefficient * s.eraseEnvelope + (1.0 - b.eraseCoefficient) * peak * peak;
        const float level =
            dbPerLog2Power * fastf::log2((float)(s.eraseEnvelope + 1.0e-12)) + 3.0f - b.inputGainDb;
        const float slope = level < -40.0f ? b.eraseSlopeBelow : b.eraseSlopeAbove;
        const float moved = (std::max(level, -90.0f) + 40.0f) * slope;
        const float gainDb = b.erase * std::clamp(moved, -12.0f, 12.0f);
        const float gain = gainDb <= -100.0f ? 0.0f : fastf::exp2(gainDb * log2PerDb);
        left *= gain;
        right *= gain;
    }

    for (int k = 0; k < b.sections; ++k)
        f.emphasis[k].process(left, right);

    float q;
    if (b.detectorPreFilter)
    {
        float dL = left, dR = right;
        f.detectorShelf.process(dL, dR);
        q = std::max(std::abs(dL), std::abs(dR));
    }
    else
        q = std::max(std::abs(left), std::abs(right));
    const double q2 = (double)q * (double)q;
    const double coefficient = q2 > s.detector ? b.attack : b.release;
    s.detector = coefficient * s.detector + (1.0 - coefficient) * q2;
    detector = (float)(s.detector + 1.0e-12);
}

// The sag and the saturator on four samples of both channels. The sag's gain stays a base-2
// logarithm lg (0 without sag): with p = (2^lg |x| / Ls)^n the output
// x / (1 + p)^(1/n) 2^lg is x 2^(lg - log2(1 + p) / n).
inline void sagAndSaturate(const TapeBlock& b, const float* detector, float* left, float* right)
{
    using namespace fastf;
    V lg = _mm_setzero_ps();
    if (b.sagDepth > 0.0f)
    {
        const V levelDb = _mm_mul_ps(splat(dbPerLog2Power), log2(_mm_load_ps(detector)));
        const V z = _mm_div_ps(_mm_sub_ps(levelDb, splat(b.sagThreshold)), splat(b.sagKnee));
        // ln(1 + e^z), and z itself above 20
        const V soft = _mm_mul_ps(splat(ln2), log2(_mm_add_ps(splat(1.0f), exp(z))));
        const V large = _mm_cmpgt_ps(z, splat(20.0f));
        const V knee = _mm_or_ps(_mm_and_ps(large, z), _mm_andnot_ps(large, soft));
        const V gainDb = _mm_mul_ps(splat(-b.sagDepth * b.sagKnee), knee);
        const V silent = _mm_cmple_ps(gainDb, splat(-100.0f));
        lg = _mm_or_ps(_mm_and_ps(silent, splat(-1000.0f)),
                       _mm_andnot_ps(silent, _mm_mul_ps(gainDb, splat(log2PerDb))));
    }
    for (float* channel : {left, right})
    {
        const V x = _mm_load_ps(channel);
        const V magnitude = _mm_andnot_ps(splat(-0.0f), x);
        const V ratio = _mm_add_ps(log2(_mm_mul_ps(magnitude, splat(b.inverseSaturation))), lg);
        const V p = exp2(_mm_mul_ps(ratio, splat(b.exponent)));
        const V shrink = log2(_mm_add_ps(splat(1.0f), p));
        _mm_store_ps(channel,
                     _mm_mul_ps(x, exp2(_mm_sub_ps(lg, _mm_mul_ps(shrink, splat(b.inverseExponent))))));
    }
}
} // namespace

void processTapeBlock(TapeState& s, float* left, float* right, int n)
{
    const TapeBlock& b = s.block;
    auto& f = s.filters;
    // The recursive filters run sample by sample; the sag and saturator, which feed nothing back,
    // four samples at a time between them.
    alignas(16) float wetL[chunk], wetR[chunk], detector[chunk];
    for (int start = 0; start < n; start += chunk)
    {
        const int m = std::min(chunk, n - start);
        for (int i = 0; i < m; ++i)
        {
            wetL[i] = left[start + i];
            wetR[i] = right[start + i];
            beforeSag(s, wetL[i], wetR[i], detector[i]);
        }
        for (int i = m; i < ((m + 3) & ~3); ++i)
        {
            wetL[i] = wetR[i] = 0.0f;
            detector[i] = 1.0f;
        }
        for (int i = 0; i < m; i += 4)
            sagAndSaturate(b, detector + i, wetL + i, wetR + i);
        for (int i = 0; i < m; ++i)
        {
            float l = wetL[i], r = wetR[i];
            for (int k = 0; k < b.sections; ++k)
                f.deemphasis[k].process(l, r);
            // Bypassed, the states have still advanced.
            if (!b.bypass)
            {
                left[start + i] = l;
                right[start + i] = r;
            }
        }
    }
}

void processTapeSample(TapeState& s, float& left, float& right)
{
    processTapeBlock(s, &left, &right, 1);
}
