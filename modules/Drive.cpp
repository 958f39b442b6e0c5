/*
 * Distorts stereo blocks in place. A type, an amount, six tweaks and the sample rate become a set
 * of coefficients, and a loop for that type runs the samples through them. The filter memory lives
 * in DriveState and the coefficients apart from it, so a new design can take over between blocks
 * without clearing the sound in progress. Two further stages, one reading a blended curve table
 * and one running the decap model, keep their own memory in the same state. prepareDrive comes
 * first because it sets what depends on the rate, and setZenerBlock must precede
 * processZenerDrive, which uses its gains and curve.
 */
#include "Drive.h"

#include "DriveMath.h"
#include "DriveTables.h"
#include "TanhRun.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstring>

namespace
{
// Trims in dB, indexed by ten times the amount.
constexpr float rattyTrim[11] = {0.0f,   4.75f,  9.12f,  10.94f, 11.79f, 12.16f,
                                 12.27f, 12.24f, 12.17f, 12.11f, 12.14f};
constexpr float grumpyTrim[11] = {0.0f, -2.25f, -1.66f, -0.72f, 0.18f, 1.06f,
                                  2.0f, 3.06f,  4.23f,  4.75f,  4.12f};

inline float toneCorner(float hz, float fs)
{
    return onePole(std::clamp(hz, 2000.0f, 20000.0f), fs);
}

// Has no silence floor, unlike gainFromDecibels: -100 dB gives 0.00001, not zero. Results are
// divided by further down, so a floor here would matter.
inline float dbToGain(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

float trimAt(const float* table, float amount)
{
    // Stopping short of 1 keeps i at 9 or below, so table[i + 1] stays within the eleven entries.
    // An amount of 0.25 gives f = 2.5, halfway between entries 2 and 3: 10.03 dB in rattyTrim.
    const float f = 10.0f * std::clamp(amount, 0.0f, 0.9999f);
    const int i = (int)f;
    return table[i] + (table[i + 1] - table[i]) * (f - (float)i);
}

// Callers read s after the update as the filter's output, so the order of these calls within a
// step is part of the sound.
inline void lowPass(float& s, float input, float a)
{
    s += (input - s) * a;
}

// m/(1 + (|m|/0.85)^6)^(1/6). Beyond 1e5 the curve is flat at +-0.85 to float precision; the
// bound keeps the sixth power finite.
inline float softV72(float m)
{
    const float c = std::clamp(m, -1.0e5f, 1.0e5f);
    const float r = std::abs(c) / 0.85f;
    const float r2 = r * r;
    return c / std::pow(1.0f + r2 * r2 * r2, 1.0f / 6.0f);
}

struct InflatePoly
{
    float p1, p2, p3, p4;
};

inline InflatePoly inflatePoly(float k)
{
    // For any k, p1 - p2 + p3 is 1 and the p4 term vanishes at a = 1, so the polynomial meets the
    // outer parabola there without a jump. At k = 50 the coefficients are 2, 1, 0 and 0, which is
    // that parabola itself.
    return {1.5f + k / 100.0f, k / 50.0f, k / 100.0f - 0.5f, 1.0f / 16.0f - k / 400.0f + k * k / 40000.0f};
}

inline float inflateShape(const InflatePoly& p, float c)
{
    const float a = std::abs(c);
    float b;
    if (a < 1.0f)
    {
        const float a2 = a * a, a3 = a2 * a, a4 = a3 * a;
        b = p.p1 * a - p.p2 * a2 + p.p3 * a3 - p.p4 * (a4 - 2.0f * a3 + a2);
    }
    else
    {
        // Falls from 1 at a = 1 to 0 at a = 2 and goes negative beyond, which is why the block
        // loop limits its input to +-2 first.
        b = 2.0f * a - a * a;
    }
    return c < 0.0f ? -b : b;
}

// Runs one type's per-sample step over both channels (left, then right), with the common
// frame: the driven input O = G x, the output x + (N E - x) B.
template <typename Step>
void runChannels(DriveState& state, const DriveCoefficients& c, float* left, float* right, int n, Step step)
{
    float* channels[2] = {left, right};
    for (int ch = 0; ch < 2; ++ch)
    {
        // The step works on a local copy, so writes to the samples cannot alias the filter memory.
        // It is copied back after the loop for the next block to continue from. All six values
        // travel, whether the type uses them or not.
        float s[6];
        std::memcpy(s, state.channels[ch].s, sizeof s);
        float* x = channels[ch];
        for (int i = 0; i < n; ++i)
        {
            const float in = x[i];
            const float N = step(s, in, c.gain * in);
            // The compensation is applied here to whatever the step returns, so a step that wants
            // a part free of it has to divide by it.
            x[i] = in + (N * c.compensation - in) * c.blend;
        }
        std::memcpy(state.channels[ch].s, s, sizeof s);
    }
}
// "Tape" in three steps over chunks of the block: the low-frequency lift in front of the curve,
// the curve (which feeds nothing back) four values at a time, and the filters behind it. The two
// channels share registers, left and right side by side, and a pair of filters one register
// ([left, right] of the first, then of the second); each lane's arithmetic is the single loop's.
void processDriveTape(DriveState& state, const DriveCoefficients& c, float* left, float* right, int n)
{
    constexpr int chunk = 64;
    const float* lp = c.lp;
    float* sL = state.channels[0].s;
    float* sR = state.channels[1].s;
    auto pairOf = [&](int j) { return _mm_setr_ps(sL[j], sR[j], 0.0f, 0.0f); };
    auto twoPairs = [&](int j, int k) { return _mm_setr_ps(sL[j], sR[j], sL[k], sR[k]); };
    auto both = [](float v) { return _mm_set1_ps(v); };
    const __m128 lp01 = _mm_setr_ps(lp[0], lp[0], lp[1], lp[1]);
    const __m128 lp34 = _mm_setr_ps(lp[3], lp[3], lp[4], lp[4]);
    const __m128 lp2 = both(lp[2]), gain = both(c.gain), k0 = both(c.k[0]), k1 = both(c.k[1]);
    const __m128 tw1 = both(c.tw[0]), tw2 = both(c.tw[1]), tw3 = both(c.tw[2]);
    const __m128 compensation = both(c.compensation), blend = both(c.blend);
    // s01 holds [s0 left, s0 right, s1 left, s1 right], and s34 holds s3 and s4 in the same way.
    // s2 has no partner, so its upper lanes are zero.
    __m128 s01 = twoPairs(0, 1), s34 = twoPairs(3, 4), s2 = pairOf(2);
    // One sample through the lift into the curve's input t, left and right side by side.
    auto front = [&](int at, float* t)
    {
        const __m128 O = _mm_mul_ps(gain, _mm_unpacklo_ps(_mm_set_ss(left[at]), _mm_set_ss(right[at])));
        s01 = _mm_add_ps(s01, _mm_mul_ps(_mm_sub_ps(_mm_movelh_ps(O, O), s01), lp01));
        // The upper pair minus the lower gives s1 - s0, the band between the 50 Hz and 120 Hz
        // low-passes, in the two low lanes.
        const __m128 lift = _mm_sub_ps(_mm_movehl_ps(s01, s01), s01);
        const __m128 v = _mm_add_ps(O, _mm_mul_ps(_mm_mul_ps(lift, k0), tw1));
        _mm_storel_pi((__m64*)t, _mm_mul_ps(_mm_mul_ps(both(0.9f), v), tw2));
    };
    // The curve's output of one sample through the filters behind it, to the output.
    auto back = [&](int at, const float* t)
    {
        // Loads 64 bits, the left and right floats that front stored, and zeroes the upper lanes.
        // The double type is only a way to move the pair.
        const __m128 x = _mm_mul_ps(_mm_castpd_ps(_mm_load_sd((const double*)t)), both(1.1f));
        s34 = _mm_add_ps(s34, _mm_mul_ps(_mm_sub_ps(_mm_movelh_ps(x, x), s34), lp34));
        const __m128 w =
            _mm_add_ps(x, _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(s34, _mm_movehl_ps(s34, s34)), k1), tw3));
        s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_sub_ps(w, s2), lp2));
        // The dry sample is read again from the block, so front must have read this position
        // before and nothing may have overwritten it. That holds because back is the only writer
        // and works on positions front has already passed.
        const __m128 in = _mm_unpacklo_ps(_mm_set_ss(left[at]), _mm_set_ss(right[at]));
        const __m128 out = _mm_add_ps(in, _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(s2, compensation), in), blend));
        left[at] = _mm_cvtss_f32(out);
        right[at] = _mm_cvtss_f32(_mm_shuffle_ps(out, out, 1));
    };
    // The filters behind the curve run one chunk behind those in front of it, in the same loop, so
    // that the two recursions overlap.
    alignas(16) float curve[2][2 * chunk];
    const float* behind = nullptr;
    int behindAt = 0, behindCount = 0;
    for (int done = 0; done < n; done += chunk)
    {
        const int m = std::min(chunk, n - done);
        float* t = curve[(done / chunk) & 1];
        // The last chunk can be shorter than the one behind it. With n = 150 the chunks are 64, 64
        // and 22: the third pass pairs 22 samples, then finishes the other 42 of the second chunk
        // alone, and the loop after this one handles the last 22.
        const int paired = std::min(m, behindCount);
        int i = 0;
        for (; i < paired; ++i)
        {
            front(done + i, t + 2 * i);
            back(behindAt + i, behind + 2 * i);
        }
        for (; i < m; ++i)
            front(done + i, t + 2 * i);
        for (int j = paired; j < behindCount; ++j)
            back(behindAt + j, behind + 2 * j);
        // Runs once the whole chunk is written and before it becomes the one behind, so back only
        // ever sees shaped values. The count is 2 * m because left and right are interleaved.
        tanhRun(t, 2 * m);
        behind = t;
        behindAt = done;
        behindCount = m;
    }
    for (int j = 0; j < behindCount; ++j)
        back(behindAt + j, behind + 2 * j);
    alignas(16) float a[4], b[4], d[4];
    _mm_store_ps(a, s01);
    _mm_store_ps(b, s34);
    _mm_store_ps(d, s2);
    // s[5] is not used by this type and keeps its value.
    const float* from[5] = {a, a + 2, d, b, b + 2}; // [left, right] of s[0] to s[4]
    for (int j = 0; j < 5; ++j)
    {
        sL[j] = from[j][0];
        sR[j] = from[j][1];
    }
}
// "Inflate" has no state: eight samples at a time (one register in the wide build, two
// elsewhere), each lane's arithmetic that of inflateShape and the common frame.
void processDriveInflate(const DriveCoefficients& c, float* left, float* right, int n)
{
    typedef float Lanes __attribute__((vector_size(32)));
    constexpr int lanes = (int)(sizeof(Lanes) / sizeof(float));
    const float* k = c.k;
    const InflatePoly poly{k[0], k[1], k[2], k[3]};
    const Lanes zero = {}, one = zero + 1.0f, two = zero + 2.0f;
    for (float* x : {left, right})
    {
        int t = 0;
        for (; t + lanes <= n; t += lanes)
        {
            Lanes in;
            // memcpy makes the load valid at any address, since the block need not be aligned to
            // 32 bytes.
            std::memcpy(&in, x + t, sizeof in);
            Lanes g = in * k[4];
            g = g < -two ? -two : g;
            g = two < g ? two : g;
            const Lanes a = g < zero ? -g : g;
            const Lanes a2 = a * a, a3 = a2 * a, a4 = a3 * a;
            const Lanes inner = poly.p1 * a - poly.p2 * a2 + poly.p3 * a3 - poly.p4 * (a4 - 2.0f * a3 + a2);
            const Lanes outer = 2.0f * a - a * a;
            // Both formulas are worked out for all lanes and the comparison picks one per lane, in
            // place of the branch in inflateShape.
            const Lanes b = a < one ? inner : outer;
            // Dividing by the compensation cancels the multiplication in the common frame, so at
            // full blend the output is the curve's own value, with no level correction.
            const Lanes N = (g < zero ? -b : b) / c.compensation;
            const Lanes out = in + (N * c.compensation - in) * c.blend;
            std::memcpy(x + t, &out, sizeof out);
        }
        // The samples left over after the groups of eight: with n = 20, two groups and then four
        // single samples.
        for (; t < n; ++t)
        {
            const float in = x[t];
            const float N = inflateShape(poly, std::clamp(in * k[4], -2.0f, 2.0f)) / c.compensation;
            x[t] = in + (N * c.compensation - in) * c.blend;
        }
    }
}
} // namespace

