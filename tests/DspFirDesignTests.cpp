/*
 * Checks linear-phase and minimum-phase FIR designs by measuring the taps they return. Expected
 * values come from closed forms, such as a flat response giving an impulse, from evaluating the
 * taps at one frequency, and from a slower minimum-phase design kept here as a reference. A
 * minimum-phase design appends nine entries per response to a bank: the one for amount 0 stays
 * empty, and amounts 1 to 8 hold filters. Where lengths come from a cassette state, they must be
 * set before the design that reads them. The last test ties the stored banks to the same design,
 * so a change that moves the taps has to reach both.
 */
#include "../modules/Cassette.h"
#include "../modules/CassetteColourTables.h"
#include "../modules/CassetteTables.h"
#include "../modules/FirDesign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
// Evaluates the filter's transfer function at one frequency by direct summation, so the result is
// not tied to an FFT grid. A delay changes only the phase of the sum, which lets the same function
// measure filters centred on a middle tap and filters that start at tap 0.
double magnitudeDb(const std::vector<double>& taps, double hz, double rate)
{
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < taps.size(); ++i)
        sum += taps[i] * std::polar(1.0, -2.0 * std::numbers::pi * hz / rate * (double)i);
    return 20.0 * std::log10(std::abs(sum));
}

struct Lengths
{
    // The breakpoint filter has an odd length with its centre at firHalf, as in 255 = 2 * 127 + 1.
    // The minimum-phase length is a separate figure and no fixed offset from it: 2 more at 44.1
    // and 48 kHz, 4 more at 96 kHz.
    double rate;
    int firLength, firHalf, minPhaseLength;
};
const Lengths rates[] = {{44100.0, 255, 127, 257}, {48000.0, 279, 139, 281}, {96000.0, 555, 277, 559}};
} // namespace

TEST(DspFirDesign, LengthsPerRateAndTheDesignsFollowThem)
{
    const float freqs[] = {100.0f, 10000.0f};
    const float gains[] = {1.0f, 0.5f};
    const std::vector<float> flatDb(128, 0.0f);
    for (const auto& expected : rates)
    {
        SCOPED_TRACE(expected.rate);
        CassetteState state;
        // Has to come first: the two designs below take their rate and lengths from this state.
        designCassetteLengths(state, expected.rate);
        EXPECT_EQ(state.firLength, expected.firLength);
        EXPECT_EQ(state.firHalf, expected.firHalf);
        EXPECT_EQ(state.minPhaseLength, expected.minPhaseLength);

        // Starts with three stale values so that a design which appended to the vector would end
        // at 258 taps instead of 255 and fail the size check.
        std::vector<double> fir(3, 9.0);
        designBreakpointFir(state.baseRate, state.firLength, state.firHalf, fir, freqs, gains, 2, false);
        EXPECT_EQ(fir.size(), (size_t)expected.firLength);

        std::vector<std::vector<double>> bank;
        designMinPhaseFir(state.baseRate, state.minPhaseLength, flatDb.data(), bank);
        ASSERT_EQ(bank.size(), 9u);
        // Starts at 1 because entry 0, the amount that applies no filter, holds no taps.
        for (size_t e = 1; e < 9; ++e)
            EXPECT_EQ(bank[e].size(), (size_t)expected.minPhaseLength);
    }
}

TEST(DspFirDesign, FlatBreakpointsGiveAWindowedImpulseInBothForms)
{
    for (const auto& r : rates)
    {
        SCOPED_TRACE(r.rate);
        const float freqs[] = {30.0f, 1000.0f, 15000.0f};
        // A gain of 1 and a level of 0 dB are the same flat curve, so both forms must lead to the
        // same filter.
        const float linearOnes[] = {1.0f, 1.0f, 1.0f};
        const float zeroDb[] = {0.0f, 0.0f, 0.0f};
        std::vector<double> linear, decibel;
        designBreakpointFir(r.rate, r.firLength, r.firHalf, linear, freqs, linearOnes, 3, false);
        designBreakpointFir(r.rate, r.firLength, r.firHalf, decibel, freqs, zeroDb, 3, true);

        // Compared exactly, not within a tolerance: 0 dB has to convert to precisely 1.0, after
        // which both designs do the same arithmetic.
        EXPECT_EQ(linear, decibel);
        // A flat response of one transforms to a single impulse at the centre tap. The window must
        // be one there, and it has nothing to shape elsewhere because the other taps are already
        // zero.
        EXPECT_NEAR(linear[(size_t)r.firHalf], 1.0, 1e-12);
        for (int i = 0; i < r.firLength; ++i)
        {
            if (i == r.firHalf) continue;
            ASSERT_NEAR(linear[(size_t)i], 0.0, 1e-12) << "tap " << i;
        }
    }
}

