#include "Vulf.h"

#include "EchoBussVulfPolyphase.h"
#include "FirDesign.h"
#include "FastMath.h"
#include "FirKernel.h"
#include "ImpulseResampler.h"
#include "PairedSection.h"
#include "VulfTables.h"

#include <algorithm>
#include <cmath>
#include <bit>
#include <complex>
#include <cstdint>
#include <numbers>

namespace
{
constexpr double storedRate = 44100.0;
constexpr double timeExponent = 0.90200841426849365;

// Time constants in ms at the rate sr: a smoothing coefficient and a decay factor.
double smoothing(double ms, double sr)
{
    return 1.0 - std::exp(-1.0 / (ms * sr * 0.001));
}
double decay(double ms, double sr)
{
    return std::exp(-1.0 / (ms * sr * 0.001));
}

void designLowShelf(double* out, double omega0, double A, double q2)
{
    const double alpha = std::sin(omega0) / q2;
    const double c = std::cos(omega0);
    const double k = 2.0 * std::sqrt(A) * alpha;
    const double a0 = (A + 1.0) + (A - 1.0) * c + k;
    out[0] = A * ((A + 1.0) - (A - 1.0) * c + k) / a0;
    out[1] = 2.0 * A * ((A - 1.0) - (A + 1.0) * c) / a0;
    out[2] = A * ((A + 1.0) - (A - 1.0) * c - k) / a0;
    out[3] = -2.0 * ((A - 1.0) + (A + 1.0) * c) / a0;
    out[4] = ((A + 1.0) + (A - 1.0) * c - k) / a0;
}

double referenceGain(float ref)
{
    return std::pow(10.0, (((double)ref - 0.75) * -36.0 + 0.29435199499130249) / 20.0);
}

// The row's constants in the form the detector uses them.
void deriveLaw(VulfState& s)
{
    s.levelRefInverse = 1.0 / (double)s.row[4];
    s.levelTimeWeight = std::pow(s.levelRefInverse, -timeExponent);
    s.lawLogScale = std::log((double)s.row[1]);
    s.ceilingLog = std::log((double)s.row[3]);
}

void loadRow(VulfState& s, float comp)
{
    s.comp = std::clamp(comp, 0.0f, 1.0f);
    const long index = std::clamp(std::lroundf(100.0f * s.comp), 0L, 100L);
    std::copy(vulfCalibrationTable[index], vulfCalibrationTable[index] + vulfColumns, s.row);
    const double sr = s.sampleRate;
    s.fastCoeff = s.row[10] > 0.0f ? smoothing(s.row[10], sr) : 1.0;
    s.pumpDecay = s.row[13] > 0.0f ? decay(s.row[13], sr) : 0.0;
    s.pumpSmooth = s.row[12] > 0.0f ? smoothing(s.row[12], sr) : 1.0;
    deriveLaw(s);
    const bool pumps = s.row[11] > 0.0f;
    // The pump compares with the previous sample's gain in dB, kept only while a row pumps.
    if (pumps && !s.pumps)
        for (auto& ch : s.channels)
            ch.lastGainDb = 20.0 * std::log10(ch.lastGain);
    s.pumps = pumps;
}

inline double biquad(const double* b, double* state, double x)
{
    const double y = b[0] * x + state[0];
    state[0] = b[1] * x - b[3] * y + state[1];
    state[1] = b[2] * x - b[4] * y;
    return y;
}
} // namespace

VulfState::VulfState()
{
    std::copy(vulfCalibrationTable[32], vulfCalibrationTable[32] + vulfColumns, row);
    deriveLaw(*this);
}

int vulfLatencyFor(double sampleRate)
{
    return std::max(1, (int)std::lround(16.0 * sampleRate / 44100.0));
}

void designVulfImpulse(std::vector<float>& out, double baseRate)
{
    const double q = baseRate / storedRate;
    if (std::abs(q - 1.0) < 1e-9)
    {
        out.assign(vulfImpulseResponse, vulfImpulseResponse + vulfImpulseLength);
        return;
    }
    if (q > 1.0)
    {
        resampleImpulse(out, vulfImpulseResponse, vulfImpulseLength, baseRate);
        return;
    }
    // Below the stored rate the stored band is cut at the new Nyquist frequency. Its first taps
    // then fall between samples, and a causal resampling would lose the part of their image before
    // the first tap; a minimum-phase design keeps the magnitude without adding latency. The stored
    // response is minimum-phase but for its zero outside the unit circle, which a design from the
    // magnitude alone would reflect inside, turning over the polarity of the low end. So the rest
    // is designed from the magnitude without that zero, and the zero, moved to the same frequency
    // at the new rate, is put back: [1, -zero] after a design one tap shorter.
    const double zero = std::pow(vulfOutsideZero(), 1.0 / q);
    constexpr int grid = 8192;
    std::vector<double> magnitude(grid / 2 + 1);
    for (int k = 0; k <= grid / 2; ++k)
    {
        const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * k * q / grid);
        std::complex<double> z = 1.0, sum = 0.0;
        for (int n = 0; n < vulfImpulseLength; ++n)
        {
            sum += (double)vulfImpulseResponse[n] * z;
            z *= step;
        }
        const std::complex<double> zeroFactor =
            1.0 - zero * std::polar(1.0, -2.0 * std::numbers::pi * k / grid);
        magnitude[(size_t)k] = std::abs(sum) / std::abs(zeroFactor);
    }
    std::vector<double> rest;
    const int length = (int)std::ceil(vulfImpulseLength * q);
    designMinPhaseFromMagnitude(magnitude, length - 1, rest);
    out.resize((size_t)length);
    for (int n = 0; n < length; ++n)
    {
        const double current = n < length - 1 ? rest[(size_t)n] : 0.0;
        const double previous = n > 0 ? rest[(size_t)n - 1] : 0.0;
        out[(size_t)n] = (float)(current - zero * previous);
    }
}

double vulfOutsideZero()
{
    // In x = 1/z the stored taps are a polynomial that starts at its first tap (positive) for
    // x = 0 and ends at their sum (negative) for x = 1: bisection between the two.
    auto polynomial = [](double x)
    {
        double value = 0.0;
        for (int n = vulfImpulseLength - 1; n >= 0; --n)
            value = value * x + (double)vulfImpulseResponse[n];
        return value;
    };
    double positive = 0.0, negative = 1.0;
    for (int step = 0; step < 64; ++step)
    {
        const double middle = 0.5 * (positive + negative);
        (polynomial(middle) > 0.0 ? positive : negative) = middle;
    }
    return 1.0 / (0.5 * (positive + negative));
}

namespace
{
namespace timelaw
{
struct Table;
const Table& table();
} // namespace timelaw
} // namespace

