/*
 * Adds saturated boosts from up to five equalizer bands to a stereo signal, working at 2, 4 or 8
 * times the sample rate so that the harmonics of the tanh curve alias less. prepareSpectre comes
 * first: it fixes the oversampling and its half-band filters, then designSpectreBands turns the
 * band settings into coefficients before a block is processed. A sample climbs the half-band
 * stages, gets the bands' curves, and comes back down through the same stages in reverse. The
 * block loop then crossfades that result with a delayed copy of the input, depending on whether a
 * band boosts. Filter memories, delay and fade live in SpectreState and carry over between blocks.
 */
#include "KessomEqSpectre.h"

#include "FastMath.h"
#include "Headroom.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

namespace
{
constexpr double pi = std::numbers::pi;

// The standard design of polyphase IIR half-band all-pass coefficients (elliptic-derived).
double halfBandCoefficient(int index, int n, double k, double q)
{
    const double order = 2.0 * n + 1.0;

    double num = 0.0;
    for (int m = 0;; ++m)
    {
        const double term = ((m & 1) ? -1.0 : 1.0) * std::pow(q, (double)(m * (m + 1))) *
                            std::sin((2.0 * m + 1.0) * index * pi / order);
        num += term;
        if (std::abs(term) <= 1.0e-100) break;
    }

    double den = 0.0;
    for (int m = 1;; ++m)
    {
        const double term =
            ((m & 1) ? -1.0 : 1.0) * std::pow(q, (double)(m * m)) * std::cos(2.0 * m * index * pi / order);
        den += term;
        if (std::abs(term) <= 1.0e-100) break;
    }
    // The full denominator is 1 + 2 x sum and the full numerator 2 x sum; both are halved here, so
    // the leading 1 becomes 0.5 and the factor 2 drops out of the ratio.
    den += 0.5;

    const double w = std::pow(q, 0.25) * num / den;
    const double w2 = w * w;
    const double c = std::sqrt((1.0 - w2 * k) * (1.0 - w2 / k)) / (1.0 + w2);
    return (1.0 - c) / (1.0 + c);
}

// A chain of first-order all-passes, y = a(v - previous y) + previous v, each section feeding the
// next. It is stepped once per pair of high-rate samples, so its one-sample delay spans two
// samples at the higher rate.
inline double runBranch(const SpectreBranch& branch, SpectreBranchMemory& memory, double v)
{
    for (int s = 0; s < branch.sections; ++s)
    {
        const double y = branch.coef[s] * (v - memory.prevOut[s]) + memory.prevIn[s];
        memory.prevIn[s] = v;
        memory.prevOut[s] = y;
        v = y;
    }
    return v;
}

// Transposed direct form II biquad. c holds b0, b1, b2, a1, a2, already divided by a0; s holds the
// two delayed sums. s[0] must be updated before s[1], since it takes the old s[1].
inline double runSection(const double* c, double* s, double x)
{
    const double t = c[0] * x + s[0];
    s[0] = c[1] * x - c[3] * t + s[1];
    s[1] = c[2] * x - c[4] * t;
    return t;
}

void designBand(int type, double fo, const SpectreBand& band, double* out)
{
    // Divided by 40, not 20, because the gain reached is A squared: at the centre of a peak the
    // response is (alpha A) / (alpha / A). For 6 dB, A is 1.4125 and the gain 1.995.
    const double A = std::pow(10.0, band.gain / 40.0);
    const double w0 = 2.0 * pi * band.frequency / fo;
    // band.q must be above zero, and the frequency between 0 and fo / 2, where the sine is
    // positive; otherwise the poles are not kept inside the unit circle.
    const double alpha = std::sin(w0) / (2.0 * band.q);
    const double s = 2.0 * std::sqrt(A) * alpha;
    const double c = std::cos(w0);

    double b0, b1, b2, a0, a1, a2;
    if (type == 0)
    {
        b0 = A * ((A + 1.0) - (A - 1.0) * c + s);
        b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * c);
        b2 = A * ((A + 1.0) - (A - 1.0) * c - s);
        a0 = (A + 1.0) + (A - 1.0) * c + s;
        a1 = -2.0 * ((A - 1.0) + (A + 1.0) * c);
        a2 = (A + 1.0) + (A - 1.0) * c - s;
    }
    else if (type == 2)
    {
        b0 = A * ((A + 1.0) + (A - 1.0) * c + s);
        b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * c);
        b2 = A * ((A + 1.0) + (A - 1.0) * c - s);
        a0 = (A + 1.0) - (A - 1.0) * c + s;
        a1 = 2.0 * ((A - 1.0) - (A + 1.0) * c);
        a2 = (A + 1.0) - (A - 1.0) * c - s;
    }
    else
    {
        b0 = 1.0 + alpha * A;
        b1 = -2.0 * c;
        b2 = 1.0 - alpha * A;
        a0 = 1.0 + alpha / A;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha / A;
    }
    out[0] = b0 / a0;
    out[1] = b1 / a0;
    out[2] = b2 / a0;
    out[3] = a1 / a0;
    out[4] = a2 / a0;
}

