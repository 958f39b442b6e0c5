#include "../../engine/SketchProcessor.h"
#include "../../modules/FirDesign.h"
#include "../../modules/ImpulseResampler.h"
#include "../../modules/Vulf.h"
#include "../../modules/VulfTables.h"
#include "EchoBussVulfKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
using tone_kit::magnitudeDb;
using tone_kit::phaseDegrees;
using tone_kit::pi;

std::vector<float> stored()
{
    return {vulfImpulseResponse, vulfImpulseResponse + vulfImpulseLength};
}

double dcGain(const std::vector<float>& h)
{
    double sum = 0.0;
    for (float t : h)
        sum += t;
    return sum;
}

std::unique_ptr<VulfState> makeVulf(double rate, int factor, float comp = 0.32f, float ref = 0.75f)
{
    auto s = std::make_unique<VulfState>();
    prepareVulf(*s, rate, factor);
    updateVulf(*s, comp, ref);
    return s;
}

testutil::Stereo run(VulfState& s, testutil::Stereo in, int block)
{
    return tone_kit::runInBlocks(s, std::move(in), block, processVulf);
}

testutil::Stereo constant(int n, float left, float right)
{
    return {std::vector<float>((size_t)n, left), std::vector<float>((size_t)n, right)};
}

// The two detector shelves at DC: their gains of -4.3177 and -1.2089 dB.
const double shelvesAtDc = std::pow(10.0, -(4.317659854888916 + 1.208940029144287) / 20.0);
} // namespace

TEST(VulfTables, ImpulseKeepsItsTellingTapsAndResponse)
{
    const float first[] = {0.597987f, 0.509605f, -0.12171f, -0.000632899f, 0.0213347f, -0.00963238f};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(vulfImpulseResponse[i], first[i]) << i;
    double sum = 0.0;
    for (int i = 0; i < vulfImpulseLength; ++i)
    {
        sum += vulfImpulseResponse[i];
        if (i > 0)
        {
            EXPECT_LT(std::abs(vulfImpulseResponse[i]), vulfImpulseResponse[0]) << i;
        }
    }
    EXPECT_NEAR(sum, -0.2364, 5e-4);

    struct Point
    {
        double hz, db, tolerance;
    };
    const auto h = stored();
    for (const auto& p : {Point{20, -1.5, 0.2}, Point{1000, 0.0, 0.1}, Point{10000, -0.7, 0.1},
                          Point{15000, -3.4, 0.15}, Point{20000, -15.5, 0.3}})
        EXPECT_NEAR(magnitudeDb(h, p.hz, 44100.0), p.db, p.tolerance) << p.hz << " Hz";
    for (double hz = 50.0; hz <= 100.0; hz += 5.0)
        EXPECT_NEAR(magnitudeDb(h, hz, 44100.0), 1.2, 0.1) << hz << " Hz";
}

TEST(VulfTables, ImpulseIsMinimumPhaseButForOneRealZeroAt5Hz)
{
    // The designs at lower rates keep this zero and take the rest as minimum-phase.
    const double zero = vulfOutsideZero();
    EXPECT_NEAR(zero, 1.000729, 1e-6);
    EXPECT_NEAR(std::log(zero) * 44100.0 / (2.0 * pi), 5.11, 0.01); // Hz
    double atZero = 0.0, scale = 0.0;
    for (int n = vulfImpulseLength - 1; n >= 0; --n)
    {
        atZero = atZero / zero + vulfImpulseResponse[n];
        scale += std::abs(vulfImpulseResponse[n]);
    }
    EXPECT_LT(std::abs(atZero), 1e-12 * scale);

    // Zeros outside the unit circle: the turns the response's phase makes backwards once round
    // it. The grid is fine enough that no step between neighbours comes near half a turn.
    const int size = 1 << 18;
    std::vector<std::complex<double>> spectrum((size_t)size);
    for (int n = 0; n < vulfImpulseLength; ++n)
        spectrum[(size_t)n] = vulfImpulseResponse[n];
    fftInPlace(spectrum, false);
    double turned = 0.0, largestStep = 0.0;
    for (int k = 0; k < size; ++k)
    {
        const double step = std::arg(spectrum[(size_t)((k + 1) % size)] / spectrum[(size_t)k]);
        turned += step;
        largestStep = std::max(largestStep, std::abs(step));
    }
    EXPECT_LT(largestStep, 0.5);
    EXPECT_NEAR(turned / (2.0 * pi), -1.0, 1e-6);
}

