// The generic squeeze types "FET 76", "Devil", "Spectra", "Omni" and "Gulp": envelopes, gain
// laws and shapers per channel and sample in single precision, without latency of their own.

#include "Squeeze.h"

#include "FastMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// The mask works because the ring size is a power of two, and it also wraps negative positions: -3
// becomes 2045.
constexpr int ringMask = SqueezeState::ringSize - 1;

// y / (1 + (|y| / limit)^6)^(1/6): a soft limit at +-limit. Far above the limit the power would
// overflow, and the result is the limit itself to single precision.
inline float softLimit6(float y, float limit)
{
    // At |y| equal to the limit the result is about 0.89 of it. The cut-off at 1e5 keeps the sixth
    // power at 1e30, within float range.
    const float u = std::abs(y) / limit;
    if (u > 1.0e5f) return std::copysign(limit, y);
    const float u2 = u * u;
    const float v = 1.0f + u2 * u2 * u2;
    // When the power vanishes next to 1, y is returned unchanged and the logarithm is skipped.
    return v == 1.0f ? y : y * std::exp2(std::log2(v) * (-1.0f / 6.0f));
}

// The detector sample Ds samples back in the channel's side ring, written first.
inline float detectorSample(const GenericTypeInput& in, int i)
{
    // Call this once per sample in rising order, since each call also fills the ring. With ringPos
    // 2046, i = 5 and a delay of 10 it writes slot 3 and reads slot 2041. The delay must stay
    // below the ring size.
    const int at = in.ringPos + i;
    in.sideRing[at & ringMask] = in.side[i];
    return in.detectorDelay < 1 ? in.side[i] : in.sideRing[(at - in.detectorDelay) & ringMask];
}

constexpr float lowpass140 = 879.646f; // 2 pi 140 Hz
} // namespace

float devilMakeupDb(float amount)
{
    static constexpr float curve[11] = {17.9f, 15.2f, 12.8f, 10.4f, 8.0f, 5.7f,
                                        3.5f,  1.3f,  -0.6f, -2.4f, -4.0f};
    // The upper bound of 0.9999 keeps k at 9 or less, so curve[k + 1] exists. Amount 0.25 gives k
    // = 2 and f = 0.5, hence 11.6 dB.
    const float c = std::clamp(amount, 0.0f, 0.9999f) * 10.0f;
    const int k = (int)c;
    const float f = c - (float)k;
    return curve[k] + (curve[k + 1] - curve[k]) * f;
}

// A feedback compressor: the detector measures the input times the gain left by the previous
// sample, so the order of detector, gain and output within the loop is part of the sound.
void runFet76(SqueezeTypeState& s, const GenericTypeInput& in, float* x, int n)
{
    const float a = in.amount, sr = in.sampleRate;
    // Tweaks are multipliers with 1 as neutral. Here they scale, in order, attack, release,
    // colour, make-up in dB, depth and output limit.
    const float* tw = in.tweak;
    const float t = 0.12f * (1.0f - 0.6f * a);
    const float K = (30.0f * a + 8.0f) * tw[4];
    const float mk = squeezeGain((9.0f * a + 4.0f) * tw[3]);
    const float env1Up = squeezeCoeff(0.0008f * tw[0], sr), env1Down = squeezeCoeff(0.11f * tw[1], sr);
    const float env2Up = squeezeCoeff(0.03f, sr), env2Down = squeezeCoeff(0.4f * tw[1], sr);
    const float colour = 0.8f * tw[2];
    const float limit = 1.25f * tw[5];
    const auto c = (size_t)in.channel;
    float env1 = s.env1[c], env2 = s.env2[c], gain = s.gain[c];

    for (int i = 0; i < n; ++i)
    {
        // Two dead zones are subtracted in turn, 0.05 and then t, which falls from 0.12 to 0.048
        // as the amount rises. Output below their sum causes no reduction.
        const float d = std::max(0.0f, std::max(0.0f, std::abs(x[i]) * gain - 0.05f) - t);
        env1 += (d - env1) * (env1 < d ? env1Up : env1Down);
        // The second envelope follows the first, not the signal, and adds a slower release tail
        // after sustained compression.
        env2 += (env1 - env2) * (env1 > env2 ? env2Up : env2Down);
        // At amount 0.5 K is 23, so env1 = 0.1 with env2 = 0 asks for a gain of 1 / 3.3, about
        // 0.30.
        const float target = 1.0f / (1.0f + (env1 + 0.5f * env2) * K);
        gain += (target - gain) * (target < gain ? 0.6f : 0.02f);

        float y = x[i] * gain;
        y = y + y * std::abs(y) * (1.0f - gain) * a * colour;
        const float z = 1.05f * y + 0.05f * y * std::abs(y);
        const float y105 = 1.05f * y;
        // q is the square of 1.05y / 0.9, so the double root below forms the fourth-order curve (1
        // + u^4)^(1/4), which bends the linear part toward 0.9.
        const float q = y105 * y105 / 0.81f;
        const float w = z / std::sqrt(std::sqrt(q * q + 1.0f)) * mk * 0.92f;
        x[i] = softLimit6(w, limit);
    }
    s.env1[c] = env1;
    s.env2[c] = env2;
    s.gain[c] = gain;
}