void prepareVulf(VulfState& s, double sampleRate, int rateFactor)
{
    timelaw::table(); // built here, never on the audio thread
    const double sr = sampleRate;
    s.sampleRate = sr;
    s.rateFactor = std::max(1, rateFactor);
    s.lookahead = vulfLatencyFor(sr);

    s.rmsCoeff = smoothing(0.001644117059186101, sr);
    s.riseCoeff = smoothing(0.003501933068037033, sr);
    s.fallCoeff = smoothing(1.6779488325119019, sr);

    designLowShelf(s.shelf1, 473.90735349279527 / sr, std::pow(10.0, -0.1079414963722229),
                   0.6000000238418579);
    designLowShelf(s.shelf2, 4181.9940307373954 / sr, std::pow(10.0, -0.030223500728607178),
                   1.4140000343322754);
    s.refGain = referenceGain(s.ref);

    designVulfImpulse(s.impulse, sr / s.rateFactor);
    const int length = (int)s.impulse.size();
    for (auto& ch : s.channels)
        ch.delayLine.assign((size_t)s.lookahead + 1, 0.0f);
    // Raised rates convolve each polyphase branch at the base rate; at rate factor 1 the response
    // grows with the rate, and the convolver balances its direct head against its partitions for
    // the length.
    const std::vector<double> taps(s.impulse.begin(), s.impulse.end());
    s.convolver.prepare(s.rateFactor >= 2 ? 64 : convolverBlockFor(length), 1, length, 2 * s.rateFactor);
    s.convolver.loadImpulse(0, taps.data(), length);
    s.phase = 0;
    s.chunkOut.assign(2 * vulfChunk, 0.0f);
    s.branchIn.assign(vulfChunk, 0.0f);
    s.branchOut.assign(vulfChunk, 0.0);

    resetVulf(s);
    s.pumps = false;
    loadRow(s, s.comp);
    s.lastCompRaw = s.lastRefRaw = -1.0f;
}

void resetVulf(VulfState& s)
{
    resetConvolverChannels(s.convolver, 0, (int)s.convolver.channels.size());
    s.phase = 0;
    for (auto& ch : s.channels)
    {
        ch.meanSquare = ch.envelope = 1e-14;
        ch.level = 1e-7;
        ch.pumpAccum = ch.pumpAmount = 0.0;
        ch.lastGain = s.row[3];
        ch.lastGainDb = 20.0 * std::log10(ch.lastGain);
        ch.shelf1State[0] = ch.shelf1State[1] = 0.0;
        ch.shelf2State[0] = ch.shelf2State[1] = 0.0;
    }
    clearVulfDelays(s);
}

void clearVulfDelays(VulfState& s)
{
    for (auto& ch : s.channels)
    {
        std::fill(ch.delayLine.begin(), ch.delayLine.end(), 0.0f);
        ch.delayIndex = 0;
    }
}

void updateVulf(VulfState& s, float compRaw, float refRaw)
{
    if (compRaw != s.lastCompRaw)
    {
        loadRow(s, compRaw);
        s.lastCompRaw = compRaw;
    }
    if (refRaw != s.lastRefRaw)
    {
        // The shelves do not depend on the reference; only its gain changes.
        const float r = std::clamp(refRaw, 0.0f, 1.0f);
        if (r != s.ref)
        {
            s.ref = r;
            s.refGain = referenceGain(r);
        }
        s.lastRefRaw = refRaw;
    }
}

namespace
{
constexpr double longestTimeMs = 645.38055419921875;
constexpr double clipCeiling = 2.9539999961853027;
constexpr double clipExponent = 14.430000305175781;
constexpr double clipRoot = 0.06930006783446276;
constexpr double dbPerNeper = 8.6858896380650366; // 20/ln 10

// The power of the level in the time laws, which the detector's recursion waits on at every
// sample: a cubic on each 32nd of the mantissa's octave (interpolating at Chebyshev nodes) times a
// power of two per binary exponent. Two table reads and three multiply-adds, two deep, deliver it
// in a fraction of the time of a logarithm and an exponential. Relative error below 1e-8 (a time
// off by as little); the tests measure it.
namespace timelaw
{
constexpr int degree = 3, nodes = degree + 1, pieceBits = 5, pieces = 1 << pieceBits;
// b from the level's floor (1e-7 times a reference level, held at 2^-30 or more) to 2^64.
constexpr int lowestExponent = -30, highestExponent = 63;
// Beyond 2^64 the power is below 5e-18 and no longer moves a time: b is held there.
constexpr double largestBase = 0x1.fffffffffffffp63;

struct Table
{
    double piece[pieces][nodes]; // in u from 64 to 66 over the piece
    double scale[highestExponent - lowestExponent + 1];

    Table()
    {
        const long double p = timeExponent;
        for (int e = lowestExponent; e <= highestExponent; ++e)
            scale[e - lowestExponent] = (double)std::exp2(-p * e);
        // T0 .. T3 in powers of y.
        constexpr long double powers[nodes][nodes] = {
            {1, 0, 0, 0}, {0, 1, 0, 0}, {-1, 0, 2, 0}, {0, -3, 0, 4}};
        for (int j = 0; j < pieces; ++j)
        {
            // The Chebyshev series of m^-p over the piece from its values at the nodes.
            long double chebyshev[nodes] = {};
            for (int i = 0; i < nodes; ++i)
            {
                const long double angle = std::numbers::pi_v<long double> * (2 * i + 1) / (2 * nodes);
                const long double m = 1.0L + (j + (1.0L + std::cos(angle)) / 2.0L) / pieces;
                const long double value = std::pow(m, -p);
                for (int k = 0; k < nodes; ++k)
                    chebyshev[k] += value * std::cos(k * angle) * 2.0L / nodes;
            }
            chebyshev[0] /= 2.0L;
            long double c[nodes] = {};
            for (int k = 0; k < nodes; ++k)
                for (int t = 0; t < nodes; ++t)
                    c[k] += chebyshev[t] * powers[t][k];
            // In powers of u = y + 65 instead, so that the mantissa with the exponent of 64 is the
            // variable as it stands (the terms are about as large as the sum: little is lost).
            for (int i = 0; i < nodes; ++i)
            {
                long double d = 0.0L, binomial = 1.0L, shift = 1.0L;
                for (int k = i; k < nodes; ++k)
                {
                    d += c[k] * binomial * shift;
                    binomial = binomial * (k + 1) / (k + 1 - i);
                    shift *= -65.0L;
                }
                piece[j][i] = (double)d;
            }
        }
    }
};

const Table& table()
{
    static const Table t;
    return t;
}

template <bool Fma> FAST_MATH_INLINE double power(const Table& t, double b)
{
    using fastmath::madd;
    const auto bits = std::bit_cast<std::uint64_t>(std::min(b, largestBase));
    const int e = (int)(bits >> 52) - 1023;
    const double* c = t.piece[(bits >> (52 - pieceBits)) & (pieces - 1)];
    // The place in the piece, exactly: 64 m' for the mantissa m' without the piece's bits.
    const double u = std::bit_cast<double>((bits & 0x00007fffffffffffull) | 0x3ff0000000000000ull) * 64.0;
    const double u2 = u * u;
    const double p01 = madd<Fma>(c[1], u, c[0]), p23 = madd<Fma>(c[3], u, c[2]);
    return madd<Fma>(u2, p23, p01) * t.scale[e - lowestExponent];
}

// A time law's time scale b^-p + base, with the scale and the power of two taken into the piece's
// polynomial and the base into its constant: the recursion then waits on the polynomial alone.
// Relative error as the power's (the folded coefficients add a few roundings).
template <bool Fma> FAST_MATH_INLINE double time(const Table& t, double b, double scale, double base)
{
    using fastmath::madd;
    const auto bits = std::bit_cast<std::uint64_t>(std::min(b, largestBase));
    const int e = (int)(bits >> 52) - 1023;
    const double* c = t.piece[(bits >> (52 - pieceBits)) & (pieces - 1)];
    const double s = scale * t.scale[e - lowestExponent];
    const double u = std::bit_cast<double>((bits & 0x00007fffffffffffull) | 0x3ff0000000000000ull) * 64.0;
    const double u2 = u * u;
    const double p01 = madd<Fma>(s * c[1], u, madd<Fma>(s, c[0], base)),
                 p23 = madd<Fma>(s * c[3], u, s * c[2]);
    return madd<Fma>(u2, p23, p01);
}
} // namespace timelaw

// The detector's coefficients and the row's time laws, copied once per chunk so that they stay in
// registers while the recursion runs. The times are in samples (ms times sr / 1000).
struct DetectorCoefficients
{
    double refGain, shelf1[5], shelf2[5], rmsCoeff, riseCoeff, fallCoeff;
    double fastThreshold, fastCoeff;
    // The time laws' scales for the level itself, not normalised: scale * (level / reference)^-p
    // is scale * reference^p * level^-p, so the recursion need not normalise the level first. Its
    // floor is likewise the normalised floor of 1e-7 in the level's terms.
    double riseBase, fallBase, riseScale, fallScale, longest, levelFloor;
    const timelaw::Table* power;

