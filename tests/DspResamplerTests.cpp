/*
 * Checks the conversion of an impulse response stored at 44100 Hz into taps for another sample
 * rate. Results are judged by length, by the sum of the taps (the gain at 0 Hz) and by the complex
 * response, which responseAt computes for each side at its own rate. The last tests cover the
 * table of ready-made fits: resampleImpulse must return a stored fit when the source matches an
 * entry, and otherwise the same taps as fitImpulse.
 */
#include "../modules/ImpulseFitTables.h"
#include "../modules/ImpulseResampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
// Sums the taps against a rotating phasor, which gives the response at one frequency without an
// FFT grid. The rate must be that of the taps themselves; only then do two sets at different rates
// compare at the same hz.
template <typename T> std::complex<double> responseAt(const std::vector<T>& taps, double hz, double rate)
{
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < taps.size(); ++i)
        sum += (double)taps[i] * std::polar(1.0, -2.0 * std::numbers::pi * hz / rate * (double)i);
    return sum;
}

// A decaying, mostly low-passed response: smooth enough to resample, with content up high.
std::vector<float> smoothResponse(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<float> taps((size_t)n);
    double state = 0.0;
    for (int k = 0; k < n; ++k)
    {
        // A one-pole low-pass with gain 0.3 / (1 - 0.7) = 1 at 0 Hz, so the state stays within -1
        // to 1. The envelope on the next line falls to about exp(-4) = 0.018 at the last tap.
        state = 0.7 * state + 0.3 * dist(rng);
        taps[(size_t)k] = (float)(state * std::exp(-4.0 * k / n));
    }
    return taps;
}

double sum(const std::vector<float>& v)
{
    double s = 0.0;
    for (float x : v)
        s += x;
    return s;
}
} // namespace

TEST(DspResampler, EmptyResponseGivesSixteenZeros)
{
    // The old contents differ from the result in both length and value, so leftovers would show.
    std::vector<float> out(5, 3.0f);
    resampleImpulse(out, nullptr, 0, 96000.0);
    EXPECT_EQ(out, std::vector<float>(16, 0.0f));
    const float one = 1.0f;
    resampleImpulse(out, &one, -3, 48000.0);
    EXPECT_EQ(out, std::vector<float>(16, 0.0f));
}

TEST(DspResampler, UnitImpulseAtTwiceTheRate)
{
    std::vector<float> impulse(32, 0.0f);
    impulse[0] = 1.0f;
    std::vector<float> out;
    resampleImpulse(out, impulse.data(), 32, 88200.0);

    // 32 taps at twice the rate make 64, plus the 16 extra taps.
    ASSERT_EQ(out.size(), 80u);
    EXPECT_NEAR(out[0], 0.999, 0.001);
    for (size_t j = 1; j < out.size(); ++j)
        EXPECT_LT(std::abs(out[j]), 0.013) << j;
    // The ringing right behind the impulse alternates in sign (further out it is a beat of the
    // two band edges).
    for (size_t j = 1; j < 4; ++j)
        EXPECT_LT(out[j] * out[j + 1], 0.0f) << "ringing alternates at " << j;
    EXPECT_NEAR(sum(out), 1.0, 5e-5);
}

TEST(DspResampler, AtTheStoredRateTheResponseIsKept)
{
    const auto taps = smoothResponse(48, 1);
    std::vector<float> out;
    resampleImpulse(out, taps.data(), 48, 44100.0);
    ASSERT_EQ(out.size(), 64u);
    // The 16 taps past the end of the source must come out as near silence.
    for (size_t j = 0; j < out.size(); ++j)
        EXPECT_NEAR(out[j], j < taps.size() ? taps[j] : 0.0f, 1e-5) << j;
}

