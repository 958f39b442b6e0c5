/*
 * Compresses one channel of audio at a time, with the gain taken from its own reduced output. Each
 * block runs through an input gain and a FIR head, then sample by sample through two recursive
 * tails, a division by the gain reduction, an asymmetric saturator, a DC blocker and the output
 * and dry mix. The channels share one model of gains and curve constants, while each keeps its own
 * input history, envelopes and rate-dependent coefficients. Preparation must come first, since it
 * sizes the buffers that processing indexes; control changes then update the model without
 * clearing the running state.
 */
#include "Cla76Blue.h"
#include "DesignCache.h"

#include "FirKernel.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace
{
constexpr double pi = 3.14159265358979323846;

// The gain-computer fields of the two ratio choices, in the order of Cla76Model.
struct RatioColumn
{
    // The threshold is a linear magnitude compared with the detector level, and grThreshold is
    // compared with the envelope grEnv; neither is in dB.
    double threshold, grScale, kneeExp, attackMs, releaseMs, kneeWidth, kneeExpOffset, holdScale, holdRiseMs,
        holdFallMs, grThreshold, grExp, satGain;
};

// These initialisers are positional, so a reordered field in RatioColumn would still compile and
// silently give every later constant the wrong meaning.
constexpr RatioColumn ratioFourToOne{0.015498655904243961,
                                     3.537193260809669,
                                     1.2043748716784253,
                                     18.481842247268165,
                                     85.69544034155359,
                                     42.48652864034421,
                                     0.05030648840839541,
                                     1.8502803087804358,
                                     1.243000795848775e3,
                                     142.19699647669108,
                                     0.46386714167946735,
                                     1.1513747526610258,
                                     1.0};
constexpr RatioColumn ratioAll{
    0.01659804663127562, 91.80223081050946,  0.48903393699571335, 6.837775265615784, 98.58356609362114,
    46.07131720091524,   0.6960969322344971, 1.739375101169201,   2998.188562917453, 20.000000000157108,
    0.34417118484726894, 0.8903409450836113, 1.077705253694322};

constexpr std::array<double, 16> headTaps44k{
    0.6693144592103792,     0.4413813450649142,     -0.12407806058436532,    0.026184039081080097,
    -0.011269834205677063,  -0.000140333755129271,  -0.002073761414276986,   -0.0008656266540995328,
    -0.0006823644017750218, -0.0003827280436691762, -0.00022500439188932755, -0.00011165926926278059,
    -4.571350643828399e-05, -9.351949016342352e-06, 5.5445015621903355e-06,  6.064415034695157e-06};

// The curves at the knots 0, 2, ..., 60.
constexpr double inputCurve[31] = {15.784786370623408,
                                   15.586101194733573,
                                   15.226010393452398,
                                   14.683611592242784,
                                   13.712605310424536,
                                   12.537684073352501,
                                   11.08230261862579,
                                   9.437298369627776,
                                   7.513703110857236,
                                   5.180059908999901,
                                   3.008555244249031,
                                   0.6869415652550117,
                                   -1.7171522164622104,
                                   -3.7143122365113754,
                                   -5.807661946347466,
                                   -7.922403502143695,
                                   -10.2009156051692,
                                   -12.678655396826727,
                                   -15.308801338022505,
                                   -16.4494099368096,
                                   -17.76276408532533,
                                   -19.31069262026338,
                                   -20.58408826568035,
                                   -22.076775221456998,
                                   -23.88032111113553,
                                   -25.430613058151224,
                                   -27.31904744843355,
                                   -29.7355005515777,
                                   -33.257336333934674,
                                   -39.277946544246134,
                                   -200.0};
// Both curves are in dB and fall as the control rises, so a larger control value means less gain.
// Knot 15, control 30, is exactly 0 dB here.
constexpr double outputCurve[31] = {
    29.499103719413256,  29.499103719413256,  29.209429344135444,  28.599382126765946,
    27.441377345152297,  26.015845157360914,  24.199897555488747,  22.20140308306668,
    19.882532615705315,  17.099708599004728,  14.759193067595739,  12.25673069682933,
    9.696616111915255,   7.187458040881765,   4.098589668086703,   0.0,
    -3.798427842103706,  -8.539564756583914,  -14.653062508990345, -16.46378274563611,
    -18.754161722515974, -21.873620780081282, -23.65244259489107,  -25.891918037494037,
    -28.917271453292642, -31.10016060012724,  -34.02272185835996,  -38.4596965058157,
    -40.043321771639555, -41.981521915656955, -44.480296419095296};

// Interpolates linearly between knots two control units apart. On inputCurve, control 25 gives
// position 12.5, so k = 12 and f = 0.5, halfway between -1.717 and -3.714: about -2.716 dB.
double readCurve(const double (&curve)[31], double control)
{
    // The negated comparison also sends NaN to the first knot, so it never reaches the integer
    // cast below.
    if (!(control > 0.0)) return curve[0];
    if (control >= 60.0) return curve[30];
    const double position = control / 2.0;
    // The cap at 29 keeps k + 1 within the 31 knots.
    const int k = std::min((int)position, 29);
    const double f = position - k;
    return curve[k] + (curve[k + 1] - curve[k]) * f;
}

// The fraction of the remaining distance a one-pole follower covers per sample, so that 1/e of the
// distance is left after ms. For 18.48 ms at 44.1 kHz that is 1 - exp(-1 / 815), about 0.00123.
double timeCoefficient(double ms, double rate)
{
    return 1.0 - std::exp(-1.0 / (ms * 0.001 * rate));
}

// Reads the channel's sampleRate, which must be set beforehand.
void updateCoefficients(Cla76Channel& c, const Cla76Model& m)
{
    c.attackCoeff = timeCoefficient(m.attackMs, c.sampleRate);
    c.releaseCoeff = timeCoefficient(m.releaseMs, c.sampleRate);
    c.riseCoeff = timeCoefficient(m.holdRiseMs, c.sampleRate);
    c.fallCoeff = timeCoefficient(m.holdFallMs, c.sampleRate);
    c.dcPole = std::exp(-2.0 * pi * m.dcHz / c.sampleRate);
}

// Clears signal state only; taps, coefficients and lengths stay. With grAmount and grHold at zero
// the next sample starts without gain reduction.
void clearChannel(Cla76Channel& c)
{
    std::fill(c.line.begin(), c.line.end(), 0.0);
    c.tail1 = c.tail2 = c.grEnv = c.grAmount = c.grHold = c.dcIn = c.dcOut = 0.0;
}

// Solves A x = b in place by Gaussian elimination with partial pivoting (A is n x n, row-major).
void solve(std::vector<double>& A, std::vector<double>& b, int n)
{
    // A and b are both overwritten, and b ends up holding the solution.
    for (int col = 0; col < n; ++col)
    {
        // Taking the largest remaining entry of the column as pivot keeps the factors at magnitude
        // 1 or less, which limits the growth of rounding errors.
        int pivot = col;
        for (int r = col + 1; r < n; ++r)
            if (std::abs(A[(size_t)(r * n + col)]) > std::abs(A[(size_t)(pivot * n + col)])) pivot = r;
        if (pivot != col)
        {
            for (int k = 0; k < n; ++k)
                std::swap(A[(size_t)(col * n + k)], A[(size_t)(pivot * n + k)]);
            std::swap(b[(size_t)col], b[(size_t)pivot]);
        }
        const double diagonal = A[(size_t)(col * n + col)];
        // The pivot is the column's largest entry, so a zero means there is nothing left to
        // eliminate; back substitution then sets that unknown to 0 instead of dividing by zero.
        if (diagonal == 0.0) continue;
        for (int r = col + 1; r < n; ++r)
        {
            const double factor = A[(size_t)(r * n + col)] / diagonal;
            if (factor == 0.0) continue;
            for (int k = col; k < n; ++k)
                A[(size_t)(r * n + k)] -= factor * A[(size_t)(col * n + k)];
            b[(size_t)r] -= factor * b[(size_t)col];
        }
    }
    // Runs from the last row up, because row r needs the unknowns after it, which b already holds
    // by then.
    for (int r = n - 1; r >= 0; --r)
    {
        double sum = b[(size_t)r];
        for (int k = r + 1; k < n; ++k)
            sum -= A[(size_t)(r * n + k)] * b[(size_t)k];
        const double diagonal = A[(size_t)(r * n + r)];
        b[(size_t)r] = diagonal != 0.0 ? sum / diagonal : 0.0;
    }
}
} // namespace

