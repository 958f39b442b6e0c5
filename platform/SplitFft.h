#pragma once

// The single-precision real FFT of the vector layer on processors with AVX and FMA: a Stockham
// complex FFT of N/2 points run straight on the split arrays, with the real-input split step
// before or after it. Same layout and scaling as vDSP_fft_zrip (see VectorDsp.h). Internal to
// the platform layer.

#include <memory>
#include <vector>

namespace splitfft
{
constexpr int minLog2n = 4;
constexpr int maxLog2n = 12;

// True when the wide path runs (widepath::active()).
bool available();

// One size's tables, made once and shared, immutable, by the transforms that hold it.
struct TableSet;

class RealTransform
{
public:
    // Tables and work memory for sizes minLog2n up to min(log2n, maxLog2n). False (nothing to
    // serve) when log2n is below minLog2n. Allocates; not for the audio thread. The tables of a size
    // are made once and shared by every transform that holds them; only the work memory is this
    // transform's own.
    bool build(int log2n);

    bool covers(int log2n) const { return log2n >= minLog2n && log2n <= largest; }

    // The calls below need covers(log2n) and available(). They allocate nothing and touch no
    // memory but their arguments and this object's own; the shared tables they only read.

    // In place on N/2 packed values.
    void forward(float* re, float* im, int log2n);
    void inverse(float* re, float* im, int log2n);

    // The forward transform of first[0 .. N/2-1] followed by second[0 .. N/2-1], packed into re, im.
    void forwardFromHalves(const float* first, const float* second, float* re, float* im, int log2n);
    // The second half of the inverse transform, times scale, into out[0 .. N/2-1]; the spectrum is
    // only read.
    void inverseSecondHalf(const float* re, const float* im, float scale, float* out, int log2n);

    // Where the tables of a size start (null when not covered): transforms of one size share them.
    const void* tablesAddress(int log2n) const;

private:
    friend struct TableSet;

    struct Tables
    {
        // e^(-2 pi i r / M), r < M, for M = N/2 complex points; the same at 2r and 3r (r < M/4) for
        // the radix-4 stage at span 1, and at (r & ~3), 2 (r & ~3), 3 (r & ~3) for the one at span 4;
        // repeated in pairs and in fours (r < M/2) for the radix-2 stages at spans 2 and 4;
        // e^(-2 pi i k / N), k < M, for the real split step.
        const float *rootRe, *rootIm, *doubleRe, *doubleIm, *tripleRe, *tripleIm, *quad1Re, *quad1Im,
            *quad2Re, *quad2Im, *quad3Re, *quad3Im, *pairRe, *pairIm, *quadRe, *quadIm, *splitRe, *splitIm;
        // M = 64 only (else null): e^(-2 pi i b k1 / M) at [8 (k1 - 1) + l], 0 < k1 < 8, for b = l
        // and for lane l holding b in the shuffled order of the 64-point kernel.
        const float *eightRe, *eightIm, *eightShuffledRe, *eightShuffledIm;
        // M = 128, 256, 512 only (else null): w^(q k) at [64 (q - 1) + k], 0 < q < M / 64, k < 64.
        const float *joinRe, *joinIm;
    };

    int largest = 0;
    std::shared_ptr<const TableSet> tableSets[maxLog2n + 1];
    Tables tables[maxLog2n + 1] = {}; // copied from tableSets: one indirection fewer in a transform
    std::vector<float> workMemory;
    float* work[3][2] = {}; // three scratch arrays of re, im

    void complexForward(const float* xr, const float* xi, float* yr, float* yi, float* tr, float* ti,
                        int log2m) const;
    // complexForward for M = 64 R, R = 2, 4, 8: R 64-point transforms of the rows x[R n + q]
    // (gathered into t), joined by one radix-R pass into y.
    void composite(const float* xr, const float* xi, float* yr, float* yi, float* tr, float* ti,
                   int log2m) const;
    // The inverse transform of a packed spectrum, left as M = N/2 complex values in outRe, outIm
    // (which may be re, im or work[1]): z[n] = x[2n] + i x[2n+1].
    void inverseComplex(const float* re, const float* im, float* outRe, float* outIm, int log2n);
    // The real split step after the complex DFT left in work[0], and before the one of work[0].
    void finishForward(float* re, float* im, int log2n);
    void startInverse(const float* re, const float* im, int log2n);
    // forwardFromHalves and inverseSecondHalf at N = 128, the convolver's size, in registers, and
    // at every other size.
    void forwardFromHalves128(const float* first, const float* second, float* re, float* im) const;
    void inverseSecondHalf128(const float* re, const float* im, float scale, float* out) const;
    void forwardFromHalvesAnySize(const float* first, const float* second, float* re, float* im, int log2n);
    void inverseSecondHalfAnySize(const float* re, const float* im, float scale, float* out, int log2n);
};

// The sizes whose tables some transform holds now: a size's tables go with its last holder.
int liveTableSets();
} // namespace splitfft