TEST(VulfTables, CalibrationKeepsItsTellingRowsAndSwitches)
{
    struct Telling
    {
        int row;
        float values[vulfColumns];
    };
    const Telling telling[] = {
        {0,
         {0.912344754f, 0.0297564752f, 0.754483402f, 3.13521457f, 0.962595999f, 1.62715888f, 0.0507000014f,
          0.420172364f, 0.3829f, 1000000.0f, 4.73600006f, 0.0f, 2.99699998f, 9.72500038f}},
        {32,
         {0.589990377f, 0.0490140691f, 0.811310947f, 7.00383997f, 0.962595999f, 1.62715888f, 0.0507000014f,
          0.420172364f, 0.3829f, 1000000.0f, 4.73600006f, 0.0f, 2.99699998f, 9.72500038f}},
        {50,
         {0.603499711f, 0.0933043882f, 0.816282988f, 13.1220045f, 0.965887725f, 1.88594878f, 0.981999993f,
          0.608676672f, 0.579699993f, 1.45200002f, 4.99900007f, 0.0f, 1.05199997e-05f, 1.41400003f}},
        {75,
         {0.313052207f, 0.198053464f, 0.823526978f, 25.0640545f, 0.971130311f, 2.13378978f, 1.03100002f,
          0.289770365f, 0.611599982f, 0.458700001f, 2.29099989f, 0.0f, 0.332500011f, 1.08500004f}},
        {100,
         {0.00532997819f, 0.272453219f, 0.83629f, 32.3059616f, 0.975358725f, 1.91691089f, 0.994224668f,
          0.743589044f, 1.80279517f, 0.326210439f, 0.230332762f, 0.0629791319f, 0.228107601f, 0.373879284f}}};
    for (const auto& t : telling)
        for (int c = 0; c < vulfColumns; ++c)
            EXPECT_EQ(vulfCalibrationTable[t.row][c], t.values[c]) << "row " << t.row << " column " << c;

    for (int row = 1; row < vulfCalibrationRows; ++row)
    {
        const float* r = vulfCalibrationTable[row];
        const float* previous = vulfCalibrationTable[row - 1];
        if (row <= 32)
            EXPECT_EQ(r[9], 1000000.0f) << row;
        else
            EXPECT_LT(r[9], previous[9]) << row;
        if (row <= 80)
            EXPECT_EQ(r[11], 0.0f) << row;
        else
            EXPECT_GT(r[11], previous[11]) << row;
        // The gain law's slope too: the louder level has the smaller gain.
        for (int c : {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 13})
            EXPECT_GT(r[c], 0.0f) << "row " << row << " column " << c;
    }
}

TEST(Vulf, CompSelectsItsRowRoundedHalfAwayFromZero)
{
    struct Case
    {
        float comp;
        int row;
        float stored;
    };
    for (const auto& c :
         {Case{0.004f, 0, 0.004f}, Case{0.996f, 100, 0.996f}, Case{-0.5f, 0, 0.0f}, Case{2.0f, 100, 1.0f},
          Case{0.125f, 13, 0.125f}, Case{0.32f, 32, 0.32f}, Case{0.5f, 50, 0.5f}})
    {
        auto s = makeVulf(44100.0, 1, c.comp);
        EXPECT_EQ(s->comp, c.stored) << c.comp;
        for (int k = 0; k < vulfColumns; ++k)
            ASSERT_EQ(s->row[k], vulfCalibrationTable[c.row][k]) << c.comp << " column " << k;
    }
}

TEST(Vulf, LatencyAndImpulseAtEachRate)
{
    struct Case
    {
        double rate;
        int factor, latency;
        size_t taps;
        int convolverInputs;
    };
    const Case cases[] = {{44100.0, 1, 16, 1008, 2},  {48000.0, 1, 17, 1114, 2}, {88200.0, 1, 32, 2032, 2},
                          {96000.0, 1, 35, 2211, 2},  {22050.0, 1, 8, 504, 2},   {192000.0, 1, 70, 4405, 2},
                          {16000.0, 1, 6, 366, 2},    {32000.0, 1, 12, 732, 2},  {88200.0, 2, 32, 1008, 4},
                          {192000.0, 4, 70, 1114, 8}, {11025.0, 1, 4, 252, 2}};
    for (const auto& c : cases)
    {
        auto s = makeVulf(c.rate, c.factor);
        EXPECT_EQ(s->lookahead, c.latency) << c.rate;
        EXPECT_EQ(s->channels[0].delayLine.size(), (size_t)c.latency + 1) << c.rate;
        ASSERT_EQ(s->impulse.size(), c.taps) << c.rate << " x" << c.factor;
        EXPECT_EQ((int)s->convolver.channels.size(), c.convolverInputs) << c.rate << " x" << c.factor;

        const double base = c.rate / c.factor;
        if (base == 44100.0)
            EXPECT_EQ(s->impulse, stored());
        else if (base < 44100.0)
        {
            // The stored magnitude up to the new Nyquist frequency: nothing folds down, and
            // nothing of the first taps is lost to causality (the first is still the largest).
            EXPECT_NEAR(tone_kit::worstDeviationDb(s->impulse, base, stored()), 0.0, 0.1) << base;
            for (size_t n = 1; n < s->impulse.size(); ++n)
                ASSERT_LT(std::abs(s->impulse[n]), s->impulse[0]) << base << " tap " << n;
            // And the stored low end: its polarity and its phase, which the zero at 5.1 Hz turns.
            EXPECT_NEAR(dcGain(s->impulse), dcGain(stored()), 0.001) << base;
            for (double hz : {5.0, 20.0, 60.0})
                EXPECT_NEAR(phaseDegrees(s->impulse, hz, base), phaseDegrees(stored(), hz, 44100.0), 2.0)
                    << base << " at " << hz << " Hz";
        }
        else
        {
            std::vector<float> expected;
            resampleImpulse(expected, vulfImpulseResponse, vulfImpulseLength, base);
            EXPECT_EQ(s->impulse, expected) << c.rate;
            const double sum = dcGain(s->impulse);
            EXPECT_LT(sum, 0.0) << c.rate;
            EXPECT_NEAR(20.0 * std::log10(-sum / 0.2364), 0.0, 0.15) << c.rate; // the DC gain carries over
            for (double hz : {50.0, 1000.0, 10000.0, 15000.0})
                EXPECT_NEAR(magnitudeDb(s->impulse, hz, base), magnitudeDb(stored(), hz, 44100.0), 0.25)
                    << base << " at " << hz << " Hz";
        }

        SketchProcessor e(1 << modVulf, 0);
        e.setSettings({.rateFactor = c.factor});
        e.prepareToPlay(c.rate, 256);
        EXPECT_EQ(e.getLatencySamples(), c.latency) << c.rate;
    }
}

