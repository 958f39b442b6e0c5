#include "Tape.h"

#include "FastMath.h"
#include "PairedSection.h"

#include <tuple>
#include <type_traits>
#include <utility>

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
    for (auto* section :
         {&f.highPass1, &f.highPass2, &f.shelf400, &f.bump, &f.highShelf1, &f.highShelf2, &f.lowPass1[0],
          &f.lowPass1[1], &f.lowPass2[0], &f.lowPass2[1], &f.grit[0], &f.grit[1], &f.emphasis[0],
          &f.emphasis[1], &f.deemphasis[0], &f.deemphasis[1], &f.detectorShelf})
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
constexpr int chunk = 128;

using Section = StereoSection;

// A stereo sample of the interleaved run, as doubles, and back.
inline __m128d loadPair(const float* lr)
{
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lr))));
}
inline void storePair(float* lr, __m128d v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(lr), _mm_castps_si128(_mm_cvtpd_ps(v)));
}

// Stages of a chain over an interleaved stereo run: each takes a stereo sample (float values held
// in doubles) and hands on its own, then puts its state back.

struct SectionStage
{
    StereoBiquad* home;
    Section section;

    explicit SectionStage(StereoBiquad& s) : home(&s), section(s) {}
    __m128d step(__m128d x) { return section.step(x); }
    void finish() const { section.storeTo(*home); }
};

// A pass without work: the stage after it takes the sample a pass later. Between two stages, two
// of them let each output wait three passes for the next stage, so that no operation sits long in
// the processor's queues waiting for the stage before it.
struct DelayStage
{
    __m128d step(__m128d x) const { return x; }
    void finish() const {}
};

// The high-pass blended in by the amount, and for some machines the second one blended in by H.
struct HighPassStage
{
    StereoBiquad* home;
    Section section;
    __m128 blend;

    HighPassStage(StereoBiquad& s, float amount) : home(&s), section(s), blend(_mm_set1_ps(amount)) {}
    __m128d step(__m128d x)
    {
        const __m128 xf = _mm_cvtpd_ps(x);
        const __m128 y = _mm_cvtpd_ps(section.run(x));
        return _mm_cvtps_pd(_mm_add_ps(xf, _mm_mul_ps(_mm_sub_ps(y, xf), blend)));
    }
    void finish() const { section.storeTo(*home); }
};

// The one-pole low cut, blended in by the amount.
struct LowCutStage
{
    double* home;
    __m128d k, c;
    __m128 a1;

    explicit LowCutStage(TapeState& s)
        : home(s.filters.lowCut), k(_mm_loadu_pd(home)), c(_mm_set1_pd((double)s.block.lowCut)),
          a1(_mm_set1_ps(s.block.a1))
    {
    }
    __m128d step(__m128d jd)
    {
        k = _mm_add_pd(k, _mm_mul_pd(c, _mm_sub_pd(jd, k)));
        const __m128 j = _mm_cvtpd_ps(jd), kf = _mm_cvtpd_ps(k);
        return _mm_cvtps_pd(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_sub_ps(j, kf), j), a1), j));
    }
    void finish() const { _mm_storeu_pd(home, k); }
};

#if BRIZZER_X86
BRIZZER_WIDE_INLINE __m256d join(__m128d low, __m128d high)
{
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(low), high, 1);
}

// Two sections working on different runs in the halves of one register.
struct JoinedSection
{
    __m256d b0, b1, b2, a1, a2, x1, x2, y1, y2;

    BRIZZER_WIDE_INLINE JoinedSection(const Section& p, const Section& q)
        : b0(join(p.b0, q.b0)), b1(join(p.b1, q.b1)), b2(join(p.b2, q.b2)), a1(join(p.a1, q.a1)),
          a2(join(p.a2, q.a2)), x1(join(p.x1, q.x1)), x2(join(p.x2, q.x2)), y1(join(p.y1, q.y1)),
          y2(join(p.y2, q.y2))
    {
    }
    // Input and output are float values held in doubles.
    BRIZZER_WIDE_INLINE __m256d step(__m256d in)
    {
        __m256d y;
        advanceBiquadLanes(b0, b1, b2, a1, a2, x1, x2, y1, y2, in, y);
        return _mm256_cvtps_pd(_mm256_cvtpd_ps(y));
    }
    BRIZZER_WIDE_INLINE void splitTo(Section& p, Section& q) const
    {
        p.x1 = _mm256_castpd256_pd128(x1), q.x1 = _mm256_extractf128_pd(x1, 1);
        p.x2 = _mm256_castpd256_pd128(x2), q.x2 = _mm256_extractf128_pd(x2, 1);
        p.y1 = _mm256_castpd256_pd128(y1), q.y1 = _mm256_extractf128_pd(y1, 1);
        p.y2 = _mm256_castpd256_pd128(y2), q.y2 = _mm256_extractf128_pd(y2, 1);
    }
};

