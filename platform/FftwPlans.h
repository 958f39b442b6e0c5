#pragma once

#include <fftw3.h>

// Before any plan is made, anywhere in the process: FFTW's planners (single and double) take a
// lock of their own from then on, so plans made at once on several threads, by this binary or by
// any other user of the system's FFTW in the same host, cannot corrupt each other. Called by the
// shared plans below; code that plans directly calls it first.
void makeFftwPlannersThreadSafe();

// FFTW plans for 2^log2n single-precision points, made once per process and never destroyed, for
// callers outside the vector layer that run them with FFTW's new-array execute. The arrays they
// run on must come from fftwf_malloc (the plans were made on such arrays) and be out of place.
// realForward: 2^log2n reals into 2^(log2n-1) + 1 interleaved bins; realInverse: back, destroying
// its input and without the 1/n. False when FFTW could not make them (log2n outside 1..24, or out
// of memory).
struct FloatFftPlans
{
    fftwf_plan realForward = nullptr, realInverse = nullptr;
};
bool sharedFloatFftPlans(int log2n, FloatFftPlans& plans);

// The same in double precision, for arrays from fftw_malloc (fftw_alloc_real / fftw_alloc_complex).
struct DoubleFftPlans
{
    fftw_plan realForward = nullptr, realInverse = nullptr;
};
bool sharedDoubleFftPlans(int log2n, DoubleFftPlans& plans);
