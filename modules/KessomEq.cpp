#include "KessomEq.h"

#include "Decibels.h"
#include "DriveMath.h"
#include "Headroom.h"
#include "PairedSection.h"
#include "TanhRun.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include "../platform/WidePath.h"

namespace
{
constexpr double kessomerHz[kessomerFilters] = {200.0, 400.0, 2200.0, 4500.0, 8000.0};
enum
{
    lp200,
    lp400,
    lp2200,
    lp4500,
    lp8000
};

inline float solidVoice(float u)
{
    const float c = std::clamp(u, -1.0f, 1.0f);
    return 0.6f * (c - c * c * c / 3.0f);
}

// The four band filters (200, 400, 2200 and 4500 Hz) of both channels run side by side in
// vector lanes, one lane per filter; each lane's arithmetic is that of the filter alone. What
// follows them feeds nothing back, except the "Tape" voice's low-pass, so the bands, the voices'
// curves and that low-pass run in passes over chunks of the block.
typedef float Lanes4f __attribute__((vector_size(16)));

constexpr int kessomerChunk = 64;

// Per chunk and channel: the four band filters' outputs of each sample.
struct BandRun
{
    float in[2][kessomerChunk];
    Lanes4f bands[2][kessomerChunk];
};

void runMatchedBands(KessomerState& state, BandRun& run, int n)
{
    // Filters 0 and 1 in one pair of lanes, 2 and 3 in the other; the two channels' chains
    // interleaved so that they overlap.
    __m128d b0[2], b1[2], b2[2], a1[2], a2[2], s1[2][2], s2[2][2];
    for (int h = 0; h < 2; ++h)
    {
        const auto& c0 = state.matched[2 * h];
        const auto& c1 = state.matched[2 * h + 1];
        b0[h] = _mm_setr_pd(c0.b0, c1.b0);
        b1[h] = _mm_setr_pd(c0.b1, c1.b1);
        b2[h] = _mm_setr_pd(c0.b2, c1.b2);
        a1[h] = _mm_setr_pd(c0.a1, c1.a1);
        a2[h] = _mm_setr_pd(c0.a2, c1.a2);
        for (int ch = 0; ch < 2; ++ch)
        {
            s1[ch][h] = _mm_setr_pd(state.matchedState[2 * h][ch][0], state.matchedState[2 * h + 1][ch][0]);
            s2[ch][h] = _mm_setr_pd(state.matchedState[2 * h][ch][1], state.matchedState[2 * h + 1][ch][1]);
        }
    }
    for (int i = 0; i < n; ++i)
        for (int ch = 0; ch < 2; ++ch)
        {
            const __m128d x = _mm_set1_pd((double)run.in[ch][i]);
            __m128d t[2];
            for (int h = 0; h < 2; ++h)
            {
                transposedBiquadLanes(b0[h], b1[h], b2[h], a1[h], a2[h], x, s1[ch][h], s2[ch][h], t[h]);
            }
            const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(t[0]), _mm_cvtpd_ps(t[1]));
            std::memcpy(&run.bands[ch][i], &f, sizeof f);
        }
    for (int ch = 0; ch < 2; ++ch)
        for (int h = 0; h < 2; ++h)
        {
            double v1[2], v2[2];
            _mm_storeu_pd(v1, s1[ch][h]);
            _mm_storeu_pd(v2, s2[ch][h]);
            for (int j = 0; j < 2; ++j)
            {
                state.matchedState[2 * h + j][ch][0] = v1[j];
                state.matchedState[2 * h + j][ch][1] = v2[j];
            }
        }
}

