#include "CassetteDesign.h"

#include "CassetteColourTables.h"
#include "CassetteTables.h"
#include "DesignCache.h"
#include "FirDesign.h"
#include "../platform/WorkerPool.h"

#include <atomic>

namespace
{
// Band split: a gentle linear-phase low-pass, linear gains.
constexpr float splitFreqs[17] = {40,   500,  630,  800,  1000, 1250,  1600,  2000, 2500,
                                  3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000};
constexpr float splitGains[17] = {1,       0.9947f, 0.9885f, 0.9793f, 0.9669f, 0.9477f,
                                  0.9163f, 0.8732f, 0.8128f, 0.7282f, 0.6179f, 0.4996f,
                                  0.3683f, 0.2466f, 0.1405f, 0.0603f, 0};

// Detector weightings, dB: the low band's flat to 1.6 kHz and falling above, the high band's 60 dB
// down below 500 Hz and rising to 0 dB at 20 kHz.
constexpr float lowDetectorFreqs[13] = {20,   1600, 2000,  2500,  3150,  4000, 5000,
                                        6300, 8000, 10000, 12500, 16000, 20000};
constexpr float lowDetectorDb[13] = {0,       0,        -0.375f,  -0.875f,  -1.75f,  -3.125f, -4.875f,
                                     -7.375f, -10.625f, -14.375f, -19.875f, -27.75f, -33.75f};
constexpr float highDetectorFreqs[13] = {20,   500,  800,  1000, 1250, 1600, 2000,
                                         2500, 3150, 4000, 5000, 6300, 20000};
constexpr float highDetectorDb[13] = {-60,      -60,      -29.5f, -26.875f, -24,     -20.625f, -17.625f,
                                      -14.625f, -11.625f, -8.75f, -5.875f,  -4.625f, 0};

const double* storedBankFor(double baseRate, int length)
{
    for (int b = 0; b < storedColourBankCount; ++b)
        if (storedColourBanks[b].baseRate == baseRate && storedColourBanks[b].length == length)
            return storedColourBanks[b].taps;
    return nullptr;
}

// The 132 minimum-phase designs of a bank cost 1,320 transforms of 8192 points and are
// independent: the process's pool shares them out, each thread writing its responses' place in
// the block.
std::vector<double> designColourBank(double baseRate, int length)
{
    const size_t perResponse = 8 * (size_t)length;
    std::vector<double> bank((size_t)cassetteNumResponses * perResponse);
    std::atomic<int> next{0};
    WorkerPool::shared().shareOut(
        [&]
        {
            if (next.load() >= cassetteNumResponses) return; // all taken: no designer to set up
            try
            {
                MinPhaseDesigner designer(baseRate, length);
                for (int r = next++; r < cassetteNumResponses; r = next++)
                    designer.design(cassetteTapeResponses[r], bank.data() + (size_t)r * perResponse);
            }
            catch (...)
            {
                next = cassetteNumResponses; // the others stop too
                throw;
            }
        });
    return bank;
}
} // namespace

std::shared_ptr<const CassetteDesign> cassetteDesignFor(double baseRate, int firLength, int firHalf,
                                                        int minPhaseLength)
{
    // The last few rates stay cached between preparations.
    static DesignCache<double, CassetteDesign> cache(8);
    return cache.get(baseRate,
                     [=]
                     {
                         CassetteDesign d;
                         designBreakpointFir(baseRate, firLength, firHalf, d.splitFir, splitFreqs, splitGains,
                                             17, false);
                         designBreakpointFir(baseRate, firLength, firHalf, d.lowDetectorFir, lowDetectorFreqs,
                                             lowDetectorDb, 13, true);
                         designBreakpointFir(baseRate, firLength, firHalf, d.highDetectorFir,
                                             highDetectorFreqs, highDetectorDb, 13, true);
                         d.bankLength = minPhaseLength;
                         d.storedBank = storedBankFor(baseRate, minPhaseLength);
                         if (d.storedBank == nullptr)
                             d.designedBank = designColourBank(baseRate, minPhaseLength);
                         return d;
                     });
}