// On the wide path two sections of a skewed chain with two delays between them share the halves of
// one register: the first works on the new input while the second works on the first's output of
// three passes before, each half with the arithmetic of its section.
struct PairStage
{
    static constexpr int width = 4; // the first section, two delays, the second
    JoinedSection sections;
    __m128d first[3]; // the first section's last three outputs, the newest first
    __m128d out;      // the second section's output

    template <int Off, class Units> BRIZZER_WIDE_INLINE static PairStage make(Units& u, const __m128d* o)
    {
        return PairStage(std::get<Off>(u).section, std::get<Off + 3>(u).section, o + Off);
    }
    BRIZZER_WIDE_INLINE PairStage(const Section& p, const Section& q, const __m128d* o)
        : sections(p, q), first{o[0], o[1], o[2]}, out(o[3])
    {
    }
    // The second section takes the first one's output of three passes before: a register waits
    // for all its halves, and the second half of the next pass's input would otherwise wait on
    // this whole pass.
    BRIZZER_WIDE_INLINE __m128d step(__m128d in)
    {
        const __m256d both = sections.step(join(in, first[2]));
        first[2] = first[1];
        first[1] = first[0];
        first[0] = _mm256_castpd256_pd128(both);
        return out = _mm256_extractf128_pd(both, 1);
    }
    template <int Off, class Units> BRIZZER_WIDE_INLINE void unpackTo(Units& u, __m128d* o) const
    {
        sections.splitTo(std::get<Off>(u).section, std::get<Off + 3>(u).section);
        o[Off] = first[0];
        o[Off + 1] = first[1];
        o[Off + 2] = first[2];
        o[Off + 3] = out;
    }
};

// Any other stage as it is.
template <class S> struct Single
{
    static constexpr int width = 1;
    S s;
    __m128d out;

    template <int Off, class Units> static Single make(Units& u, const __m128d* o)
    {
        return {std::get<Off>(u), o[Off]};
    }
    __m128d step(__m128d in) { return out = s.step(in); }
    template <int Off, class Units> void unpackTo(Units& u, __m128d* o) const
    {
        std::get<Off>(u) = s;
        o[Off] = out;
    }
};

// The stages of a chain with each two neighbouring sections made a pair.
template <class Done, class... Rest> struct Packed;
template <class... D> struct Packed<std::tuple<D...>>
{
    using type = std::tuple<D...>;
};
template <class... D, class A, class... R> struct Packed<std::tuple<D...>, A, R...>
{
    using type = typename Packed<std::tuple<D..., Single<A>>, R...>::type;
};
template <class... D, class... R>
struct Packed<std::tuple<D...>, SectionStage, DelayStage, DelayStage, SectionStage, R...>
{
    using type = typename Packed<std::tuple<D..., PairStage>, R...>::type;
};

template <class Units> struct PackedOf;
template <class... S> struct PackedOf<std::tuple<S...>>
{
    using type = typename Packed<std::tuple<>, S...>::type;
};

// Where element J of a packed chain starts among the stages.
template <class P, size_t J> constexpr int offsetOf()
{
    int o = 0;
    [&]<size_t... K>(std::index_sequence<K...>)
    {
        ((o += K < J ? std::tuple_element_t<K, P>::width : 0), ...);
    }
    (std::make_index_sequence<std::tuple_size_v<P>>());
    return o;
}

template <class P, int J> BRIZZER_WIDE_INLINE void packedSteps(P& p, __m128d in)
{
    if constexpr (J == 0)
        std::get<0>(p).step(in);
    else
    {
        std::get<J>(p).step(std::get<J - 1>(p).out);
        packedSteps<P, J - 1>(p, in);
    }
}