#if BRIZZER_X86
// The same filters with the four of a channel in one register: each lane's operations are those
// of runMatchedBands, so the bands come out bit for bit the same.
BRIZZER_WIDE void runMatchedBandsWide(KessomerState& state, BandRun& run, int n)
{
    const auto* c = state.matched;
    const __m256d b0 = _mm256_setr_pd(c[0].b0, c[1].b0, c[2].b0, c[3].b0);
    const __m256d b1 = _mm256_setr_pd(c[0].b1, c[1].b1, c[2].b1, c[3].b1);
    const __m256d b2 = _mm256_setr_pd(c[0].b2, c[1].b2, c[2].b2, c[3].b2);
    const __m256d a1 = _mm256_setr_pd(c[0].a1, c[1].a1, c[2].a1, c[3].a1);
    const __m256d a2 = _mm256_setr_pd(c[0].a2, c[1].a2, c[2].a2, c[3].a2);
    const auto& st = state.matchedState;
    __m256d s1[2], s2[2];
    for (int ch = 0; ch < 2; ++ch)
    {
        s1[ch] = _mm256_setr_pd(st[0][ch][0], st[1][ch][0], st[2][ch][0], st[3][ch][0]);
        s2[ch] = _mm256_setr_pd(st[0][ch][1], st[1][ch][1], st[2][ch][1], st[3][ch][1]);
    }
    for (int i = 0; i < n; ++i)
        for (int ch = 0; ch < 2; ++ch)
        {
            const __m256d x = _mm256_set1_pd((double)run.in[ch][i]);
            __m256d t;
            transposedBiquadLanes(b0, b1, b2, a1, a2, x, s1[ch], s2[ch], t);
            const __m128 f = _mm256_cvtpd_ps(t);
            std::memcpy(&run.bands[ch][i], &f, sizeof f);
        }
    for (int ch = 0; ch < 2; ++ch)
    {
        alignas(32) double v1[4], v2[4];
        _mm256_store_pd(v1, s1[ch]);
        _mm256_store_pd(v2, s2[ch]);
        for (int f = 0; f < 4; ++f)
        {
            state.matchedState[f][ch][0] = v1[f];
            state.matchedState[f][ch][1] = v2[f];
        }
    }
    _mm256_zeroupper();
}
#endif

void runOnePoleBands(KessomerState& state, const float* coef, BandRun& run, int n)
{
    const __m128 c = _mm_setr_ps(coef[0], coef[1], coef[2], coef[3]);
    __m128 s[2];
    for (int ch = 0; ch < 2; ++ch)
        s[ch] = _mm_setr_ps(state.onePole[0][ch], state.onePole[1][ch], state.onePole[2][ch],
                            state.onePole[3][ch]);
    for (int i = 0; i < n; ++i)
        for (int ch = 0; ch < 2; ++ch)
        {
            s[ch] = _mm_add_ps(s[ch], _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(run.in[ch][i]), s[ch]), c));
            std::memcpy(&run.bands[ch][i], &s[ch], sizeof s[ch]);
        }
    for (int ch = 0; ch < 2; ++ch)
    {
        float v[4];
        _mm_storeu_ps(v, s[ch]);
        for (int f = 0; f < 4; ++f)
            state.onePole[f][ch] = v[f];
    }
}