TEST(Vulf, DetectorShelvesAndReferenceGain)
{
    auto s = makeVulf(44100.0, 1);
    auto response = [&](double hz)
    {
        std::complex<double> total = 1.0;
        const auto z = std::polar(1.0, -2.0 * pi * hz / 44100.0);
        for (const double* b : {s->shelf1, s->shelf2})
            total *= (b[0] + b[1] * z + b[2] * z * z) / (1.0 + b[3] * z + b[4] * z * z);
        return 20.0 * std::log10(std::abs(total));
    };
    EXPECT_NEAR(response(1.0), 20.0 * std::log10(shelvesAtDc), 0.01);
    EXPECT_NEAR(response(15000.0), 0.0, 0.05);

    struct Case
    {
        float ref;
        double db;
    };
    for (const auto& c : {Case{0.75f, 0.294}, Case{0.0f, 27.294}, Case{1.0f, -8.706}, Case{3.0f, -8.706}})
    {
        updateVulf(*s, 0.32f, c.ref);
        EXPECT_NEAR(20.0 * std::log10(s->refGain), c.db, 1e-3) << c.ref;
    }
}

// A steady input settles the gain: silence at the row's ceiling, louder input by the row's ratio,
// each row at its own stated levels.
TEST(Vulf, SteadyGainFollowsTheRow)
{
    const double rate = 44100.0;
    auto settled = [&](float comp, double x)
    {
        auto s = makeVulf(rate, 1, comp);
        double g = 0.0;
        for (int i = 0; i < (int)(4.0 * rate); ++i)
            g = processVulfSample(*s, 0, x);
        return g;
    };
    struct Case
    {
        float comp;
        double input, db;
    };
    const Case cases[] = {{0.32f, 0.001, 17.6092}, {0.32f, 0.05, 3.3486}, {0.32f, 0.5, -2.7820},
                          {0.5f, 0.5, -1.2633},    {1.0f, 0.05, 14.6696}, {1.0f, 0.5, -2.0062}};
    for (const auto& c : cases)
        EXPECT_NEAR(20.0 * std::log10(settled(c.comp, c.input)), c.db, 0.01) << c.comp << " at " << c.input;

    // Above the ceiling's knee the compressed share falls by the row's ratio: 20 dB of level more
    // take 20 r dB off it.
    int ratios = 0;
    for (float comp : {0.0f, 0.32f, 0.5f, 0.75f, 1.0f})
    {
        const auto unit = makeVulf(rate, 1, comp);
        const float* row = unit->row;
        EXPECT_EQ(settled(comp, 0.0), (double)row[3] + row[0]) << comp;
        const double quieter = settled(comp, 0.05) - row[0], louder = settled(comp, 0.5) - row[0];
        if (quieter > 0.999 * row[3]) continue;
        ++ratios;
        EXPECT_NEAR(20.0 * std::log10(louder / quieter), -20.0 * row[2], 0.02) << comp;
    }
    EXPECT_GE(ratios, 3);
}

// The row's time columns are times: the pump rises and falls over the same milliseconds at any
// rate.
TEST(Vulf, PumpKeepsItsTimesAtEveryRate)
{
    struct Times
    {
        double peakMs, halfMs, peak;
    };
    auto pumpTimes = [](double rate)
    {
        auto s = makeVulf(rate, 1, 1.0f);
        std::vector<double> trace;
        for (int i = 0; i < (int)(1.5 * rate); ++i)
        {
            processVulfSample(*s, 0, i < (int)(0.1 * rate) ? 1.0 : 0.01);
            trace.push_back(s->channels[0].pumpAmount);
        }
        const auto top = std::max_element(trace.begin(), trace.end());
        const auto half = std::find_if(top, trace.end(), [&](double v) { return v < 0.5 * *top; });
        return Times{1000.0 * (double)(top - trace.begin()) / rate, 1000.0 * (double)(half - top) / rate,
                     *top};
    };
    const Times base = pumpTimes(48000.0);
    ASSERT_GT(base.peak, 0.01);
    for (double rate : {44100.0, 96000.0, 192000.0})
    {
        const Times t = pumpTimes(rate);
        EXPECT_NEAR(t.peakMs, base.peakMs, 0.02 * base.peakMs + 0.05) << rate; // and two samples
        EXPECT_NEAR(t.halfMs, base.halfMs, 0.02 * base.halfMs + 0.05) << rate;
    }
}

