#include "Punch.h"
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

// An envelope of h with its held peak: the peak follows the envelope up, holds, then decays, but
// never below the envelope.
inline void followEnvelopePeak(float h, float& env, float& peak, int& count, float rise, float fall, int hold,
                               float decay)
{
    env += (h - env) * (h > env ? rise : fall);
    if (env >= peak)
    {
        peak = env;
        count = hold;
    }
    else if (count > 0)
        --count;
    else
        peak = std::max(peak * (1.0f - decay), env);
}

inline float crestWeight(float x)
{
    return 1.0f / (1.0f + std::exp((x - 28.879f) / -8.7372f));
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
    const float shaped =
        s.clipKnee + headroom * std::tanh((magnitude - 0.992f) * s.clipSlope / std::max(1.0e-6f, headroom));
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

    // The crest weight only changes with the crest peak, which mostly holds.
    float weightedPeakDb = d.crestPeakDb;
    float peakWeight = crestWeight(weightedPeakDb);

    for (int i = 0; i < n; ++i)
    {
        const float xL = left[i], xR = right[i];

        if (xL == 0.0f && xR == 0.0f)
        {
            if (d.silenceCount < s.silenceHold) ++d.silenceCount;
            if (d.silenceCount >= s.silenceHold)
            {
                d.crestPeakDb = 0.0f;
                d.crestPeakCount = 0;
                d.detectLow = d.fastEnv = d.heldEnv = d.floorEnv = 0.0f;
                d.shortEnv = d.shortPeak = d.longEnv = d.longPeak = 0.0f;
                d.heldCount = d.shortPeakCount = d.longPeakCount = 0;
            }
        }
        else
            d.silenceCount = 0;

        const float m = std::abs(xR) <= std::abs(xL) ? xL : xR;
        d.detectLow += (m - d.detectLow) * s.detectCoeff;
        const float h = std::abs(m - d.detectLow);

        d.fastEnv += (h - d.fastEnv) * (h > d.fastEnv ? s.fastRise : s.fastFall);
        d.floorEnv += (h - d.floorEnv) * (h > d.floorEnv ? s.floorRise : s.floorFall);

        if (h > d.heldEnv)
        {
            d.heldEnv += (h - d.heldEnv) * s.heldRise;
            d.heldCount = s.heldHold;
        }
        else if (d.heldCount > 0)
            --d.heldCount;
        else
            d.heldEnv += (h - d.heldEnv) * s.heldFall;

        const float A = d.fastEnv + 1.0e-9f;
        const float q = levelDb(A / (d.floorEnv + 1.0e-9f));
        // With no attack amount the target is exactly 0 whatever the measures say.
        const float transientTarget =
            ka == 0.0f ? 0.0f : crestWeight(q) * std::max(0.0f, levelDb(A / (d.heldEnv + 1.0e-9f))) * ka;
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

        followEnvelopePeak(h, d.shortEnv, d.shortPeak, d.shortPeakCount, s.envRise, s.shortFall,
                           s.shortPeakHold, s.shortPeakDecay);
        followEnvelopePeak(h, d.longEnv, d.longPeak, d.longPeakCount, s.envRise, s.longFall, s.longPeakHold,
                           s.longPeakDecay);

        float g = d.transientDb;
        if (ks != 0.0f)
        {
            if (d.crestPeakDb != weightedPeakDb)
            {
                weightedPeakDb = d.crestPeakDb;
                peakWeight = crestWeight(weightedPeakDb);
            }
            const float peak = longPair ? d.longPeak : d.shortPeak;
            const float env = longPair ? d.longEnv : d.shortEnv;
            const float r2 = std::max(0.0f, levelDb((peak + 1.0e-9f) / (env + 1.0e-9f)));
            g = peakWeight * r2 * ks + d.transientDb;
        }
        const float G = g == 0.0f ? 1.0f : (g > -100.0f ? dbGain(g) : 0.0f);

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
        left[i] = yL;
        right[i] = yR;
    }
    s.det = d;
}
