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

namespace
{
using fastmath::V;

// One chunk of the per-sample arrays that the steps below hand on.
constexpr int punchChunk = 64;

// What the block's controls make of the kernel; all 0 while the module is off.
struct PunchBlock
{
    float ka, ks, clip;
    bool longPair; // the sustain measure reads the long pair (k_s >= 0) or the short one

    PunchBlock(const PunchState& s, bool active)
        : ka(active ? punchAttackAmount(s.attack) : 0.0f), ks(active ? punchSustainAmount(s.sustain) : 0.0f),
          clip(active ? s.clip : 0.0f), longPair(ks >= 0.0f)
    {
    }
};

struct PunchTrace
{
    // Per sample, the lanes of EnvelopeLanes: (A, F, H, -) and (short, long, their peaks).
    alignas(16) float lanes[2][punchChunk][4];
    // Per measure and sample: crest, transient and sustain, as ratios.
    alignas(16) float ratio[3][punchChunk], below[3][punchChunk];
    // Per sample: the crest in dB, the transient gain's target and the sustain level (dB, >= 0).
    alignas(16) float crest[punchChunk], target[punchChunk], sustain[punchChunk];
    alignas(16) float gain[punchChunk]; // in dB, then linear
    bool silenced[punchChunk];
};

V select(V mask, V a, V b)
{
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

__m128i selectInt(__m128i mask, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// The envelopes move together in the lanes of two registers, without branches: (A, F, H) with
// H's hold counter, and (short, long) with their held peaks beside them.
struct EnvelopeLanes
{
    V rise1, fall1, rise2, fall2, keep2;
    __m128i hold1, hold2;
    V env1, env2, peak2;
    __m128i count1, count2;

    EnvelopeLanes(const PunchState& s, const PunchState::Detectors& d)
        : rise1(_mm_setr_ps(s.fastRise, s.floorRise, s.heldRise, 0.0f)),
          fall1(_mm_setr_ps(s.fastFall, s.floorFall, s.heldFall, 0.0f)),
          rise2(_mm_setr_ps(s.envRise, s.envRise, 0.0f, 0.0f)),
          fall2(_mm_setr_ps(s.shortFall, s.longFall, 0.0f, 0.0f)),
          keep2(_mm_setr_ps(1.0f - s.shortPeakDecay, 1.0f - s.longPeakDecay, 0.0f, 0.0f)),
          hold1(_mm_setr_epi32(0, 0, s.heldHold, 0)),
          hold2(_mm_setr_epi32(s.shortPeakHold, s.longPeakHold, 0, 0)),
          env1(_mm_setr_ps(d.fastEnv, d.floorEnv, d.heldEnv, 0.0f)),
          env2(_mm_setr_ps(d.shortEnv, d.longEnv, 0.0f, 0.0f)),
          peak2(_mm_setr_ps(d.shortPeak, d.longPeak, 0.0f, 0.0f)),
          count1(_mm_setr_epi32(0, 0, d.heldCount, 0)),
          count2(_mm_setr_epi32(d.shortPeakCount, d.longPeakCount, 0, 0))
    {
    }

    void clear()
    {
        env1 = env2 = peak2 = _mm_setzero_ps();
        count1 = count2 = _mm_setzero_si128();
    }

    void step(V h)
    {
        const __m128i zero = _mm_setzero_si128();
        // A and F move toward h, by their rise while h is above them; H likewise, but after a rise
        // it holds for its count before it falls. (A coefficient of 0 keeps a value.)
        const V rising1 = _mm_cmpgt_ps(h, env1);
        const __m128i counting1 = _mm_cmpgt_epi32(count1, zero);
        const V coefficient1 = select(rising1, rise1, _mm_andnot_ps(_mm_castsi128_ps(counting1), fall1));
        env1 = _mm_add_ps(env1, _mm_mul_ps(_mm_sub_ps(h, env1), coefficient1));
        count1 = selectInt(_mm_castps_si128(rising1), hold1, _mm_add_epi32(count1, counting1));

        // The short and long envelopes, then their peaks: follow the envelope up, hold, then
        // decay, but never below the envelope. An envelope at or above its peak is the larger of
        // the two whether the peak holds or decays (neither is ever -0, and a NaN envelope leaves
        // a held peak alone), so the comparison only restarts the count, off the peak's chain.
        env2 = _mm_add_ps(env2, _mm_mul_ps(_mm_sub_ps(h, env2), select(_mm_cmpgt_ps(h, env2), rise2, fall2)));
        const V atPeak = _mm_cmpge_ps(env2, peak2);
        const __m128i counting2 = _mm_cmpgt_epi32(count2, zero);
        peak2 = select(_mm_castsi128_ps(counting2), _mm_max_ps(env2, peak2),
                       _mm_max_ps(_mm_mul_ps(peak2, keep2), env2));
        count2 = selectInt(_mm_castps_si128(atPeak), hold2, _mm_add_epi32(count2, counting2));
    }

    void storeTo(PunchState::Detectors& d) const
    {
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
    }
};

// Whether any sample of the chunk is silent in both channels.
bool anySilent(const float* left, const float* right, int m)
{
    const V zero = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= m; i += 4)
        if (_mm_movemask_ps(_mm_and_ps(_mm_cmpeq_ps(_mm_loadu_ps(left + i), zero),
                                       _mm_cmpeq_ps(_mm_loadu_ps(right + i), zero))) != 0)
            return true;
    for (; i < m; ++i)
        if (left[i] == 0.0f && right[i] == 0.0f) return true;
    return false;
}

// The detectors' recursion over a chunk: silence (where the chunk has any), the high-passed
// detector input and the envelopes.
template <bool silences>
void followEnvelopes(const PunchState& s, PunchState::Detectors& d, EnvelopeLanes& e, const float* left,
                     const float* right, int m, PunchTrace& t)
{
    for (int i = 0; i < m; ++i)
    {
        const float xL = left[i], xR = right[i];
        if constexpr (silences)
        {
            t.silenced[i] = false;
            if (xL == 0.0f && xR == 0.0f)
            {
                if (d.silenceCount < s.silenceHold) ++d.silenceCount;
                if (d.silenceCount >= s.silenceHold)
                {
                    t.silenced[i] = true; // the crest peak is cleared with the gains
                    d.detectLow = 0.0f;
                    e.clear();
                }
            }
            else
                d.silenceCount = 0;
        }

        const float mono = std::abs(xR) <= std::abs(xL) ? xL : xR;
        d.detectLow += (mono - d.detectLow) * s.detectCoeff;
        e.step(_mm_set1_ps(std::abs(mono - d.detectLow)));
        _mm_store_ps(t.lanes[0][i], e.env1);
        _mm_store_ps(t.lanes[1][i], _mm_movelh_ps(e.env2, e.peak2));
    }
    if constexpr (!silences)
    {
        if (m > 0) d.silenceCount = 0;
        std::fill(t.silenced, t.silenced + m, false);
    }
    // Neutral values up to a whole register.
    for (int i = m; i < ((m + 3) & ~3); ++i)
        for (auto& lane : t.lanes)
            _mm_store_ps(lane[i], fastmath::splat(1.0f));
}

// Envelopes per sample to measures per sample in dB, then the transient gain's target.
void measureLevels(PunchTrace& t, int m, const PunchBlock& b)
{
    const bool longPair = b.longPair;
    for (int i = 0; i < m; i += 4)
    {
        V a0 = _mm_load_ps(t.lanes[0][i]), a1 = _mm_load_ps(t.lanes[0][i + 1]),
          a2 = _mm_load_ps(t.lanes[0][i + 2]), a3 = _mm_load_ps(t.lanes[0][i + 3]);
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        V b0 = _mm_load_ps(t.lanes[1][i]), b1 = _mm_load_ps(t.lanes[1][i + 1]),
          b2 = _mm_load_ps(t.lanes[1][i + 2]), b3 = _mm_load_ps(t.lanes[1][i + 3]);
        _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
        const V tiny = fastmath::splat(1.0e-9f);
        const V A = _mm_add_ps(a0, tiny);
        _mm_store_ps(&t.ratio[0][i], A); // crest: over the floor
        _mm_store_ps(&t.below[0][i], _mm_add_ps(a1, tiny));
        _mm_store_ps(&t.ratio[1][i], A); // transient: over the held envelope
        _mm_store_ps(&t.below[1][i], _mm_add_ps(a2, tiny));
        // sustain: peak over envelope
        _mm_store_ps(&t.ratio[2][i], _mm_add_ps(longPair ? b3 : b2, tiny));
        _mm_store_ps(&t.below[2][i], _mm_add_ps(longPair ? b1 : b0, tiny));
    }
    for (int i = m; i < ((m + 3) & ~3); ++i)
        for (int k = 0; k < 3; ++k)
            t.ratio[k][i] = t.below[k][i] = 1.0f;

    // A measure whose amount is 0 is not read.
    const V zero = _mm_setzero_ps(), ka = fastmath::splat(b.ka);
    const auto levelAt = [&t](int k, int i)
    {
        return _mm_mul_ps(
            fastmath::splat(dbPerLog2),
            fastmath::log2(_mm_div_ps(_mm_load_ps(&t.ratio[k][i]), _mm_load_ps(&t.below[k][i]))));
    };
    for (int i = 0; i < m; i += 4)
    {
        const V crest = levelAt(0, i);
        _mm_store_ps(&t.crest[i], crest);
        // With no attack amount the target is exactly 0 whatever the measures say. Where the fast
        // envelope is nowhere above the held one, the transient level is +0 in every lane (the
        // logarithm of a ratio of at most 1 is at most 0), and so is its product with a crest
        // weight, which is finite: the weight is not needed. Mostly it is not.
        V target = zero;
        if (b.ka != 0.0f)
        {
            if (_mm_movemask_ps(_mm_cmple_ps(_mm_load_ps(&t.ratio[1][i]), _mm_load_ps(&t.below[1][i]))) == 15)
                target = _mm_mul_ps(zero, ka);
            else
                target = _mm_mul_ps(_mm_mul_ps(crestWeights(crest), _mm_max_ps(levelAt(1, i), zero)), ka);
        }
        _mm_store_ps(&t.target[i], target);
        if (b.ks != 0.0f) _mm_store_ps(&t.sustain[i], _mm_max_ps(levelAt(2, i), zero));
    }
}

// The crest weight of the held peak changes only with the peak, which mostly holds.
struct PeakWeight
{
    float peakDb, weight;

    explicit PeakWeight(float db) : peakDb(db), weight(crestWeight(db)) {}

    float of(float db)
    {
        if (db != peakDb)
        {
            peakDb = db;
            weight = crestWeight(db);
        }
        return weight;
    }
};

// The gain recursion over a chunk: the smoothed transient gain, the held crest peak and the
// sustain term, in dB.
void gainsInDb(const PunchState& s, PunchState::Detectors& d, const PunchBlock& b, PeakWeight& peakWeight,
               PunchTrace& t, int m)
{
    for (int i = 0; i < m; ++i)
    {
        const float q = t.crest[i];
        if (t.silenced[i])
        {
            d.crestPeakDb = 0.0f;
            d.crestPeakCount = 0;
        }
        d.transientDb += (t.target[i] - d.transientDb) * s.transientSmooth;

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
        if (b.ks != 0.0f) g = peakWeight.of(d.crestPeakDb) * t.sustain[i] * b.ks + d.transientDb;
        t.gain[i] = g;
    }
    for (int i = m; i < ((m + 3) & ~3); ++i)
        t.gain[i] = 0.0f;
}

// gain(g): 1 at exactly 0 dB, 0 at or below -100 dB.
void gainsFromDb(PunchTrace& t, int m)
{
    using namespace fastmath;
    for (int i = 0; i < m; i += 4)
    {
        const V g = _mm_load_ps(&t.gain[i]);
        const V gain = _mm_and_ps(_mm_cmpgt_ps(g, splat(-100.0f)), exp2(_mm_mul_ps(g, splat(log2PerDb))));
        const V unity = _mm_cmpeq_ps(g, splat(0.0f));
        _mm_store_ps(&t.gain[i], _mm_or_ps(_mm_and_ps(unity, splat(1.0f)), _mm_andnot_ps(unity, gain)));
    }
}

// The look-ahead: each output is the input of D samples before, times its gain. In pieces of at
// most D samples that cross neither end of the ring: a piece then reads nothing it writes itself,
// so it reads four samples before it writes them.
void delayed(PunchState& s, const float* gain, float* left, float* right, int m)
{
    const int D = s.latency;
    int pos = s.ringPos;
    float* const ringL = s.ringL.data();
    float* const ringR = s.ringR.data();
    for (int done = 0; done < m;)
    {
        const int from = (pos + PunchState::ringSize - D) & ringMask;
        const int k = std::min({m - done, D, PunchState::ringSize - from, PunchState::ringSize - pos});
        const float* G = gain + done;
        float* l = left + done;
        float* r = right + done;
        int i = 0;
        for (; i + 4 <= k; i += 4)
        {
            const V g = _mm_loadu_ps(G + i);
            const V oldL = _mm_loadu_ps(ringL + from + i), oldR = _mm_loadu_ps(ringR + from + i);
            _mm_storeu_ps(ringL + pos + i, _mm_loadu_ps(l + i));
            _mm_storeu_ps(ringR + pos + i, _mm_loadu_ps(r + i));
            _mm_storeu_ps(l + i, _mm_mul_ps(oldL, g));
            _mm_storeu_ps(r + i, _mm_mul_ps(oldR, g));
        }
        for (; i < k; ++i)
        {
            const float xL = l[i], xR = r[i];
            l[i] = ringL[from + i] * G[i];
            r[i] = ringR[from + i] * G[i];
            ringL[pos + i] = xL;
            ringR[pos + i] = xR;
        }
        done += k;
        pos = (pos + k) & ringMask;
    }
    s.ringPos = pos;
}

// The clip blended in by its amount, four samples at a time as punchClip computes each.
void clipped(const PunchState& s, float clip, float* out, int m)
{
    using namespace fastmath;
    const float headroom = 0.989f - s.clipKnee;
    const V signBit = splat(-0.0f);
    const V knee = splat(s.clipKnee), range = splat(headroom), slope = splat(s.clipSlope);
    const V span = splat(std::max(1.0e-6f, headroom)), amount = splat(clip);
    int i = 0;
    for (; i + 4 <= m; i += 4)
    {
        const V y = _mm_loadu_ps(out + i);
        const V sign = _mm_and_ps(y, signBit);
        const V magnitude = _mm_andnot_ps(signBit, y);
        const V cubic = _mm_mul_ps(_mm_sub_ps(y, _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(splat(0.1888f), y), y), y)),
                                   splat(1.1171f));
        const V inside = _mm_cmple_ps(magnitude, splat(0.992f));
        V curve = cubic;
        // Mostly every lane is inside the cubic's range: the shaped branch only where one is not.
        if (_mm_movemask_ps(inside) != 15)
        {
            const V shaped = _mm_add_ps(
                knee,
                _mm_mul_ps(range,
                           tanh(_mm_div_ps(_mm_mul_ps(_mm_sub_ps(magnitude, splat(0.992f)), slope), span))));
            curve = select(inside, cubic, _mm_or_ps(_mm_andnot_ps(signBit, shaped), sign));
        }
        _mm_storeu_ps(out + i, _mm_add_ps(y, _mm_mul_ps(_mm_sub_ps(curve, y), amount)));
    }
    for (; i < m; ++i)
        out[i] += (punchClip(s, out[i]) - out[i]) * clip;
}

