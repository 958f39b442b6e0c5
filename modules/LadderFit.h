#pragma once

#include <complex>

// The filter module's compensation fit: above 44.1 kHz a mapped cutoff and a correction section
// make the ladder sound as it does at 44.1 kHz. Free of the framework, so the table generator
// builds the same fit.

// The compensation fit for one rate.
struct LadderCompensation
{
    static constexpr int numCutoffs = 40; // 200 Hz to 20 kHz, evenly in log frequency
    bool valid = false;                   // the rate is above 44.1 kHz and the fit was made
    double rate = 44100.0;
    double logCutoff[numCutoffs] = {}; // ln of the cutoff to give the ladder at this rate
    double params[numCutoffs][5] = {}; // the correction section's p0..p4
};

struct CorrectionCoefficients
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// Fills out for the rate: the fit compiled in for the common rates, else from the process-wide
// cache, or fits it and caches it (up to 16 rates). Thread-safe; slow on a miss; for
// preparation only.
void fitLadderCompensation(LadderCompensation& out, double sampleRate);

// The fit itself, without tables or cache.
LadderCompensation designLadderCompensation(double sampleRate);

// The fits compiled in (written by the table generator from designLadderCompensation), or null
// for a rate without one.
const LadderCompensation* storedLadderCompensation(double sampleRate);
extern const double storedLadderCompensationRates[];
extern const int storedLadderCompensationCount;

// Magnitude in dB at f of the small-signal model of the ladder (LPF24, resonance 0.1, drive 1.2).
double ladderOnePoleResponse(double f, double cutoff, double sampleRate);

// Table lookup at cutoff fc, linear in log frequency between the 40 fitted cutoffs.
double compensationLookup(const double* values, int stride, double fc);

// The correction section of parameters p at rate fs; false (and unity) when any coefficient
// would not be finite.
bool correctionCoefficients(const double* p, double sampleRate, CorrectionCoefficients& out);

// The fit's cost of a correction section: the weighted squared dB error against a residual curve.
struct CorrectionFitContext
{
    static constexpr int numPoints = 64;
    double sampleRate = 48000.0;
    std::complex<double> z[numPoints]; // e^(-j w_k)
    double weight[numPoints] = {};
    double residual[numPoints] = {};
};
double biquadFitCost(const CorrectionFitContext& context, const double* p);
