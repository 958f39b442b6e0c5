#pragma once

#include <complex>
#include <vector>

// Design routines for the cassette module's FIRs. They run while an engine prepares, allocate
// freely and keep no state; the caller passes the rate and lengths (see designCassetteLengths)
// and keeps the results.
//
// The spectra of the designs have 4097 bins on an 8192-point grid: bin k lies at
// k x baseRate / 8192 Hz.

// The cassette frequency axis: 20 x 1000^(i/127) Hz for i = 0 .. 127, rounded to two decimals.
// A literal table, so the stored frequencies never depend on the maths library.
extern const float cassetteFrequencyAxis[128];

// Gain at frequency f of a breakpoint curve: linear interpolation over ln(frequency), constant
// below the first and above the last breakpoint; frequencies (f and the breakpoints) below 1 Hz
// count as 1 Hz. With gainsInDb the interpolated value is in dB and is returned as a linear
// gain. freqs ascending. count < 1 gives 1 (flat).
double breakpointGain(double f, const float* freqs, const float* gains, int count, bool gainsInDb);

// Linear-phase FIR of firLength taps, symmetric about tap firHalf, whose response follows the
// breakpoint curve: frequency sampling on the 8192-point grid and a Hann window of firLength + 2
// points without its two zero end points. out is resized to firLength.
void designBreakpointFir(double baseRate, int firLength, int firHalf, std::vector<double>& out,
                         const float* freqs, const float* gains, int count, bool gainsInDb);

// Minimum-phase FIRs of minPhaseLength taps from a response in dB at the 128 points of
// cassetteFrequencyAxis, by the cepstral method on 8192 points. Appends nine entries to bank: an
// empty one (amount 0), then the responses scaled in dB by d/8 for d = 1 .. 8.
void designMinPhaseFir(double baseRate, int minPhaseLength, const float* responseDb,
                       std::vector<std::vector<double>>& bank);

// The same design for many responses at one rate and length: the transform buffers, each bin's
// place on the frequency axis and the taper are made once. One designer per thread.
class MinPhaseDesigner
{
public:
    MinPhaseDesigner(double baseRate, int minPhaseLength);
    ~MinPhaseDesigner();
    MinPhaseDesigner(const MinPhaseDesigner&) = delete;
    MinPhaseDesigner& operator=(const MinPhaseDesigner&) = delete;

    void design(const float* responseDb, std::vector<std::vector<double>>& bank);
    // The eight FIRs (d = 1 .. 8) one after another into firs, 8 x minPhaseLength values.
    void design(const float* responseDb, double* firs);

private:
    struct Work;
    Work* work;
};

// Minimum-phase FIR of length taps (at most 8192) by the same cepstral method, from a linear
// magnitude at the 4097 bins of the 8192-point grid; magnitudes below 1e-9 count as 1e-9.
void designMinPhaseFromMagnitude(const std::vector<double>& magnitude, int length, std::vector<double>& out);

// Radix-2 complex FFT in place; data.size() must be a power of two. The forward transform is
// unscaled (sign -1 in the exponent); the inverse divides by the size.
void fftInPlace(std::vector<std::complex<double>>& data, bool inverse);