// A low shelf, three peaks and a high shelf, by position. designSpectreBands writes these over the
// type the caller passes.
constexpr int bandTypes[spectreBands] = {0, 1, 1, 1, 2};

// A band's boost u comes out as imageScale tanh(3u) - u (the first term high-passed). That curve
// peaks where its slope 3 imageScale / cosh^2(3u) - 1 is zero, at u = acosh(sqrt(3 imageScale)) / 3
// = 0.30748, then falls and turns the boost into an inverted cut from u = 0.684. u is held within
// the peak: a louder boost stays at the peak's 0.2066, which it meets with a slope of zero.
constexpr double imageScale = 0.7071067811865476;
// acosh needs an argument of at least 1, so imageScale may not go below 1/3; under that the curve
// has no rising part and no peak to hold at.
const double boostPeak = std::acosh(std::sqrt(3.0 * imageScale)) / 3.0;
} // namespace

// tbw is the transition width as a fraction of the higher rate, between 0 and 0.5; a narrower one
// brings k and q nearer to 1 and needs more coefficients for the same rejection. q is the elliptic
// nome of k, from the series e + 2e^5 + 15e^9 + 150e^13. For tbw = 0.1366, k is about 0.41 and q
// about 0.0116. out receives n values.
void designHalfBandCoefficients(int n, double tbw, double* out)
{
    const double t = std::tan((1.0 - 2.0 * tbw) * pi / 4.0);
    const double k = t * t;
    const double r = std::pow(1.0 - k * k, 0.25);
    const double e = 0.5 * (1.0 - r) / (1.0 + r);
    const double e4 = e * e * e * e;
    const double q = e * (1.0 + e4 * (2.0 + e4 * (15.0 + 150.0 * e4)));
    for (int i = 1; i <= n; ++i)
        out[i - 1] = halfBandCoefficient(i, n, k, q);
}

void prepareSpectre(SpectreState& state, double sampleRate)
{
    // The section counts below are built up by increments, so a second prepare must start from a
    // fresh state or it would append to the old branches.
    state = SpectreState{};
    state.rate = sampleRate;

    // The factor must equal 2 to the power of stageCount. It brings 48, 96 and 192 kHz alike to
    // 384 kHz. Stage 0 sits next to the base rate and has the narrowest transition; later stages
    // see a signal that fills less of their band and manage with fewer coefficients or a wider
    // transition.
    if (sampleRate < 60000.0)
    {
        state.factor = 8;
        state.stageCount = 3;
        state.stages[0] = {8, 0.02631};
        state.stages[1] = {4, 0.1366};
        state.stages[2] = {3, 0.1933};
    }
    else if (sampleRate < 120000.0)
    {
        state.factor = 4;
        state.stageCount = 2;
        state.stages[0] = {8, 0.07267};
        state.stages[1] = {3, 0.1366};
    }
    else
    {
        state.factor = 2;
        state.stageCount = 1;
        state.stages[0] = {10, 0.0727};
    }

    for (int s = 0; s < state.stageCount; ++s)
    {
        double coef[2 * spectreMaxSections] = {};
        const int n = state.stages[s].coefficients;
        designHalfBandCoefficients(n, state.stages[s].transition, coef);
        auto& a = state.branchA[s];
        auto& b = state.branchB[s];
        for (int i = 0; i < n; ++i)
        {
            // Coefficients 1, 3, 5, ... (counting from 1) go to branch A.
            auto& branch = (i % 2 == 0) ? a : b;
            branch.coef[branch.sections++] = coef[i];
        }
    }

    const double fo = state.factor * sampleRate;
    // A second-order high-pass at about 20.1 Hz (126.233 / 2 pi), designed for the oversampled
    // rate where it runs. Its numerator coefficients sum to zero, so it blocks DC in the images.
    const double w0 = 126.23308873684526 / fo;
    const double alpha = std::sin(w0) / 1.422603001719349;
    const double a0 = 1.0 + alpha;
    const double cw = std::cos(w0);
    state.postHighPass[0] = (1.0 + cw) / (2.0 * a0);
    state.postHighPass[1] = -(1.0 + cw) / a0;
    state.postHighPass[2] = state.postHighPass[0];
    state.postHighPass[3] = -2.0 * cw / a0;
    state.postHighPass[4] = (1.0 - alpha) / a0;

    state.prepared = true;
}

