#pragma once

#include <cstdint>

// The cassette's colour banks for the common base rates, designed when the program is built by
// the same minimum-phase design the set-up runs for other rates (tools/
// CassetteColourTableGenerator.cpp). Per rate: the 132 tape responses in table order, each as its
// eight FIRs for d = 1 .. 8 eighths of the response, each of `length` taps, as the bit patterns of
// the doubles.
struct StoredColourBank
{
    double baseRate;
    int length;
    const std::uint64_t* taps;
};

extern const StoredColourBank storedColourBanks[];
extern const int storedColourBankCount;