    explicit DetectorCoefficients(const VulfState& s)
        : refGain(s.refGain), rmsCoeff(s.rmsCoeff), riseCoeff(s.riseCoeff), fallCoeff(s.fallCoeff),
          fastThreshold(s.row[9]), fastCoeff(s.fastCoeff), power(&timelaw::table())
    {
        std::copy(s.shelf1, s.shelf1 + 5, shelf1);
        std::copy(s.shelf2, s.shelf2 + 5, shelf2);
        const double perMs = s.sampleRate * 0.001;
        riseBase = s.row[5] * perMs;
        fallBase = s.row[6] * perMs;
        riseScale = s.row[7] * perMs * s.levelTimeWeight;
        fallScale = s.row[8] * perMs * s.levelTimeWeight;
        longest = longestTimeMs * perMs;
        // Held inside the time law's table whatever the reference level.
        levelFloor = std::max(1e-7 / s.levelRefInverse, std::ldexp(1.0, timelaw::lowestExponent));
    }
};

// A channel's recursive detector state, likewise held in registers over a chunk.
struct DetectorState
{
    double shelf1State[2], shelf2State[2], meanSquare, envelope, level;

    explicit DetectorState(const VulfChannel& ch)
        : shelf1State{ch.shelf1State[0], ch.shelf1State[1]}, shelf2State{ch.shelf2State[0],
                                                                         ch.shelf2State[1]},
          meanSquare(ch.meanSquare), envelope(ch.envelope), level(ch.level)
    {
    }
    void storeTo(VulfChannel& ch) const
    {
        std::copy(shelf1State, shelf1State + 2, ch.shelf1State);
        std::copy(shelf2State, shelf2State + 2, ch.shelf2State);
        ch.meanSquare = meanSquare;
        ch.envelope = envelope;
        ch.level = level;
    }
};

FAST_MATH_INLINE double normalisedLevel(double level, double levelRefInverse)
{
    return std::max(1e-7, level * levelRefInverse);
}

// e^x - 1 of a step towards the level: the short series from two samples of time on, the full
// function only for shorter times.
template <bool Fma> FAST_MATH_INLINE double stepExpm1(double x)
{
    return x >= -0.5 ? fastmath::expm1Near0<Fma>(x) : fastmath::expm1<Fma>(x);
}

// Times of at least this many samples take the cubic below.
constexpr double longStep = 16.0;

// (1 - e^-q) / q for 0 < q <= 1/longStep: a cubic interpolating it at Chebyshev nodes over that
// range, relative error below 1e-9 (the smoothing's time off by as little), two multiply-adds
// deep. The level's times are mostly this long, and the recursion waits on it.
template <bool Fma> FAST_MATH_INLINE double longStepSeries(double q)
{
    using fastmath::madd;
    const double q2 = q * q;
    const double a0 = madd<Fma>(-0.49999950167853835, q, 0.9999999990270335);
    const double a1 = madd<Fma>(-0.04063976360844287, q, 0.16662673066451023);
    return madd<Fma>(a1, q2, a0);
}

// A smoothing step's coefficient as a factor and a second one to multiply it by: for long times
// 1/t and longStepSeries, so that the difference times 1/t runs beside the cubic; else the
// coefficient itself and 1.
struct StepFactors
{
    double factor, series;
};

// 1 - e^(-1/t) of a time of t samples in factors; 1 where t is not positive.
template <bool Fma> FAST_MATH_INLINE StepFactors stepFactors(double t)
{
    if (!(t > 0.0)) return {1.0, 1.0};
    const double q = 1.0 / t;
    if (q <= 1.0 / longStep) return {q, longStepSeries<Fma>(q)};
    return {-stepExpm1<Fma>(-q), 1.0};
}

// The smoothing coefficient 1 - e^(-1/t) of a time of t samples; 1 where t is not positive.
template <bool Fma> FAST_MATH_INLINE double stepCoefficient(double t)
{
    const StepFactors f = stepFactors<Fma>(t);
    return f.factor * f.series;
}

// One step of the part that feeds back: the shelves, the mean square, the envelope and the
// programme-dependent level. Sets r, the RMS that the fast attack and the pump compare.
template <bool Fma>
FAST_MATH_INLINE void detectLevel(const DetectorCoefficients& k, DetectorState& d, double x, double& r)
{
    x = x * k.refGain;
    const double z = biquad(k.shelf2, d.shelf2State, biquad(k.shelf1, d.shelf1State, x));

    d.meanSquare += (z * z - d.meanSquare) * k.rmsCoeff;
    d.envelope += (d.meanSquare - d.envelope) * (d.meanSquare > d.envelope ? k.riseCoeff : k.fallCoeff);
    r = std::sqrt(d.meanSquare);
    const double e = std::sqrt(d.envelope);

    StepFactors g{k.fastCoeff, 1.0};
    const bool rising = e > d.level;
    if (!(rising && r > k.fastThreshold))
    {
        const double t =
            std::min(k.longest, timelaw::time<Fma>(*k.power, std::max(k.levelFloor, rising ? e : d.level),
                                                   rising ? k.riseScale : k.fallScale,
                                                   rising ? k.riseBase : k.fallBase));
        g = stepFactors<Fma>(t);
    }
    // The difference times the factor, then the series: the recursion waits on the series and one
    // multiply-add. A series of 1 leaves the plain step, level + difference * coefficient.
    d.level = fastmath::madd<Fma>((e - d.level) * g.factor, g.series, d.level);
}

// The gain law's logarithm at a level.
template <bool Fma> FAST_MATH_INLINE double lawLogAt(const VulfState& s, double level)
{
    return s.lawLogScale - (double)s.row[2] * fastmath::log<Fma>(normalisedLevel(level, s.levelRefInverse));
}

// One step of the pump from this sample's gain law; leaves the smoothed amount in the channel.
FAST_MATH_INLINE void pumpStep(const VulfState& s, VulfChannel& ch, double lawLog, double r)
{
    ch.pumpAccum = ch.pumpAccum * s.pumpDecay;
    if (s.pumps)
    {
        const double gainDb = dbPerNeper * (lawLog >= s.ceilingLog ? s.ceilingLog : lawLog);
        if (r > s.row[9] && ch.lastGainDb - gainDb > 0.0)
            ch.pumpAccum += s.row[11] * (ch.lastGainDb - gainDb);
        ch.lastGainDb = gainDb;
    }
    ch.pumpAmount += (ch.pumpAccum - ch.pumpAmount) * s.pumpSmooth;
}

// The gain law's gain from its logarithm.
template <bool Fma> FAST_MATH_INLINE double lawGain(const VulfState& s, double lawLog)
{
    return lawLog >= s.ceilingLog ? (double)s.row[3] : fastmath::exp<Fma>(lawLog);
}

// The gain with the pump and the parallel share.
template <bool Fma> FAST_MATH_INLINE double pumpedGain(const VulfState& s, double G, double pumpAmount)
{
    const double pumped = pumpAmount == 0.0 ? G : G * fastmath::exp<Fma>(-pumpAmount / dbPerNeper);
    return pumped + s.row[0];
}

// A channel's pump holds no amount and gains none: its gain is the law's alone.
FAST_MATH_INLINE bool pumpRests(const VulfState& s, const VulfChannel& ch)
{
    return !s.pumps && ch.pumpAccum == 0.0 && ch.pumpAmount == 0.0;
}

// Normalised levels this far apart give laws in the same order, and exponentials too, whatever the
// rounding of either.
constexpr double levelsApart = 1.0 + 1e-12;

// The linked gain of one sample while both pumps rest, from the louder channel's law alone: the law
// falls with the level (every row's slope is positive), so the smaller gain is the louder level's.
// Equal levels give the same law; unequal ones apart cap it at the ceiling, which the quieter
// channel's gain may be. False where the levels are close but not equal.
template <bool Fma>
FAST_MATH_INLINE bool linkedGain(const VulfState& s, double levelL, double levelR, double& g)
{
    const double bL = normalisedLevel(levelL, s.levelRefInverse),
                 bR = normalisedLevel(levelR, s.levelRefInverse);
    const double loud = std::max(bL, bR), quiet = std::min(bL, bR);
    if (bL != bR && !(loud > quiet * levelsApart)) return false;
    const double G = lawGain<Fma>(s, s.lawLogScale - (double)s.row[2] * fastmath::log<Fma>(loud));
    g = std::min(G, bL == bR ? G : (double)s.row[3]) + s.row[0];
    return true;
}

template <bool Fma> FAST_MATH_INLINE double vulfStep(const VulfState& s, VulfChannel& ch, double x)
{
    const DetectorCoefficients k(s);
    DetectorState d(ch);
    double r;
    detectLevel<Fma>(k, d, x, r);
    d.storeTo(ch);
    const double lawLog = lawLogAt<Fma>(s, ch.level);
    pumpStep(s, ch, lawLog, r);
    const double G = lawGain<Fma>(s, lawLog);
    ch.lastGain = G;
    return pumpedGain<Fma>(s, G, ch.pumpAmount);
}

template <bool Fma> FAST_MATH_INLINE float softClip(double v)
{
    // Below 0.2 the clip's term rounds away against 1, so the sample passes exactly; beyond 1e21
    // the quotient is the ceiling in single precision.
    const double a = std::abs(v);
    if (a < 0.2) return (float)v;
    if (!(a < 1e21)) return a == a ? std::copysign((float)clipCeiling, (float)v) : (float)v;
    const double d = 1.0 + fastmath::exp<Fma>(clipExponent * fastmath::log<Fma>(a * (1.0 / clipCeiling)));
    if (d == 1.0) return (float)v;
    return (float)(v * fastmath::exp<Fma>(-clipRoot * fastmath::log<Fma>(d)));
}

// What the detector hands on for one chunk, per channel and sample: the level and RMS, then the
// gain law's logarithm, the pump amount, and the input leaving the look-ahead.
struct VulfChunkTrace
{
    alignas(32) double level[2][vulfChunk];
    alignas(32) double rms[2 * vulfChunk]; // both channels' at each sample, as the recursion reads them
    alignas(32) double lawLog[2][vulfChunk];
    alignas(32) double pumpAmount[2][vulfChunk];
    alignas(32) float delayed[2][vulfChunk];
};

// The input leaving the look-ahead, per channel, over one chunk: what the line holds, then the
// chunk's own input; the line keeps the last L + 1 samples, the oldest at its index.
FAST_MATH_INLINE void vulfLookahead(VulfState& s, const float* left, const float* right, int count,
                                    VulfChunkTrace& trace)
{
    const int latency = s.lookahead, lineLength = latency + 1;
    const int head = std::min(count, latency);
    for (int c = 0; c < 2; ++c)
    {
        auto& ch = s.channels[c];
        const float* in = c == 0 ? left : right;
        float* line = ch.delayLine.data();
        const int index = ch.delayIndex;
        // The ring in at most two pieces each way: out from the oldest sample on, in up to the newest.
        const int from = index + 1 == lineLength ? 0 : index + 1;
        const int first = std::min(head, lineLength - from);
        std::copy(line + from, line + from + first, trace.delayed[c]);
        std::copy(line, line + head - first, trace.delayed[c] + first);
        std::copy(in, in + count - head, trace.delayed[c] + head);
        const int kept = std::min(count, lineLength), at = (index + count - kept) % lineLength;
        const int tail = std::min(kept, lineLength - at);
        std::copy(in + count - kept, in + count - kept + tail, line + at);
        std::copy(in + count - kept + tail, in + count, line);
        ch.delayIndex = (index + count) % lineLength;
    }
}

// The level recursion over one chunk of both channels, and the look-ahead.
FAST_MATH_INLINE void vulfDetectChunk(VulfState& s, const float* left, const float* right, int count,
                                      VulfChunkTrace& trace)
{
    const DetectorCoefficients k(s);
    DetectorState dL(s.channels[0]), dR(s.channels[1]);
    for (int i = 0; i < count; ++i)
    {
        // Both channels in one iteration, so that their independent chains overlap.
        detectLevel<false>(k, dL, left[i], trace.rms[2 * i]);
        detectLevel<false>(k, dR, right[i], trace.rms[2 * i + 1]);
        trace.level[0][i] = dL.level;
        trace.level[1][i] = dR.level;
    }
    dL.storeTo(s.channels[0]);
    dR.storeTo(s.channels[1]);
    vulfLookahead(s, left, right, count, trace);
}

// The pump over samples from..to of a chunk whose gain laws are known; true if some amount is
// not 0. A channel whose pump rests (no pumping row, and nothing left to decay) keeps an amount of
// 0 and is skipped.
FAST_MATH_INLINE bool vulfPump(VulfState& s, int from, int to, VulfChunkTrace& trace)
{
    bool pumped = false;
    for (int c = 0; c < 2; ++c)
    {
        auto& ch = s.channels[c];
        if (pumpRests(s, ch))
        {
            std::fill(trace.pumpAmount[c] + from, trace.pumpAmount[c] + to, 0.0);
            continue;
        }
        for (int i = from; i < to; ++i)
        {
            pumpStep(s, ch, trace.lawLog[c][i], trace.rms[2 * i + c]);
            trace.pumpAmount[c][i] = ch.pumpAmount;
            pumped |= ch.pumpAmount != 0.0;
        }
    }
    return pumped;
}

// The gains, their link and the clip for samples from..count of a chunk, one at a time.
template <bool Fma>
FAST_MATH_INLINE void vulfShapeSamples(const VulfState& s, const VulfChunkTrace& trace, int from, int count,
                                       float* wetLeft, float* wetRight)
{
    for (int i = from; i < count; ++i)
    {
        const double gL = pumpedGain<Fma>(s, lawGain<Fma>(s, trace.lawLog[0][i]), trace.pumpAmount[0][i]);
        const double gR = pumpedGain<Fma>(s, lawGain<Fma>(s, trace.lawLog[1][i]), trace.pumpAmount[1][i]);
        const double g = std::min(gL, gR);
        wetLeft[i] = softClip<Fma>(g * trace.delayed[0][i]);
        wetRight[i] = softClip<Fma>(g * trace.delayed[1][i]);
    }
}

// Each channel's last gain law's gain of a chunk.
template <bool Fma> FAST_MATH_INLINE void vulfLastGains(VulfState& s, const VulfChunkTrace& trace, int count)
{
    for (int c = 0; c < 2; ++c)
        s.channels[c].lastGain = lawGain<Fma>(s, lawLogAt<Fma>(s, trace.level[c][count - 1]));
}

// The gain laws and the pump of samples from..count, one at a time, and the last gain law's gain.
template <bool Fma>
FAST_MATH_INLINE void vulfFinishChunk(VulfState& s, int from, int count, VulfChunkTrace& trace)
{
    for (int c = 0; c < 2; ++c)
        for (int i = from; i < count; ++i)
            trace.lawLog[c][i] = lawLogAt<Fma>(s, trace.level[c][i]);
    vulfPump(s, from, count, trace);
    vulfLastGains<Fma>(s, trace, count);
}

// The gains and the clip of a chunk while both pumps rest, one sample at a time.
template <bool Fma>
FAST_MATH_INLINE void vulfLinkedSamples(const VulfState& s, const VulfChunkTrace& trace, int count,
                                        float* wetLeft, float* wetRight)
{
    for (int i = 0; i < count; ++i)
    {
        double g;
        if (!linkedGain<Fma>(s, trace.level[0][i], trace.level[1][i], g))
            g = std::min(lawGain<Fma>(s, lawLogAt<Fma>(s, trace.level[0][i])),
                         lawGain<Fma>(s, lawLogAt<Fma>(s, trace.level[1][i]))) +
                s.row[0];
        wetLeft[i] = softClip<Fma>(g * trace.delayed[0][i]);
        wetRight[i] = softClip<Fma>(g * trace.delayed[1][i]);
    }
}

void vulfChunkPortable(VulfState& s, const float* l, const float* r, int count, float* wl, float* wr)
{
    VulfChunkTrace trace;
    vulfDetectChunk(s, l, r, count, trace);
    if (pumpRests(s, s.channels[0]) && pumpRests(s, s.channels[1]))
    {
        vulfLinkedSamples<false>(s, trace, count, wl, wr);
        vulfLastGains<false>(s, trace, count);
        return;
    }
    vulfFinishChunk<false>(s, 0, count, trace);
    vulfShapeSamples<false>(s, trace, 0, count, wl, wr);
}
double vulfStepPortable(VulfState& s, int channel, double x)
{
    return vulfStep<false>(s, s.channels[channel], x);
}
float softClipPortable(double v)
{
    return softClip<false>(v);
}
#if BRIZZER_X86
// A transposed direct form II section on both channels at once.
struct ShelfPair
{
    __m128d b0, b1, b2, a1, a2;
    __m128d s1, s2;

