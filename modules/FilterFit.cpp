/*
 * Fits, for a sample rate above 44.1 kHz, a table that makes the modelled ladder match its own
 * 44.1 kHz response. For each cutoff on a log grid, fitRecord first finds the mapped cutoff that
 * comes closest, then fits a two-pole, two-zero section to the decibels left over. The weights and
 * residual it stores in the CorrectionFitContext are what biquadFitCost reads while simplexSearch
 * calls it. compensationLookup reads such a table back between its grid cutoffs.
 */
#include "FilterSimplex.h"
#include "LadderFit.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <vector>

namespace
{
using cplx = std::complex<double>;
constexpr double twoPi = 6.283185307179586;
constexpr double ln100 = 4.605170185988092;
constexpr int numPoints = CorrectionFitContext::numPoints;
constexpr int numCheckPoints = 256;
constexpr double fullRangeLimitDb = 12.0;

// |H|^2 of the ladder model at z = e^(-jw) with the one-pole coefficient p.
double ladderPower(cplx z, double p)
{
    // G has unity gain at z = 1 whatever p is, so p moves the corner and not the level. The extra
    // z in the denominator of H is the one-sample delay in the resonance feedback.
    const cplx G = (1.0 - p) * (0.76923076923 + 0.23076923076 * z) / (1.0 - p * z);
    const cplx G2 = G * G;
    const cplx G4 = G2 * G2;
    const cplx H = 1.5247874745187866 * G4 / (1.0 + 0.7567999489798625 * z * G4);
    return std::norm(H);
}

double powerToDb(double power)
{
    // 20 log10(max(|H|, 1e-30)); an undefined magnitude counts as the floor.
    return power > 1.0e-60 ? 10.0 * std::log10(power) : -600.0;
}

double correctionPowerAt(const CorrectionCoefficients& k, cplx z)
{
    const cplx z2 = z * z;
    const cplx num = k.b0 + k.b1 * z + k.b2 * z2;
    const cplx den = 1.0 + k.a1 * z + k.a2 * z2;
    return std::norm(num) / std::norm(den);
}

cplx unitDelay(double f, double fs)
{
    return std::polar(1.0, -twoPi * f / fs);
}

// Every fitted correction must stay within 12 dB over the whole band up to 0.45 fs.
bool withinRange(const CorrectionCoefficients& k, const cplx* check)
{
    // The negated comparison also rejects NaN; an undefined power arrives as -600 dB and fails the
    // limit too.
    for (int m = 0; m < numCheckPoints; ++m)
        if (!(std::abs(powerToDb(correctionPowerAt(k, check[m]))) <= fullRangeLimitDb)) return false;
    return true;
}

void fitRecord(LadderCompensation& rec, double fs)
{
    // The 20 kHz cap keeps every point below 22.05 kHz, the Nyquist frequency of the 44.1 kHz
    // target.
    const double top = std::min(0.45 * fs, 20000.0);
    cplx zFit[numPoints], zTarget[numPoints], check[numCheckPoints];
    double F[numPoints];
    for (int k = 0; k < numPoints; ++k)
    {
        F[k] = 20.0 * std::pow(top / 20.0, k / 63.0);
        zFit[k] = unitDelay(F[k], fs);
        zTarget[k] = unitDelay(F[k], 44100.0);
    }
    // This grid runs past the fitted band: at 96 kHz it reaches 43.2 kHz while the fit stops at 20
    // kHz.
    for (int m = 0; m < numCheckPoints; ++m)
        check[m] = unitDelay(20.0 * std::pow(0.45 * fs / 20.0, m / 255.0), fs);

    CorrectionFitContext context;
    context.sampleRate = fs;
    std::copy(std::begin(zFit), std::end(zFit), context.z);

    double target[numPoints];
    auto ladderDb = [&](int k, double cutoff)
    { return powerToDb(ladderPower(zFit[k], std::exp(-twoPi * cutoff / fs))); };
    // Captures by reference, so target and context.weight must hold the current cutoff's values
    // before a call.
    auto cutoffCost = [&](double u)
    {
        const double cutoff = std::exp(u);
        double sum = 0.0;
        for (int k = 0; k < numPoints; ++k)
            if (context.weight[k] != 0.0)
            {
                const double e = ladderDb(k, cutoff) - target[k];
                sum += context.weight[k] * e * e;
            }
        return sum;
    };

    // Poles start at 10 kHz and zeros at 11 kHz (natural logs), with -1 dB gain. The array then
    // carries the last accepted result down from 20 kHz to 200 Hz.
    double s[5] = {1.1, 9.210340371976184, 0.9, 9.305650551780507, -1.0};
    for (int i = LadderCompensation::numCutoffs - 1; i >= 0; --i)
    {
        const double fi = 200.0 * std::pow(100.0, i / 39.0);
        const double pTarget = std::exp(-twoPi * fi / 44100.0);
        for (int k = 0; k < numPoints; ++k)
        {
            target[k] = powerToDb(ladderPower(zTarget[k], pTarget));
            // Target levels of -40 dB or lower get no weight. At -20 dB w is 0.5, giving 0.25, or
            // 0.125 above 16 kHz.
            const double w = std::clamp((target[k] + 40.0) / 40.0, 0.0, 1.0);
            context.weight[k] = w * w * (F[k] <= 16000.0 ? 1.0 : 0.5);
        }

        // Mapped cutoff: a coarse scan, then a golden-section refinement around the best.
        const double lnFi = std::log(fi);
        double bestU = lnFi, bestCost = cutoffCost(lnFi);
        for (int j = 0; j <= 60; ++j)
        {
            const double u = lnFi - 1.2 + j * 0.025;
            const double cost = cutoffCost(u);
            if (cost < bestCost)
            {
                bestCost = cost;
                bestU = u;
            }
        }
        // One scan step either side of the best point forms the bracket; 30 cuts by 0.618 shrink
        // its width from 0.05 to about 3e-8.
        double a = bestU - 0.025, b = bestU + 0.025;
        for (int it = 0; it < 30; ++it)
        {
            const double h = b - a;
            const double x1 = b - 0.618034 * h, x2 = a + 0.618034 * h;
            if (cutoffCost(x2) > cutoffCost(x1))
                b = x2;
            else
                a = x1;
        }
        rec.logCutoff[i] = 0.5 * (a + b);

        const double mapped = std::exp(rec.logCutoff[i]);
        for (int k = 0; k < numPoints; ++k)
            context.residual[k] = target[k] - ladderDb(k, mapped);

        // Correction section: a simplex search per start; a result counts only with finite
        // coefficients that stay within the range limit. (The first cutoff's second start repeats
        // the first one exactly and could never win, so it is not run again.)
        const double wide = std::max(fi, 2000.0);
        const double extraStart[5] = {1.5, std::log(wide), 1.2, std::log(1.1 * wide), -1.0};
        const double* starts[2] = {s, extraStart};
        const int numStarts = i == LadderCompensation::numCutoffs - 1 ? 2 : 1;
        double accepted[5];
        bool found = false;
        double bestFit = 1e300;
        for (int r = 0; r < numStarts; ++r)
        {
            double result[5];
            const double cost =
                simplexSearch([&](const double* p) { return biquadFitCost(context, p); }, starts[r], result);
            CorrectionCoefficients k;
            // The order matters: correctionCoefficients fills k before withinRange reads it, and
            // an infinite cost already fails the first test.
            if (cost < bestFit && correctionCoefficients(result, fs, k) && withinRange(k, check))
            {
                bestFit = cost;
                std::copy(result, result + 5, accepted);
                found = true;
            }
        }
        // Without an accepted result s is unchanged, so this entry repeats the parameters of the
        // cutoff fitted before it.
        if (found) std::copy(accepted, accepted + 5, s);
        std::copy(s, s + 5, rec.params[i]);
    }
}
} // namespace