double cla76InputDb(double control)
{
    return readCurve(inputCurve, control);
}
double cla76OutputDb(double control)
{
    return readCurve(outputCurve, control);
}

// Leaves inGain, outGain and wetMix alone, so callers set those themselves. A ratio of 1 selects
// ratioAll and any other value ratioFourToOne.
void fillCla76Model(Cla76Model& m, int ratio)
{
    const RatioColumn& r = ratio == 1 ? ratioAll : ratioFourToOne;
    m.threshold = r.threshold;
    m.grScale = r.grScale;
    m.kneeExp = r.kneeExp;
    m.attackMs = r.attackMs;
    m.releaseMs = r.releaseMs;
    m.kneeWidth = r.kneeWidth;
    m.kneeExpOffset = r.kneeExpOffset;
    m.holdScale = r.holdScale;
    m.holdRiseMs = r.holdRiseMs;
    m.holdFallMs = r.holdFallMs;
    m.grThreshold = r.grThreshold;
    m.grExp = r.grExp;
    m.satGain = r.satGain;

    // With a zero slope the divisor D in processCla76Block is just S + 1, so the saturator
    // receives the same value as the detector.
    m.feedbackSlope = 0.0;
    m.sat2 = 0.1336;
    m.sat3 = -0.10806610189723345;
    // The saturator levels off at scale x satGain, about 1.90 for positive and 0.166 for negative
    // values at a satGain of 1. Such uneven limits shift the mean of the signal, which the DC
    // blocker takes out again.
    m.negScale = 0.16636260224055488;
    m.negExp = 6.686447427499349;
    m.posScale = 1.9004992334870119;
    m.posExp = 19.743645062653986;
    m.satAbs = 0.143;
    m.headTaps = headTaps44k;
    // Tail gains and poles are per sample at 44.1 kHz; prepareCla76 converts them for other rates.
    m.tailGain1 = -0.0005514399548172371;
    m.tailPole1 = 0.9807519204908716;
    m.tailGain2 = 0.00035199295637169844;
    m.tailPole2 = 0.9980528625655655;
    m.dcOn = true;
    m.dcHz = 5.0;
}