TEST(Vulf, FastAttackAndPumpActOnlyInTheirRows)
{
    struct Case
    {
        float comp;
        bool pumps;
    };
    for (const auto& c : {Case{0.32f, false}, Case{0.8f, false}, Case{1.0f, true}})
    {
        auto s = makeVulf(44100.0, 1, c.comp);
        double peakPump = 0.0;
        for (int burst = 0; burst < 4; ++burst)
            for (int i = 0; i < 20000; ++i)
            {
                processVulfSample(*s, 0, i < 5000 ? 1.0 : 0.01);
                peakPump = std::max(peakPump, s->channels[0].pumpAmount);
            }
        if (c.pumps)
            EXPECT_GT(peakPump, 0.01) << c.comp;
        else
            EXPECT_EQ(peakPump, 0.0) << c.comp;
    }
}

namespace
{
// Drives one channel's detector so that what leaves its two shelves is the signal asked for: each
// sample goes back through the shelves' inverse (both are minimum-phase) and the reference gain.
// The time laws then show without the shelves' own settling.
class ShelvedDrive
{
public:
    explicit ShelvedDrive(VulfState& s) : state(s) {}

    // One sample of the filtered detector signal z; returns the channel's level afterwards.
    double step(double z)
    {
        const double u = inverse(state.shelf2, second, z);
        const double x = inverse(state.shelf1, first, u) / state.refGain;
        processVulfSample(state, 0, x);
        return state.channels[0].level;
    }

private:
    struct History
    {
        double in[2] = {}, out[2] = {};
    };

    // The input of the section b0 b1 b2 / (1 a1 a2) that gives the output w.
    static double inverse(const double* b, History& h, double w)
    {
        const double x = (w + b[3] * h.in[0] + b[4] * h.in[1] - b[1] * h.out[0] - b[2] * h.out[1]) / b[0];
        h.in[1] = h.in[0];
        h.in[0] = w;
        h.out[1] = h.out[0];
        h.out[0] = x;
        return x;
    }

    VulfState& state;
    History first, second;
};
} // namespace

// Attack: after a step of the filtered signal the level covers 63.2 % of the way in the row's
// rise time at the new level, shorter the louder the step (the rise stages follow at once), or in
// the row's fast time where the signal exceeds the row's fast threshold (rows above 32; in row 50
// the fast time is the slower one). Times are in ms whatever the rate.
TEST(Vulf, DetectorRisesInTheRowsTimeForTheNewLevel)
{
    struct Case
    {
        float comp;
        double rate, level, ms;
    };
    // The rows' time laws at those levels.
    const Case cases[] = {{0.32f, 48000.0, 0.001, 207.94},
                          {0.32f, 48000.0, 0.01, 27.480},
                          {0.32f, 48000.0, 0.1, 4.8668},
                          {0.32f, 96000.0, 1.0, 2.0331},
                          {0.32f, 44100.0, 2.0, 1.8444},
                          {0.5f, 48000.0, 0.03, 15.832},
                          {0.75f, 192000.0, 0.1, 4.3859},
                          {1.0f, 48000.0, 0.3, 4.0707},
                          {1.0f, 48000.0, 0.001, 371.39},
                          // above the fast threshold
                          {1.0f, 192000.0, 1.0, 0.23033},
                          {0.75f, 48000.0, 2.0, 2.2910},
                          {0.5f, 48000.0, 2.0, 4.9990}};
    for (const auto& c : cases)
    {
        auto s = makeVulf(c.rate, 1, c.comp);
        ShelvedDrive drive(*s);
        const double from = s->channels[0].level, mark = from + (1.0 - std::exp(-1.0)) * (c.level - from);
        int n = 1;
        while (drive.step(c.level) < mark && n < (int)c.rate)
            ++n;
        const double ms = 1000.0 * n / c.rate;
        EXPECT_NEAR(ms, c.ms, 0.005 * c.ms + 1500.0 / c.rate)
            << "comp " << c.comp << " level " << c.level << " at " << c.rate;
    }
}

// Release: once the signal stops, the level decays at the row's fall time for the level it has
// reached, longer the quieter it gets, and never slower than 645 ms.
TEST(Vulf, DetectorFallsInTheRowsTimeForTheLevelReached)
{
    struct Case
    {
        float comp;
        double rate, level, ms;
    };
    // The rows' time laws at those levels; the last two at the ceiling (uncapped 1500 and 897 ms).
    const Case cases[] = {{0.32f, 48000.0, 0.01, 23.610}, {0.32f, 96000.0, 0.001, 188.06},
                          {0.5f, 48000.0, 0.01, 36.761},  {0.75f, 44100.0, 0.01, 38.963},
                          {1.0f, 48000.0, 0.03, 42.664},  {0.32f, 48000.0, 1e-4, 645.38},
                          {1.0f, 192000.0, 0.001, 645.38}};
    for (const auto& c : cases)
    {
        auto s = makeVulf(c.rate, 1, c.comp);
        ShelvedDrive drive(*s);
        for (int i = 0; i < (int)(0.5 * c.rate); ++i)
            drive.step(4.0 * c.level);
        double before = s->channels[0].level, after = drive.step(0.0);
        for (int n = 0; after >= c.level && n < (int)(5.0 * c.rate); ++n)
        {
            before = after;
            after = drive.step(0.0);
        }
        ASSERT_LT(after, c.level) << "comp " << c.comp << " level " << c.level;
        const double ms = -1000.0 / (c.rate * std::log(after / before));
        EXPECT_NEAR(ms, c.ms, 0.01 * c.ms) << "comp " << c.comp << " level " << c.level << " at " << c.rate;
    }
}