double ladderOnePoleResponse(double f, double cutoff, double sampleRate)
{
    return powerToDb(ladderPower(unitDelay(f, sampleRate), std::exp(-twoPi * cutoff / sampleRate)));
}

double compensationLookup(const double* values, int stride, double fc)
{
    // For example, fc = 2000 gives pos 19.5, halfway between entries 19 and 20. Capping i0 at 38
    // makes 20 kHz and above read the last entry with t = 1.
    const double pos = 39.0 * std::clamp(std::log(fc / 200.0) / ln100, 0.0, 1.0);
    const int i0 = std::min((int)std::floor(pos), 38);
    const double t = pos - i0;
    const double v0 = values[i0 * stride], v1 = values[(i0 + 1) * stride];
    return v0 + t * (v1 - v0);
}

bool correctionCoefficients(const double* p, double sampleRate, CorrectionCoefficients& out)
{
    // The logistic keeps the radius between 0 and 0.93 for any finite parameter, so the poles stay
    // inside the unit circle and the section is stable; p[0] = 0 gives 0.465.
    const double r1 = 0.93 / (1.0 + std::exp(-p[0]));
    const double w1 = twoPi * std::exp(p[1]) / sampleRate;
    const double r2 = 0.93 / (1.0 + std::exp(-p[2]));
    const double w2 = twoPi * std::exp(p[3]) / sampleRate;
    const double g = std::pow(10.0, p[4] / 20.0);
    CorrectionCoefficients k;
    k.b0 = g;
    k.b1 = -2.0 * g * r2 * std::cos(w2);
    k.b2 = g * r2 * r2;
    k.a1 = -2.0 * r1 * std::cos(w1);
    k.a2 = r1 * r1;
    // A huge log frequency overflows to infinity, whose cosine is NaN; out then gets the default
    // coefficients.
    const bool finite = std::isfinite(k.b0) && std::isfinite(k.b1) && std::isfinite(k.b2) &&
                        std::isfinite(k.a1) && std::isfinite(k.a2);
    out = finite ? k : CorrectionCoefficients{};
    return finite;
}

double biquadFitCost(const CorrectionFitContext& context, const double* p)
{
    CorrectionCoefficients k;
    // Infinity makes simplexSearch rank this point behind every finite one.
    if (!correctionCoefficients(p, context.sampleRate, k)) return std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (int i = 0; i < numPoints; ++i)
        if (context.weight[i] != 0.0)
        {
            const double e = powerToDb(correctionPowerAt(k, context.z[i])) - context.residual[i];
            sum += context.weight[i] * e * e;
        }
    return sum;
}

LadderCompensation designLadderCompensation(double sampleRate)
{
    LadderCompensation rec;
    // At 44.1 kHz or below the record is returned unfitted, with valid false.
    rec.valid = sampleRate > 44100.000001;
    rec.rate = sampleRate;
    if (rec.valid) fitRecord(rec, sampleRate);
    return rec;
}