    BRIZZER_WIDE_INLINE __m128d step(__m128d x)
    {
        __m128d y;
        transposedBiquadLanes(b0, b1, b2, a1, a2, x, s1, s2, y);
        return y;
    }
};

BRIZZER_WIDE_INLINE ShelfPair shelfPair(const double* b, const double* left, const double* right)
{
    return {_mm_set1_pd(b[0]),
            _mm_set1_pd(b[1]),
            _mm_set1_pd(b[2]),
            _mm_set1_pd(b[3]),
            _mm_set1_pd(b[4]),
            _mm_setr_pd(left[0], right[0]),
            _mm_setr_pd(left[1], right[1])};
}

BRIZZER_WIDE_INLINE __m128d select(__m128d mask, __m128d whereSet, __m128d elsewhere)
{
    return _mm_blendv_pd(elsewhere, whereSet, mask);
}

// One time law's polynomial for both lanes' pieces, as timelaw::time folds it, kept while each lane
// stays in its piece, so that the recursion seldom waits on the table reads.
struct TimeLawPieces
{
    __m128i key = _mm_set1_epi64x(-1); // the exponent and piece bits of both lanes; none at first
    __m128d c[timelaw::nodes] = {};

    BRIZZER_WIDE_INLINE void load(const timelaw::Table& t, __m128i bits, __m128d scale, __m128d base)
    {
        using namespace timelaw;
        const __m128i index = _mm_and_si128(key, _mm_set1_epi64x(pieces - 1));
        // The exponent as an index into the scale table (b is at least 2^lowestExponent).
        const __m128i exponent =
            _mm_sub_epi64(_mm_srli_epi64(bits, 52), _mm_set1_epi64x(1023 + lowestExponent));
        const double* c0 = t.piece[_mm_cvtsi128_si64(index)];
        const double* c1 = t.piece[_mm_extract_epi64(index, 1)];
        const __m128d s = _mm_mul_pd(scale, _mm_loadh_pd(_mm_load_sd(t.scale + _mm_cvtsi128_si64(exponent)),
                                                         t.scale + _mm_extract_epi64(exponent, 1)));
        c[0] = _mm_fmadd_pd(s, _mm_loadh_pd(_mm_load_sd(c0), c1), base);
        for (int k = 1; k < nodes; ++k)
            c[k] = _mm_mul_pd(s, _mm_loadh_pd(_mm_load_sd(c0 + k), c1 + k));
    }
};

// The value of v, which the compiler then holds like any other instead of rebuilding it.
BRIZZER_WIDE_INLINE __m128d opaque(__m128d v)
{
    __asm__("" : "+x"(v));
    return v;
}

// The detector's coefficients that the recursion's time laws use, in both lanes, so that they are
// read where they are used instead of broadcast at each sample.
struct LawPairs
{
    __m128d floor, longest, fallScale, fallBase, riseScale, riseBase, fastThreshold, fastCoeff;
    const timelaw::Table* power;
    // The time law's own constants, which the compiler would otherwise rebuild at every use.
    __m128d largest = opaque(_mm_set1_pd(timelaw::largestBase));
    __m128d mantissa = opaque(_mm_castsi128_pd(_mm_set1_epi64x(0x00007fffffffffffll)));
    __m128d one = opaque(_mm_set1_pd(1.0)), sixtyFour = opaque(_mm_set1_pd(64.0));
    __m128d minusHalf = opaque(_mm_set1_pd(-0.5)), sign = opaque(_mm_set1_pd(-0.0));
    __m128d longStepQ = opaque(_mm_set1_pd(1.0 / longStep));

