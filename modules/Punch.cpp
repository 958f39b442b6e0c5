#include "Punch.h"
#include "FastMath.h"
#include "SqueezeLevels.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace
{
constexpr int ringMask = PunchState::ringSize - 1;

// 1 - e^(-1/(tau sr)), accurate also for slow time constants at high rates.
float coefficient(double tau, double sampleRate)
{
    return (float)-std::expm1(-1.0 / (tau * sampleRate));
}

int holdLength(double seconds, double sampleRate)
{
    // Truncated; the crest hold (about 27 minutes) would overflow above 1.3 MHz.
    return (int)std::min(seconds * sampleRate, (double)INT_MAX);
}

// The logistic weight of crest levels in dB, per lane.
inline fastmath::V crestWeights(fastmath::V x)
{
    using namespace fastmath;
    const V e = exp(_mm_div_ps(_mm_sub_ps(x, splat(28.879f)), splat(-8.7372f)));
    return _mm_div_ps(splat(1.0f), _mm_add_ps(splat(1.0f), e));
}

inline float crestWeight(float x)
{
    return _mm_cvtss_f32(crestWeights(_mm_set_ss(x)));
}
} // namespace

int punchLatencyFor(double sampleRate)
{
    // The factor is a single-precision constant; the product is formed in double.
    constexpr double factor = (double)0.0027324f;
    return std::min(std::max((int)std::lround(factor * sampleRate), 1), 2047);
}

void preparePunch(PunchState& s, double sr)
{
    s.sampleRate = (float)sr;
    s.latency = punchLatencyFor(sr);

    s.detectCoeff = (float)-std::expm1(-1028.6831 / sr);
    s.fastRise = coefficient(0.00094463007, sr);
    s.fastFall = coefficient(0.018931001, sr);
    s.heldRise = coefficient(0.019258, sr);
    s.heldFall = coefficient(0.021492003, sr);
    s.transientSmooth = coefficient(0.0010239001, sr);
    s.floorRise = coefficient(0.66913, sr);
    s.floorFall = coefficient(0.0015316, sr);
    s.envRise = coefficient(0.020357002, sr);
    s.shortFall = coefficient(0.02219, sr);
    s.shortPeakDecay = coefficient(0.33912, sr);
    s.longFall = coefficient(0.012048001, sr);
    s.longPeakDecay = coefficient(1.2071, sr);
    s.crestPeakDecay = coefficient(8.6291, sr);

    s.heldHold = holdLength(0.042293, sr);
    s.shortPeakHold = holdLength(0.16026, sr);
    s.longPeakHold = holdLength(0.39895004, sr);
    s.silenceHold = holdLength(0.01, sr);
    s.crestPeakHold = holdLength(1612.3672, sr);

    s.clipSlope = 0.4944576323032379f;
    s.clipKnee = 0.9022760987281799f;
    resetPunch(s);
}

void clearPunchRing(PunchState& s)
{
    s.ringL.fill(0.0f);
    s.ringR.fill(0.0f);
    s.ringPos = 0;
}

void resetPunch(PunchState& s)
{
    clearPunchRing(s);
    s.det = {};
}

void setPunchControls(PunchState& s, float attackPercent, float sustainPercent, float clip, float intensity)
{
    s.attack = attackPercent * intensity / 200.0f + 0.5f;
    s.sustain = sustainPercent * intensity / 200.0f + 0.5f;
    s.clip = clip * intensity;
}

float punchAttackAmount(float a)
{
    return a < 0.5f ? (a - 0.5f) * 2.5429999828338623f : (a - 0.5f) * 1.9797999858856201f;
}

float punchSustainAmount(float s)
{
    return s >= 0.5f ? std::pow(2.0f * (s - 0.5f), 1.149f) * 0.67725f : (0.5f - s) * -0.91554f;
}

float punchClip(const PunchState& s, float y)
{
    const float magnitude = std::abs(y);
    if (magnitude <= 0.992f) return (y - 0.1888f * y * y * y) * 1.1171f;
    const float headroom = 0.989f - s.clipKnee;
    const float shaped = s.clipKnee + headroom * fastmath::tanh((magnitude - 0.992f) * s.clipSlope /
                                                                std::max(1.0e-6f, headroom));
    return std::copysign(shaped, y);
}