// A chunk carries the detector's recursion first and its gains, their link and the clip
// afterwards; what reaches the response must be, bit for bit, the sample-by-sample definition:
// each channel's gain, the smaller of the two on the input of L samples ago, then the clip. Chunks
// of odd lengths, rows with the fast attack and the pump, a switch into a pumping row, and
// channels whose levels rise and fall at different times (a silent right channel falls while the
// left one rises; a louder one rises while the left one still falls).
TEST(Vulf, ChunkEqualsTheSampleBySampleDefinition)
{
    struct Case
    {
        float comp, later;
        double rate;
        float right;     // the right channel's share of its signal
        int rightSignal; // 1 for a signal of its own, 0 for the left one
        double nudge;    // the right level's relative offset once the signal falls quiet
    };
    // The same signal in both channels gives equal levels; nudged, levels apart by less than
    // rounding could order their gains, until they meet.
    for (const auto& c : {Case{0.32f, 0.32f, 48000.0, 0.5f, 1, 0.0}, Case{0.5f, 1.0f, 48000.0, 0.5f, 1, 0.0},
                          Case{1.0f, 0.75f, 96000.0, 0.5f, 1, 0.0}, Case{0.58f, 0.58f, 44100.0, 0.0f, 1, 0.0},
                          Case{1.0f, 0.48f, 48000.0, 3.0f, 1, 0.0}, Case{0.32f, 1.0f, 48000.0, 1.0f, 0, 0.0},
                          Case{0.75f, 0.75f, 48000.0, 1.0f, 0, 3e-12}})
    {
        auto s = makeVulf(c.rate, 1, c.comp, 0.2f); // +20 dB into the detector
        auto twin = makeVulf(c.rate, 1, c.comp, 0.2f);
        const int n = 6000, latency = s->lookahead;
        testutil::Stereo in{testutil::drumSignal(n, c.rate, 9, 0),
                            testutil::drumSignal(n, c.rate, 9, c.rightSignal)};
        for (int i = 0; i < n; ++i)
        {
            const float k = (i / 1500) % 2 == 0 ? 6.0f : 0.05f; // into the clip, then quiet
            in.l[(size_t)i] *= k;
            in.r[(size_t)i] *= c.right * k;
        }
        const int lengths[] = {256, 13, 255, 1, 100, 7};
        bool nudged = false;
        for (int start = 0, chunk = 0; start < n; ++chunk)
        {
            const int count = std::min(lengths[chunk % 6], n - start);
            if (start >= 1500 && !nudged)
            {
                for (auto* v : {s.get(), twin.get()})
                    v->channels[1].level *= 1.0 + c.nudge;
                nudged = true;
            }
            if (start >= n / 2)
            {
                updateVulf(*s, c.later, 0.2f);
                updateVulf(*twin, c.later, 0.2f);
            }
            std::vector<float> l(in.l.begin() + start, in.l.begin() + start + count);
            std::vector<float> r(in.r.begin() + start, in.r.begin() + start + count);
            processVulf(*s, l.data(), r.data(), count);
            for (int i = 0; i < count; ++i)
            {
                const int t = start + i;
                const double g = std::min(processVulfSample(*twin, 0, in.l[(size_t)t]),
                                          processVulfSample(*twin, 1, in.r[(size_t)t]));
                const float dl = t >= latency ? in.l[(size_t)(t - latency)] : 0.0f;
                const float dr = t >= latency ? in.r[(size_t)(t - latency)] : 0.0f;
                ASSERT_EQ(s->chunkOut[(size_t)i], vulfSoftClip(g * dl)) << c.comp << " sample " << t;
                ASSERT_EQ(s->chunkOut[(size_t)(vulfChunk + i)], vulfSoftClip(g * dr))
                    << c.comp << " sample " << t;
            }
            start += count;
        }
        EXPECT_EQ(s->channels[0].pumpAmount, twin->channels[0].pumpAmount) << c.comp;
        if (c.later == 1.0f)
        {
            EXPECT_GT(s->channels[1].pumpAmount, 0.0);
        }
    }
}

// One gain for both channels: the louder side sets it. In a steady state the impulse response
// turns each channel's constant into its DC gain times it, so the outputs keep the input ratio.
TEST(Vulf, LouderChannelSetsTheGainOfBoth)
{
    auto linked = makeVulf(44100.0, 1);
    const auto a = run(*linked, constant(88200, 1.0f, 0.01f), 512);
    auto alone = makeVulf(44100.0, 1);
    const auto b = run(*alone, constant(88200, 0.01f, 0.01f), 512);
    const float outL = a.l.back(), outR = a.r.back();
    EXPECT_NEAR(outR / outL, 0.01f, 1e-5f);
    EXPECT_LT(std::abs(outR), 0.5f * std::abs(b.r.back()));
}

// The time laws' power of the level, from its floor of 1e-7 to levels far above any signal: within
// 1e-8 of the exact power, relative, at random levels and on both sides of every place where its
// pieces meet; beyond 2^64 it no longer moves a time.
TEST(Vulf, TimePowerStaysWithinItsBound)
{
    const long double p = 0.90200841426849365L;
    std::vector<double> levels;
    std::uint64_t seed = 12345;
    for (int i = 0; i < 200000; ++i)
    {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        levels.push_back(1e-7 * std::exp2((double)(seed >> 11) * 0x1p-53 * 89.0));
    }
    for (int e = -23; e < 64; ++e)
        for (int j = 0; j <= 32; ++j)
        {
            const double edge = std::ldexp(1.0 + j / 32.0, e);
            levels.insert(levels.end(), {std::nextafter(edge, 0.0), edge, std::nextafter(edge, 1e300)});
        }
    double worst = 0.0;
    for (double b : levels)
    {
        if (b < 1e-7 || b >= 0x1p64) continue;
        const long double exact = std::pow((long double)b, -p);
        worst = std::max(worst, (double)std::abs((vulfTimePower(b) - exact) / exact));
    }
    EXPECT_LT(worst, 1e-8);
    EXPECT_LT(vulfTimePower(1e300), 5e-18);
}