TEST(DspFirDesign, BreakpointFirIsLinearPhaseAndFollowsTheCurve)
{
    // A fall of 12 dB between 1 and 16 kHz, linear in log frequency.
    const float freqs[] = {1000.0f, 16000.0f};
    // The span is four octaves, so the slope is 3 dB per octave: 2 kHz expects -3 dB, 4 kHz -6 dB
    // and 8 kHz -9 dB.
    const float gainsDb[] = {0.0f, -12.0f};
    for (const auto& r : rates)
    {
        SCOPED_TRACE(r.rate);
        std::vector<double> fir;
        designBreakpointFir(r.rate, r.firLength, r.firHalf, fir, freqs, gainsDb, 2, true);
        // Mirror symmetry about the centre tap is what makes the phase linear, with a constant
        // delay of firHalf samples.
        for (int t = 1; t <= r.firHalf; ++t)
            ASSERT_NEAR(fir[(size_t)(r.firHalf - t)], fir[(size_t)(r.firHalf + t)], 1e-15) << t;

        // 200 Hz and 18 kHz lie outside the breakpoints and check that the end gains are held, at
        // 0 and -12 dB. The 0.1 dB allowance covers what a finite, windowed filter loses against
        // the ideal curve.
        for (double hz : {200.0, 2000.0, 4000.0, 8000.0, 12000.0, 18000.0})
        {
            const double expectedDb = 20.0 * std::log10(breakpointGain(hz, freqs, gainsDb, 2, true));
            EXPECT_NEAR(magnitudeDb(fir, hz, r.rate), expectedDb, 0.1) << hz << " Hz";
        }
    }
}