// The chunk of one channel from its bands: cut in place of the input, the voice's argument or
// curve in boost (0 where nothing is boosted).
void splitBands(BandRun& run, int ch, int n, float gL, float gM, float gH, float* boost)
{
    // Four samples at a time: each band goes to the boost or to the cut by its gain's sign, the
    // other sum taking +0 in its place. Neither sum starts from or reaches -0, so adding +0 leaves
    // it as the plain loop's.
    auto toBoost = [](float g) { return _mm_castsi128_ps(_mm_set1_epi32(g >= 0.0f ? -1 : 0)); };
    const __m128 boostL = toBoost(gL), boostM = toBoost(gM), boostH = toBoost(gH);
    const __m128 gainL = _mm_set1_ps(gL), gainM = _mm_set1_ps(1.2f * gM), gainH = _mm_set1_ps(gH);
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        __m128 f0, f1, f2, f3;
        std::memcpy(&f0, &run.bands[ch][i], sizeof f0);
        std::memcpy(&f1, &run.bands[ch][i + 1], sizeof f1);
        std::memcpy(&f2, &run.bands[ch][i + 2], sizeof f2);
        std::memcpy(&f3, &run.bands[ch][i + 3], sizeof f3);
        _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
        const __m128 in = _mm_loadu_ps(run.in[ch] + i);
        const __m128 bandL = _mm_mul_ps(gainL, f0);
        const __m128 bandM = _mm_mul_ps(gainM, _mm_sub_ps(f2, f1));
        const __m128 bandH = _mm_mul_ps(gainH, _mm_sub_ps(in, f3));
        const __m128 zero = _mm_setzero_ps();
        const __m128 P =
            _mm_add_ps(_mm_add_ps(_mm_add_ps(zero, _mm_and_ps(boostL, bandL)), _mm_and_ps(boostM, bandM)),
                       _mm_and_ps(boostH, bandH));
        const __m128 K = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(zero, _mm_andnot_ps(boostL, bandL)), _mm_andnot_ps(boostM, bandM)),
            _mm_andnot_ps(boostH, bandH));
        _mm_storeu_ps(run.in[ch] + i, _mm_add_ps(in, K));
        _mm_storeu_ps(boost + i, P);
    }
    for (; i < n; ++i)
    {
        const float in = run.in[ch][i];
        const Lanes4f b = run.bands[ch][i];
        const float low = b[lp200];
        const float mid = b[lp2200] - b[lp400];
        const float high = in - b[lp4500];

        float P = 0.0f, K = 0.0f;
        const float bandL = gL * low;
        const float bandM = 1.2f * gM * mid;
        const float bandH = gH * high;
        (gL >= 0.0f ? P : K) += bandL;
        (gM >= 0.0f ? P : K) += bandM;
        (gH >= 0.0f ? P : K) += bandH;
        run.in[ch][i] = in + K;
        boost[i] = P;
    }
}

// The voices' curves of the boosts, four at a time, 0 where nothing is boosted; the "Tape"
// voice's low-pass follows in the caller.
void voiceCurves(int voice, float* boost, int n)
{
    if (voice == keqSolid)
    {
        for (int i = 0; i < n; ++i)
            boost[i] = boost[i] != 0.0f ? solidVoice(2.5f * boost[i]) : 0.0f;
        return;
    }
    const bool tube = voice == keqTube;
    const float bias = tube ? 0.2f : 0.0f;
    float u[kessomerChunk];
    const int whole = n & ~3;
    for (int i = 0; i < whole; i += 4)
    {
        const __m128 b = _mm_mul_ps(_mm_set1_ps(2.5f), _mm_loadu_ps(boost + i));
        _mm_storeu_ps(u + i, tube ? _mm_add_ps(b, _mm_set1_ps(bias)) : b);
    }
    for (int i = whole; i < n; ++i)
        u[i] = tube ? 2.5f * boost[i] + bias : 2.5f * boost[i];
    tanhRun(u, n);
    for (int i = 0; i < whole; i += 4)
    {
        const __m128 t = _mm_loadu_ps(u + i);
        const __m128 v = tube ? _mm_mul_ps(_mm_sub_ps(t, _mm_set1_ps(0.19737533f)), _mm_set1_ps(0.41666666f))
                              : _mm_mul_ps(_mm_set1_ps(0.4f), t);
        const __m128 boosted = _mm_cmpneq_ps(_mm_loadu_ps(boost + i), _mm_setzero_ps());
        _mm_storeu_ps(boost + i, _mm_and_ps(boosted, v));
    }
    for (int i = whole; i < n; ++i)
        boost[i] = boost[i] == 0.0f ? 0.0f : tube ? (u[i] - 0.19737533f) * 0.41666666f : 0.4f * u[i];
}

