/*
 * Applies a level-dependent gain and a cubic soft clip to delayed stereo audio, with a detector
 * that runs on a decimated mono sum. prepareOmnipressor must come before prepareOmnipressorPad,
 * which needs the delay it sets. For a block, copyOmnipressorInput first fills inputL and inputR
 * through the pad ring, then processOmnipressor overwrites those buffers with the result. Both
 * take the same n, which may not exceed the maximum block size given to prepareOmnipressorPad.
 */
#include "Omnipressor.h"
#include "SqueezeLevels.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double sqrt2 = 1.4142135623730951;
constexpr double clipPeak = 0.9428090415820635; // the cubic w - w^3/6 at sqrt(2)

// The closing 0.0 is a marker, not a ratio: omnipressorSlope turns it into the full slope of 1.
constexpr double functionRatios[omnipressorFunctionCount] = {1.0,  1.05, 1.1,  1.15, 1.2, 1.25, 1.3,
                                                             1.35, 1.4,  1.45, 1.5,  1.6, 1.7,  1.9,
                                                             2.0,  3.0,  4.0,  6.0,  8.0, 10.0, 0.0};

// Smoothing coefficient of a one-pole follower. A time of zero or less gives 1, so the follower
// jumps straight to its target and the division by zero is avoided.
double timeCoefficient(double milliseconds, double rate)
{
    return milliseconds <= 0.0 ? 1.0 : 1.0 - std::exp(-1.0 / (milliseconds * 0.001 * rate));
}

// The followers step once per decimation period, so their rate is the decimated one.
void updateTimeCoefficients(OmnipressorState& s)
{
    const double rate = s.sampleRate / s.decimation;
    s.attackCoeff = timeCoefficient(s.attackMs, rate);
    s.releaseCoeff = timeCoefficient(s.releaseMs, rate);
}

void fillZero(std::vector<double>& v)
{
    std::fill(v.begin(), v.end(), 0.0);
}
void fillZero(std::vector<float>& v)
{
    std::fill(v.begin(), v.end(), 0.0f);
}
} // namespace

// The slope is the share of the level's deviation from the threshold that the gain takes back:
// ratio 4 gives 0.75, ratio 1 gives 0 and a constant gain. Out-of-range functions use the nearest
// table end.
double omnipressorSlope(int function)
{
    const int index = std::clamp(function, 0, omnipressorFunctionCount - 1);
    const double ratio = functionRatios[index];
    return ratio == 0.0 ? 1.0 : 1.0 - 1.0 / ratio;
}

int omnipressorDelayFor(double sampleRate)
{
    return std::max(0, (int)std::lround(22.0 * sampleRate / 44100.0));
}

// Keeps the detector near 11 kHz: a factor of 4 at 44.1 and 48 kHz, 9 at 96 kHz.
int omnipressorDecimationFor(double sampleRate)
{
    return std::max(1, (int)std::lround(4.0 * sampleRate / 44100.0));
}

void prepareOmnipressor(OmnipressorState& s, double sampleRate)
{
    const double scale = sampleRate / 44100.0;
    s.sampleRate = sampleRate;
    s.decimation = omnipressorDecimationFor(sampleRate);
    s.delay = omnipressorDelayFor(sampleRate);
    s.interpDelay = 3.875325857819508 * scale;

    const double decimatedRate = sampleRate / s.decimation;
    s.msCoeff = 1.0 - std::exp(-1.0 / (0.0012188217997852436 * decimatedRate));
    s.riseCoeff = 1.0 - std::exp(-1.0 / (0.00015375891578486557 * decimatedRate));
    s.fallCoeff = 1.0 - std::exp(-1.0 / (0.0001484152958765673 * decimatedRate));
    // This constant counts samples at 44.1 kHz and is scaled to the full rate, because ctl is
    // smoothed on each sample; the three above are in seconds at the decimated rate.
    s.ctlCoeff = 1.0 - std::exp(-1.0 / (0.664126602692649 * scale));

    s.historyScale = s.levelCap = 0.9817294305726475;
    s.ratioCap = 1.4058104049498739;
    s.msCap = 0.5187837727408783;
    s.bassCoeff = 1.0 / (625.1769380643689 / sampleRate + 1.0);

    // A ring that reads the slot after the one it writes needs one slot more than its delay.
    const auto lineLength = (size_t)s.delay + 1;
    for (auto* line : {&s.wetDelayL, &s.wetDelayR, &s.dryDelayL, &s.dryDelayR})
        line->assign(lineLength, 0.0);

    // setOmnipressorControls recomputes these only when a time changes, so a new rate has to be
    // applied here, after the rate and decimation are set.
    updateTimeCoefficients(s);
    resetOmnipressor(s);
    s.prepared = true;
}