TEST(DspResampler, LengthsAndFrequencyResponseCarryOver)
{
    struct Case
    {
        int n;
        double rate;
        size_t length;
    };
    // N = ceil(n x rate / 44100) + 16.
    const Case cases[] = {
        {1008, 48000.0, 1114},                       // ceil(1097.14) + 16
        {1024, 48000.0, 1131},                       // ceil(1114.56) + 16
        {1008, 96000.0, 2211},                       // ceil(2194.29) + 16
        {1008, 192000.0, 4405},                      // ceil(4388.57) + 16
        {1024, 88200.0, 2064},  {300, 60000.0, 425}, // ceil(408.16) + 16
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.n << " taps at " << c.rate << " Hz");
        const auto taps = smoothResponse(c.n, (unsigned)c.n);
        std::vector<float> out;
        resampleImpulse(out, taps.data(), c.n, c.rate);
        ASSERT_EQ(out.size(), c.length);

        // DC passes with the stored gain, while the taps shrink with the denser grid.
        EXPECT_NEAR(sum(out), sum(taps), 1e-3 * std::abs(sum(taps)));

        // The complex response matches in the pass band, relative to the response's own level.
        double peak = 0.0;
        // The error limit is relative to this peak rather than to the level at each frequency, so
        // a deep notch in the random response does not make the test impossibly strict.
        for (double hz = 0.0; hz < 20000.0; hz += 500.0)
            peak = std::max(peak, std::abs(responseAt(taps, hz, 44100.0)));
        for (double hz : {50.0, 1000.0, 5000.0, 12000.0, 17000.0, 19500.0})
        {
            const auto expected = responseAt(taps, hz, 44100.0);
            const auto actual = responseAt(out, hz, c.rate);
            EXPECT_LT(std::abs(actual - expected), 2e-3 * peak) << hz << " Hz";
        }
    }
}

TEST(DspResampler, BandsAndStopWeights)
{
    struct Case
    {
        double rate, pass, top, stop;
    };
    // Pass edge and top edge are 0.45 and 0.5 of the rate, capped at 20000 and 22050 Hz. At 32000
    // Hz that gives 14400 and 16000; at 48000 Hz, 21600 and 24000 are both capped. The stop weight
    // is zero where the top edge is half the rate, as no band is left above it. The pair 59999 and
    // 60000 pins where the weight changes.
    const Case cases[] = {
        {44100.0, 19845.0, 22050.0, 0.0},  {48000.0, 20000.0, 22050.0, 1e-4},
        {59999.0, 20000.0, 22050.0, 1e-4}, {60000.0, 20000.0, 22050.0, 1e-6},
        {96000.0, 20000.0, 22050.0, 1e-6}, {192000.0, 20000.0, 22050.0, 1e-6},
        {32000.0, 14400.0, 16000.0, 0.0},
    };
    for (const auto& c : cases)
    {
        const auto bands = resamplerBands(c.rate);
        EXPECT_DOUBLE_EQ(bands.passEdge, c.pass) << c.rate;
        EXPECT_DOUBLE_EQ(bands.topEdge, c.top) << c.rate;
        EXPECT_EQ(bands.stopWeight, c.stop) << c.rate;
    }
}

TEST(DspResampler, StoredFitsAreTheFitMadeAtRunTime)
{
    // An empty table would let the loop below pass without checking anything.
    ASSERT_GT(storedImpulseFitCount, 0);
    for (int i = 0; i < storedImpulseFitCount; ++i)
    {
        const auto& stored = storedImpulseFits[i];
        SCOPED_TRACE(stored.rate);
        std::vector<float> fresh, served;
        fitImpulse(fresh, stored.source, stored.sourceLength, stored.rate);
        // Has to stop the test on a mismatch, because the loop below indexes fresh by the stored
        // length.
        ASSERT_EQ((int)fresh.size(), stored.length);
        double peak = 0.0;
        for (float v : fresh)
            peak = std::max(peak, (double)std::abs(v));
        for (int k = 0; k < stored.length; ++k)
            ASSERT_NEAR(stored.taps[k], fresh[(size_t)k], 1e-9 * peak) << k;

        resampleImpulse(served, stored.source, stored.sourceLength, stored.rate);
        // Exact equality here, unlike the tolerance above: a served fit has to be the table's own
        // values.
        EXPECT_EQ(served, std::vector<float>(stored.taps, stored.taps + stored.length));
    }
}

TEST(DspResampler, AStoredResponseChangedInOneTapIsFittedAfresh)
{
    const auto& stored = storedImpulseFits[0];
    std::vector<float> changed(stored.source, stored.source + stored.sourceLength);
    // Relies on this tap being non-zero, as halving a zero would leave the response equal to the
    // stored one.
    changed[10] *= 0.5f;
    std::vector<float> served, fresh;
    resampleImpulse(served, changed.data(), (int)changed.size(), stored.rate);
    fitImpulse(fresh, changed.data(), (int)changed.size(), stored.rate);
    EXPECT_EQ(served, fresh);
    EXPECT_NE(served, std::vector<float>(stored.taps, stored.taps + stored.length));
}

} // namespace BRIZZER_TEST_FILE