// Rebuilds the polynomial on each call, which suits reading single points rather than running
// audio. c is not limited here, so it should stay within +-2, and k within the +-50 that
// designDrive uses.
float inflateCurve(float c, float k)
{
    return inflateShape(inflatePoly(k), c);
}

// Fills only the lp and k slots that the type's step reads, so the two switches must be changed
// together. As a rule lp[j] belongs to the filter memory s[j]. The gaps are deliberate: in
// driveRatty s[2] is a slew limiter and in driveGrumpy s[1] is an envelope, so neither has an lp.
DriveCoefficients designDrive(int type, float A, const float tw[6], float fs)
{
    DriveCoefficients c;
    c.amount = A;
    // At an amount of 0.5 the gain is 12 dB, about 3.98, and the compensation 1.3 times -7 dB,
    // about 0.58.
    c.gain = dbToGain(24.0f * A);
    c.compensation = (1.0f + 0.6f * A) * dbToGain(-14.0f * A);
    // Reaches 1 at an amount of 0.125. Below that the dry signal is mixed in, so the effect fades
    // in from almost nothing at the 0.001 threshold instead of switching on.
    c.blend = std::clamp(8.0f * A, 0.0f, 1.0f);
    std::copy(tw, tw + 6, c.tw);
    float* lp = c.lp;
    float* k = c.k;

    switch (type)
    {
    case driveTape:
        lp[0] = onePole(50.0f, fs);
        lp[1] = onePole(120.0f, fs);
        // The corner falls as the amount rises: at 0.5 it is 12 kHz times tw[3], before the limits
        // of toneCorner.
        lp[2] = toneCorner((15000.0f - 6000.0f * A) * tw[3], fs);
        lp[3] = onePole(8500.0f, fs);
        lp[4] = onePole(5500.0f, fs);
        k[0] = 1.0f + A;
        k[1] = 0.3f + 0.5f * A;
        break;
    case driveTwoInch:
        lp[0] = onePole(28.0f, fs);
        lp[1] = onePole(60.0f, fs);
        lp[2] = onePole(3000.0f, fs);
        lp[3] = onePole(6500.0f, fs);
        lp[4] = toneCorner((16000.0f - 7000.0f * A) * tw[3], fs);
        lp[5] = onePole(18.0f, fs);
        k[0] = 1.3f + 2.2f * A;
        k[1] = 1.0f + 0.8f * A;
        k[2] = 1.0f + 0.35f * A;
        break;
    case driveThirtyIps:
        lp[0] = onePole(60.0f, fs);
        lp[1] = onePole(130.0f, fs);
        lp[2] = onePole(10000.0f, fs);
        lp[3] = toneCorner((20000.0f - 3000.0f * A) * tw[3], fs);
        lp[5] = onePole(35.0f, fs);
        k[0] = 0.6f + 0.9f * A;
        k[1] = 0.35f + 0.25f * A;
        // Multiplies the curve's input and divides its output, so it sets how far into the curve
        // the signal goes. The division needs tw[1] to be nonzero.
        k[2] = tw[1] * (0.55f + 0.55f * A);
        break;
    case driveTransistor:
        lp[0] = onePole(100.0f, fs);
        lp[1] = onePole(2500.0f, fs);
        lp[2] = onePole(6000.0f, fs);
        break;
    case driveTransformer:
        lp[0] = onePole(40.0f, fs);
        lp[1] = onePole(150.0f, fs);
        lp[2] = onePole(400.0f, fs);
        lp[3] = onePole(1200.0f, fs);
        lp[4] = onePole(250.0f, fs);
        lp[5] = toneCorner(9000.0f * tw[3], fs);
        break;
    case driveIron:
        lp[0] = onePole(200.0f, fs);
        lp[1] = onePole(80.0f, fs);
        lp[2] = onePole(8000.0f, fs);
        k[0] = 1.0f + 2.5f * A * tw[1];
        k[1] = 0.12f * (A + 0.5f) * tw[2];
        break;
    case driveV72:
        lp[0] = onePole(48.0f, fs);
        lp[1] = onePole(8000.0f, fs);
        lp[2] = onePole(14000.0f, fs);
        lp[3] = toneCorner(15500.0f * tw[3], fs);
        k[0] = 0.06f * tw[4];
        k[1] = 1.0f + 0.8f * A * tw[1];
        break;
    case driveRatty:
        lp[0] = onePole(60.0f, fs);
        lp[1] = onePole(1500.0f, fs);
        // Falls from 14 kHz to 700 Hz at full amount. toneCorner would hold it at 2 kHz.
        lp[3] = onePole(14000.0f * std::pow(0.05f, A), fs); // not clamped
        k[0] = 1.0f + 14.0f * A;
        k[1] = 18.0f * A;
        // Dividing by the rate keeps the slope per second the same at any rate: about 10.4 per
        // sample at 48 kHz.
        k[2] = 500000.0f / fs; // slew limit per sample
        k[3] = dbToGain(-trimAt(rattyTrim, A));
        break;
    case driveGrumpy:
        lp[0] = onePole(150.0f, fs);
        lp[2] = onePole(8000.0f, fs);
        lp[3] = onePole(5000.0f, fs);
        lp[4] = onePole(2500.0f, fs);
        lp[5] = onePole(20.0f, fs);
        k[0] = 1.0f + 1.5f * A;
        // In dB this dips to -3.6 at an amount of 0.3, returns to 0 at 0.6 and climbs to +16 at 1.
        k[1] = dbToGain(40.0f * A * A - 24.0f * A);
        // A one-pole step with a time constant of 25 ms. At 48 kHz that is 1200 samples, so each
        // sample closes about 1/1200 of the gap.
        k[2] = 1.0f - std::exp(-1.0f / (0.025f * fs)); // envelope attack
        k[3] = 1.0f - std::exp(-1.0f / (0.22f * fs));  // envelope release
        k[4] = 0.12f + 0.28f * A * A;
        k[5] = 2.2f * std::max(A * A - 0.55f, 0.0f);
        // Zero until the amount passes about 0.74, where its square exceeds 0.55, and 0.99 at an
        // amount of 1, so the second curve only comes in near the top and the weights stay
        // positive.
        k[6] = dbToGain(-trimAt(grumpyTrim, A));
        break;
    case driveInflate:
    {
        // tw[2] shifts the setting around its neutral value of 1: with tw[0] = tw[2] = 1 and an
        // amount of 0.5 the setting is 25.
        const float setting = std::clamp(50.0f * A * tw[0] + 66.7f * (tw[2] - 1.0f), -50.0f, 50.0f);
        const InflatePoly p = inflatePoly(setting);
        k[0] = p.p1;
        k[1] = p.p2;
        k[2] = p.p3;
        k[3] = p.p4;
        k[4] = dbToGain(10.0f * A * tw[1]);
        break;
    }
    default:
        break;
    }
    return c;
}