void prepareOmnipressorPad(OmnipressorState& s, int squeezeLatency, int maximumBlockSize)
{
    // The pad tops the internal delay up to the squeeze latency: 100 samples with a delay of 22
    // leave 78. A shorter latency gives no pad.
    s.padCapacity = std::max(0, squeezeLatency - s.delay);
    s.pad = s.padCapacity;
    s.padRingL.assign((size_t)s.padCapacity + 1, 0.0f);
    s.padRingR.assign((size_t)s.padCapacity + 1, 0.0f);
    s.inputL.assign((size_t)std::max(maximumBlockSize, 1), 0.0f);
    s.inputR.assign((size_t)std::max(maximumBlockSize, 1), 0.0f);
    s.padPos = 0;
}

// Empties the audio lines only; the detector and the smoothed gain control carry on from where
// they were.
void clearOmnipressorDelays(OmnipressorState& s)
{
    for (auto* line : {&s.wetDelayL, &s.wetDelayR, &s.dryDelayL, &s.dryDelayR})
        fillZero(*line);
    fillZero(s.padRingL);
    fillZero(s.padRingR);
    s.delayPos = 0;
    s.padPos = 0;
}

void resetOmnipressor(OmnipressorState& s)
{
    s.meanSquare = 0.0;
    // Not zero, because the detector divides by rmsLevel.
    s.rmsLevel = s.detLevel = 1.0e-9;
    s.ctl = 0.0;
    s.history.fill(0.0);
    s.historyCount = 0;
    s.sampleCount = 0;
    s.decimationPhase = 0;
    s.hpfIn1 = s.hpfIn2 = s.hpfOut1 = s.hpfOut2 = 0.0;
    clearOmnipressorDelays(s);
}

void setOmnipressorControls(OmnipressorState& s, const OmnipressorControls& c)
{
    static constexpr double inLevels[4] = {0.0, -10.0, -20.0, -30.0};
    static constexpr double outLevels[4] = {0.0, 10.0, 20.0, 24.0};

    s.thresholdDb = c.thresholdDb;
    s.slope = omnipressorSlope(c.function);
    if (c.attackMs != s.attackMs || c.releaseMs != s.releaseMs)
    {
        s.attackMs = c.attackMs;
        s.releaseMs = c.releaseMs;
        updateTimeCoefficients(s);
    }
    s.attenLimitDb = c.attenLimitDb;
    s.gainLimitDb = c.gainLimitDb;
    s.bassOn = c.bass;
    s.inDb = c.inDb;
    s.inLevelDb = inLevels[std::clamp(c.inLevel, 0, 3)];
    s.outDb = c.outDb;
    s.outLevelDb = outLevels[std::clamp(c.outLevel, 0, 3)];
    // Knob and level switch add in dB: 0 dB with switch position 2 gives -20 dB, a gain of 0.1.
    s.inGain = std::pow(10.0, (s.inDb + s.inLevelDb) / 20.0);
    s.outGain = std::pow(10.0, (s.outDb + s.outLevelDb) / 20.0);
    s.wetMix = std::clamp(c.wetMix, 0.0, 1.0);
}

void followOmnipressorLatency(OmnipressorState& s, int squeezeLatency)
{
    // Limited to the capacity allocated at preparation, so following a latency change never
    // reallocates.
    const int wanted = std::clamp(squeezeLatency - s.delay, 0, s.padCapacity);
    if (wanted == s.pad) return;
    // The ring wraps at pad + 1, so the old position could lie outside the new length and old
    // samples would have the wrong age.
    s.pad = wanted;
    fillZero(s.padRingL);
    fillZero(s.padRingR);
    s.padPos = 0;
}

void copyOmnipressorInput(OmnipressorState& s, const float* left, const float* right, int n)
{
    if (s.pad == 0)
    {
        std::copy(left, left + n, s.inputL.begin());
        std::copy(right, right + n, s.inputR.begin());
        return;
    }
    // Only the first pad + 1 slots are in use. With a pad of 2, the sample written at index 0 is
    // read back two samples later.
    const int length = s.pad + 1;
    int pos = s.padPos;
    for (int i = 0; i < n; ++i)
    {
        const int next = pos + 1 == length ? 0 : pos + 1;
        s.inputL[(size_t)i] = s.padRingL[(size_t)next];
        s.inputR[(size_t)i] = s.padRingR[(size_t)next];
        s.padRingL[(size_t)pos] = left[i];
        s.padRingR[(size_t)pos] = right[i];
        pos = next;
    }
    s.padPos = pos;
}