namespace
{
struct HeadKey
{
    double sampleRate;
    std::array<double, 16> head;
    bool operator==(const HeadKey&) const = default;
};

// The head FIR at another rate: a least-squares fit of M taps to the 44.1 kHz head's response.
// It depends only on the rate and the head, so both channels and every engine share one.
std::shared_ptr<const std::vector<double>> resampledHead(double sr, const Cla76Model& m)
{
    static DesignCache<HeadKey, std::vector<double>> cache(8);
    return cache.get(HeadKey{sr, m.headTaps},
                     [&]
                     {
                         const double u = sr / 44100.0;
                         // The head's 16 samples stretched to the new rate, plus 16 spare taps for
                         // the fit: 48 taps at 88.2 kHz.
                         const int M = (int)std::ceil(16.0 * u) + 16;
                         std::vector<double> A((size_t)(M * M), 0.0), b((size_t)M, 0.0), cs((size_t)M),
                             sn((size_t)M);
                         const double limit = std::min(0.45 * sr, 20000.0);
                         for (int k = 0; k < 1024; ++k)
                         {
                             // Midpoints of 1024 equal bins between 0 and half the sample rate.
                             const double H = (k + 0.5) * (sr / 2.0) / 1024.0;
                             // Above the limit the target is zero. A small weight pulls the
                             // response towards it when half the rate is below 30 kHz; at higher
                             // rates those points are left out altogether.
                             const double W = H <= limit ? 1.0 : (sr / 2.0 < 30000.0 ? 1.0e-4 : 0.0);
                             if (W == 0.0) continue;

                             std::complex<double> target = 0.0;
                             if (H <= limit)
                                 for (int t = 0; t < 16; ++t)
                                     target +=
                                         m.headTaps[(size_t)t] * std::polar(1.0, -2.0 * pi * H * t / 44100.0);

                             for (int i = 0; i < M; ++i)
                             {
                                 // The real and imaginary parts of tap i's response at this
                                 // frequency.
                                 cs[(size_t)i] = std::cos(2.0 * pi * H * i / sr);
                                 sn[(size_t)i] = -std::sin(2.0 * pi * H * i / sr);
                             }
                             // Accumulates the weighted normal equations. The taps are real, so
                             // the real and imaginary errors count as separate equations and their
                             // products simply add.
                             for (int l = 0; l < M; ++l)
                             {
                                 const double cl = W * cs[(size_t)l], sl = W * sn[(size_t)l];
                                 double* row = &A[(size_t)(l * M)];
                                 for (int i = 0; i < M; ++i)
                                     row[i] += cl * cs[(size_t)i] + sl * sn[(size_t)i];
                                 b[(size_t)l] += cl * target.real() + sl * target.imag();
                             }
                         }
                         // Each diagonal entry is the sum of the weights, at most 1024, so this
                         // addition hardly moves the fit but steadies a nearly singular system, as
                         // when the upper band has no weight.
                         for (int i = 0; i < M; ++i)
                             A[(size_t)(i * M + i)] += 1.024e-9;
                         solve(A, b, M);
                         return b;
                     });
}
} // namespace