void runDevil(SqueezeTypeState& s, const GenericTypeInput& in, float* x, int n)
{
    const float a = in.amount, sr = in.sampleRate;
    const float* tw = in.tweak;
    const float k = 0.15f * a;
    // k / B0 is the shaper's own output for the bias k. Subtracting it later makes a zero input
    // give zero output despite the bias.
    const float B0 = std::pow(std::pow(std::abs(k), 1.3f) + 1.0f, 1.0f / 1.3f);
    const float kOverB0 = k / B0;
    const float gd = squeezeGain(tw[2] * (25.0f * a + 10.0f));
    const float fc = std::clamp(tw[3] * (12000.0f - 5000.0f * a), 2000.0f, 18000.0f);
    const float mk = squeezeGain(devilMakeupDb(a));
    // Crossfades from dry to processed over the first twelfth of the amount: 0 returns the input,
    // 0.05 gives 60 percent.
    const float m = std::clamp(12.0f * a, 0.0f, 1.0f);
    const float tw2 = tw[1], tw5 = tw[4], tw6 = tw[5];

    const float lowCoeff = 1.0f - std::exp(-lowpass140 / sr);
    const float slowUp = squeezeCoeff(0.1f, sr), slowDown = squeezeCoeff(2.0f, sr);
    const float env1Up = squeezeCoeff(0.0013f * tw[0], sr);
    const float env1LoudDown = squeezeCoeff((0.8f + 5.2f * 1.0f) * tw[1], sr);
    const float filtCoeff = 1.0f - std::exp(-1570.7964f / sr);
    const float toneCoeff = 1.0f - std::exp(-2.0f * juce::MathConstants<float>::pi * fc / sr);
    const float levelDown = 1.0f - std::exp(-1.0f / sr);
    auto shape = [](float u) { return u / std::pow(std::pow(std::abs(u), 1.3f) + 1.0f, 1.0f / 1.3f); };

    const auto c = (size_t)in.channel;
    float lowpass = s.lowpass[c], slow = s.slowLevel[c], env1 = s.env1[c], filt = s.filt[c], env2 = s.env2[c];
    float dryLevel = s.dryLevel[c], wetLevel = s.wetLevel[c];
    for (int i = 0; i < n; ++i)
    {
        const float xi = x[i];
        lowpass += (xi - lowpass) * lowCoeff;
        const float h = std::abs(xi - lowpass);

        // This slow average of the high-passed level, 0.1 s up and 2 s down, is the reference that
        // the threshold follows.
        slow += (h - slow) * (slow < h ? slowUp : slowDown);
        // The threshold sits 10 dB under the average, but never below -40 dB. With the average and
        // env1 both at -20 dB, T is -30 and the reduction is 8.5 dB.
        const float T = std::max(squeezeDb(slow), -30.0f) - 10.0f;

        // The release slows with the level and stops changing from env1 = 1/8 on.
        const float env1Coeff = h > env1 ? env1Up
                                : env1 >= 0.125f
                                    ? env1LoudDown
                                    : squeezeCoeff((0.8f + 5.2f * std::min(1.0f, 8.0f * env1)) * tw2, sr);
        env1 += (h - env1) * env1Coeff;

        const float L = squeezeDb(env1);
        float r = L > T ? (T - L) * 0.85f : 0.0f;
        r = std::max(r, -45.0f);

        const float v = squeezeGain(r) * xi * gd;
        // Splits the driven signal at 250 Hz so that the low and high parts are shaped separately.
        // Only the high part gets the bias k, so the asymmetry stays out of the lows.
        filt += (v - filt) * filtCoeff;

        const float u1 = 1.5f * filt * tw5;
        const float u2 = 1.1f * (v - filt) * tw5 + k;
        const float o = shape(u2) + 0.8f * shape(u1) - kOverB0;

        // env2 serves as the tone filter's memory here, not as an envelope. The next line returns
        // a quarter of what the filter removed, scaled by the sixth tweak.
        env2 += (o - env2) * toneCoeff;
        const float q = (env2 + (o - env2) * 0.25f * tw6) * 0.4f * mk;

        const float dryIn = std::abs(xi), wetIn = std::abs(q);
        dryLevel += (dryIn - dryLevel) * (dryIn > dryLevel ? 0.02f : levelDown);
        wetLevel += (wetIn - wetLevel) * (wetIn > wetLevel ? 0.02f : levelDown);
        // Matches the processed level to the dry one within a factor of two either way. The small
        // constants make the ratio 1 in silence instead of 0 / 0.
        const float ratio = std::clamp((dryLevel + 1.0e-6f) / (wetLevel + 1.0e-6f), 0.5f, 2.0f);

        x[i] = xi + (q * ratio - xi) * m;
    }
    s.lowpass[c] = lowpass;
    s.slowLevel[c] = slow;
    s.env1[c] = env1;
    s.filt[c] = filt;
    s.env2[c] = env2;
    s.dryLevel[c] = dryLevel;
    s.wetLevel[c] = wetLevel;
}