void processDriveModels(DriveState& state, float* left, float* right, int n, int type, const float tweaks[6],
                        float sampleRate, float amount)
{
    // Tested before designing, so a bypassed drive costs no pow or exp calls. Callers whose
    // settings hold still can keep a design and use the other overload.
    if (amount <= 0.001f) return;
    processDriveModels(state, designDrive(type, amount, tweaks, sampleRate), type, left, right, n);
}

namespace
{
// Every model, compiled twice by widepath::twin.
[[gnu::always_inline]] inline void driveModelsBody(DriveState& state, const DriveCoefficients& c, int type,
                                                   float* left, float* right, int n)
{
    const float A = c.amount;
    // Tested here as well because a caller may bring its own design. On this path both the samples
    // and the filter memory are left as they were.
    if (A <= 0.001f || n <= 0) return;
    const float* lp = c.lp;
    const float* k = c.k;
    const float* tw = c.tw;
    const float tw1 = tw[0], tw2 = tw[1], tw3 = tw[2], tw5 = tw[4];

    switch (type)
    {
    case driveTape:
        processDriveTape(state, c, left, right, n);
        break;
    case driveTwoInch:
        runChannels(state, c, left, right, n,
                    [&](float* s, float, float O)
                    {
                        lowPass(s[0], O, lp[0]);
                        lowPass(s[1], O, lp[1]);
                        lowPass(s[5], O, lp[5]);
                        // s[1] - s[0] is the band between 28 and 60 Hz, raised before the curve,
                        // while s[5] takes away part of what lies below 18 Hz.
                        const float v = O + (s[1] - s[0]) * k[0] * tw1 - 0.6f * s[5] * tw5;
                        const float t = saturate(v * k[1] * tw2) / k[2];
                        lowPass(s[2], t, lp[2]);
                        lowPass(s[3], t, lp[3]);
                        const float w = t - 0.25f * (s[3] - s[2]) * tw3;
                        lowPass(s[4], w, lp[4]);
                        return s[4];
                    });
        break;
    case driveThirtyIps:
        runChannels(state, c, left, right, n,
                    [&](float* s, float, float O)
                    {
                        lowPass(s[0], O, lp[0]);
                        lowPass(s[1], O, lp[1]);
                        lowPass(s[5], O, lp[5]);
                        const float v = O + (s[1] - s[0]) * k[0] * tw1 - s[5] * k[1] * tw5;
                        const float t = saturate(k[2] * v) / k[2];
                        lowPass(s[2], t, lp[2]);
                        const float w = t + 0.15f * (t - s[2]) * tw3;
                        lowPass(s[3], w, lp[3]);
                        return s[3];
                    });
        break;
    case driveTransistor:
        runChannels(state, c, left, right, n,
                    [&](float* s, float, float O)
                    {
                        lowPass(s[0], O, lp[0]);
                        // Takes out 65% of the lows, so a steady input passes at 35% of its level
                        // and the bass pushes the clipper less than the rest.
                        const float u = O - 0.65f * s[0];
                        lowPass(s[1], u, lp[1]);
                        lowPass(s[2], u, lp[2]);
                        const float w = 1.1f * (u + 1.1f * (s[2] - s[1]));
                        const float cl = std::clamp(w, -1.0f, 1.0f);
                        // At +-1 the cubic is +-2/3 with zero slope, so it joins the flat part
                        // made by the clamp without a corner.
                        return cl - cl * cl * cl / 3.0f;
                    });
        break;
    case driveTransformer:
        runChannels(state, c, left, right, n,
                    [&](float* s, float, float O)
                    {
                        lowPass(s[0], O, lp[0]);
                        lowPass(s[1], O, lp[1]);
                        lowPass(s[2], O, lp[2]);
                        lowPass(s[3], O, lp[3]);
                        const float v = O + 1.2f * (s[1] - s[0]) * tw1 - 0.4f * (s[3] - s[2]) * tw5;
                        lowPass(s[4], v, lp[4]);
                        // The rest after the 250 Hz low-pass, so the two bands add up to v. Each
                        // gets its own curve, which keeps strong bass from squashing the highs.
                        const float h = v - s[4];
                        const float t =
                            0.55f * saturate(2.0f * s[4] * tw2) + 1.25f * saturate(0.8f * h * tw3);
                        lowPass(s[5], t, lp[5]);
                        return s[5];
                    });
        break;
    case driveIron:
        runChannels(state, c, left, right, n,
                    [&](float* s, float, float O)
                    {
                        lowPass(s[0], O, lp[0]);
                        lowPass(s[1], O, lp[1]);
                        const float d = k[0];
                        const float t = saturate((s[0] + 0.7f * tw1 * s[1]) * d) / d;
                        const float h = O - s[0];
                        lowPass(s[2], h, lp[2]);
                        // Only the lows went through the curve. The highs are added back as they
                        // are, with k[1] times the part above 8 kHz on top.
                        return t + h + k[1] * (h - s[2]);
                    });
        break;
    case driveV72:
        runChannels(state, c, left, right, n,
                    [&](float* s, float, float O)
                    {
                        lowPass(s[0], O, lp[0]);
                        const float h = O - s[0];
                        // h * |h| keeps the sign, so the bend is the same for both halves of the
                        // wave. With k[0] = 0.06, an h of 2 becomes 2.24.
                        const float q1 = softV72(h + k[0] * h * std::abs(h));
                        const float r = k[1] * q1;
                        const float q2 = softV72(r + k[0] * r * std::abs(r));
                        lowPass(s[1], q2, lp[1]);
                        lowPass(s[2], q2, lp[2]);
                        const float w = q2 + 0.5f * (s[2] - s[1]) * tw3;
                        lowPass(s[3], w, lp[3]);
                        // A second pass with lp[3], not lp[4], which makes the top roll-off
                        // steeper.
                        lowPass(s[4], s[3], lp[3]);
                        return s[4];
                    });
        break;
    case driveRatty:
        runChannels(state, c, left, right, n,
                    [&](float* s, float, float O)
                    {
                        lowPass(s[0], O, lp[0]);
                        const float h = O - s[0];
                        lowPass(s[1], h, lp[1]);
                        const float target = h * k[0] + k[1] * (h - s[1]);
                        // Moves toward the target by at most k[2] in either direction, so fast,
                        // loud swings turn into ramps before the curve.
                        s[2] += std::clamp(target - s[2], -k[2], k[2]);
                        const float z = softEighth(s[2]);
                        lowPass(s[3], 0.85f * z + s[0], lp[3]);
                        return s[3] * k[3];
                    });
        break;
    case driveGrumpy:
        runChannels(state, c, left, right, n,
                    [&](float* s, float x, float O)
                    {
                        // Filters the undriven input x, unlike the other types. The line for Q
                        // therefore multiplies s[0] by the gain before subtracting it from O.
                        lowPass(s[0], x, lp[0]);
                        const float e = saturate(k[0] * s[0]);
                        const float Q = (O - c.gain * s[0]) * k[1];
                        const float q = std::abs(Q);
                        // Follows the size of Q, rising at the attack rate and falling at the
                        // slower release rate. It feeds the bias b, so louder passages shift the
                        // curve further.
                        s[1] += (q - s[1]) * (q > s[1] ? k[2] : k[3]);
                        const float b = 0.15f + s[1] * k[4];
                        const float R = Q + b;
                        const float S = R >= 0.0f ? 1.0f - std::exp(-R) : 0.75f * saturate(2.4f * R);
                        // Removes the curve's value at the bias point. With Q = 0, R equals b and
                        // d comes out as 0, so silence stays silent while the two halves of the
                        // wave are bent differently.
                        const float d = S - (1.0f - std::exp(-b));
                        const float m = k[5];
                        const float U = m > 0.0f ? (1.0f - m) * d + m * saturate(1.5f * d) : d;
                        lowPass(s[2], U, lp[2]);
                        lowPass(s[3], s[2], lp[3]);
                        lowPass(s[4], s[2], lp[4]);
                        const float p = s[2] + 0.17f * (s[3] - s[4]);
                        lowPass(s[5], p, lp[5]);
                        // Subtracting s[5], the part below 20 Hz, takes out the offset that the
                        // uneven curve and moving bias create. The bass part e is divided by the
                        // compensation so that the common frame leaves its level alone.
                        return (0.8f * (p - s[5]) + 0.9f * e / c.compensation) * k[6];
                    });
        break;
    case driveInflate:
        processDriveInflate(c, left, right, n);
        break;
    default:
        break;
    }
}
} // namespace