// The "Tape" voice's low-pass of both channels side by side.
void runMatchedTapeFilter(KessomerState& state, float (*m)[kessomerChunk], int n)
{
    const auto& c = state.matched[lp8000];
    const __m128d b0 = _mm_set1_pd(c.b0), b1 = _mm_set1_pd(c.b1), b2 = _mm_set1_pd(c.b2);
    const __m128d a1 = _mm_set1_pd(c.a1), a2 = _mm_set1_pd(c.a2);
    auto& st = state.matchedState[lp8000];
    __m128d s1 = _mm_setr_pd(st[0][0], st[1][0]), s2 = _mm_setr_pd(st[0][1], st[1][1]);
    for (int i = 0; i < n; ++i)
    {
        const __m128d x = _mm_setr_pd((double)m[0][i], (double)m[1][i]);
        __m128d t;
        transposedBiquadLanes(b0, b1, b2, a1, a2, x, s1, s2, t);
        float out[4];
        _mm_storeu_ps(out, _mm_cvtpd_ps(t));
        m[0][i] = out[0];
        m[1][i] = out[1];
    }
    double v1[2], v2[2];
    _mm_storeu_pd(v1, s1);
    _mm_storeu_pd(v2, s2);
    for (int ch = 0; ch < 2; ++ch)
    {
        st[ch][0] = v1[ch];
        st[ch][1] = v2[ch];
    }
}

// One chunk of both channels: band filters, cuts, voices and, for "Tape" while some band boosts,
// its low-pass. That runs on every sample, also where the boosts happen to sum to exactly 0: a
// sample that skipped it would drop the voice's term for a sample and hold the filter, a click.
template <typename Bands, typename TapeFilter>
void kessomerChunkRun(float* left, float* right, int n, int voice, float gL, float gM, float gH,
                      Bands&& bands, TapeFilter&& tapeFilter)
{
    BandRun run;
    float* io[2] = {left, right};
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
            run.in[ch][i] = withinHeadroom(io[ch][i]);
    bands(run, n);
    float voiced[2][kessomerChunk];
    for (int ch = 0; ch < 2; ++ch)
    {
        splitBands(run, ch, n, gL, gM, gH, voiced[ch]);
        voiceCurves(voice, voiced[ch], n);
    }
    // With no band boosting, nothing is voiced and the low-pass holds.
    if (voice == keqTape && (gL >= 0.0f || gM >= 0.0f || gH >= 0.0f)) tapeFilter(voiced, n);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
            io[ch][i] = run.in[ch][i] + voiced[ch][i];
}

} // namespace

void prepareKessomer(KessomerState& state, double sampleRate)
{
    state = KessomerState{};
    state.matchedRate = sampleRate > 44100.000001 ? sampleRate : 0.0;
    if (state.matchedRate <= 0.0) return;

    for (int f = 0; f < kessomerFilters; ++f)
    {
        fitMatchedOnePole(kessomerHz[f], state.matchedRate, state.matched[f]);
        if (!isStableMatchedSection(state.matched[f]))
        {
            state.matchedRate = 0.0;
            return;
        }
    }
}

void resetKessomer(KessomerState& state)
{
    for (auto& filter : state.onePole)
        filter[0] = filter[1] = 0.0f;
    for (auto& filter : state.matchedState)
        for (auto& channel : filter)
            channel[0] = channel[1] = 0.0;
}