// The middle passes of a skewed chain (from the first sample whose output comes out to the last
// sample in), with its stages' states and outputs handed over and back.
template <class P, class Units, size_t... J>
BRIZZER_WIDE_INLINE P pack(Units& u, const __m128d* out, std::index_sequence<J...>)
{
    return P{std::tuple_element_t<J, P>::template make<offsetOf<P, J>()>(u, out)...};
}

template <class P, class Units, size_t... J>
BRIZZER_WIDE_INLINE void unpack(const P& p, Units& u, __m128d* out, std::index_sequence<J...>)
{
    (std::get<J>(p).template unpackTo<offsetOf<P, J>()>(u, out), ...);
}

template <class Units> [[gnu::flatten]] BRIZZER_WIDE void steadyWide(Units& u, __m128d* out, float* lr, int m)
{
    using P = typename PackedOf<Units>::type;
    constexpr int n = (int)std::tuple_size_v<Units>, count = (int)std::tuple_size_v<P>;
    P p = pack<P>(u, out, std::make_index_sequence<count>());
    for (int i = n - 1; i < m; ++i)
    {
        packedSteps<P, count - 1>(p, loadPair(lr + 2 * i));
        storePair(lr + 2 * (i - n + 1), std::get<count - 1>(p).out);
    }
    unpack(p, u, out, std::make_index_sequence<count>());
}
#endif

// A chain of stages runs skewed: in one pass of the loop stage k works on sample i - k, from what
// stage k - 1 made the pass before. The stages' recursions then never wait on each other within
// a pass, and the processor overlaps them without holding several samples' chains in flight.
template <class Stages> class SkewedChain
{
    static constexpr int n = (int)std::tuple_size_v<Stages>;
    Stages& stages;
    __m128d out[n]; // each stage's last output

    // Stage K on `in` or on what the stage before it made.
    template <int K> [[gnu::always_inline]] void step(__m128d in)
    {
        if constexpr (K == 0)
            out[0] = std::get<0>(stages).step(in);
        else
            out[K] = std::get<K>(stages).step(out[K - 1]);
    }
    // Stages Lo to Hi, the last first, so that each reads the output of the pass before.
    template <int Lo, int Hi> [[gnu::always_inline]] void steps(__m128d in)
    {
        if constexpr (Hi >= Lo)
        {
            step<Hi>(in);
            steps<Lo, Hi - 1>(in);
        }
    }
    template <size_t... I> [[gnu::always_inline]] void fill(const float* lr, std::index_sequence<I...>)
    {
        (steps<0, (int)I>(loadPair(lr + 2 * I)), ...);
    }
    template <size_t... E> [[gnu::always_inline]] void drain(float* lr, std::index_sequence<E...>)
    {
        ((steps<(int)E + 1, n - 1>(_mm_setzero_pd()), storePair(lr + 2 * (int)E, out[n - 1])), ...);
    }
    template <size_t... K> void inOrder(__m128d in, std::index_sequence<K...>) { ((step<(int)K>(in)), ...); }

public:
    explicit SkewedChain(Stages& s) : stages(s) {}

    [[gnu::always_inline]] void run(float* lr, int m)
    {
        if (m < n - 1)
        {
            for (int i = 0; i < m; ++i)
            {
                inOrder(loadPair(lr + 2 * i), std::make_index_sequence<n>());
                storePair(lr + 2 * i, out[n - 1]);
            }
            return;
        }
        fill(lr, std::make_index_sequence<n - 1>());
#if BRIZZER_X86
        if (widepath::active())
            steadyWide(stages, out, lr, m);
        else
#endif
            for (int i = n - 1; i < m; ++i)
            {
                steps<0, n - 1>(loadPair(lr + 2 * i));
                storePair(lr + 2 * (i - n + 1), out[n - 1]);
            }
        drain(lr + 2 * (m - n + 1), std::make_index_sequence<n - 1>());
    }
};

template <class... S> [[gnu::always_inline]] inline void runChain(float* lr, int m, S... stages)
{
    std::tuple<S...> t{stages...};
    SkewedChain<std::tuple<S...>>(t).run(lr, m);
    std::apply([](const auto&... s) { (s.finish(), ...); }, t);
}