void processDriveModels(DriveState& state, const DriveCoefficients& c, int type, float* left, float* right,
                        int n)
{
    widepath::twin<driveModelsBody>(state, c, type, left, right, n);
}

void prepareDrive(DriveState& state, double sampleRate, bool withZener, bool withDecap)
{
    for (auto& ch : state.channels)
        std::fill(std::begin(ch.s), std::end(ch.s), 0.0f);
    state.key.type = -1;

    auto& z = state.zener;
    if (withZener)
    {
        z.sampleRate = (float)sampleRate;
        // Gives the one-pole high-pass in processZenerDrive its coefficients through the bilinear
        // transform, with unit gain at the top of the band. At 48 kHz the feedback is about
        // 0.9996.
        const double m = std::tan(3.0 * 3.141592653589793 / sampleRate); // a 3 Hz corner
        z.feedback = (float)((1.0 - m) / (1.0 + m));
        z.feedForward = (float)(1.0 / (1.0 + m));
        // Lies outside the -2 to 5 range the table covers, so the next ordinary calibration
        // differs from it and the curve is built.
        z.calibrationSeen = 1.0e9f;
    }
    std::fill(std::begin(z.lastShaped), std::end(z.lastShaped), 0.0f);
    std::fill(std::begin(z.lastOutput), std::end(z.lastOutput), 0.0f);

    if (withDecap) prepareDecap(state.decap, sampleRate);
    for (auto& h : state.decapHistory)
        h[0] = h[1] = 0.0f;
}