// Needs sampleRate set, and yields the historyLength from which the caller sizes the line.
void prepareCla76(Cla76Channel& c, const Cla76Model& m)
{
    const double sr = c.sampleRate;
    const double u = sr / 44100.0;
    c.tailGain1 = m.tailGain1;
    c.tailPole1 = m.tailPole1;
    c.tailGain2 = m.tailGain2;
    c.tailPole2 = m.tailPole2;

    // At 44.1 kHz the stored taps serve unchanged, and the tail begins 16 samples back, just after
    // the head's last tap.
    if (std::abs(u - 1.0) < 1.0e-9)
    {
        c.taps.assign(m.headTaps.begin(), m.headTaps.end());
        c.tapCount = c.tailDelay = 16;
    }
    else
    {
        const auto head = resampledHead(sr, m);
        const int M = (int)head->size();
        const std::vector<double>& b = *head;
        c.taps = b;
        c.tapCount = M;
        // Keeps the tail's start at the same time in seconds: 32 samples at 88.2 kHz.
        c.tailDelay = std::max(1, (int)std::lround(16.0 * u));
        // A recursion at u times the rate sums u times as many terms over the same time, so the
        // gain is divided by u. The pole's 1/u power keeps the decay per second: at 88.2 kHz
        // 0.99805 becomes about 0.99903.
        c.tailGain1 /= u;
        c.tailPole1 = std::pow(c.tailPole1, 1.0 / u);
        c.tailGain2 /= u;
        c.tailPole2 = std::pow(c.tailPole2, 1.0 / u);
    }
    // One less than this is the number of past inputs kept, which must cover both the oldest FIR
    // tap and the tail's delayed read.
    c.historyLength = std::max(c.tapCount, c.tailDelay) + 1;
}

void prepareCla76Blue(Cla76State& s, double sampleRate, int maximumBlockSize)
{
    s.ratio = 0;
    s.input = 24.0f;
    s.output = 30.0f;
    fillCla76Model(s.model, 0);
    // The inputCurve value at control 24, matching the input stored above. setCla76Controls skips
    // unchanged controls, so the stored controls and gains have to agree from the start.
    s.model.inGain = std::pow(10.0, -1.7171522164622104 / 20.0);
    s.model.outGain = 1.0;
    s.model.wetMix = 1.0;

    const int capacity = std::max(maximumBlockSize, 1);
    for (auto& c : s.channels)
    {
        c.sampleRate = sampleRate;
        updateCoefficients(c, s.model);
        prepareCla76(c, s.model);
        // Holds the past inputs followed by one block, so later blocks may not exceed capacity. It
        // must follow prepareCla76, which sets historyLength.
        c.line.assign((size_t)(c.historyLength - 1 + capacity), 0.0);
        c.fir.assign((size_t)capacity, 0.0);
        clearChannel(c);
    }
    s.prepared = true;
}

void resetCla76Blue(Cla76State& s)
{
    for (auto& c : s.channels)
        clearChannel(c);
}

void setCla76Controls(Cla76State& s, int ratio, float input, float output, double wetMix)
{
    if (ratio != s.ratio || input != s.input || output != s.output)
    {
        const bool ratioChanged = ratio != s.ratio;
        s.ratio = ratio;
        s.input = input;
        s.output = output;
        fillCla76Model(s.model, ratio);
        s.model.inGain = std::pow(10.0, cla76InputDb(input) / 20.0);
        s.model.outGain = std::pow(10.0, cla76OutputDb(output) / 20.0);
        // Only the ratio changes the time constants. Head and tail are the same for both ratios,
        // so the taps need no new design, and the envelopes run on through the change.
        if (ratioChanged)
            for (auto& c : s.channels)
                updateCoefficients(c, s.model);
    }
    s.model.wetMix = std::clamp(wetMix, 0.0, 1.0);
}

