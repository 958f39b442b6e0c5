#pragma once
// The echo buss's and the vulf's stored responses fitted to the common rates above 44.1 kHz,
// written at build time by tools/ImpulseFitTableGenerator.cpp with the resampler's own fit, so
// that a first prepare at these rates copies them.
struct StoredImpulseFit
{
    double rate;
    const float* source; // the stored 44.1 kHz response it was fitted from
    int sourceLength;
    const float* taps;
    int length;
};
extern const StoredImpulseFit storedImpulseFits[];
extern const int storedImpulseFitCount;