// Chained sections over an interleaved stereo run in place, up to three in one loop: each
// section's recursion waits on its own last output, so a few of them overlap, while a long chain
// per sample would keep the processor waiting on the whole chain.
[[gnu::always_inline]] inline void runSections(StereoBiquad* const* sections, int count, float* lr, int m)
{
    for (int first = 0; first < count; first += 3)
    {
        const int k = std::min(3, count - first);
        StereoBiquad* const* group = sections + first;
        if (k == 1)
        {
            Section a(*group[0]);
            for (int i = 0; i < m; ++i)
                storePair(lr + 2 * i, a.step(loadPair(lr + 2 * i)));
            a.storeTo(*group[0]);
        }
        else if (k == 2)
        {
            Section a(*group[0]), b(*group[1]);
            for (int i = 0; i < m; ++i)
                storePair(lr + 2 * i, b.step(a.step(loadPair(lr + 2 * i))));
            a.storeTo(*group[0]);
            b.storeTo(*group[1]);
        }
        else
        {
            Section a(*group[0]), b(*group[1]), c(*group[2]);
            for (int i = 0; i < m; ++i)
                storePair(lr + 2 * i, c.step(b.step(a.step(loadPair(lr + 2 * i)))));
            a.storeTo(*group[0]);
            b.storeTo(*group[1]);
            c.storeTo(*group[2]);
        }
    }
}

// The filter stage (as processTapeFilterStage) over the run: high-pass, the second high-pass of
// some machines, the low cut, then the 400 Hz shelf and the bump.
[[gnu::always_inline]] inline void filterStage(TapeState& s, float* lr, int m)
{
    const TapeBlock& b = s.block;
    auto& f = s.filters;
    if (b.H > 0.0f)
        runChain(lr, m, HighPassStage(f.highPass1, b.a1), DelayStage(), DelayStage(),
                 HighPassStage(f.highPass2, b.H), DelayStage(), DelayStage(), LowCutStage(s), DelayStage(),
                 DelayStage(), SectionStage(f.shelf400), DelayStage(), DelayStage(), SectionStage(f.bump));
    else
        runChain(lr, m, HighPassStage(f.highPass1, b.a1), DelayStage(), DelayStage(), LowCutStage(s),
                 DelayStage(), DelayStage(), SectionStage(f.shelf400), DelayStage(), DelayStage(),
                 SectionStage(f.bump));
}

// The high shelves.
[[gnu::always_inline]] inline void highShelves(TapeState& s, float* lr, int m)
{
    StereoBiquad* sections[2] = {&s.filters.highShelf1, &s.filters.highShelf2};
    runSections(sections, 2, lr, m);
}

// The low-passes after the shelves, and the input gain.
[[gnu::always_inline]] inline void lowPassesAndGain(TapeState& s, float* lr, int m)
{
    const TapeBlock& b = s.block;
    auto& f = s.filters;
    StereoBiquad* sections[4];
    int count = 0;
    if (b.lowPass1)
    {
        sections[count++] = &f.lowPass1[0];
        sections[count++] = &f.lowPass1[1];
    }
    if (b.lowPass2)
    {
        sections[count++] = &f.lowPass2[0];
        sections[count++] = &f.lowPass2[1];
    }
    runSections(sections, count, lr, m);
    const __m128 gain = _mm_set1_ps(b.inputGain);
    int i = 0;
    for (; i + 2 <= m; i += 2)
        _mm_storeu_ps(lr + 2 * i, _mm_mul_ps(_mm_loadu_ps(lr + 2 * i), gain));
    for (; i < m; ++i)
    {
        lr[2 * i] *= b.inputGain;
        lr[2 * i + 1] *= b.inputGain;
    }
}

[[gnu::always_inline]] inline void grit(TapeState& s, float* lr, int m)
{
    const TapeBlock& b = s.block;
    auto& f = s.filters;
    Section low1(f.grit[0]), low2(f.grit[1]);
    double envelope = s.gritEnvelope;
    for (int i = 0; i < m; ++i)
    {
        float* x = lr + 2 * i;
        alignas(16) double low[2];
        _mm_store_pd(low, low2.step(low1.step(loadPair(x))));
        const float lowL = (float)low[0], lowR = (float)low[1];
        envelope = std::max(envelope * b.gritDecay, (double)std::max(std::abs(lowL), std::abs(lowR)));
        const float g = (float)std::max(envelope, 1.0e-5);
        const float qL = lowL / g, qR = lowR / g;
        x[0] += b.grit * (qL * qL * qL) * g;
        x[1] += b.grit * (qR * qR * qR) * g;
    }
    s.gritEnvelope = envelope;
    low1.storeTo(f.grit[0]);
    low2.storeTo(f.grit[1]);
}