    BRIZZER_WIDE_INLINE explicit LawPairs(const DetectorCoefficients& k)
        : floor(_mm_set1_pd(k.levelFloor)), longest(_mm_set1_pd(k.longest)),
          fallScale(_mm_set1_pd(k.fallScale)), fallBase(_mm_set1_pd(k.fallBase)),
          riseScale(_mm_set1_pd(k.riseScale)), riseBase(_mm_set1_pd(k.riseBase)),
          fastThreshold(_mm_set1_pd(k.fastThreshold)), fastCoeff(_mm_set1_pd(k.fastCoeff)), power(k.power)
    {
    }
};

// timelaw::time<true> for both lanes, of b already held inside [floor, largestBase]. With readAlways
// the pieces are read at every call: where the recursion does not wait on the result and the
// pieces change often, the reads cost less than a mispredicted branch.
template <bool readAlways>
BRIZZER_WIDE_INLINE __m128d lawTimePair(const LawPairs& w, TimeLawPieces& p, __m128d b, __m128d scale,
                                        __m128d base)
{
    using namespace timelaw;
    const __m128i bits = _mm_castpd_si128(b);
    const __m128i key = _mm_srli_epi64(bits, 52 - pieceBits);
    if (readAlways || _mm_movemask_pd(_mm_castsi128_pd(_mm_cmpeq_epi64(key, p.key))) != 3) [[unlikely]]
    {
        p.key = key;
        p.load(*w.power, bits, scale, base);
    }
    // 64 m' as the mantissa with the exponent of 64: exact, so the same as timelaw::time's product.
    const __m128d u = _mm_or_pd(_mm_and_pd(b, w.mantissa), w.sixtyFour);
    const __m128d u2 = _mm_mul_pd(u, u);
    const __m128d p01 = _mm_fmadd_pd(p.c[1], u, p.c[0]), p23 = _mm_fmadd_pd(p.c[3], u, p.c[2]);
    return _mm_fmadd_pd(u2, p23, p01);
}

// longStepSeries<true> for both lanes.
BRIZZER_WIDE_INLINE __m128d longStepPair(__m128d q)
{
    auto c = [](double v) { return _mm_set1_pd(v); };
    const __m128d q2 = _mm_mul_pd(q, q);
    const __m128d a0 = _mm_fmadd_pd(c(-0.49999950167853835), q, c(0.9999999990270335));
    const __m128d a1 = _mm_fmadd_pd(c(-0.04063976360844287), q, c(0.16662673066451023));
    return _mm_fmadd_pd(a1, q2, a0);
}

// StepFactors for both lanes.
struct FactorPair
{
    __m128d factor, series;
};

BRIZZER_WIDE_INLINE FactorPair select(__m128d mask, FactorPair whereSet, FactorPair elsewhere)
{
    return {select(mask, whereSet.factor, elsewhere.factor), select(mask, whereSet.series, elsewhere.series)};
}

// stepFactors<true> for both lanes. The usual case, both times long, is a predicted branch, so no
// compare or select waits in the recursion. -1/t is -(1/t) exactly.
BRIZZER_WIDE_INLINE FactorPair factorsFromTime(const LawPairs& w, __m128d t)
{
    const __m128d q = _mm_div_pd(w.one, t);
    const __m128d positive = _mm_cmp_pd(t, _mm_setzero_pd(), _CMP_GT_OQ);
    const __m128d longStep = _mm_cmp_pd(q, w.longStepQ, _CMP_LE_OQ);
    if (_mm_movemask_pd(_mm_and_pd(longStep, positive)) == 3) [[likely]]
        return {q, longStepPair(q)};
    const __m128d x = _mm_xor_pd(q, w.sign);
    const __m128d near0 = _mm_cmp_pd(x, w.minusHalf, _CMP_GE_OQ);
    const __m128d shorter =
        _mm_xor_pd(select(near0, fastmath::wide::expm1Near0(x), fastmath::wide::expm1(x)), w.sign);
    const FactorPair plain{select(positive, shorter, w.one), w.one};
    return select(_mm_and_pd(longStep, positive), FactorPair{q, longStepPair(q)}, plain);
}

// The time law's smoothing coefficient at the level b, for both lanes, in factors. The holds of
// the level and of the time are predicted branches: inside them they change nothing.
template <bool readAlways>
BRIZZER_WIDE_INLINE FactorPair lawCoefficient(const LawPairs& w, TimeLawPieces& pieces, __m128d b,
                                              __m128d scale, __m128d base)
{
    const __m128d held = _mm_and_pd(_mm_cmp_pd(b, w.floor, _CMP_GE_OQ), _mm_cmp_pd(b, w.largest, _CMP_LE_OQ));
    if (_mm_movemask_pd(held) != 3) [[unlikely]]
        b = _mm_min_pd(_mm_max_pd(b, w.floor), w.largest);
    __m128d t = lawTimePair<readAlways>(w, pieces, b, scale, base);
    if (_mm_movemask_pd(_mm_cmp_pd(t, w.longest, _CMP_LE_OQ)) != 3) [[unlikely]]
        t = _mm_min_pd(t, w.longest);
    return factorsFromTime(w, t);
}

// The detector's input side, both channels in the lanes of one register: the shelves, the mean
// square and the envelope. Hands on the RMS per channel and the envelope's root in pairs. None of
// it waits on the level, so it runs a few samples ahead of the level's recursion, in the time
// that one's latency leaves.
struct FrontPair
{
    ShelfPair shelf1, shelf2;
    __m128d meanSquare, envelope, refGain, rmsCoeff, riseCoeff, fallCoeff;