// Clears the audio memory but keeps the zener gains, filter coefficients and curve, so processing
// can go on without another prepareDrive.
void resetDriveStages(DriveState& state)
{
    for (auto& ch : state.channels)
        std::fill(std::begin(ch.s), std::end(ch.s), 0.0f);
    auto& z = state.zener;
    std::fill(std::begin(z.lastShaped), std::end(z.lastShaped), 0.0f);
    std::fill(std::begin(z.lastOutput), std::end(z.lastOutput), 0.0f);
    clearDecap(state.decap);
    for (auto& h : state.decapHistory)
        h[0] = h[1] = 0.0f;
}

void setZenerBlock(ZenerDriveState& z, float amount, float calibration)
{
    // The input is divided by this gain and the output multiplied by it, so a larger amount drives
    // further into the curve: 0.5 gives 3.8 dB and 1 gives -26.2 dB. It is set on each call, while
    // the curve is rebuilt only when the calibration changes.
    z.gain = dbToGain(33.8f - 60.0f * amount);
    z.inverseGain = 1.0f / z.gain;
    if (calibration == z.calibrationSeen) return;
    z.calibrationSeen = calibration;
    // fmin/fmax: even a NaN calibration reads a row of the family.
    const float r = 4.0f * (std::fmax(std::fmin(calibration, 5.0f), -2.0f) + 2.0f);
    // Rows are a quarter of a calibration unit apart, starting at -2: 0.6 gives r = 10.4, so row
    // 10 weighs 0.6 and row 11 weighs 0.4. The cap keeps row i + 1 in the table.
    const int i = std::min((int)r, zenerRows - 2);
    const float f = r - (float)i;
    const float* r0 = zenerCurveFamily[i];
    const float* r1 = zenerCurveFamily[i + 1];
    for (int k = 0; k < zenerPoints; ++k)
        z.curve[(size_t)k] = r0[k] * (1.0f - f) + r1[k] * f;
}

