#pragma once

#include <vector>

// Converts an impulse response stored at 44.1 kHz into one for sampleRate that keeps its
// frequency response (not its sample values) up to about 20 kHz: a weighted least-squares fit of
// the spectrum, stressing the audible band, solved exactly by the Levinson recursion.
//
// out receives ceil(n x sampleRate / 44100) + 16 taps; the 16 extra taps hold the ringing that
// band-limiting adds at the end. DC gain carries over, so a slowly varying response comes out
// smaller by about 44100 / sampleRate. Meant for rates above 44.1 kHz; runs only while an engine
// prepares (allocates, costs about N x n kernel evaluations plus N^2).
void resampleImpulse(std::vector<float>& out, const float* taps, int n, double sampleRate);

// The fit itself, made afresh: what resampleImpulse gives for responses it has neither stored nor
// cached.
void fitImpulse(std::vector<float>& out, const float* taps, int n, double sampleRate);

// The weighting of the fit, in Hz: 1 from 0 to passEdge, 0.1 from there to topEdge (the top of
// the stored band, or the new Nyquist frequency when that is lower), stopWeight above it.
struct ResamplerBands
{
    double passEdge, topEdge, stopWeight;
};
ResamplerBands resamplerBands(double sampleRate);