void processKessomerEq(KessomerState& state, float* left, float* right, int n, int voice, double sampleRate,
                       float lowDb, float midDb, float highDb)
{
    if (std::abs(lowDb) <= 0.05f && std::abs(midDb) <= 0.05f && std::abs(highDb) <= 0.05f) return;

    const float gL = gainFromDecibels(lowDb) - 1.0f;
    const float gM = gainFromDecibels(midDb) - 1.0f;
    const float gH = gainFromDecibels(highDb) - 1.0f;
    voice = std::clamp(voice, 0, 2);

    const bool matched = state.matchedRate > 0.0 && std::abs(state.matchedRate - sampleRate) < 1.0e-6;
    const float fs = (float)sampleRate;
    float coef[kessomerFilters];
    if (!matched)
        for (int f = 0; f < kessomerFilters; ++f)
            coef[f] = onePole((float)kessomerHz[f], fs);

    for (int done = 0; done < n; done += kessomerChunk)
    {
        const int count = std::min(kessomerChunk, n - done);
        if (matched)
            kessomerChunkRun(
                left + done, right + done, count, voice, gL, gM, gH,
                [&](BandRun& run, int m)
                {
#if BRIZZER_X86
                    if (widepath::active()) return runMatchedBandsWide(state, run, m);
#endif
                    runMatchedBands(state, run, m);
                },
                [&](float(*m)[kessomerChunk], int count) { runMatchedTapeFilter(state, m, count); });
        else
            kessomerChunkRun(
                left + done, right + done, count, voice, gL, gM, gH,
                [&](BandRun& run, int m) { runOnePoleBands(state, coef, run, m); },
                [&](float(*m)[kessomerChunk], int count)
                {
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        float st = state.onePole[lp8000][ch];
                        for (int i = 0; i < count; ++i)
                            m[ch][i] = st += (m[ch][i] - st) * coef[lp8000];
                        state.onePole[lp8000][ch] = st;
                    }
                });
    }
}

void prepareKessomEq(KessomEqState& state, double sampleRate, bool withSpectre)
{
    prepareKessomer(state.kessomer, sampleRate);
    if (withSpectre) prepareSpectre(state.spectre, sampleRate);
    state.modelCache = -1;
}

void resetKessomEq(KessomEqState& state)
{
    resetKessomer(state.kessomer);
    if (state.spectre.prepared) clearSpectre(state.spectre);
}

void selectKessomEqModel(KessomEqState& state, int model)
{
    if (model != state.modelCache && model == keqSpectre && state.spectre.prepared)
        clearSpectre(state.spectre);
    state.modelCache = model;
    state.model = model;
}

namespace
{
// While the Kessomer's output delay is not in use its history follows the input.
void followKessomerDelay(StereoRing& outputDelay, const float* left, const float* right, int n)
{
    const int size = outputDelay.length();
    if (size <= 1) return;
    int pos = outputDelay.pos;
    for (int i = 0; i < n; ++i)
    {
        outputDelay.l[(size_t)pos] = left[i];
        outputDelay.r[(size_t)pos] = right[i];
        pos = pos + 1 == size ? 0 : pos + 1;
    }
    outputDelay.pos = pos;
}

// Back from a pause: the stage starts from silence, its dry history from the last inputs.
void resumeSpectre(SpectreState& spectre, const StereoRing& outputDelay)
{
    clearSpectre(spectre);
    const int size = outputDelay.length();
    if (size < spectreDryLength + 1) return;
    for (int j = 0; j < spectreDryLength; ++j)
    {
        const auto k = (size_t)((outputDelay.pos - spectreDryLength + j + size) % size);
        spectre.dryHistory[0][j] = outputDelay.l[k];
        spectre.dryHistory[1][j] = outputDelay.r[k];
    }
}
} // namespace

void processKessomEq(KessomEqState& state, StereoRing& outputDelay, float* left, float* right, int n,
                     double sampleRate)
{
    if (state.paused && state.model == keqSpectre && state.spectre.prepared)
        resumeSpectre(state.spectre, outputDelay);
    state.paused = false;

    if (state.model == keqSpectre)
    {
        if (state.spectre.prepared)
        {
            followKessomerDelay(outputDelay, left, right, n);
            designSpectreBands(state.spectre, state.bands);
            processSpectre(state.spectre, left, right, n);
        }
        else
            outputDelay.process(left, right, n);
        return;
    }

    processKessomerEq(state.kessomer, left, right, n, state.voice, sampleRate, state.low, state.mid,
                      state.high);
    outputDelay.process(left, right, n);
}

void pauseKessomEq(KessomEqState& state, StereoRing& outputDelay, const float* left, const float* right,
                   int n)
{
    followKessomerDelay(outputDelay, left, right, n);
    state.paused = true;
}