[[gnu::always_inline]] inline void erase(TapeState& s, float* lr, int m)
{
    const TapeBlock& b = s.block;
    for (int i = 0; i < m; ++i)
    {
        float* x = lr + 2 * i;
        const double peak = std::max(std::abs(x[0]), std::abs(x[1]));
        s.eraseEnvelope = b.eraseCoefficient * s.eraseEnvelope + (1.0 - b.eraseCoefficient) * peak * peak;
        const float level =
            dbPerLog2Power * fastmath::log2((float)(s.eraseEnvelope + 1.0e-12)) + 3.0f - b.inputGainDb;
        const float slope = level < -40.0f ? b.eraseSlopeBelow : b.eraseSlopeAbove;
        const float moved = (std::max(level, -90.0f) + 40.0f) * slope;
        const float gainDb = b.erase * std::clamp(moved, -12.0f, 12.0f);
        const float gain = gainDb <= -100.0f ? 0.0f : fastmath::exp2(gainDb * log2PerDb);
        x[0] *= gain;
        x[1] *= gain;
    }
}

// The emphasis, then the detector's mean square (plus the floor) for the sag.
[[gnu::always_inline]] inline void emphasisAndDetector(TapeState& s, float* lr, float* detector, int m)
{
    const TapeBlock& b = s.block;
    auto& f = s.filters;
    StereoBiquad* sections[2] = {&f.emphasis[0], &f.emphasis[1]};
    runSections(sections, std::min(b.sections, 2), lr, m);

    Section shelf(f.detectorShelf);
    double level = s.detector;
    for (int i = 0; i < m; ++i)
    {
        float q;
        if (b.detectorPreFilter)
        {
            alignas(16) double d[2];
            _mm_store_pd(d, shelf.step(loadPair(lr + 2 * i)));
            q = std::max(std::abs((float)d[0]), std::abs((float)d[1]));
        }
        else
            q = std::max(std::abs(lr[2 * i]), std::abs(lr[2 * i + 1]));
        const double q2 = (double)q * (double)q;
        const double coefficient = q2 > level ? b.attack : b.release;
        level = coefficient * level + (1.0 - coefficient) * q2;
        detector[i] = (float)(level + 1.0e-12);
    }
    s.detector = level;
    shelf.storeTo(f.detectorShelf);
}

// The sag and the saturator on two stereo samples (four values of the interleaved run). The
// sag's gain stays a base-2 logarithm lg (0 without sag): with p = (2^lg |x| / Ls)^n the output
// x / (1 + p)^(1/n) 2^lg is x 2^(lg - log2(1 + p) / n).
inline void saturate(const TapeBlock& b, fastmath::V lg, float* lr)
{
    using namespace fastmath;
    const V x = _mm_load_ps(lr);
    const V magnitude = _mm_andnot_ps(splat(-0.0f), x);
    const V ratio = _mm_add_ps(log2(_mm_mul_ps(magnitude, splat(b.inverseSaturation))), lg);
    const V p = exp2(_mm_mul_ps(ratio, splat(b.exponent)));
    const V shrink = log2(_mm_add_ps(splat(1.0f), p));
    _mm_store_ps(lr, _mm_mul_ps(x, exp2(_mm_sub_ps(lg, _mm_mul_ps(shrink, splat(b.inverseExponent))))));
}