// Silences the signal memories but keeps the coefficients and the band designs, so no redesign is
// needed afterwards.
void clearSpectre(SpectreState& state)
{
    for (auto& channel : state.memory)
        for (auto& stage : channel)
            stage = {};
    for (auto& band : state.bandState)
        for (auto& channel : band)
            channel[0] = channel[1] = 0.0;
    for (auto& channel : state.postState)
        channel[0] = channel[1] = 0.0;
    for (auto& channel : state.dryHistory)
        std::fill(std::begin(channel), std::end(channel), 0.0);
    // resumeSpectre relies on this: it refills the history oldest first from slot 0, the slot read
    // next.
    state.dryIndex = 0;
    // Makes the next block jump to its blend instead of fading from the one left over.
    state.firstBlock = true;
}

void designSpectreBands(SpectreState& state, const SpectreBand (&bands)[spectreBands])
{
    const double fo = state.factor * state.rate;
    for (int b = 0; b < spectreBands; ++b)
    {
        SpectreBand wanted = bands[b];
        wanted.type = bandTypes[b];
        // An unchanged band costs no trigonometry. A changed one that still boosts keeps its
        // filter memory, so the sound carries on through the new coefficients.
        if (wanted == state.designed[b]) continue;
        state.designed[b] = wanted;

        // Bands boost or do nothing: a gain of zero or less switches the band off, and its memory
        // is cleared so that a later boost starts from silence.
        state.active[b] = wanted.gain > 0.0;
        if (!state.active[b])
        {
            for (auto& channel : state.bandState[b])
                channel[0] = channel[1] = 0.0;
            continue;
        }
        designBand(wanted.type, fo, wanted, state.bandCoef[b]);
    }
}

