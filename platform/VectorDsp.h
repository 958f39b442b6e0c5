#pragma once

// Our vector and FFT layer, shaped like the vDSP calls the convolution code was written
// against, so that code reads the same on every platform. Only the calls the modules use
// exist. The real FFT runs on our own AVX code for float where the processor allows, otherwise on
// FFTW; everything else is plain loops.
//
// Strides count elements of the pointed-to type, except the interleaved side of vDSP_ctoz and
// vDSP_ztoc, whose stride counts floats (doubles): 2 means consecutive (re, im) pairs.

#include <mutex>

using vDSP_Length = unsigned long;
using vDSP_Stride = long;

struct DSPComplex
{
    float real;
    float imag;
};

struct DSPDoubleComplex
{
    double real;
    double imag;
};

struct DSPSplitComplex
{
    float* realp;
    float* imagp;
};

struct DSPDoubleSplitComplex
{
    double* realp;
    double* imagp;
};

using FFTDirection = int;
using FFTRadix = int;

constexpr FFTDirection kFFTDirection_Forward = 1;
constexpr FFTDirection kFFTDirection_Inverse = -1;
constexpr FFTRadix kFFTRadix2 = 0;

struct VectorDspFftSetup;
struct VectorDspFftSetupD;
using FFTSetup = VectorDspFftSetup*;
using FFTSetupD = VectorDspFftSetupD*;

// --- set-ups: create and destroy off the audio thread ----------------------------------------

// A set-up for real transforms of 2^1 up to 2^log2n points. Returns nullptr when the radix is not
// kFFTRadix2 or log2n is above 24. Safe to call from several threads at once.
FFTSetup vDSP_create_fftsetup(vDSP_Length log2n, FFTRadix radix);
FFTSetupD vDSP_create_fftsetupD(vDSP_Length log2n, FFTRadix radix);

// Accept nullptr.
void vDSP_destroy_fftsetup(FFTSetup setup);
void vDSP_destroy_fftsetupD(FFTSetupD setup);

// --- packing ---------------------------------------------------------------------------------

// Moves n (re, im) pairs of c, taken every strideC floats, into z at stride strideZ. With
// strideC = 2 this packs 2n real samples: even-numbered ones to the real parts, odd-numbered to
// the imaginary parts.
void vDSP_ctoz(const DSPComplex* c, vDSP_Stride strideC, const DSPSplitComplex* z, vDSP_Stride strideZ,
               vDSP_Length n);
void vDSP_ctozD(const DSPDoubleComplex* c, vDSP_Stride strideC, const DSPDoubleSplitComplex* z,
                vDSP_Stride strideZ, vDSP_Length n);

// The inverse of vDSP_ctoz.
void vDSP_ztoc(const DSPSplitComplex* z, vDSP_Stride strideZ, DSPComplex* c, vDSP_Stride strideC,
               vDSP_Length n);
void vDSP_ztocD(const DSPDoubleSplitComplex* z, vDSP_Stride strideZ, DSPDoubleComplex* c, vDSP_Stride strideC,
                vDSP_Length n);

// --- real FFT, in place ----------------------------------------------------------------------

// Real FFT of N = 2^log2n points held as N/2 packed split-complex values (see vDSP_ctoz).
//
// Forward: element 0 receives 2 x the DC term in its real part and 2 x the Nyquist term in its
// imaginary part; element k (1 <= k < N/2) receives 2 x the DFT bin k, X[k] = sum x[n] e^(-2 pi i k n / N).
// Inverse: takes a spectrum in that layout and returns the unnormalised inverse, so a forward
// transform followed by an inverse one multiplies the signal by 2N.
//
// Preconditions: stride 1, 1 <= log2n <= the set-up's log2n (otherwise the data is left as it
// is). Allocates nothing, takes no lock. A set-up owns the work buffer its transforms run in, so
// transforms with one set-up must not overlap: threads that transform at the same time each need
// their own set-up.
void vDSP_fft_zrip(FFTSetup setup, const DSPSplitComplex* data, vDSP_Stride stride, vDSP_Length log2n,
                   FFTDirection direction);
void vDSP_fft_zripD(FFTSetupD setup, const DSPDoubleSplitComplex* data, vDSP_Stride stride, vDSP_Length log2n,
                    FFTDirection direction);

// --- fused real FFT steps of block convolution (our own, not vDSP-shaped) ---------------------

// The forward transform of the 2^log2n real values first[0 .. N/2-1] followed by
// second[0 .. N/2-1] into out, packed: the same values as vDSP_ctoz of the values followed by a
// forward vDSP_fft_zrip. False (nothing written) where vDSP_fft_zrip would leave the data as it is.
bool fftForwardFromHalves(FFTSetup setup, const float* first, const float* second, const DSPSplitComplex* out,
                          vDSP_Length log2n);

// The second half of the inverse transform of a packed spectrum, times scale, into out[0 .. N/2-1]:
// the same values as an inverse vDSP_fft_zrip, vDSP_ztoc and vDSP_vsmul of the second half. The
// spectrum is left as it is. False (nothing written) on the same conditions.
bool fftInverseSecondHalf(FFTSetup setup, const DSPSplitComplex* spectrum, float scale, float* out,
                          vDSP_Length log2n);

// For tests: set-ups created while this is false run every float transform on FFTW, so the two
// paths can be compared. True by default.
void setWideFftAllowed(bool allowed);
// Whether float set-ups can run the wide transform on this processor.
bool wideFftAvailable();

// --- plain vector operations -----------------------------------------------------------------

// *result = sum over i of a[i] b[i], in ascending i.
void vDSP_dotprD(const double* a, vDSP_Stride strideA, const double* b, vDSP_Stride strideB, double* result,
                 vDSP_Length n);

// c[i] = 0.
void vDSP_vclr(float* c, vDSP_Stride strideC, vDSP_Length n);

// c[i] = a[i] x *scalar. c may be a.
void vDSP_vsmul(const float* a, vDSP_Stride strideA, const float* scalar, float* c, vDSP_Stride strideC,
                vDSP_Length n);

// c[i] = a[i] + b[i]. c may be a or b.
void vDSP_vadd(const float* a, vDSP_Stride strideA, const float* b, vDSP_Stride strideB, float* c,
               vDSP_Stride strideC, vDSP_Length n);
