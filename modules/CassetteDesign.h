#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// The cassette's designs for one base rate: the band split, the detector weightings and the
// colour bank. They depend on the base rate alone (the lengths follow from it), so engines at the
// same base rate share one, made once per process; the common rate's bank is compiled in.

// Minimum-phase colour FIRs of `length` taps in one block: for each of the 132 tape responses in
// table order, eight FIRs, the response scaled in dB by 1/8 .. 8/8.
struct CassetteColourBank
{
    const double* taps = nullptr;
    int length = 0;

    // FIR of eighths 1 .. 8 of response r.
    const double* fir(int r, int eighths) const
    {
        return taps + ((size_t)r * 8 + (size_t)(eighths - 1)) * (size_t)length;
    }
};

struct CassetteDesign
{
    std::vector<double> splitFir;        // band-split low-pass, firLength taps
    std::vector<double> lowDetectorFir;  // weighting of the low band's detector
    std::vector<double> highDetectorFir; // weighting of the high band's detector

    const double* storedBank = nullptr; // the compiled-in bank, or null
    std::vector<double> designedBank;   // else the bank designed here
    int bankLength = 0;

    CassetteColourBank colourBank() const
    {
        return {storedBank != nullptr ? storedBank : designedBank.data(), bankLength};
    }
};

// The designs for a base rate with the breakpoint FIRs' length and centre and the colour FIRs'
// length (see designCassetteLengths): the shared one when it exists or is being made, else made
// now. Preparation only.
std::shared_ptr<const CassetteDesign> cassetteDesignFor(double baseRate, int firLength, int firHalf,
                                                        int minPhaseLength);