// Works in place on one channel; n must not exceed the prepared capacity.
void processCla76Block(Cla76State& s, int channel, float* x, int n)
{
    auto& c = s.channels[(size_t)channel];
    const auto& m = s.model;
    const int past = c.historyLength - 1;
    double* line = c.line.data();

    // The linear stage depends on the input alone: the FIR head runs over the whole block.
    for (int i = 0; i < n; ++i)
        line[past + i] = m.inGain * x[i];
    // Starts tapCount - 1 samples before the block, so the first output already has its full
    // history.
    applyFir(c.taps.data(), c.tapCount, line + past - (c.tapCount - 1), c.fir.data(), n);

    // Below these magnitudes |q|^exponent vanishes next to 1 and the saturator is linear exactly.
    const double posSmall = std::pow(1.0e-17, 1.0 / m.posExp), negSmall = std::pow(1.0e-17, 1.0 / m.negExp);
    const double wet = m.wetMix, dry = 1.0 - m.wetMix, outGain = m.outGain;
    const double logKneeWidth = std::log(m.kneeWidth);

    for (int i = 0; i < n; ++i)
    {
        const double d = line[past + i - c.tailDelay];
        c.tail1 = d + c.tailPole1 * c.tail1;
        c.tail2 = d + c.tailPole2 * c.tail2;
        const double e = c.tailGain1 * c.tail1 + c.tailGain2 * c.tail2 + c.fir[(size_t)i];

        // S comes from the previous sample, which closes the feedback loop without solving for the
        // gain and the output together.
        const double S = c.grAmount + c.grHold;
        const double y = e / (S + 1.0);
        // The floor keeps the divisor positive should a negative feedbackSlope be used.
        const double D = std::max(0.05, (m.feedbackSlope * y + 1.0) * S + 1.0);

        const double level = std::abs(y);
        double target = 0.0;
        if (level > m.threshold)
        {
            // t^kneeExp / ((t / kneeWidth)^(kneeExp - kneeExpOffset) + 1), both powers from one log.
            const double lt = std::log(level / m.threshold - 1.0);
            // For ratioFourToOne at twice the threshold, t = 1 and lt = 0, giving 1 / (0.013 + 1),
            // about 0.987. Its growth flattens from t^1.204 to t^0.050 past the knee; ratioAll has
            // a negative exponent difference and goes from t^0.696 to t^0.489.
            target = std::exp(m.kneeExp * lt) /
                     (std::exp((m.kneeExp - m.kneeExpOffset) * (lt - logKneeWidth)) + 1.0);
        }
        c.grEnv += (target - c.grEnv) * (target > c.grEnv ? c.attackCoeff : c.releaseCoeff);
        // The test also keeps a negative base out of the fractional power, which would give NaN.
        c.grAmount = c.grEnv > m.grThreshold ? std::pow(c.grEnv - m.grThreshold, m.grExp) * m.grScale : 0.0;
        const double hold = c.grAmount * m.holdScale;
        // A slower follower of the reduction that adds to it in S. With a steady signal it settles
        // at holdScale times grAmount, so S reaches about 2.85 x grAmount for ratioFourToOne.
        c.grHold += (hold - c.grHold) * (hold > c.grHold ? c.riseCoeff : c.fallCoeff);

        const double v = e / D;
        // The square term is even and the others odd, so the halves differ: v = 0.5 gives about
        // 0.556, v = -0.5 about -0.489.
        const double w = v + m.sat2 * v * v + m.sat3 * v * v * v + m.satAbs * std::abs(v) * v;
        const bool positive = w >= 0.0;
        const double scale = positive ? m.posScale : m.negScale;
        const double exponent = positive ? m.posExp : m.negExp;
        // The linear shortcut below applies up to |q| of about 0.138 for positive and 0.0029 for
        // negative values, which saves two powers on quiet samples.
        const double q = w / scale;
        double o;
        if (std::abs(q) < (positive ? posSmall : negSmall))
            o = q * scale * m.satGain;
        else
            o = q / std::pow(std::pow(std::abs(q), exponent) + 1.0, 1.0 / exponent) * scale * m.satGain;

        if (m.dcOn)
        {
            // A one-pole high-pass: the difference of successive inputs cancels a constant, and
            // the pole just below 1 sets the corner at dcHz.
            c.dcOut = c.dcPole * c.dcOut + (o - c.dcIn);
            c.dcIn = o;
            o = c.dcOut;
        }
        // The dry part is the untouched input, without inGain or outGain; x[i] is still unmodified
        // here because the line holds its own copy.
        x[i] = (float)(o * outGain * wet + dry * x[i]);
    }

    // Keep the newest past inputs, oldest first, for the next block.
    std::copy(line + n, line + n + past, line);
}