// The kernel, compiled twice by widepath::twin.
[[gnu::always_inline]] inline void punchBody(PunchState& s, float* left, float* right, int n, bool active)
{
    const PunchBlock block(s, active);
    auto d = s.det; // in locals: the output writes cannot alias the state
    EnvelopeLanes envelopes(s, d);
    PeakWeight peakWeight(d.crestPeakDb);
    PunchTrace trace;

    // In chunks: the recursions sample by sample, the logarithms, weights and gains four samples
    // at a time between them.
    for (int start = 0; start < n; start += punchChunk)
    {
        const int m = std::min(punchChunk, n - start);
        float* l = left + start;
        float* r = right + start;
        if (anySilent(l, r, m))
            followEnvelopes<true>(s, d, envelopes, l, r, m, trace);
        else
            followEnvelopes<false>(s, d, envelopes, l, r, m, trace);
        measureLevels(trace, m, block);
        gainsInDb(s, d, block, peakWeight, trace, m);
        gainsFromDb(trace, m);
        delayed(s, trace.gain, l, r, m);
        if (block.clip > 0.0f)
        {
            clipped(s, block.clip, l, m);
            clipped(s, block.clip, r, m);
        }
    }
    envelopes.storeTo(d);
    s.det = d;
}
} // namespace

void processPunch(PunchState& s, float* left, float* right, int n, bool active)
{
    widepath::twin<punchBody>(s, left, right, n, active);
}