namespace
{
// Up-sampling, the saturated bands and down-sampling for N channels (channel[k] the channel
// of x[k]). Two go through it step by step side by side, so that their independent recursions
// overlap.
template <bool Fma, int N>
FAST_MATH_INLINE void stageKernel(SpectreState& state, const int* channel, const double* x, double* y)
{
    // Eight slots fit the largest factor: count goes 1, 2, 4, 8 and back. A fourth stage would
    // overrun them.
    double samples[N][8];
    for (int c = 0; c < N; ++c)
        samples[c][0] = x[c];
    int count = 1;

    for (int s = 0; s < state.stageCount; ++s)
    {
        // A separate buffer, because writing outputs 2i and 2i + 1 in place would overwrite inputs
        // not yet read.
        double expanded[N][8];
        for (int i = 0; i < count; ++i)
            for (int c = 0; c < N; ++c)
            {
                auto& m = state.memory[channel[c]][s];
                expanded[c][2 * i] = runBranch(state.branchA[s], m.upA, samples[c][i]);
                expanded[c][2 * i + 1] = runBranch(state.branchB[s], m.upB, samples[c][i]);
            }
        count *= 2;
        for (int c = 0; c < N; ++c)
            std::copy(expanded[c], expanded[c] + count, samples[c]);
    }

    // The active bands, listed once for all the oversampled samples.
    int active[spectreBands], activeCount = 0;
    for (int b = 0; b < spectreBands; ++b)
        if (state.active[b]) active[activeCount++] = b;
    for (int i = 0; i < count; ++i)
        for (int c = 0; c < N; ++c)
        {
            const double h = samples[c][i];
            double boosts = 0.0, images = 0.0;
            for (int k = 0; k < activeCount; ++k)
            {
                const int b = active[k];
                // The section's output minus its input leaves just what the band adds.
                const double u = runSection(state.bandCoef[b], state.bandState[b][channel[c]], h) - h;
                // u held within the peak; for its image the tanh's own bound on 3u does the hold.
                boosts += std::clamp(u, -boostPeak, boostPeak);
                images += fastmath::tanhWithin<Fma>(3.0 * u, 3.0 * boostPeak);
            }
            // The images' sum scaled once.
            const double z = runSection(state.postHighPass, state.postState[channel[c]], images * imageScale);
            // For one band with u = 0.1, well above the high-pass corner, the image is 0.7071
            // tanh(0.3) = 0.206 and the result h + 0.106.
            samples[c][i] = z + h - boosts;
        }

    for (int s = state.stageCount - 1; s >= 0; --s)
    {
        for (int i = 0; i < count / 2; ++i)
            for (int c = 0; c < N; ++c)
            {
                auto& m = state.memory[channel[c]][s];
                const double a = runBranch(state.branchA[s], m.downA, samples[c][2 * i]);
                // The even sample's branch A output pairs with branch B's from the previous odd
                // sample, so downLastB must be read before the next line replaces it. Writing slot
                // i in place is fine, as slots 2i and 2i + 1 have been read by then.
                const double out = 0.5 * (a + m.downLastB);
                m.downLastB = runBranch(state.branchB[s], m.downB, samples[c][2 * i + 1]);
                samples[c][i] = out;
            }
        count /= 2;
    }
    for (int c = 0; c < N; ++c)
        y[c] = samples[c][0];
}

template <bool Fma> FAST_MATH_INLINE void blockKernel(SpectreState& state, float* left, float* right, int n)
{
    bool anyActive = false;
    for (bool a : state.active)
        anyActive = anyActive || a;
    // Without a boosting band the output fades to the delayed dry signal. The stage still runs
    // meanwhile, so its filters are up to date when a boost returns.
    const double target = anyActive ? 1.0 : 0.0;

    if (state.firstBlock)
    {
        state.blend = target;
        state.firstBlock = false;
    }

    float* channels[2] = {left, right};
    for (int t = 0; t < n; ++t)
    {
        // Steps of 1/64, so a full fade takes 64 samples. The step is exact in binary, and min and
        // max stop it at the target.
        if (state.blend < target)
            state.blend = std::min(target, state.blend + 0.015625);
        else if (state.blend > target)
            state.blend = std::max(target, state.blend - 0.015625);

        double x[2], wet[2];
        for (int ch = 0; ch < 2; ++ch)
            x[ch] = withinHeadroom(channels[ch][t]);
        constexpr int both[2] = {0, 1};
        stageKernel<Fma, 2>(state, both, x, wet);
        for (int ch = 0; ch < 2; ++ch)
        {
            double& slot = state.dryHistory[ch][state.dryIndex];
            // Read before it is overwritten, the slot holds the input from spectreDryLength
            // samples ago.
            const double dry = slot;
            slot = x[ch];
            // At either end of the fade the chosen signal passes without the mixing arithmetic, so
            // a settled dry output equals the delayed, headroom-limited input exactly.
            channels[ch][t] = (float)(state.blend >= 1.0   ? wet[ch]
                                      : state.blend <= 0.0 ? dry
                                                           : dry + state.blend * (wet[ch] - dry));
        }
        state.dryIndex = state.dryIndex + 1 == spectreDryLength ? 0 : state.dryIndex + 1;
    }
}

double stagePortable(SpectreState& state, int channel, double x)
{
    double y;
    stageKernel<false, 1>(state, &channel, &x, &y);
    return y;
}
void blockPortable(SpectreState& state, float* left, float* right, int n)
{
    blockKernel<false>(state, left, right, n);
}
#if BRIZZER_X86
BRIZZER_WIDE double stageFma(SpectreState& state, int channel, double x)
{
    double y;
    stageKernel<true, 1>(state, &channel, &x, &y);
    return y;
}
BRIZZER_WIDE void blockFma(SpectreState& state, float* left, float* right, int n)
{
    blockKernel<true>(state, left, right, n);
}
#endif
} // namespace

// One channel's oversampled path alone, without the headroom limit, dry delay or fade of
// processSpectre. channel is 0 or 1, and the call advances the same filter memories that
// processSpectre uses.
double processSpectreStage(SpectreState& state, int channel, double x)
{
#if BRIZZER_X86
    if (widepath::active()) return stageFma(state, channel, x);
#endif
    return stagePortable(state, channel, x);
}

void processSpectre(SpectreState& state, float* left, float* right, int n)
{
#if BRIZZER_X86
    if (widepath::active()) return blockFma(state, left, right, n);
#endif
    blockPortable(state, left, right, n);
}