// The time laws' times with their scale and base folded into the pieces: within 1e-8 of the exact
// time, relative, as the power alone, and within a few roundings of the table's power scaled
// afterwards, for both laws of rows across the table, at several rates, from the level's floor up.
TEST(Vulf, LawTimeStaysWithinItsBound)
{
    const long double p = 0.90200841426849365L;
    std::vector<double> levels;
    std::uint64_t seed = 777;
    for (int i = 0; i < 20000; ++i)
    {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        levels.push_back(1e-7 * std::exp2((double)(seed >> 11) * 0x1p-53 * 89.0));
    }
    for (int e = -23; e < 64; e += 3)
        for (int j = 0; j <= 32; ++j)
        {
            const double edge = std::ldexp(1.0 + j / 32.0, e);
            levels.insert(levels.end(), {std::nextafter(edge, 0.0), edge});
        }
    double worstExact = 0.0, worstScaled = 0.0;
    for (int row : {0, 32, 50, 75, 100})
        for (double rate : {44100.0, 48000.0, 192000.0})
            for (int law = 0; law < 2; ++law)
            {
                const double base = vulfCalibrationTable[row][5 + law] * rate * 0.001;
                const double scale = vulfCalibrationTable[row][7 + law] * rate * 0.001;
                for (double b : levels)
                {
                    if (b < 1e-7 || b >= 0x1p64) continue;
                    const double t = vulfLawTime(b, scale, base);
                    const long double exact = scale * std::pow((long double)b, -p) + base;
                    worstExact = std::max(worstExact, (double)std::abs((t - exact) / exact));
                    const long double scaled = (long double)scale * vulfTimePower(b) + base;
                    worstScaled = std::max(worstScaled, (double)std::abs((t - scaled) / scaled));
                }
            }
    EXPECT_LT(worstExact, 1e-8);
    EXPECT_LT(worstScaled, 4e-15);
}

// The level's smoothing coefficient 1 - e^(-1/t) of a time of t samples: within 1e-9 of it,
// relative, from 16 samples on (the cubic), 1e-13 from 2 on and 1e-11 below; on both sides of where
// the approximations part; 1 for times that are not positive.
TEST(Vulf, StepCoefficientStaysWithinItsBound)
{
    struct Range
    {
        double from, to, bound;
    };
    std::uint64_t seed = 4242;
    for (const auto& r : {Range{16.0, 1e7, 1e-9}, Range{2.0, 16.0, 1e-13}, Range{1e-3, 2.0, 1e-11}})
    {
        std::vector<double> times = {r.from, std::nextafter(r.from, 1e300), std::nextafter(r.to, 0.0)};
        for (int i = 0; i < 100000; ++i)
        {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            times.push_back(r.from * std::pow(r.to / r.from, (double)(seed >> 11) * 0x1p-53));
        }
        double worst = 0.0;
        for (double t : times)
        {
            const long double exact = -std::expm1(-1.0L / t);
            worst = std::max(worst, (double)std::abs((vulfStepCoefficient(t) - exact) / exact));
        }
        EXPECT_LT(worst, r.bound) << "times from " << r.from;
    }
    for (double t : {0.0, -0.0, -3.0, -1e300, std::nan("")})
        EXPECT_EQ(vulfStepCoefficient(t), 1.0) << t;
}

TEST(Vulf, SoftClipStaysBelowItsCeiling)
{
    struct Case
    {
        double v;
        float w, tolerance;
    };
    for (const auto& c : {Case{0.0, 0.0f, 0.0f}, Case{0.1, 0.1f, 0.0f}, Case{1.0, 1.0f, 1e-7f},
                          Case{2.0, 1.9995f, 2e-4f}, Case{1e6, 2.954f, 1e-3f}, Case{1e30, 2.954f, 1e-6f}})
    {
        EXPECT_NEAR(vulfSoftClip(c.v), c.w, c.tolerance) << c.v;
        EXPECT_EQ(vulfSoftClip(-c.v), -vulfSoftClip(c.v)) << c.v;
    }
    float previous = 0.0f;
    for (double v = 0.01; v < 100.0; v *= 1.01)
    {
        const float w = vulfSoftClip(v);
        EXPECT_GE(w, previous) << v;
        EXPECT_LE(w, 2.954f) << v; // the ceiling itself only by rounding to single precision
        previous = w;
    }

    // The parallel gain (0.59 at the default row) keeps a hot input (a full-scale signal behind
    // +24 dB of input gain) far above 2.954 however hard the compressor works; what reaches the
    // impulse response stays below it.
    auto s = makeVulf(44100.0, 1);
    testutil::Stereo in = constant(4000, 0.0f, 0.0f);
    for (int i = 0; i < 4000; ++i)
        in.l[(size_t)i] = in.r[(size_t)i] = (i / 50) % 2 == 0 ? 15.8f : -15.8f;
    run(*s, in, 256);
    float peak = 0.0f;
    for (float w : s->chunkOut)
        peak = std::max(peak, std::abs(w));
    EXPECT_GT(peak, 2.5f);
    EXPECT_LE(peak, 2.954f);
}

