#pragma once

// The cassette's colour bank for the common base rate, compiled in from stored bits
// (tools/CassetteColourTableGenerator.cpp) and read in place: the 132 tape responses in table
// order, each as its eight FIRs for d = 1 .. 8 eighths of the response, each of `length` taps.
struct StoredColourBank
{
    double baseRate;
    int length;
    const double* taps;
};

extern const StoredColourBank storedColourBanks[];
extern const int storedColourBankCount;