    BRIZZER_WIDE_INLINE FrontPair(const VulfState& s, const DetectorCoefficients& k)
        : shelf1(shelfPair(k.shelf1, s.channels[0].shelf1State, s.channels[1].shelf1State)),
          shelf2(shelfPair(k.shelf2, s.channels[0].shelf2State, s.channels[1].shelf2State)),
          meanSquare(_mm_setr_pd(s.channels[0].meanSquare, s.channels[1].meanSquare)),
          envelope(_mm_setr_pd(s.channels[0].envelope, s.channels[1].envelope)),
          refGain(_mm_set1_pd(k.refGain)), rmsCoeff(_mm_set1_pd(k.rmsCoeff)),
          riseCoeff(_mm_set1_pd(k.riseCoeff)), fallCoeff(_mm_set1_pd(k.fallCoeff))
    {
    }

    BRIZZER_WIDE_INLINE void run(const float* left, const float* right, int from, int to,
                                 VulfChunkTrace& trace, double* roots)
    {
        for (int i = from; i < to; ++i)
        {
            const __m128d x = _mm_mul_pd(_mm_setr_pd(left[i], right[i]), refGain);
            const __m128d z = shelf2.step(shelf1.step(x));
            meanSquare =
                _mm_add_pd(meanSquare, _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(z, z), meanSquare), rmsCoeff));
            const __m128d up = _mm_cmp_pd(meanSquare, envelope, _CMP_GT_OQ);
            envelope = _mm_add_pd(
                envelope, _mm_mul_pd(_mm_sub_pd(meanSquare, envelope), select(up, riseCoeff, fallCoeff)));
            _mm_store_pd(trace.rms + 2 * i, _mm_sqrt_pd(meanSquare));
            _mm_store_pd(roots + 2 * i, _mm_sqrt_pd(envelope));
        }
    }

    BRIZZER_WIDE_INLINE void storeTo(VulfState& s) const
    {
        auto& chL = s.channels[0];
        auto& chR = s.channels[1];
        auto store = [](__m128d v, double& l, double& r)
        {
            _mm_storel_pd(&l, v);
            _mm_storeh_pd(&r, v);
        };
        store(shelf1.s1, chL.shelf1State[0], chR.shelf1State[0]);
        store(shelf1.s2, chL.shelf1State[1], chR.shelf1State[1]);
        store(shelf2.s1, chL.shelf2State[0], chR.shelf2State[0]);
        store(shelf2.s2, chL.shelf2State[1], chR.shelf2State[1]);
        store(meanSquare, chL.meanSquare, chR.meanSquare);
        store(envelope, chL.envelope, chR.envelope);
    }
};