TEST(DspFirDesign, BreakpointGainInterpolatesOverLogFrequency)
{
    const float twoF[] = {100.0f, 1000.0f};
    const float linear[] = {0.0f, 1.0f};
    const float decibels[] = {0.0f, -20.0f};
    // The lower breakpoint is raised to 1 Hz before its logarithm is taken. At sqrt(10) Hz that
    // gives half way between 1 and 10 Hz; with 0.1 Hz left as it is, the answer would be 0.75.
    const float belowOneHz[] = {0.1f, 10.0f};
    // The first two breakpoints both end up at 1 Hz and form an interval of zero width, which must
    // not be divided by. 10 Hz then lies half way from 1 to 100 Hz, between gains 3 and 2, giving
    // 2.5.
    const float bothBelowOneHz[] = {0.25f, 0.5f, 100.0f};
    const float three[] = {2.0f, 4.0f, 8.0f};
    const float threeGains[] = {1.0f, 3.0f, 2.0f};
    // About 316 Hz. Interpolating over Hz would give (316 - 100) / 900, roughly 0.24, so the
    // expected 0.5 tells the two scales apart.
    const double geometricMean = std::sqrt(100.0 * 1000.0);

    struct Case
    {
        const char* what;
        double f;
        const float* freqs;
        const float* gains;
        int count;
        // Says how the gains are given; the result is a linear gain either way. Half way from 0 to
        // -20 dB is -10 dB, or about 0.316, whereas averaging the linear gains 1 and 0.1 would
        // give 0.55. With no breakpoints the result is 1 even in dB form.
        bool inDb;
        double expected;
    };
    const Case cases[] = {
        {"midpoint in log frequency, not in Hz", geometricMean, twoF, linear, 2, false, 0.5},
        {"a quarter of the way", std::pow(10.0, 2.25), twoF, linear, 2, false, 0.25},
        {"below the first breakpoint", 20.0, twoF, linear, 2, false, 0.0},
        {"at the first breakpoint", 100.0, twoF, linear, 2, false, 0.0},
        {"above the last breakpoint", 20000.0, twoF, linear, 2, false, 1.0},
        {"0 Hz counts as 1 Hz", 0.0, twoF, linear, 2, false, 0.0},
        {"dB interpolated, then made linear", geometricMean, twoF, decibels, 2, true, std::pow(10.0, -0.5)},
        {"above the last, in dB", 30000.0, twoF, decibels, 2, true, 0.1},
        {"a breakpoint below 1 Hz counts as 1 Hz", std::sqrt(10.0), belowOneHz, linear, 2, false, 0.5},
        {"below 1 Hz takes the first gain", 0.5, belowOneHz, linear, 2, false, 0.0},
        {"two breakpoints at 1 Hz", 10.0, bothBelowOneHz, threeGains, 3, false, 3.0 + (2.0 - 3.0) * 0.5},
        {"second interval", std::sqrt(32.0), three, threeGains, 3, false, 2.5},
        {"single breakpoint", 5000.0, three, threeGains, 1, false, 1.0},
        {"no breakpoints is flat", 5000.0, three, threeGains, 0, true, 1.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(breakpointGain(c.f, c.freqs, c.gains, c.count, c.inDb), c.expected, 1e-6) << c.what;
}

TEST(DspFirDesign, FrequencyAxisTable)
{
    // Literal values pin the start of the table independently of the formula used further down.
    const float start[] = {20.0f, 21.12f, 22.3f, 23.54f, 24.86f, 26.25f};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(cassetteFrequencyAxis[i], start[i]);
    EXPECT_EQ(cassetteFrequencyAxis[127], 20000.0f);
    for (int i = 0; i < 128; ++i)
    {
        // The 128 points are evenly spaced in log frequency over three decades, and the table
        // holds them rounded to two decimals. Point 1 is 20 * 1000^(1/127) = 21.118, stored as
        // 21.12. The rounding is done in double before the cast, which is what makes an exact
        // comparison possible.
        const double exact = 20.0 * std::pow(1000.0, i / 127.0);
        EXPECT_EQ(cassetteFrequencyAxis[i], (float)(std::round(exact * 100.0) / 100.0)) << i;
    }
}

TEST(DspFirDesign, MinPhaseOfAFlatResponseIsAnImpulseForEveryAmount)
{
    const std::vector<float> flat(128, 0.0f);
    std::vector<std::vector<double>> bank(2, std::vector<double>{42.0}); // earlier entries stay
    designMinPhaseFir(44100.0, 257, flat.data(), bank);
    // The second call shows that designs accumulate: two existing entries plus two runs of nine
    // make 20.
    designMinPhaseFir(44100.0, 257, flat.data(), bank);

    ASSERT_EQ(bank.size(), 2u + 18u);
    EXPECT_EQ(bank[0], std::vector<double>{42.0});
    for (int r = 0; r < 2; ++r)
    {
        // The runs start at entries 2 and 11, and amount d sits d places after its start.
        const auto base = (size_t)(2 + 9 * r);
        EXPECT_TRUE(bank[base].empty()) << "amount 0";
        for (size_t d = 1; d <= 8; ++d)
        {
            const auto& fir = bank[base + d];
            ASSERT_EQ(fir.size(), 257u);
            // The impulse is at tap 0 here, not in the middle, since a minimum-phase filter puts
            // its energy as early as it can. Scaling a level of 0 dB by an amount leaves 0 dB, so
            // the eight filters are alike.
            EXPECT_NEAR(fir[0], 1.0, 1e-12) << "d " << d;
            for (size_t n = 1; n < fir.size(); ++n)
                ASSERT_NEAR(fir[n], 0.0, 1e-12) << "d " << d << ", tap " << n;
        }
    }
}

TEST(DspFirDesign, MinPhaseFollowsTheResponseScaledByTheAmount)
{
    // A tilt from 0 dB at 20 Hz to -12 dB at 20 kHz, linear in log frequency.
    std::vector<float> tilt(128);
    // The frequency axis is evenly spaced in log frequency, so a level that is linear in the index
    // is also linear in log frequency.
    for (int i = 0; i < 128; ++i)
        tilt[(size_t)i] = -12.0f * (float)i / 127.0f;

    for (const auto& r : rates)
    {
        SCOPED_TRACE(r.rate);
        std::vector<std::vector<double>> bank;
        designMinPhaseFir(r.rate, r.minPhaseLength, tilt.data(), bank);
        for (int d : {2, 4, 8})
            for (double hz : {200.0, 1000.0, 4000.0, 12000.0})
            {
                // The amount scales the level in dB, not the linear gain. 200 Hz is a third of the
                // way from 20 Hz to 20 kHz, so the full level is -4 dB, and amounts 2, 4 and 8
                // give -1, -2 and -4 dB.
                const double fullDb = -12.0 * std::log(hz / 20.0) / std::log(1000.0);
                EXPECT_NEAR(magnitudeDb(bank[(size_t)d], hz, r.rate), fullDb * d / 8.0, 0.15)
                    << "d " << d << ", " << hz << " Hz";
            }

        // Among causal filters with one magnitude response, the minimum-phase one has the
        // largest first tap: the exponential of the mean log magnitude over the whole circle.
        double meanLog = 0.0;
        for (int k = 0; k < 8192; ++k)
        {
            // Bins past the middle mirror those below it, so k and 8192 - k give the same
            // frequency. The clamp holds the end levels outside 20 Hz to 20 kHz, as the response
            // does.
            const double hz = std::clamp(std::min(k, 8192 - k) * r.rate / 8192.0, 20.0, 20000.0);
            // The factor log(10) / 20 turns dB into a natural logarithm, so that std::exp can undo
            // it below.
            meanLog += -12.0 * std::log(hz / 20.0) / std::log(1000.0) * std::log(10.0) / 20.0;
        }
        meanLog /= 8192.0;
        for (int d : {1, 4, 8})
            EXPECT_NEAR(bank[(size_t)d][0], std::exp(meanLog * d / 8.0), 2e-3) << "d " << d;
    }
}

TEST(DspFirDesign, FftInPlaceMatchesTheDftAndRoundTrips)
{
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    // Length 1 covers the transform that has nothing to do, and 8192 is the grid of the reference
    // design below.
    for (size_t n : {1u, 2u, 8u, 16u, 8192u})
    {
        SCOPED_TRACE(n);
        std::vector<std::complex<double>> x(n);
        for (auto& v : x)
            v = {dist(rng), dist(rng)};

        auto spectrum = x;
        fftInPlace(spectrum, false);
        // The direct sum takes n * n steps, so 8192 is checked by the round trip alone.
        if (n <= 16)
            for (size_t k = 0; k < n; ++k)
            {
                std::complex<double> expected = 0.0;
                // The product is reduced modulo n before it becomes an angle: the factor repeats
                // after n steps, and small angles keep the reference accurate.
                for (size_t t = 0; t < n; ++t)
                    expected +=
                        x[t] * std::polar(1.0, -2.0 * std::numbers::pi * (double)((k * t) % n) / (double)n);
                EXPECT_NEAR(std::abs(spectrum[k] - expected), 0.0, 1e-12) << "bin " << k;
            }

        // No scaling follows in the comparison, so the inverse itself must divide by n.
        fftInPlace(spectrum, true);
        for (size_t t = 0; t < n; ++t)
            ASSERT_NEAR(std::abs(spectrum[t] - x[t]), 0.0, 1e-12) << "sample " << t;
    }
}

namespace
{
// The minimum-phase design as first written: complex radix-2 transforms on the whole grid and
// eight complex exponentials per bin. The faster design must give the same FIRs.
std::vector<std::vector<double>> referenceMinPhase(double baseRate, int length, const float* responseDb)
{
    constexpr int grid = 8192, bins = grid / 2 + 1;
    std::vector<double> logMagnitude(bins);
    for (int k = 0; k < bins; ++k)
    {
        // Bin 0 would have a logarithm of minus infinity; it is raised to 1 Hz and then takes the
        // first level.
        const double x = std::log(std::max(k * baseRate / grid, 1.0));
        double db;
        if (x <= 2.995732273553991)
            db = responseDb[0];
        else if (x >= 9.903487552536127)
            db = responseDb[127];
        else
        {
            // Finds the first axis point at or above the bin. Starting at 1 and stopping at 127
            // keeps both j - 1 and j inside the table.
            int j = 1;
            while (j < 127 && std::log((double)cassetteFrequencyAxis[j]) < x)
                ++j;
            const double x0 = std::log((double)cassetteFrequencyAxis[j - 1]);
            const double x1 = std::log((double)cassetteFrequencyAxis[j]);
            db = responseDb[j - 1] + ((double)responseDb[j] - responseDb[j - 1]) * (x - x0) / (x1 - x0);
        }
        logMagnitude[(size_t)k] = db * 0.11512925464970229;
    }
    std::vector<std::complex<double>> c(grid);
    // Fills the upper half as a mirror, so bin 8191 repeats bin 1. An even, real log magnitude has
    // a real, even inverse transform, which the folding below relies on.
    for (int k = 0; k < grid; ++k)
        c[(size_t)k] = logMagnitude[(size_t)(k < bins ? k : grid - k)];
    fftInPlace(c, true);
    // Folds the negative half onto the positive one by doubling one and clearing the other.
    // Entries 0 and grid / 2 are their own mirrors and stay as they are. The forward transform
    // then returns the same log magnitude in its real part and the matching minimum phase in its
    // imaginary part.
    for (int n = 1; n < grid / 2; ++n)
        c[(size_t)n] *= 2.0;
    for (int n = grid / 2 + 1; n < grid; ++n)
        c[(size_t)n] = 0.0;
    fftInPlace(c, false);

    std::vector<std::vector<double>> firs(9);
    std::vector<std::complex<double>> spectrum(grid);
    for (int d = 1; d <= 8; ++d)
    {
        for (int k = 0; k < grid; ++k)
        {
            // Scaling the complex logarithm scales level and phase together, so the filter stays
            // minimum-phase at each amount without another folding.
            const auto a = d / 8.0 * c[(size_t)k];
            spectrum[(size_t)k] =
                std::exp(a.real()) * std::complex<double>(std::cos(a.imag()), std::sin(a.imag()));
        }
        fftInPlace(spectrum, true);
        for (int n = 0; n < length; ++n)
        {
            const double taper =
                n < length / 2 ? 1.0 : 0.5 + 0.5 * std::cos(std::numbers::pi * n / (length - 1));
            // The imaginary part is only rounding residue, since the spectrum is conjugate
            // symmetric.
            firs[(size_t)d].push_back(spectrum[(size_t)n].real() * taper);
        }
    }
    return firs;
}
} // namespace

TEST(DspFirDesign, MinPhaseMatchesTheFirstDesignWithinOnePartInTenToTheNine)
{
    // Stored tape responses from every type, the flattest and the steepest, at several rates.
    const int responses[] = {cassetteResponseIndex(1, 0, 0), cassetteResponseIndex(1, 3, 10),
                             cassetteResponseIndex(2, 3, 0), cassetteResponseIndex(3, 0, 10)};
    for (double rate : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0})
    {
        CassetteState state;
        designCassetteLengths(state, rate);
        for (int r : responses)
        {
            SCOPED_TRACE(std::to_string(rate) + " Hz, response " + std::to_string(r));
            const auto expected = referenceMinPhase(rate, state.minPhaseLength, cassetteTapeResponses[r]);
            std::vector<std::vector<double>> bank;
            designMinPhaseFir(rate, state.minPhaseLength, cassetteTapeResponses[r], bank);
            ASSERT_EQ(bank.size(), 9u);
            for (size_t d = 1; d <= 8; ++d)
            {
                ASSERT_EQ(bank[d].size(), expected[d].size());
                // The error is measured against the filter's largest tap. Judged against
                // themselves, taps near zero would fail on mere rounding.
                double largest = 0.0, error = 0.0;
                for (size_t n = 0; n < bank[d].size(); ++n)
                {
                    largest = std::max(largest, std::abs(expected[d][n]));
                    error = std::max(error, std::abs(bank[d][n] - expected[d][n]));
                }
                EXPECT_LE(error, 1e-9 * largest) << "d " << d;
            }
        }
    }
}

TEST(DspFirDesign, CompiledInColourBanksEqualTheDesignAtTheirRates)
{
    // The comparisons with a prepared cassette below look at bank 0 alone, so the count is pinned
    // here.
    ASSERT_EQ(storedColourBankCount, 1);
    for (int b = 0; b < storedColourBankCount; ++b)
    {
        const StoredColourBank& stored = storedColourBanks[b];
        SCOPED_TRACE(stored.baseRate);
        CassetteState state;
        designCassetteLengths(state, stored.baseRate);
        // The stored taps are walked in steps of this length, so a mismatch must stop the test
        // before anything is read.
        ASSERT_EQ(stored.length, state.minPhaseLength);

        MinPhaseDesigner designer(stored.baseRate, stored.length);
        // Runs on through the whole bank and is not reset per response: the taps lie response
        // after response, amounts 1 to 8 within each, with no space for amount 0.
        const double* taps = stored.taps;
        double worst = 0.0;
        for (int r = 0; r < cassetteNumResponses; ++r)
        {
            std::vector<std::vector<double>> bank;
            designer.design(cassetteTapeResponses[r], bank);
            ASSERT_EQ(bank.size(), 9u);
            for (size_t d = 1; d <= 8; ++d, taps += stored.length)
            {
                double largest = 0.0, error = 0.0;
                for (int n = 0; n < stored.length; ++n)
                {
                    largest = std::max(largest, std::abs(bank[d][(size_t)n]));
                    error = std::max(error, std::abs(taps[n] - bank[d][(size_t)n]));
                }
                // With no tap above zero the ratio below could be 0 / 0, and std::max would drop
                // that NaN and hide the failure.
                ASSERT_GT(largest, 0.0);
                worst = std::max(worst, error / largest);
            }
        }
        EXPECT_LE(worst, 1e-9);
    }

    // A prepared cassette at the compiled-in rate reads the stored bank in place; at other rates,
    // the common one among them, it holds its own design, each response in table order.
    for (double rate : {48000.0, 44100.0, 50000.0})
    {
        CassetteState s;
        prepareCassette(s, rate, 1);
        ASSERT_TRUE(s.minPhaseBank.taps != nullptr);
        ASSERT_EQ(s.minPhaseBank.length, s.minPhaseLength);
        // Compares addresses, not contents, in both directions: the stored taps must be shared at
        // their own rate and must not be used at another.
        EXPECT_EQ(s.minPhaseBank.taps == storedColourBanks[0].taps, rate == storedColourBanks[0].baseRate);
        // The first, a middle and the last response together would show a wrong stride or order in
        // the bank.
        for (int r : {0, cassetteResponseIndex(2, 3, 5), cassetteNumResponses - 1})
        {
            std::vector<std::vector<double>> expected;
            designMinPhaseFir(rate, s.minPhaseLength, cassetteTapeResponses[r], expected);
            for (int d = 1; d <= 8; ++d)
            {
                const double* got = s.minPhaseBank.fir(r, d);
                double largest = 0.0;
                for (double v : expected[(size_t)d])
                    largest = std::max(largest, std::abs(v));
                for (int n = 0; n < s.minPhaseLength; ++n)
                    ASSERT_NEAR(got[n], expected[(size_t)d][(size_t)n], 1e-9 * largest)
                        << rate << " response " << r << " d " << d;
            }
        }
    }
}

} // namespace BRIZZER_TEST_FILE