// The sag's gains of four samples (from the detector) and the saturator on their eight values.
inline void sagAndSaturate(const TapeBlock& b, const float* detector, float* lr)
{
    using namespace fastmath;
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
    saturate(b, _mm_unpacklo_ps(lg, lg), lr);
    saturate(b, _mm_unpackhi_ps(lg, lg), lr + 4);
}
#if BRIZZER_X86
// The same eight samples at a time where the processor has AVX2 and FMA.
// K runs of eight values side by side, step by step, so that their chains of approximations
// overlap.
template <int K>
BRIZZER_WIDE_INLINE void saturateWide(const TapeBlock& b, const fastmath::wide::W* lg, float* lr)
{
    using namespace fastmath::wide;
    W x[K], r[K];
    for (int k = 0; k < K; ++k)
    {
        x[k] = _mm256_load_ps(lr + 8 * k);
        r[k] = _mm256_mul_ps(_mm256_andnot_ps(splat(-0.0f), x[k]), splat(b.inverseSaturation));
    }
    for (int k = 0; k < K; ++k)
        r[k] = _mm256_add_ps(log2(r[k]), lg[k]);
    for (int k = 0; k < K; ++k)
        r[k] = exp2(_mm256_mul_ps(r[k], splat(b.exponent)));
    for (int k = 0; k < K; ++k)
        r[k] = log2(_mm256_add_ps(splat(1.0f), r[k]));
    for (int k = 0; k < K; ++k)
        _mm256_store_ps(
            lr + 8 * k,
            _mm256_mul_ps(x[k], exp2(_mm256_sub_ps(lg[k], _mm256_mul_ps(r[k], splat(b.inverseExponent))))));
}

// The sag's gains (base-2 logarithms) of eight samples.
BRIZZER_WIDE_INLINE fastmath::wide::W sagGainsWide(const TapeBlock& b, const float* detector)
{
    using namespace fastmath::wide;
    if (!(b.sagDepth > 0.0f)) return _mm256_setzero_ps();
    const W levelDb = _mm256_mul_ps(splat(dbPerLog2Power), log2(_mm256_load_ps(detector)));
    const W z = _mm256_div_ps(_mm256_sub_ps(levelDb, splat(b.sagThreshold)), splat(b.sagKnee));
    const W soft = _mm256_mul_ps(splat(ln2), log2(_mm256_add_ps(splat(1.0f), exp(z))));
    const W knee = select(_mm256_cmp_ps(z, splat(20.0f), _CMP_GT_OQ), z, soft);
    const W gainDb = _mm256_mul_ps(splat(-b.sagDepth * b.sagKnee), knee);
    return select(_mm256_cmp_ps(gainDb, splat(-100.0f), _CMP_LE_OQ), splat(-1000.0f),
                  _mm256_mul_ps(gainDb, splat(log2PerDb)));
}

// Each pass saturates eight samples with the gains the pass before worked out and works out the
// next eight's: the two chains of approximations overlap instead of following each other.
BRIZZER_WIDE void sagAndSaturateWide(const TapeBlock& b, const float* detector, float* lr, int padded)
{
    using fastmath::wide::W;
    const __m256i firstFour = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i lastFour = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    W next[2] = {sagGainsWide(b, detector), padded > 8 ? sagGainsWide(b, detector + 8) : W()};
    for (int i = 0; i < padded; i += 16)
    {
        const W pairs[4] = {
            _mm256_permutevar8x32_ps(next[0], firstFour), _mm256_permutevar8x32_ps(next[0], lastFour),
            _mm256_permutevar8x32_ps(next[1], firstFour), _mm256_permutevar8x32_ps(next[1], lastFour)};
        for (int k = 0; k < 2; ++k)
            if (i + 16 + 8 * k < padded) next[k] = sagGainsWide(b, detector + i + 16 + 8 * k);
        if (i + 16 <= padded)
            saturateWide<4>(b, pairs, lr + 2 * i);
        else
            saturateWide<2>(b, pairs, lr + 2 * i);
    }
    // The plain SSE code after this would pay for the upper halves left in use.
    _mm256_zeroupper();
}

// The two de-emphasis sections on one run beside the two high shelves on the next: the two
// chains share each register and their recursions overlap.
BRIZZER_WIDE void deemphasisBesideShelvesWide(TapeState& s, float* lr, int m, float* next, int m2)
{
    auto& f = s.filters;
    Section d0(f.deemphasis[0]), d1(f.deemphasis[1]), h0(f.highShelf1), h1(f.highShelf2);
    const int both = std::min(m, m2);
    {
        JoinedSection first(d0, h0), second(d1, h1);
        for (int i = 0; i < both; ++i)
        {
            const __m256d y = second.step(first.step(join(loadPair(lr + 2 * i), loadPair(next + 2 * i))));
            storePair(lr + 2 * i, _mm256_castpd256_pd128(y));
            storePair(next + 2 * i, _mm256_extractf128_pd(y, 1));
        }
        first.splitTo(d0, h0);
        second.splitTo(d1, h1);
    }
    for (int i = both; i < m; ++i)
        storePair(lr + 2 * i, d1.step(d0.step(loadPair(lr + 2 * i))));
    for (int i = both; i < m2; ++i)
        storePair(next + 2 * i, h1.step(h0.step(loadPair(next + 2 * i))));
    d0.storeTo(f.deemphasis[0]);
    d1.storeTo(f.deemphasis[1]);
    h0.storeTo(f.highShelf1);
    h1.storeTo(f.highShelf2);
    _mm256_zeroupper();
}
#endif