// Four samples of one channel's gain, as pumpedGain (lawGain) lane by lane.
BRIZZER_WIDE_INLINE __m256d wideGain(const VulfState& s, const double* lawLog, const double* pumpAmount,
                                     bool pumped)
{
    const __m256d law = _mm256_load_pd(lawLog);
    const __m256d ceiling = _mm256_cmp_pd(law, _mm256_set1_pd(s.ceilingLog), _CMP_GE_OQ);
    __m256d G = _mm256_blendv_pd(fastmath::wide::exp(law), _mm256_set1_pd((double)s.row[3]), ceiling);
    if (pumped)
    {
        const __m256d amount = _mm256_load_pd(pumpAmount);
        const __m256d still = _mm256_cmp_pd(amount, _mm256_setzero_pd(), _CMP_EQ_OQ);
        const __m256d negated = _mm256_xor_pd(amount, _mm256_set1_pd(-0.0));
        const __m256d factor = fastmath::wide::exp(_mm256_div_pd(negated, _mm256_set1_pd(dbPerNeper)));
        G = _mm256_blendv_pd(_mm256_mul_pd(G, factor), G, still);
    }
    return _mm256_add_pd(G, _mm256_set1_pd((double)s.row[0]));
}

// Four lanes of softClip, rounded to single precision.
BRIZZER_WIDE_INLINE __m128 wideSoftClip(__m256d v)
{
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d a = _mm256_andnot_pd(sign, v);
    const __m256d small = _mm256_cmp_pd(a, _mm256_set1_pd(0.2), _CMP_LT_OQ);
    if (_mm256_movemask_pd(small) == 15) return _mm256_cvtpd_ps(v);              // quiet passages
    const __m256d outside = _mm256_cmp_pd(a, _mm256_set1_pd(1e21), _CMP_NLT_UQ); // or NaN
    const __m256d nan = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
    // Lanes outside the curve's range take a harmless argument; their result is replaced.
    const __m256d inside = _mm256_min_pd(_mm256_max_pd(a, _mm256_set1_pd(0.2)), _mm256_set1_pd(1e21));
    const __m256d d =
        _mm256_add_pd(_mm256_set1_pd(1.0),
                      fastmath::wide::exp(_mm256_mul_pd(
                          _mm256_set1_pd(clipExponent),
                          fastmath::wide::log(_mm256_mul_pd(inside, _mm256_set1_pd(1.0 / clipCeiling))))));
    const __m256d unit = _mm256_cmp_pd(d, _mm256_set1_pd(1.0), _CMP_EQ_OQ);
    __m256d w = _mm256_mul_pd(
        v, fastmath::wide::exp(_mm256_mul_pd(_mm256_set1_pd(-clipRoot), fastmath::wide::log(d))));
    w = _mm256_blendv_pd(w, v, _mm256_or_pd(_mm256_or_pd(small, unit), nan));
    const __m256d ceilingLane =
        _mm256_or_pd(_mm256_and_pd(sign, v), _mm256_set1_pd((double)(float)clipCeiling));
    w = _mm256_blendv_pd(w, ceilingLane, _mm256_andnot_pd(nan, outside));
    return _mm256_cvtpd_ps(w);
}

// As lawLogAt: the larger of 1e-7 and the normalised level (1e-7 for NaN).
BRIZZER_WIDE_INLINE __m256d wideNormalisedLevel(const VulfState& s, const double* level)
{
    return _mm256_max_pd(_mm256_mul_pd(_mm256_load_pd(level), _mm256_set1_pd(s.levelRefInverse)),
                         _mm256_set1_pd(1e-7));
}

// The gain law's logarithm of four normalised levels.
BRIZZER_WIDE_INLINE __m256d wideLawLog(const VulfState& s, __m256d b)
{
    return _mm256_sub_pd(_mm256_set1_pd(s.lawLogScale),
                         _mm256_mul_pd(_mm256_set1_pd((double)s.row[2]), fastmath::wide::log(b)));
}

// linkedGain for four samples; false, with nothing computed, where some pair of levels is close.
BRIZZER_WIDE_INLINE bool wideLinkedGain(const VulfState& s, const VulfChunkTrace& trace, int i0, __m256d& g)
{
    const __m256d bL = wideNormalisedLevel(s, trace.level[0] + i0);
    const __m256d bR = wideNormalisedLevel(s, trace.level[1] + i0);
    const __m256d loud = _mm256_max_pd(bL, bR);
    const __m256d equal = _mm256_cmp_pd(bL, bR, _CMP_EQ_OQ);
    const __m256d apart =
        _mm256_cmp_pd(loud, _mm256_mul_pd(_mm256_min_pd(bL, bR), _mm256_set1_pd(levelsApart)), _CMP_GT_OQ);
    if (_mm256_movemask_pd(_mm256_or_pd(equal, apart)) != 15) return false;
    const __m256d law = wideLawLog(s, loud);
    const __m256d ceilingGain = _mm256_set1_pd((double)s.row[3]);
    const __m256d ceiling = _mm256_cmp_pd(law, _mm256_set1_pd(s.ceilingLog), _CMP_GE_OQ);
    const __m256d G = _mm256_blendv_pd(fastmath::wide::exp(law), ceilingGain, ceiling);
    g = _mm256_add_pd(_mm256_min_pd(G, _mm256_blendv_pd(ceilingGain, G, equal)),
                      _mm256_set1_pd((double)s.row[0]));
    return true;
}

// The linked gain of the four samples from i0 on: the gain laws, the pump and each channel's gain.
BRIZZER_WIDE_INLINE __m256d wideLinkedGainWithPump(VulfState& s, VulfChunkTrace& trace, int i0)
{
    __m256d g;
    if (pumpRests(s, s.channels[0]) && pumpRests(s, s.channels[1]) && wideLinkedGain(s, trace, i0, g))
        return g;
    for (int c = 0; c < 2; ++c)
        _mm256_store_pd(trace.lawLog[c] + i0, wideLawLog(s, wideNormalisedLevel(s, trace.level[c] + i0)));
    const bool pumped = vulfPump(s, i0, i0 + 4, trace);
    const __m256d gL = wideGain(s, trace.lawLog[0] + i0, trace.pumpAmount[0] + i0, pumped);
    const __m256d gR = wideGain(s, trace.lawLog[1] + i0, trace.pumpAmount[1] + i0, pumped);
    return _mm256_min_pd(gR, gL); // as std::min (gL, gR)
}