TEST(Vulf, ResponseAtRateFactorOneIsThePlainSumOfTheClippedSignal)
{
    // The response runs partly through single-precision transforms: each output must lie within
    // float rounding of the exact sum, with no sample of delay, at rates whose responses span
    // one, a few and many partitions.
    for (double rate : {44100.0, 48000.0, 192000.0})
    {
        const int n = (int)(0.08 * rate);
        testutil::Stereo in{testutil::drumSignal(n, rate, 1, 0), testutil::drumSignal(n, rate, 1, 1)};
        for (auto* v : {&in.l, &in.r})
            for (float& x : *v)
                x *= 4.0f; // into the clip
        auto s = makeVulf(rate, 1, 0.9f);
        std::vector<float> wet[2];
        for (int start = 0; start < n; start += vulfChunk)
        {
            const int count = std::min(vulfChunk, n - start);
            processVulf(*s, in.l.data() + start, in.r.data() + start, count);
            for (int c = 0; c < 2; ++c)
                wet[c].insert(wet[c].end(), s->chunkOut.begin() + c * vulfChunk,
                              s->chunkOut.begin() + c * vulfChunk + count);
        }
        const auto& taps = s->impulse;
        for (int c = 0; c < 2; ++c)
        {
            const auto& out = c == 0 ? in.l : in.r;
            for (int i = 0; i < n; ++i)
            {
                double sum = 0.0, magnitude = 0.0;
                for (int k = 0; k < (int)taps.size() && k <= i; ++k)
                {
                    sum += (double)taps[(size_t)k] * wet[c][(size_t)(i - k)];
                    magnitude += std::abs((double)taps[(size_t)k] * wet[c][(size_t)(i - k)]);
                }
                const double error = std::abs(out[(size_t)i] - sum);
                ASSERT_LE(error, 1e-6 * magnitude + 1e-30)
                    << rate << " Hz, channel " << c << ", sample " << i;
            }
        }
    }
}

TEST(Vulf, BlockSplitDoesNotChangeTheOutput)
{
    for (int factor : {1, 2, 4, 0})
    {
        // 0: 192 kHz at rate factor 1, the longest response.
        const double rate = factor == 0 ? 192000.0 : 48000.0 * factor;
        factor = std::max(factor, 1);
        testutil::Stereo in{testutil::drumSignal(6000, rate, 1, 0), testutil::drumSignal(6000, rate, 1, 1)};
        auto whole = makeVulf(rate, factor, 0.9f);
        const auto expected = run(*whole, in, 6000);
        for (int block : {1, 13, 256, 257, 1000})
        {
            auto s = makeVulf(rate, factor, 0.9f);
            const auto out = run(*s, in, block);
            ASSERT_EQ(out.l, expected.l) << factor << " blocks of " << block;
            ASSERT_EQ(out.r, expected.r) << factor << " blocks of " << block;
        }
    }
}

TEST(Vulf, ResetForgetsTheSignalButKeepsRowAndImpulse)
{
    for (int factor : {1, 2, 4})
    {
        const double rate = 44100.0 * factor;
        auto used = makeVulf(rate, factor, 0.9f, 0.3f);
        run(*used, {testutil::drumSignal(9000, rate, 2, 0), testutil::drumSignal(9000, rate, 2, 1)}, 512);
        resetVulf(*used);
        EXPECT_EQ(used->channels[1].lastGainDb, 20.0 * std::log10((double)vulfCalibrationTable[90][3]));
        // A prepare leaves the previous gain at the ceiling of the row it set up with; a reset
        // takes the row in use.
        auto fresh = makeVulf(rate, factor, 0.9f, 0.3f);
        resetVulf(*fresh);
        const testutil::Stereo probe{testutil::drumSignal(5000, rate, 3, 0),
                                     testutil::drumSignal(5000, rate, 3, 1)};
        const auto a = run(*used, probe, 300);
        const auto b = run(*fresh, probe, 300);
        EXPECT_EQ(a.l, b.l) << factor;
        EXPECT_EQ(a.r, b.r) << factor;
    }
}

TEST(Vulf, ParameterChangesNeverResetTheDetector)
{
    auto s = makeVulf(44100.0, 1);
    run(*s, {testutil::drumSignal(5000, 44100.0, 4, 0), testutil::drumSignal(5000, 44100.0, 4, 1)}, 256);
    const double level = s->channels[0].level, envelope = s->channels[1].envelope;

    updateVulf(*s, 0.5f, 0.0f);
    EXPECT_EQ(s->row[3], vulfCalibrationTable[50][3]);
    EXPECT_NEAR(20.0 * std::log10(s->refGain), 27.294, 1e-3);
    EXPECT_EQ(s->channels[0].level, level);
    EXPECT_EQ(s->channels[1].envelope, envelope);

    // Unchanged raw values are not applied again.
    s->fastCoeff = 0.123;
    updateVulf(*s, 0.5f, 0.0f);
    EXPECT_EQ(s->fastCoeff, 0.123);
}