float readZenerCurve(const ZenerDriveState& z, float normalisedInput)
{
    // fmax/fmin: a NaN input reads the curve's end instead of an undefined index.
    const float u = 100.0f * std::fmin(std::fmax(normalisedInput, -48.0f), 48.0f);
    // asinh is nearly linear around zero and logarithmic further out, so the points lie closest
    // together for quiet input. Zero lands on index 512.
    const float p = 512.0f * (1.0f + z.indexScale * std::asinh(u));
    const int i = std::clamp((int)p, 0, zenerPoints - 2);
    return z.curve[(size_t)i] + (z.curve[(size_t)i + 1] - z.curve[(size_t)i]) * (p - (float)i);
}

void processZenerDrive(ZenerDriveState& z, float* left, float* right, int n, float blend)
{
    // Written as a negation so that a NaN blend also returns here. The filter memory then stays as
    // the last processed block left it.
    if (!(blend > 0.0f) || n <= 0) return;
    // Without a designed high-pass the recursion is an identity in exact arithmetic, but in
    // floats its rounding errors would add up without bound (a random walk over hours of audio):
    // pass the shaped signal itself.
    const bool identity = z.feedback == 1.0f && z.feedForward == 1.0f;
    float* channels[2] = {left, right};
    for (int ch = 0; ch < 2; ++ch)
    {
        float* x = channels[ch];
        float shaped = z.lastShaped[ch], out = z.lastOutput[ch];
        for (int i = 0; i < n; ++i)
        {
            const float y = z.gain * readZenerCurve(z, x[i] * z.inverseGain);
            out = identity ? y : z.feedForward * (y - shaped) + z.feedback * out;
            shaped = y;
            x[i] = blend >= 1.0f ? out : x[i] + (out - x[i]) * blend;
        }
        z.lastShaped[ch] = shaped;
        z.lastOutput[ch] = out;
    }
}