// The gain laws, the pump, the gains and the clip of the four samples from i0 on.
BRIZZER_WIDE_INLINE void vulfFinishBlock(VulfState& s, VulfChunkTrace& trace, int i0, float* wl, float* wr)
{
    const __m256d g = wideLinkedGainWithPump(s, trace, i0);
    _mm_storeu_ps(wl + i0,
                  wideSoftClip(_mm256_mul_pd(g, _mm256_cvtps_pd(_mm_load_ps(trace.delayed[0] + i0)))));
    _mm_storeu_ps(wr + i0,
                  wideSoftClip(_mm256_mul_pd(g, _mm256_cvtps_pd(_mm_load_ps(trace.delayed[1] + i0)))));
}

// The pieces of the time law last used by each of levelCoefficient's evaluations.
struct LevelLawPieces
{
    TimeLawPieces falling, rising;
};

// The level's smoothing coefficient of detectLevel for both lanes, in factors. Which branch a lane takes
// depends on the level; what a rising lane computes does not. While both levels rise, a predicted
// branch lets their coefficient run ahead of the recursion, which then waits only on the falling
// ones. Where the lanes part, both laws run on both lanes and each lane takes its own.
BRIZZER_WIDE_INLINE FactorPair levelCoefficient(const LawPairs& w, LevelLawPieces& pieces,
                                                const VulfChunkTrace& trace, int i, __m128d e, __m128d level)
{
    const __m128d rising = _mm_cmp_pd(e, level, _CMP_GT_OQ);
    const int mask = _mm_movemask_pd(rising);
    if (mask == 0) return lawCoefficient<false>(w, pieces.falling, level, w.fallScale, w.fallBase);
    // The fast attack needs no time law; while both lanes take it, none is evaluated.
    const __m128d r = _mm_load_pd(trace.rms + 2 * i);
    const __m128d fast = _mm_and_pd(rising, _mm_cmp_pd(r, w.fastThreshold, _CMP_GT_OQ));
    const FactorPair fastFactors{w.fastCoeff, w.one};
    if (_mm_movemask_pd(fast) == 3) return fastFactors;
    const FactorPair g =
        mask == 3 ? lawCoefficient<true>(w, pieces.rising, e, w.riseScale, w.riseBase)
                  : select(rising, lawCoefficient<true>(w, pieces.rising, e, w.riseScale, w.riseBase),
                           lawCoefficient<false>(w, pieces.falling, level, w.fallScale, w.fallBase));
    return select(fast, fastFactors, g);
}

// A chunk with the detector's two channels in the lanes of one register: the same operations lane
// by lane as the scalar build, so each lane equals it bit for bit. The input side runs first, over
// the chunk; each block of four is finished while the recursion runs through the next one, in the
// time its latency leaves.
BRIZZER_WIDE void vulfChunkFma(VulfState& s, const float* l, const float* r, int count, float* wl, float* wr)
{
    VulfChunkTrace trace;
    vulfLookahead(s, l, r, count, trace);
    const DetectorCoefficients k(s);
    alignas(32) double roots[2 * vulfChunk];
    FrontPair front(s, k);
    front.run(l, r, 0, std::min(4, count), trace, roots);
    __m128d level = _mm_setr_pd(s.channels[0].level, s.channels[1].level);
    const LawPairs laws(k);
    LevelLawPieces pieces;
    int done = 0;
    for (int b = 0; b < count; b += 4)
    {
        front.run(l, r, b + 4, std::min(b + 8, count), trace, roots);
        for (int i = b; i < std::min(b + 4, count); ++i)
        {
            const __m128d e = _mm_load_pd(roots + 2 * i);
            const FactorPair g = levelCoefficient(laws, pieces, trace, i, e, level);
            level = _mm_fmadd_pd(_mm_mul_pd(_mm_sub_pd(e, level), g.factor), g.series, level);
            _mm_storel_pd(trace.level[0] + i, level);
            _mm_storeh_pd(trace.level[1] + i, level);
        }
        if (b >= 4)
        {
            vulfFinishBlock(s, trace, b - 4, wl, wr);
            done = b;
        }
    }
    front.storeTo(s);
    _mm_storel_pd(&s.channels[0].level, level);
    _mm_storeh_pd(&s.channels[1].level, level);
    const int whole = count & ~3;
    for (; done < whole; done += 4)
        vulfFinishBlock(s, trace, done, wl, wr);
    vulfFinishChunk<true>(s, whole, count, trace);
    vulfShapeSamples<true>(s, trace, whole, count, wl, wr);
}
BRIZZER_WIDE double vulfStepFma(VulfState& s, int channel, double x)
{
    return vulfStep<true>(s, s.channels[channel], x);
}
BRIZZER_WIDE double timePowerFma(double b)
{
    return timelaw::power<true>(timelaw::table(), b);
}
BRIZZER_WIDE double lawTimeFma(double b, double scale, double base)
{
    return timelaw::time<true>(timelaw::table(), b, scale, base);
}
BRIZZER_WIDE double stepCoefficientFma(double t)
{
    return stepCoefficient<true>(t);
}
BRIZZER_WIDE float softClipFma(double v)
{
    return softClip<true>(v);
}
#endif
} // namespace

double processVulfSample(VulfState& s, int channel, double x)
{
#if BRIZZER_X86
    if (widepath::active()) return vulfStepFma(s, channel, x);
#endif
    return vulfStepPortable(s, channel, x);
}

double vulfTimePower(double b)
{
#if BRIZZER_X86
    if (widepath::active()) return timePowerFma(b);
#endif
    return timelaw::power<false>(timelaw::table(), b);
}

double vulfLawTime(double b, double scale, double base)
{
#if BRIZZER_X86
    if (widepath::active()) return lawTimeFma(b, scale, base);
#endif
    return timelaw::time<false>(timelaw::table(), b, scale, base);
}

double vulfStepCoefficient(double t)
{
#if BRIZZER_X86
    if (widepath::active()) return stepCoefficientFma(t);
#endif
    return stepCoefficient<false>(t);
}

float vulfSoftClip(double v)
{
#if BRIZZER_X86
    if (widepath::active()) return softClipFma(v);
#endif
    return softClipPortable(v);
}

void processVulf(VulfState& s, float* left, float* right, int n)
{
    float* io[2] = {left, right};
    for (int done = 0; done < n;)
    {
        const int count = std::min(vulfChunk, n - done);
        float* wet[2] = {s.chunkOut.data(), s.chunkOut.data() + vulfChunk};

#if BRIZZER_X86
        if (widepath::active())
            vulfChunkFma(s, left + done, right + done, count, wet[0], wet[1]);
        else
#endif
            vulfChunkPortable(s, left + done, right + done, count, wet[0], wet[1]);

        for (int c = 0; c < 2; ++c)
        {
            float* out = io[c] + done;
            if (s.rateFactor < 2)
            {
                double* outputs[1] = {s.branchOut.data()};
                s.convolver.process(c, wet[c], count, outputs);
                for (int i = 0; i < count; ++i)
                    out[i] = (float)s.branchOut[(size_t)i];
                continue;
            }
            convolvePolyphase(s.convolver, s.rateFactor, s.phase, c, wet[c], count, s.branchIn.data(),
                              s.branchOut.data(), out);
        }
        if (s.rateFactor >= 2) s.phase = (s.phase + count) % s.rateFactor;
        done += count;
    }
}