void processPunch(PunchState& s, float* left, float* right, int n, bool active)
{
    const float ka = active ? punchAttackAmount(s.attack) : 0.0f;
    const float ks = active ? punchSustainAmount(s.sustain) : 0.0f;
    const float clip = active ? s.clip : 0.0f;
    const bool longPair = ks >= 0.0f;
    const int D = s.latency;
    auto d = s.det; // in locals: the output writes cannot alias the state

    // The crest weight of the held peak only changes with the peak, which mostly holds.
    float weightedPeakDb = d.crestPeakDb;
    float peakWeight = crestWeight(weightedPeakDb);

    // In chunks: the detectors run sample by sample, their logarithms, weights and gains four
    // samples at a time, and the gain smoothing and the delay sample by sample again. The
    // envelopes move together in the lanes of two registers, without branches: lanes (A, F, H)
    // with H's hold counter, and (short, long) with their held peaks beside them.
    constexpr int chunk = 64;
    alignas(16) float ratio[3][chunk], below[3][chunk], level[3][chunk], weight[chunk], gainDb[chunk];
    alignas(16) float lanes[2][chunk][4];
    bool silenced[chunk];

    using fastmath::V;
    const V rise1 = _mm_setr_ps(s.fastRise, s.floorRise, s.heldRise, 0.0f);
    const V fall1 = _mm_setr_ps(s.fastFall, s.floorFall, s.heldFall, 0.0f);
    const __m128i hold1 = _mm_setr_epi32(0, 0, s.heldHold, 0);
    const V rise2 = _mm_setr_ps(s.envRise, s.envRise, 0.0f, 0.0f);
    const V fall2 = _mm_setr_ps(s.shortFall, s.longFall, 0.0f, 0.0f);
    const V keep2 = _mm_setr_ps(1.0f - s.shortPeakDecay, 1.0f - s.longPeakDecay, 0.0f, 0.0f);
    const __m128i hold2 = _mm_setr_epi32(s.shortPeakHold, s.longPeakHold, 0, 0);
    V env1 = _mm_setr_ps(d.fastEnv, d.floorEnv, d.heldEnv, 0.0f);
    __m128i count1 = _mm_setr_epi32(0, 0, d.heldCount, 0);
    V env2 = _mm_setr_ps(d.shortEnv, d.longEnv, 0.0f, 0.0f);
    V peak2 = _mm_setr_ps(d.shortPeak, d.longPeak, 0.0f, 0.0f);
    __m128i count2 = _mm_setr_epi32(d.shortPeakCount, d.longPeakCount, 0, 0);
    const __m128i zero = _mm_setzero_si128();
    auto select = [](V mask, V a, V b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); };
    auto selectInt = [](__m128i mask, __m128i a, __m128i b)
    { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); };

    for (int start = 0; start < n; start += chunk)
    {
        const int m = std::min(chunk, n - start);
        const float* inL = left + start;
        const float* inR = right + start;

        for (int i = 0; i < m; ++i)
        {
            const float xL = inL[i], xR = inR[i];

            silenced[i] = false;
            if (xL == 0.0f && xR == 0.0f)
            {
                if (d.silenceCount < s.silenceHold) ++d.silenceCount;
                if (d.silenceCount >= s.silenceHold)
                {
                    silenced[i] = true; // the crest peak is cleared in its own pass
                    d.detectLow = 0.0f;
                    env1 = env2 = peak2 = _mm_setzero_ps();
                    count1 = count2 = zero;
                }
            }
            else
                d.silenceCount = 0;

            const float mono = std::abs(xR) <= std::abs(xL) ? xL : xR;
            d.detectLow += (mono - d.detectLow) * s.detectCoeff;
            const V h = _mm_set1_ps(std::abs(mono - d.detectLow));

            // A and F move toward h, by their rise while h is above them; H likewise, but after a
            // rise it holds for its count before it falls. (A coefficient of 0 keeps a value.)
            const V rising1 = _mm_cmpgt_ps(h, env1);
            const __m128i counting1 = _mm_cmpgt_epi32(count1, zero);
            const V coefficient1 = select(rising1, rise1, _mm_andnot_ps(_mm_castsi128_ps(counting1), fall1));
            env1 = _mm_add_ps(env1, _mm_mul_ps(_mm_sub_ps(h, env1), coefficient1));
            count1 = selectInt(_mm_castps_si128(rising1), hold1, _mm_add_epi32(count1, counting1));

            // The short and long envelopes, then their peaks: follow the envelope up, hold, then
            // decay, but never below the envelope.
            env2 = _mm_add_ps(env2,
                              _mm_mul_ps(_mm_sub_ps(h, env2), select(_mm_cmpgt_ps(h, env2), rise2, fall2)));
            const V atPeak = _mm_cmpge_ps(env2, peak2);
            const __m128i counting2 = _mm_cmpgt_epi32(count2, zero);
            const V decayed = _mm_max_ps(_mm_mul_ps(peak2, keep2), env2);
            peak2 = select(atPeak, env2, select(_mm_castsi128_ps(counting2), peak2, decayed));
            count2 = selectInt(_mm_castps_si128(atPeak), hold2, _mm_add_epi32(count2, counting2));

            _mm_store_ps(lanes[0][i], env1);
            _mm_store_ps(lanes[1][i], _mm_movelh_ps(env2, peak2));
        }

        for (int i = m; i < ((m + 3) & ~3); ++i)
            for (auto& lane : lanes)
                _mm_store_ps(lane[i], fastmath::splat(1.0f));
        // Envelopes per sample to levels per envelope: (A, F, H) and (short, long, their peaks).
        for (int i = 0; i < m; i += 4)
        {
            V a0 = _mm_load_ps(lanes[0][i]), a1 = _mm_load_ps(lanes[0][i + 1]),
              a2 = _mm_load_ps(lanes[0][i + 2]), a3 = _mm_load_ps(lanes[0][i + 3]);
            _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
            V b0 = _mm_load_ps(lanes[1][i]), b1 = _mm_load_ps(lanes[1][i + 1]),
              b2 = _mm_load_ps(lanes[1][i + 2]), b3 = _mm_load_ps(lanes[1][i + 3]);
            _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
            const V tiny = fastmath::splat(1.0e-9f);
            const V A = _mm_add_ps(a0, tiny);
            _mm_store_ps(&ratio[0][i], A); // crest: over the floor
            _mm_store_ps(&below[0][i], _mm_add_ps(a1, tiny));
            _mm_store_ps(&ratio[1][i], A); // transient: over the held envelope
            _mm_store_ps(&below[1][i], _mm_add_ps(a2, tiny));
            // sustain: peak over envelope
            _mm_store_ps(&ratio[2][i], _mm_add_ps(longPair ? b3 : b2, tiny));
            _mm_store_ps(&below[2][i], _mm_add_ps(longPair ? b1 : b0, tiny));
        }
        for (int i = m; i < ((m + 3) & ~3); ++i)
            for (int k = 0; k < 3; ++k)
                ratio[k][i] = below[k][i] = 1.0f;

        for (int i = 0; i < m; i += 4)
        {
            for (int k = 0; k < 3; ++k)
                _mm_store_ps(&level[k][i], _mm_mul_ps(fastmath::splat(dbPerLog2),
                                                      fastmath::log2(_mm_div_ps(_mm_load_ps(&ratio[k][i]),
                                                                                _mm_load_ps(&below[k][i])))));
            _mm_store_ps(&weight[i], crestWeights(_mm_load_ps(&level[0][i])));
        }

        for (int i = 0; i < m; ++i)
        {
            const float q = level[0][i];
            if (silenced[i])
            {
                d.crestPeakDb = 0.0f;
                d.crestPeakCount = 0;
            }
            // With no attack amount the target is exactly 0 whatever the measures say.
            const float transientTarget = ka == 0.0f ? 0.0f : weight[i] * std::max(0.0f, level[1][i]) * ka;
            d.transientDb += (transientTarget - d.transientDb) * s.transientSmooth;

            if (q > d.crestPeakDb)
            {
                d.crestPeakDb = std::min(q, 120.0f);
                d.crestPeakCount = s.crestPeakHold;
            }
            else if (d.crestPeakCount > 0)
                --d.crestPeakCount;
            else
                d.crestPeakDb = d.crestPeakDb * (1.0f - s.crestPeakDecay);

            float g = d.transientDb;
            if (ks != 0.0f)
            {
                if (d.crestPeakDb != weightedPeakDb)
                {
                    weightedPeakDb = d.crestPeakDb;
                    peakWeight = crestWeight(weightedPeakDb);
                }
                g = peakWeight * std::max(0.0f, level[2][i]) * ks + d.transientDb;
            }
            gainDb[i] = g;
        }
        for (int i = m; i < ((m + 3) & ~3); ++i)
            gainDb[i] = 0.0f;

        // gain(g): 1 at exactly 0 dB, 0 at or below -100 dB.
        for (int i = 0; i < m; i += 4)
        {
            using namespace fastmath;
            const V g = _mm_load_ps(&gainDb[i]);
            const V gain = _mm_and_ps(_mm_cmpgt_ps(g, splat(-100.0f)), exp2(_mm_mul_ps(g, splat(log2PerDb))));
            const V unity = _mm_cmpeq_ps(g, splat(0.0f));
            _mm_store_ps(&gainDb[i], _mm_or_ps(_mm_and_ps(unity, splat(1.0f)), _mm_andnot_ps(unity, gain)));
        }

        for (int i = 0; i < m; ++i)
        {
            const float G = gainDb[i];
            const float xL = inL[i], xR = inR[i];
            const int j = (s.ringPos + PunchState::ringSize - D) & ringMask;
            float yL = s.ringL[(size_t)j] * G;
            float yR = s.ringR[(size_t)j] * G;
            s.ringL[(size_t)s.ringPos] = xL;
            s.ringR[(size_t)s.ringPos] = xR;
            s.ringPos = (s.ringPos + 1) & ringMask;

            if (clip > 0.0f)
            {
                yL += (punchClip(s, yL) - yL) * clip;
                yR += (punchClip(s, yR) - yR) * clip;
            }
            left[start + i] = yL;
            right[start + i] = yR;
        }
    }
    alignas(16) float e1[4], e2[4], p2[4];
    alignas(16) int c1[4], c2[4];
    _mm_store_ps(e1, env1);
    _mm_store_ps(e2, env2);
    _mm_store_ps(p2, peak2);
    _mm_store_si128(reinterpret_cast<__m128i*>(c1), count1);
    _mm_store_si128(reinterpret_cast<__m128i*>(c2), count2);
    d.fastEnv = e1[0];
    d.floorEnv = e1[1];
    d.heldEnv = e1[2];
    d.heldCount = c1[2];
    d.shortEnv = e2[0];
    d.longEnv = e2[1];
    d.shortPeak = p2[0];
    d.longPeak = p2[1];
    d.shortPeakCount = c2[0];
    d.longPeakCount = c2[1];
    s.det = d;
}
