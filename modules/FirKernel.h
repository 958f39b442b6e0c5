#pragma once

#include "../platform/WidePath.h"

// The direct-form FIR routine every module shares. It keeps no state: the caller owns the taps,
// a contiguous history and the output.
//
// History convention: history[0 .. numTaps-2] are the numTaps-1 most recent past inputs, oldest
// first, and history[numTaps-1+n] is the input that belongs to output n, so
//
//     out[n] = sum over k = 0 .. numTaps-1 of taps[k] * history[numTaps-1+n-k]
//
// with the terms added in ascending k from zero. The kernel reads history[0 .. numTaps-2+numOut]
// only and writes out[0 .. numOut-1] only (overwriting). out must overlap neither input.
// numTaps <= 0 writes numOut zeros; numOut <= 0 writes nothing.
//
// Safe on the audio thread and from several threads at once: no allocation, no locks.
void applyFir(const double* taps, int numTaps, const double* history, double* out, int numOut);

// The two implementations behind applyFir, exposed so that tests and benchmarks can pin one.
//
// Portable: groups of 8 outputs, then one at a time; every product and sum rounded separately,
// so the result equals a plain ascending multiply-then-add loop bit for bit.
void applyFirPortable(const double* taps, int numTaps, const double* history, double* out, int numOut);

// Wide: groups of 32, 16 and 8 outputs in 4-wide registers, then one at a time; every step is a fused
// multiply-add, so the result equals an ascending std::fma chain bit for bit. Only call it when
// widepath::supported() is true (it executes AVX and FMA instructions).
void applyFirAvx(const double* taps, int numTaps, const double* history, double* out, int numOut);

// Heads in single precision, for a convolver whose tail is single precision anyway: response j's
// numTaps taps start at taps + j * numTaps, and
//
//     outs[j][n] = (double)(sum over k of taps[j numTaps + k] * history[numTaps-1+n-k]) + (double)adds[j][n]
//
// with the sum formed in float in ascending k from zero. The wide build (eight lanes, fused) and
// the portable one (four lanes, unfused) differ in the last bits; each sum stays within
// numTaps x 2^-24 of the sum of its terms' magnitudes. The same conventions as applyFir; no
// outs[j] may overlap an input.
void applyFirFloat(const float* taps, int numTaps, int numResponses, const float* history,
                   double* const* outs, const float* const* adds, int numOut);