void processOmnipressor(OmnipressorState& s, int n)
{
    const int N = s.decimation;
    const int D = s.delay;
    const double gainScale = s.outGain * sqrt2;

    // The gain only depends on ctl; it is recomputed when ctl moves.
    double lastCtl = -1.0;
    // ctl is never negative, so the -1 above forces a fresh gain at the start of the block and
    // picks up changed controls.
    double g = gainScale;

    for (int i = 0; i < n; ++i)
    {
        const double xL = s.inputL[(size_t)i];
        const double xR = s.inputR[(size_t)i];
        const double aL = s.inGain * xL;
        const double aR = s.inGain * xR;
        double m = (aL + aR) * 0.5;

        if (s.bassOn)
        {
            // Two first-order high-passes in cascade thin the bass in the detector signal alone;
            // the audio path keeps it.
            const double h1 = s.bassCoeff * (s.hpfOut1 + m - s.hpfIn1);
            s.hpfIn1 = m;
            s.hpfOut1 = h1;
            const double h2 = s.bassCoeff * (s.hpfOut2 + h1 - s.hpfIn2);
            s.hpfIn2 = h1;
            s.hpfOut2 = h2;
            m = h2;
        }

        if (s.decimationPhase == 0)
        {
            s.meanSquare += (m * m - s.meanSquare) * s.msCoeff;
            s.meanSquare = std::min(s.meanSquare, s.msCap);
            // Dividing the mean square by the level itself makes the loop settle at the square
            // root: a mean square of 0.25 rests at 0.5, where 0.25 / 0.5 = 0.5. The floor below
            // keeps the divisor above zero.
            const double r = std::min(s.meanSquare / s.rmsLevel, s.ratioCap);
            s.rmsLevel += (r - s.rmsLevel) * (r > s.rmsLevel ? s.riseCoeff : s.fallCoeff);
            s.rmsLevel = std::max(s.rmsLevel, 1.0e-9);
            s.detLevel +=
                (s.rmsLevel - s.detLevel) * (s.rmsLevel > s.detLevel ? s.attackCoeff : s.releaseCoeff);
            // A ring of eight values, indexed by the low three bits of a running count.
            s.history[(size_t)(s.historyCount & 7)] = s.detLevel * sqrt2 * s.historyScale;
            ++s.historyCount;
        }
        s.decimationPhase = s.decimationPhase + 1 == N ? 0 : s.decimationPhase + 1;

        // Interpolate the decimated control back to the full rate. With a single decimated
        // value written so far (at high rates the interpolation delay is shorter than one
        // decimation step) there is nothing to interpolate: hold it.
        double v;
        // Position in decimated steps. At 44.1 kHz, sample 10 gives (10 - 3.875) / 4 = 1.53, so v
        // takes 0.47 of value 1 and 0.53 of value 2.
        const double t = ((double)s.sampleCount - s.interpDelay) / N;
        if (t <= 0.0 || s.historyCount < 2)
            v = s.history[0];
        else
        {
            const double k = std::floor(t);
            const double f = t - k;
            // Holds j + 1 at the newest value written, so the interpolation does not read a stale
            // slot.
            const int64_t j = (int64_t)k >= s.historyCount - 1 ? s.historyCount - 2 : (int64_t)k;
            v = (1.0 - f) * s.history[(size_t)(j & 7)] + f * s.history[(size_t)((j + 1) & 7)];
        }

        // The first sample after a reset takes the control as it is instead of gliding up from
        // zero.
        if (s.sampleCount == 0)
            s.ctl = v;
        else
            s.ctl += (v - s.ctl) * s.ctlCoeff;
        ++s.sampleCount;

        if (s.ctl != lastCtl)
        {
            lastCtl = s.ctl;
            if (s.slope == 0.0)
                g = gainScale;
            else
            {
                const double level = std::max(1.0e-12, std::min(s.ctl, s.levelCap));
                // Works in both directions: with slope 0.75, a level 8 dB over the threshold gets
                // -6 dB and one 8 dB under gets +6 dB, before the two limits apply.
                double gainDb = -s.slope * (levelDb(level) - s.thresholdDb);
                gainDb = std::clamp(gainDb, -s.attenLimitDb, s.gainLimitDb);
                g = dbGain(gainDb) * gainScale;
            }
        }

        double wetL = aL, wetR = aR, dryL = xL, dryR = xR;
        if (D > 0)
        {
            // Slot j holds the sample written D steps ago and is read before it becomes the next
            // write position. Wet and dry share the index, so they stay aligned in the mix.
            const int j = s.delayPos + 1 == D + 1 ? 0 : s.delayPos + 1;
            wetL = s.wetDelayL[(size_t)j];
            wetR = s.wetDelayR[(size_t)j];
            dryL = s.dryDelayL[(size_t)j];
            dryR = s.dryDelayR[(size_t)j];
            s.wetDelayL[(size_t)s.delayPos] = aL;
            s.wetDelayR[(size_t)s.delayPos] = aR;
            s.dryDelayL[(size_t)s.delayPos] = xL;
            s.dryDelayR[(size_t)s.delayPos] = xR;
            s.delayPos = j;
        }

        // The cubic's slope, 1 - w^2/2, falls to zero at sqrt(2), so it meets the flat ceiling
        // without a step or a corner.
        auto clip = [](double w)
        { return std::abs(w) < sqrt2 ? w - w * w * w / 6.0 : std::copysign(clipPeak, w); };
        const double wL = clip(wetL * g);
        const double wR = clip(wetR * g);
        // The dry part carries neither the input and output gains nor the clip; a wetMix of 0
        // returns just the delayed input.
        s.inputL[(size_t)i] = (float)(wL * s.wetMix + dryL * (1.0 - s.wetMix));
        s.inputR[(size_t)i] = (float)(wR * s.wetMix + dryR * (1.0 - s.wetMix));
    }
}