// The de-emphasis of one run and the high shelves of the next (m2 samples, none after the last).
[[gnu::always_inline]] inline void deemphasisAndShelves(TapeState& s, float* lr, int m, float* next, int m2,
                                                        bool wide)
{
    auto& f = s.filters;
    const int sections = std::min(s.block.sections, 2);
#if BRIZZER_X86
    if (wide && sections == 2 && m2 > 0)
    {
        deemphasisBesideShelvesWide(s, lr, m, next, m2);
        return;
    }
#endif
    StereoBiquad* deemphasis[2] = {&f.deemphasis[0], &f.deemphasis[1]};
    runSections(deemphasis, sections, lr, m);
    if (m2 > 0) highShelves(s, next, m2);
}

// A run in, interleaved, through the filter stage.
[[gnu::always_inline]] inline void loadRun(TapeState& s, const float* left, const float* right, float* lr,
                                           int m)
{
    for (int i = 0; i < m; ++i)
    {
        lr[2 * i] = left[i];
        lr[2 * i + 1] = right[i];
    }
    filterStage(s, lr, m);
}

// The kernel, compiled twice by widepath::twin.
[[gnu::always_inline]] inline void tapeBlockBody(TapeState& s, float* left, float* right, int n)
{
    const TapeBlock& b = s.block;
    // Stage by stage over runs of samples: every stage feeds only the ones after it, so each
    // recursion runs on its own (or beside one or two others) instead of waiting on the whole
    // chain every sample; the sag and saturator, which feed nothing back, several samples at a
    // time. The next run's filter stage and shelves come before this run's de-emphasis, which
    // then works beside the shelves.
    alignas(32) float runs[2][2 * chunk], detector[chunk];
    [[maybe_unused]] const bool wide = widepath::active();
    float *lr = runs[0], *next = runs[1];
    int m = std::min(chunk, n);
    loadRun(s, left + 0, right + 0, lr, m);
    highShelves(s, lr, m);
    for (int start = 0; start < n; start += chunk)
    {
        lowPassesAndGain(s, lr, m);
        if (b.grit > 0.0f) grit(s, lr, m);
        if (b.erase > 0.0f && b.eraseSlopeAbove > 0.0f) erase(s, lr, m);
        emphasisAndDetector(s, lr, detector, m);

        const int padded = (m + 7) & ~7;
        for (int i = m; i < padded; ++i)
        {
            lr[2 * i] = lr[2 * i + 1] = 0.0f;
            detector[i] = 1.0f;
        }
#if BRIZZER_X86
        if (wide)
            sagAndSaturateWide(b, detector, lr, padded);
        else
#endif
            for (int i = 0; i < padded; i += 4)
                sagAndSaturate(b, detector + i, lr + 2 * i);

        const int m2 = std::clamp(n - start - chunk, 0, chunk);
        if (m2 > 0) loadRun(s, left + start + chunk, right + start + chunk, next, m2);
        deemphasisAndShelves(s, lr, m, next, m2, wide);
        // Bypassed, the states have still advanced.
        if (!b.bypass)
            for (int i = 0; i < m; ++i)
            {
                left[start + i] = lr[2 * i];
                right[start + i] = lr[2 * i + 1];
            }
        std::swap(lr, next);
        m = m2;
    }
}

} // namespace

void processTapeBlock(TapeState& s, float* left, float* right, int n)
{
    widepath::twin<tapeBlockBody>(s, left, right, n);
}

void processTapeSample(TapeState& s, float& left, float& right)
{
    processTapeBlock(s, &left, &right, 1);
}
