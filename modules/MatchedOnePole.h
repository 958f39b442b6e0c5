#pragma once

// Coefficients of H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct MatchedOnePoleCoefficients
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// Designs, for sample rate fs, a second-order filter whose response matches the one-pole
// low-pass y += (x - y) E with corner f as it sounds at 44.1 kHz, from 1 Hz to
// min(0.45 fs, 20 kHz): ten Steiglitz-McBride passes of a least-squares fit on 400 points.
// Pure function; the result depends only on f and fs. Callers check stability themselves.
void fitMatchedOnePole(double f, double fs, MatchedOnePoleCoefficients& out);

// True for finite coefficients whose poles lie inside the unit circle (|a2| < 1, |a1| < 1 + a2).
bool isStableMatchedSection(const MatchedOnePoleCoefficients& c);