// --- in the engine ---------------------------------------------------------------------------

namespace
{
std::unique_ptr<SketchProcessor> vulfEngine(double rate, int factor, bool on)
{
    auto e = std::make_unique<SketchProcessor>(1 << modVulf, 0);
    e->setSettings({.rateFactor = factor});
    testutil::setParam(e->tree(), "vulf_on", on ? 1.0f : 0.0f);
    e->prepareToPlay(rate, 256);
    return e;
}
} // namespace

// Off, or on at intensity 0 (its mix is multiplied by the intensity), the module delivers its
// input delayed by exactly its latency.
TEST(VulfEngine, OffOrIntensityZeroIsPureLatency)
{
    struct Case
    {
        double rate;
        int factor, latency;
    };
    for (const auto& c : {Case{44100.0, 1, 16}, Case{48000.0, 1, 17}, Case{96000.0, 1, 35},
                          Case{22050.0, 1, 8}, Case{88200.0, 2, 32}, Case{192000.0, 4, 70}})
        for (bool on : {false, true})
        {
            auto e = vulfEngine(c.rate, c.factor, on);
            if (on)
            {
                testutil::setParam(e->tree(), "intensity", 0.0f);
                e->prepareToPlay(c.rate, 256);
            }
            const testutil::Stereo in{testutil::drumSignal(3000, c.rate, 5, 0),
                                      testutil::drumSignal(3000, c.rate, 5, 1)};
            const auto out = testutil::runBlocks(*e, in, 100);
            for (int t = 0; t < 3000; ++t)
            {
                const float expected = t >= c.latency ? in.l[(size_t)(t - c.latency)] : 0.0f;
                ASSERT_EQ(out.l[(size_t)t], expected) << c.rate << (on ? " on" : " off") << " t " << t;
            }
        }
}

// Its mix is multiplied by the smoothed intensity, against the input delayed by the latency; the
// module itself never sees the intensity, so its wet signal is the unit's own output.
TEST(VulfEngine, IntensityScalesTheMixAgainstTheAlignedDry)
{
    struct Case
    {
        float intensity, mix;
    };
    const double rate = 48000.0;
    const int latency = 17, n = 4000;
    const testutil::Stereo in{testutil::drumSignal(n, rate, 8, 0), testutil::drumSignal(n, rate, 8, 1)};
    auto unit = makeVulf(rate, 1);
    const auto wet = run(*unit, in, 256);
    for (const auto& c : {Case{0.5f, 1.0f}, Case{0.25f, 1.0f}, Case{1.0f, 0.5f}, Case{0.5f, 0.6f}})
    {
        auto e = vulfEngine(rate, 1, true);
        testutil::setParam(e->tree(), "intensity", c.intensity);
        testutil::setParam(e->tree(), "vulf_mix", c.mix);
        e->prepareToPlay(rate, 256);
        const auto out = testutil::runBlocks(*e, in, 256);
        const float k = c.mix * c.intensity;
        for (int t = 0; t < n; ++t)
        {
            const float dry = t >= latency ? in.l[(size_t)(t - latency)] : 0.0f;
            ASSERT_NEAR(out.l[(size_t)t], dry + k * (wet.l[(size_t)t] - dry), 1e-6f)
                << "intensity " << c.intensity << " mix " << c.mix << " t " << t;
        }
    }
}

TEST(VulfEngine, OffHoldsTheDetectorAndReadsChangesOnceOn)
{
    auto e = vulfEngine(44100.0, 1, true);
    const testutil::Stereo in{testutil::drumSignal(2048, 44100.0, 6, 0),
                              testutil::drumSignal(2048, 44100.0, 6, 1)};
    testutil::runBlocks(*e, in, 256);
    const double level = e->processingState().vulf.channels[0].level;

    testutil::setParam(e->tree(), "vulf_on", 0.0f);
    testutil::setParam(e->tree(), "vulf_comp", 0.9f);
    testutil::runBlocks(*e, in, 256);
    EXPECT_EQ(e->processingState().vulf.channels[0].level, level);
    EXPECT_EQ(e->processingState().vulf.comp, 0.32f);

    testutil::setParam(e->tree(), "vulf_on", 1.0f);
    testutil::runBlocks(*e, in, 256);
    EXPECT_FLOAT_EQ(e->processingState().vulf.comp, 0.9f);
    EXPECT_EQ(e->processingState().vulf.row[3], vulfCalibrationTable[90][3]);
}

TEST(VulfEngine, ClearingRunningStateLeavesNoTrace)
{
    for (int factor : {1, 2, 4})
    {
        const double rate = 48000.0 * factor;
        auto used = vulfEngine(rate, factor, true);
        testutil::runBlocks(*used, {testutil::noise(9600, 1, 0.9f), testutil::noise(9600, 2, 0.9f)}, 256);
        used->clearRunningState();
        auto fresh = vulfEngine(rate, factor, true);
        const testutil::Stereo probe{testutil::drumSignal(3000, rate, 7, 0),
                                     testutil::drumSignal(3000, rate, 7, 1)};
        const auto a = testutil::runBlocks(*used, probe, 256);
        const auto b = testutil::runBlocks(*fresh, probe, 256);
        EXPECT_EQ(a.l, b.l) << factor;
        EXPECT_EQ(a.r, b.r) << factor;
    }
}

} // namespace BRIZZER_TEST_FILE