namespace
{
using fastmath::V;

// Each mask lane must be all ones or all zeros, as the SSE comparisons produce.
inline V select(V mask, V a, V b)
{
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
inline V magnitude(V v)
{
    return _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
}
// squeezeDb, squeezeGain and squeezeCoeff per lane from the fast float family (within 1e-6
// relative), for a kernel that needs all three every sample.
inline V fastDb(V v)
{
    using namespace fastmath;
    const V u = _mm_add_ps(v, splat(1.0e-6f));
    const V db = _mm_max_ps(splat(-100.0f), _mm_mul_ps(splat(dbPerLog2), log2(u)));
    return select(_mm_cmpgt_ps(u, splat(0.0f)), db, splat(-100.0f));
}
inline V fastGain(V db)
{
    using namespace fastmath;
    // The mask turns lanes at or below -100 dB into exact zeros, as squeezeGain does.
    return _mm_and_ps(_mm_cmpgt_ps(db, splat(-100.0f)), exp2(_mm_mul_ps(db, splat(log2PerDb))));
}
inline V fastCoeff(V tau, float sampleRate)
{
    using namespace fastmath;
    const V e = expm1(_mm_div_ps(splat(-1.0f), _mm_mul_ps(tau, splat(sampleRate))));
    // Flipping the sign bit turns e^x - 1 into 1 - e^x.
    return _mm_xor_ps(e, splat(-0.0f));
}
} // namespace

// "Spectra" with one channel to a lane, so that the channels share each evaluation of the level,
// the gain and the release coefficient; every lane is the one-channel arithmetic.
void runSpectraChannels(SqueezeTypeState& s, const GenericTypeInput* in, float* const* x, int channels, int n)
{
    using namespace fastmath;
    // Amount, rate and tweaks come from in[0] alone, so the channels passed together must share
    // them. Each may have its own side-chain, ring position and delay.
    const float a = in[0].amount, sr = in[0].sampleRate;
    const float* tw = in[0].tweak;
    // The slope above -22 dB runs from 0.5 to 0.99. At full amount a level of -12 dB gives (12 -
    // 22) * 0.99 = -9.9 dB.
    const V k = splat(0.49f * a + 0.5f);
    const V mk = splat(squeezeGain(8.0f * a * tw[3]));
    const V tr = splat(0.09f - 0.084f * a);
    const V lowCoeff = splat(1.0f - std::exp(-lowpass140 / sr));
    const V env1Up = splat(squeezeCoeff(0.0008f * tw[0], sr));
    const V quietDown = splat(squeezeCoeff((1.0f + 0.14f * 0.0f) * (0.09f - 0.084f * a), sr));
    const V peakUp = splat(1.0f - std::exp(-1.0f / (0.0007f * sr)));

    // Aligned for the SSE loads. Lanes without a channel start at zero and are not written back.
    alignas(16) float lanes[3][4] = {};
    for (int c = 0; c < channels; ++c)
    {
        const auto ch = (size_t)in[c].channel;
        lanes[0][c] = s.lowpass[ch];
        lanes[1][c] = s.env1[ch];
        lanes[2][c] = s.env2[ch];
    }
    V lowpass = _mm_load_ps(lanes[0]), env1 = _mm_load_ps(lanes[1]), env2 = _mm_load_ps(lanes[2]);
    // The release needs the level before the envelope update and the gain needs it after, so
    // carrying it over saves one logarithm per sample.
    V level = fastDb(env1); // dBf(env1) carried from sample to sample

    for (int i = 0; i < n; ++i)
    {
        alignas(16) float detectors[4] = {}, samples[4] = {};
        for (int c = 0; c < channels; ++c)
        {
            detectors[c] = detectorSample(in[c], i);
            samples[c] = x[c][i];
        }
        const V detector = _mm_load_ps(detectors), xi = _mm_load_ps(samples);
        lowpass = _mm_add_ps(lowpass, _mm_mul_ps(_mm_sub_ps(xi, lowpass), lowCoeff));
        const V h = magnitude(_mm_sub_ps(xi, lowpass));

        // The release slows above -22 dB; below it stands at tr.
        const V above = _mm_mul_ps(_mm_add_ps(level, splat(22.0f)), k);
        // At full amount tr is 6 ms; at -12 dB above is 9.9, which stretches it to about 14.3 ms.
        const V slowed =
            fastCoeff(_mm_mul_ps(_mm_add_ps(splat(1.0f), _mm_mul_ps(splat(0.14f), above)), tr), sr);
        // All candidates are computed and chosen per lane, so one channel can attack while another
        // releases.
        const V coeff = select(_mm_cmpgt_ps(h, env1), env1Up,
                               select(_mm_cmple_ps(above, splat(0.0f)), quietDown, slowed));
        env1 = _mm_add_ps(env1, _mm_mul_ps(_mm_sub_ps(h, env1), coeff));

        level = fastDb(env1);
        V r = _mm_and_ps(_mm_cmpgt_ps(level, splat(-22.0f)),
                         _mm_mul_ps(_mm_sub_ps(_mm_xor_ps(level, splat(-0.0f)), splat(22.0f)), k));
        r = _mm_max_ps(r, splat(-40.0f));
        const V g = _mm_mul_ps(fastGain(r), mk);

        V y = _mm_mul_ps(xi, g);
        // The peak stage takes the larger of the sample and the detector sample at the same gain.
        // Where the detector delay is shorter than the audio delay, it starts to act before the
        // peak arrives.
        const V m = _mm_max_ps(magnitude(y), _mm_mul_ps(magnitude(detector), g));
        env2 = _mm_add_ps(
            env2, _mm_mul_ps(_mm_sub_ps(m, env2), select(_mm_cmpgt_ps(m, env2), peakUp, splat(0.35f))));
        // Above 0.5 the sample is scaled by 0.5 / env2; an envelope of 0.8 gives a factor of
        // 0.625.
        y = select(_mm_cmpgt_ps(env2, splat(0.5f)), _mm_div_ps(_mm_mul_ps(y, splat(0.5f)), env2), y);
        _mm_store_ps(samples, y);
        for (int c = 0; c < channels; ++c)
            x[c][i] = samples[c];
    }
    _mm_store_ps(lanes[0], lowpass);
    _mm_store_ps(lanes[1], env1);
    _mm_store_ps(lanes[2], env2);
    for (int c = 0; c < channels; ++c)
    {
        const auto ch = (size_t)in[c].channel;
        s.lowpass[ch] = lanes[0][c];
        s.env1[ch] = lanes[1][c];
        s.env2[ch] = lanes[2][c];
    }
}

void runSpectra(SqueezeTypeState& s, const GenericTypeInput& in, float* x, int n)
{
    runSpectraChannels(s, &in, &x, 1, n);
}

void runOmni(SqueezeTypeState& s, const GenericTypeInput& in, float* x, int n)
{
    const float a = in.amount, sr = in.sampleRate;
    const float* tw = in.tweak;
    // The slope reaches 1 at half amount, where level differences cancel between floor and
    // ceiling. Beyond that it rises to 1.7 and louder input comes out quieter.
    const float slope = a < 0.5f ? 2.0f * a : 1.0f + 1.4f * (a - 0.5f);
    const float floorDb = -(11.0f * a + 3.0f);
    const float ceilingDb = (9.0f * a + 3.0f) * tw[4];
    const float offset = (4.5f * a + 2.0f) * tw[3];
    const float e = 0.6f * a * tw[2];
    const float lowCoeff = 1.0f - std::exp(-lowpass140 / sr);
    const float env1Up = squeezeCoeff(0.001f * tw[0], sr), env1Down = squeezeCoeff(0.01f, sr);
    const float env2Up = squeezeCoeff(0.0008f * tw[0], sr), env2Down = squeezeCoeff(0.065f * tw[1], sr);
    const bool colour = e > 0.001f;
    const float h2 = 2.0f * e + 1.0f;
    const float colourMix = 0.4f * e + 0.35f;
    const float limit = 0.85f * tw[5];

    const auto c = (size_t)in.channel;
    // env2 holds decibels here but linear levels in other types, so its value has no meaning
    // across a change of type.
    float filt = s.filt[c], env1 = s.env1[c], env2 = s.env2[c];
    // NaN differs from any value, so the first sample is certain to compute its gain.
    float lastGainDb = std::numeric_limits<float>::quiet_NaN(), g = 1.0f;

    for (int i = 0; i < n; ++i)
    {
        const float detector = detectorSample(in, i);
        filt += (detector - filt) * lowCoeff;
        const float h = std::abs(detector - filt);
        env1 += (h - env1) * (env1 < h ? env1Up : env1Down);
        const float L = squeezeDb(env1);
        env2 += (L - env2) * (L > env2 ? env2Up : env2Down);

        // Held at the floor or the ceiling the gain stands still: convert only a new value.
        const float gainDb = std::clamp((-20.0f - env2) * slope, floorDb, ceilingDb) + offset;
        if (gainDb != lastGainDb)
        {
            lastGainDb = gainDb;
            g = squeezeGain(gainDb);
        }
        float y = x[i] * g;
        if (colour)
        {
            // Reduces the slope for samples small against 0.035, while larger ones lose only a
            // nearly constant amount.
            y = y - 0.45f * e * 0.035f * fastmath::tanh(y / 0.035f);
            // The cubic has zero slope at 1, so clamping there joins smoothly. Dividing by h2
            // keeps small signals at unity gain.
            const float z = std::clamp(h2 * y, -1.0f, 1.0f);
            y = y + colourMix * ((z - z * z * z / 3.0f) / h2 - y);
        }
        x[i] = softLimit6(y, limit);
    }
    s.filt[c] = filt;
    s.env1[c] = env1;
    s.env2[c] = env2;
}

void runGulp(SqueezeTypeState& s, const GenericTypeInput& in, float* x, int n)
{
    const float a = in.amount, sr = in.sampleRate;
    const float* tw = in.tweak;
    const float mk = squeezeGain(1.5f * a * tw[3]);
    const float floorDb = -(12.0f * a + 8.0f);
    const float ceilingDb = (22.0f * a + 8.0f) * tw[4];
    // The lower bound on the tweak keeps the time constant above zero.
    const float gainCoeff = squeezeCoeff(std::max(tw[2], 0.25f) * 0.00015f, sr);
    const float m = std::clamp(12.0f * a, 0.0f, 1.0f);
    const float slowUp = squeezeCoeff(0.12f, sr), slowDown = squeezeCoeff(2.5f, sr);
    const float env1Up = squeezeCoeff(0.0002f * tw[0], sr), env1Down = squeezeCoeff(0.028f * tw[1], sr);
    const float env2Up = squeezeCoeff(0.004f, sr), env2Down = squeezeCoeff(0.6f * tw[1], sr);
    const float limit = 0.95f * tw[5];
    const float depth = 5.0f * a;

    const auto c = (size_t)in.channel;
    float slow = s.slowLevel[c], env1 = s.env1[c], env2 = s.env2[c], gain = s.gain[c];

    for (int i = 0; i < n; ++i)
    {
        const float xi = x[i];
        const float level = std::abs(xi);
        slow += (level - slow) * (slow < level ? slowUp : slowDown);
        // The long-term input level is the target for the output. Its floor at -50 dB stops the
        // target from sinking with silence.
        const float Ls = std::max(squeezeDb(slow), -50.0f);

        const float u = gain * xi;
        const float au = std::abs(u);
        env1 += (au - env1) * (au > env1 ? env1Up : env1Down);
        env2 += (env1 - env2) * (env1 > env2 ? env2Up : env2Down);

        const float Lt = squeezeDb(0.62f * env1 + 0.38f * env2);
        // At amount 0.5, a target of -20 and an output level of -16 give -4 * 2.5 = -10 dB, inside
        // the floor of -14.
        float r = std::clamp((Ls - Lt) * depth, floorDb, ceilingDb);
        // Boost fades out between -54 and -66 dB, with half left at -60, so near silence is not
        // lifted. Reduction is unaffected.
        if (r > 0.0f) r *= std::clamp((Lt + 66.0f) / 12.0f, 0.0f, 1.0f);

        gain += (squeezeGain(r) - gain) * gainCoeff;
        // The lower bound keeps some signal reaching the feedback detector; the upper one caps the
        // boost that a raised ceiling tweak could ask for.
        gain = std::clamp(gain, 0.03f, 40.0f);

        // u was formed before the gain update, and make-up is applied outside the loop, so it does
        // not alter the detected level.
        const float y = u * mk;
        x[i] = xi + (softLimit6(y, limit) - xi) * m;
    }
    s.slowLevel[c] = slow;
    s.env1[c] = env1;
    s.env2[c] = env2;
    s.gain[c] = gain;
}