void processDecapDrive(DriveState& state, float* left, float* right, int n)
{
    auto& model = state.decap;
    const double comp = model.params.outputComp;
    const float e = state.blend;
    float* channels[2] = {left, right};
    constexpr int chunk = 128;
    double in[chunk], y[chunk];
    for (int ch = 0; ch < 2; ++ch)
    {
        float* x = channels[ch];
        float* history = state.decapHistory[ch];
        for (int done = 0; done < n; done += chunk)
        {
            const int m = std::min(chunk, n - done);
            for (int i = 0; i < m; ++i)
                in[i] = x[done + i];
            DecapModel::processBlock(model.channels[ch], model.params, in, y, m);
            for (int i = 0; i < m; ++i)
            {
                // Takes the input from two samples ago before the history shifts: for inputs a, b,
                // c, the dry value at c is a. The dry part has this delay at a blend of 0 too, so
                // moving the blend does not shift it in time.
                const float d = history[1];
                history[1] = history[0];
                history[0] = x[done + i];
                const float out = (float)(y[i] * comp);
                // The model has run by this point even when the blend is 0, so its state keeps
                // following the input and is current when the blend rises.
                x[done + i] = e >= 1.0f ? out : (e <= 0.0f ? d : d + (out - d) * e);
            }
        }
    }
}
