/*
 * Runs a stereo compressor whose detector listens to its own gain-reduced output, one sample late.
 * A control change goes through table lookups and ratio and q rows into the model's fields, from
 * which scales and coefficients are derived; the block loop then turns input into detector level,
 * gain reduction in dB, biased and clipped output, and two high-pass stages. Both channels share
 * the detector and the gain, while feedback, peak and filter memory are kept per channel.
 * Preparing sets the rate and the scratch size, so it has to come before controls are set and
 * blocks are run.
 */
#include "Squeeze76D.h"

#include "SqueezeLevels.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double pi = 3.14159265358979323846;

// Breakpoint tables: knots, then a row of values per knot.
constexpr double attackKnots[10] = {0.0, 0.2, 0.4, 0.5, 0.6, 0.6894842982, 0.75, 0.8, 0.9, 1.0};
// Each row is a time in ms and a program factor. The times are interpolated through their
// logarithm, so they must stay above zero; the factors may have either sign.
constexpr double attackRows[10][2] = {
    {0.25052378038161804, -0.011296054128742863}, {0.22118489836375813, -0.051862092309270205},
    {0.3776594564598644, -0.009968736192963418},  {0.6283625775857321, 0.04558626011364193},
    {1.2901771155022432, -0.03347680550732203},   {3.3926879703947868, -0.003558289244402525},
    {7.061493471939533, 0.04388865780678},        {12.238477776439705, -0.029394403180340648},
    {40.55119502285492, -0.03485910212378024},    {156.94540847425688, 0.07086128948454931}};

constexpr double releaseKnots[11] = {0.0, 0.2, 0.3, 0.4, 0.5, 0.5613512993, 0.6, 0.7, 0.8, 0.9, 1.0};
// Same layout as the attack rows. The negative factors shorten the release as the level rises: at
// control 0.56135 the time is 156 ms, and 5 dB over the offset leaves 156 * (1 - 0.0905 * 5),
// about 85 ms.
constexpr double releaseRows[11][2] = {
    {0.31233628063933166, -0.5091009962707278}, {3.0171492178643216, -0.19342776508983758},
    {9.269700249203598, -0.15030624247692015},  {26.896988107464846, -0.11992391053486404},
    {75.45157329656024, -0.09215089656829165},  {156.0134344495607, -0.09048180550782842},
    {244.5239903758747, -0.09169677918202691},  {751.3674968350775, -0.09039625784429116},
    {2488.96527815904, -0.09255221147070575},   {7717.720933082389, -0.08867805928079288},
    {22796.488695478354, -0.057650980357432505}};

constexpr double qKnots[8] = {-5.0, -4.0, -3.0, -2.5, -1.6861334439999998, -1.0, -0.5, 0.0};
// Columns: level offset, knee softness, linear gain reduction, make-up and ripple centre, and base
// bias. The row at knot -1.686 is the reference that the ratio rows are combined against.
constexpr double qRows[8][5] = {
    {-13.313831340300974, 1.68104649772342, 3.485359188324989, 1.9963917637307353, -0.0021933232187598766},
    {-15.540549234371827, 1.6935713338181602, 3.66548904527936, 3.927147178204105, -0.0025124392196174917},
    {-17.717296267310843, 1.4414568409387198, 3.695183894674001, 5.516502225200266, -0.003282405657566544},
    {-19.933293975496817, 1.4853296140846841, 3.661685092311361, 7.096274733399951, -0.009011448126937188},
    {-22.62102991278872, 1.4050915629338745, 3.805831691006431, 9.337261467383335, -0.00814},
    {-24.09300140294168, 1.2365951836157278, 3.9267115992139217, 10.72155348406335, -0.007496420721562274},
    {-25.428097557952793, 1.1293894995970162, 4.042562135117492, 11.949555321221526, -0.014554573006222031},
    {-26.822229791748434, 1.0420616310074686, 4.165244650858304, 13.245158039942055, -0.012932655188654645}};

// The entries of the ratio table that the model reads: R0 to R3 and R11 to R15.
struct RatioRow
{
    // r0 to r3 are level offset, knee softness, and the linear and quadratic terms of the gain
    // curve. The knee gains add further bends placed every spacing dB above the offset.
    double r0, r1, r2, r3, knee[4], spacing;
};
constexpr RatioRow ratioRows[4] = {{-22.62102991278872,
                                    1.4050915629338745,
                                    3.805831691006431,
                                    -0.16098425950493248,
                                    {-0.5236713688148468, 10.0, 10.0, 10.0},
                                    8.0},
                                   {-22.381686414038406,
                                    1.5028336837237508,
                                    4.659339385197673,
                                    -0.154348755578692,
                                    {-1.2136601549160364, 9.2705246644983, 10.0, 10.0},
                                    8.0},
                                   {-22.162855824930368,
                                    1.4396412840823918,
                                    5.246651517775481,
                                    -0.20050756896644722,
                                    {-2.1081368494810544, 10.0, 9.510893443285338, 10.0},
                                    5.425043237994741},
                                   {-20.535325778673446,
                                    1.662658695064593,
                                    5.900128797350221,
                                    -0.3,
                                    {-1.876637870173199, 9.663932025146, 10.0, 10.0},
                                    5.399944664927546}};

// The segment of a knot list holding v (the last knot not above it, never the final one) and
// the fraction within it.
template <size_t N> int segment(const double (&knots)[N], double v, double& f)
{
    // Stopping at N - 2 keeps knots[k + 1] valid. For the attack knots, v = 0.5 gives k = 3 and f
    // = 0, while v = 1.0 gives k = 8 and f = 1. Values outside the knots would extrapolate, so the
    // callers clamp first.
    int k = 0;
    while (k + 2 < (int)N && knots[k + 1] <= v)
        ++k;
    f = (v - knots[k]) / (knots[k + 1] - knots[k]);
    return k;
}

template <size_t N>
void lookupTimes(const double (&knots)[N], const double (&rows)[N][2], double v, double& ms, double& program)
{
    double f = 0.0;
    const int k = segment(knots, v, f);
    // Interpolating logarithms gives the geometric mean halfway: attack 0.45 lies between 0.378
    // and 0.628 ms and yields about 0.487 ms. The program factor can be zero or negative, so it is
    // interpolated linearly.
    const double a = std::log(rows[k][0]), b = std::log(rows[k + 1][0]);
    ms = std::exp(a + (b - a) * f);
    program = rows[k][1] + (rows[k + 1][1] - rows[k][1]) * f;
}

double coefficient(double ms, double rate)
{
    // Share of the remaining distance covered per sample; 1 ms at 44100 Hz gives about 0.0224. The
    // lower bound on ms keeps the division finite.
    return 1.0 - std::exp(-1.0 / (std::max(1.0e-4, ms) * 0.001 * rate));
}

void updateDerived(Model76D& m)
{
    // These depend on both the controls and the rate, so this must run again after either changes.
    // peakDecay is a plain multiplier per sample, unlike the coefficients above it, which are
    // steps toward a target.
    m.inScale = std::pow(10.0, m.thresholdShift / 20.0);
    m.inputCeiling = std::pow(10.0, m.inputCeilingDb / 20.0);
    m.clipLevel = std::pow(10.0, m.clipDb / 20.0);
    m.makeup = std::pow(10.0, m.makeupDb / 20.0);
    m.attackCoeff = coefficient(m.attackMs, m.sampleRate);
    m.slowRiseCoeff = coefficient(m.slowRiseMs, m.sampleRate);
    m.slowFallCoeff = coefficient(m.slowFallMs, m.sampleRate);
    m.peakDecay = std::exp(-1.0 / (std::max(0.001, m.peakHoldMs) * 0.001 * m.sampleRate));
}

// ln(1 + e^t), without overflow for large t. Far below 0 it is e^t itself to double precision.
inline double softplus(double t)
{
    if (t > 0.0) return t + std::log1p(std::exp(-t));
    const double e = std::exp(t);
    return e < 1.0e-17 ? e : std::log1p(e);
}

inline double sigmoid(double amplitude, double centre, double width, double o)
{
    // Goes from 0 far below the centre to the full amplitude far above it, with half of it at the
    // centre.
    return amplitude / (std::exp(-(o - centre) / width) + 1.0);
}
} // namespace

void lookup76DAttack(double attack, double& ms, double& program)
{
    lookupTimes(attackKnots, attackRows, std::clamp(attack, 0.0, 1.0), ms, program);
}

void lookup76DRelease(double release, double& ms, double& program)
{
    lookupTimes(releaseKnots, releaseRows, std::clamp(release, 0.0, 1.0), ms, program);
}

void prepare76D(Squeeze76DState& s, double sampleRate, int maximumBlockSize)
{
    auto& m = s.model;
    m.sampleRate = sampleRate;
    // 60.04 rad/s is about 9.6 Hz. The numerator coefficients below add up to zero, which blocks
    // DC.
    const double w0 = 60.04490223884153 / sampleRate;
    const double alpha = std::sin(w0) / 1.7730063506645424;
    const double a0 = 1.0 + alpha;
    m.hpB0 = m.hpB2 = (1.0 + std::cos(w0)) / 2.0 / a0;
    m.hpB1 = -(1.0 + std::cos(w0)) / a0;
    m.hpA1 = -2.0 * std::cos(w0) / a0;
    m.hpA2 = (1.0 - alpha) / a0;
    m.dcPole = std::exp(-74.69271339644915 / sampleRate);
    // This factor gives the one-pole high-pass unity gain at half the sample rate.
    m.dcGain = (1.0 + m.dcPole) / 2.0;
    updateDerived(m);
    reset76D(s);
    // process76D copies whole blocks into these vectors when blending, so n must not exceed this
    // capacity.
    const auto capacity = (size_t)std::max(maximumBlockSize, 1);
    s.scratchL.assign(capacity, 0.0f);
    s.scratchR.assign(capacity, 0.0f);
    s.cachedValid = false; // the first block rebuilds the model
    s.prepared = true;
}

void reset76D(Squeeze76DState& s)
{
    auto& m = s.model;
    // The detectors start at a tiny positive value instead of zero because the attack divides by
    // the detector and the level takes its logarithm. Controls and coefficients survive a reset.
    m.detector = m.slowDetector = 1.0e-30;
    m.feedbackL = m.feedbackR = m.peakL = m.peakR = m.grDb = 0.0;
    for (auto* states : {m.biquad, m.onePole})
        for (int c = 0; c < 2; ++c)
            states[c][0] = states[c][1] = 0.0;
}

void set76DControls(Squeeze76DState& s, const Controls76D& controls, float wetMix)
{
    // Stored ahead of the early return below, so a change of mix alone takes effect without a
    // rebuild.
    s.wetMix = std::clamp(wetMix, 0.0f, 1.0f);
    Controls76D c = controls;
    // The ratio indexes a four-row table. Clamping before the comparison also means the cache
    // holds the clamped value.
    c.ratio = std::clamp(c.ratio, 0, 3);
    const auto& k = s.cached;
    if (s.cachedValid && c.threshold == k.threshold && c.ratio == k.ratio && c.attack == k.attack &&
        c.release == k.release && c.makeup == k.makeup && c.q == k.q)
        return;
    s.cached = c;
    s.cachedValid = true;

    auto& m = s.model;
    lookup76DAttack(c.attack, m.attackMs, m.attackProgram);
    lookup76DRelease(c.release, m.releaseMs, m.releaseProgram);

    double f = 0.0;
    const int q = segment(qKnots, std::clamp((double)c.q, -5.0, 0.0), f);
    double Q[5];
    for (int col = 0; col < 5; ++col)
        Q[col] = qRows[q][col] + (qRows[q + 1][col] - qRows[q][col]) * f;

    const RatioRow& R = ratioRows[c.ratio];
    // Ratio row and q row each contain the full reference value, so one copy is taken out again.
    // Ratio 1 with q = -1 gives -22.38 - 24.09 + 22.62 = -23.85. The linear term is combined the
    // same way, but by multiplication and division.
    m.levelOffset = R.r0 + Q[0] + 22.62102991278872;
    m.kneeSoftness = R.r1 + Q[1] - 1.4050915629338745;
    m.grLinear = R.r2 * Q[2] / 3.805831691006431;
    m.grQuadratic = R.r3;
    for (int g = 0; g < 4; ++g)
        m.kneeGain[g] = R.knee[g];
    m.kneeSpacing = R.spacing;
    m.makeupDb = c.makeup - 13.226034640000002 + Q[3];
    // Takes the q part only, so turning the make-up control does not shift the ripple.
    m.rippleCentre = Q[3];
    m.biasBase = Q[4];
    // The threshold is moved by scaling the input, and the output is divided by the same scale. A
    // threshold of -40 gives a shift of 11.92 dB, a factor of about 3.95. The input ceiling and
    // the clip act on the scaled signal, so they move with it.
    m.thresholdShift = -(c.threshold + 28.0788860352);

    // The fixed fields.
    const Model76D defaults;
    // Fields are copied one by one because assigning the whole default model would also wipe the
    // sample rate, the filters and the running state.
    m.detectorExp = defaults.detectorExp;
    m.inputCeilingDb = defaults.inputCeilingDb;
    m.clipDb = defaults.clipDb;
    m.clipExp = defaults.clipExp;
    m.feedbackBias = defaults.feedbackBias;
    m.releaseLeak = defaults.releaseLeak;
    m.sigmoid1Amp = defaults.sigmoid1Amp;
    m.sigmoid1Centre = defaults.sigmoid1Centre;
    m.sigmoid1Width = defaults.sigmoid1Width;
    m.sigmoid2Amp = defaults.sigmoid2Amp;
    m.sigmoid2Centre = defaults.sigmoid2Centre;
    m.sigmoid2Width = defaults.sigmoid2Width;
    m.slowGain = defaults.slowGain;
    m.slowOffset = defaults.slowOffset;
    m.slowRiseMs = defaults.slowRiseMs;
    m.slowFallMs = defaults.slowFallMs;
    m.rippleGain = defaults.rippleGain;
    m.rippleGrowth = defaults.rippleGrowth;
    m.rippleLevel = defaults.rippleLevel;
    m.rippleOffset = defaults.rippleOffset;
    m.ripplePeriod = defaults.ripplePeriod;
    m.ripplePhase = defaults.ripplePhase;
    m.peakHoldMs = defaults.peakHoldMs;
    m.rippleOnset = defaults.rippleOnset;
    updateDerived(m);
}

double gainReduction76D(const Model76D& m, double o)
{
    // w * softplus(o / w) is near 0 well below the offset and near o well above it, with w setting
    // the width of the bend. For ratio 0 at the reference q, o = 0 gives A = 1.405 * 0.693 = 0.974
    // and a reduction of about 3.55 dB.
    const double w = m.kneeSoftness;
    const double A = w * softplus(o / w);
    double gr = m.grLinear * A + m.grQuadratic * A * A;
    for (int g = 0; g < 4; ++g)
        if (m.kneeGain[g] != 0.0) gr += m.kneeGain[g] * w * softplus((o - (g + 1) * m.kneeSpacing) / w);
    return gr;
}

// The order inside a sample matters: the detector reads the feedback left by the previous sample,
// the gain follows from the updated detector, and only then is new feedback written. Both inputs
// are read before either output is stored.
void process76DBlock(Model76D& m, float* left, float* right, int n)
{
    const double E = m.detectorExp;
    const double sr = m.sampleRate;
    const double w = m.kneeSoftness;
    // Below this ratio to the clip level the clip's power vanishes next to 1: the clip is exact 1.
    const double clipSmall = std::pow(1.0e-17, 1.0 / m.clipExp);

    for (int i = 0; i < n; ++i)
    {
        // The louder channel drives the shared detector, so both receive the same gain.
        double c = std::max(std::abs(m.feedbackL), std::abs(m.feedbackR));
        const double xR = std::clamp((double)right[i] * m.inScale, -m.inputCeiling, m.inputCeiling);
        // The detector works on the amplitude raised to E, which is why each level taken from it
        // is divided by E.
        if (E != 1.0) c = std::exp(std::log(c + 1.0e-12) * E);

        double f = m.detector;
        const double g = levelDb(f + 1.0e-12) / E - m.levelOffset;
        // Uses the detector before this sample's update. A negative program can push the factor
        // below zero at high levels, and the bound in the next line then keeps the time positive.
        const double rt =
            m.releaseMs * (m.releaseProgram != 0.0 && g > 0.0 ? m.releaseProgram * g + 1.0 : 1.0);
        const double al = std::exp(-1.0 / (std::max(0.001, rt) * 0.001 * sr));
        // With releaseLeak at 1 the target is zero, so the detector decays freely instead of
        // settling on c. The attack branch subtracts the same leak, so discharge continues while
        // it rises.
        if (c <= f)
            f = f + (1.0 - al) * ((1.0 - m.releaseLeak) * c - f);
        else
        {
            double k = m.attackCoeff;
            if (m.attackProgram != 0.0)
            {
                // A large jump over a negative program would turn the exponent's sign and lock the
                // detector at its floor (after a reset or a long silence); at most it halves the
                // attack's speed.
                const double program = std::max(std::log(c / f) * m.attackProgram, -0.5);
                k = std::clamp(1.0 - std::exp((program + 1.0) / (sr * std::max(1.0e-4, m.attackMs) * -0.001)),
                               0.0, 1.0);
            }
            f = f + (c - f) * k - (1.0 - al) * m.releaseLeak * f;
        }
        m.detector = std::max(1.0e-30, f);

        const double o = levelDb(m.detector + 1.0e-30) / E - m.levelOffset;
        // With the default sigmoids and the reference q, the bias goes from -0.008 at low levels
        // to about 0.015 between the two centres and back to about -0.006 above both.
        m.bias = m.biasBase;
        if (m.sigmoid1Amp != 0.0) m.bias += sigmoid(m.sigmoid1Amp, m.sigmoid1Centre, m.sigmoid1Width, o);
        if (m.sigmoid2Amp != 0.0) m.bias += sigmoid(m.sigmoid2Amp, m.sigmoid2Centre, m.sigmoid2Width, o);

        double gr = gainReduction76D(m, o);
        if (m.slowGain != 0.0)
        {
            // A second detector with its own rise and fall times adds gain reduction that lingers
            // after the main one has let go.
            m.slowDetector += (c - m.slowDetector) * (c > m.slowDetector ? m.slowRiseCoeff : m.slowFallCoeff);
            m.slowDetector = std::max(m.slowDetector, 1.0e-30);
            gr += m.slowGain * w * softplus((levelDb(m.slowDetector) / E - m.levelOffset - m.slowOffset) / w);
        }
        m.grDb = gr;
        const double G = dbGain(-gr);
        const double xL = std::clamp((double)left[i] * m.inScale, -m.inputCeiling, m.inputCeiling);

        // The ripple's level-dependent part, shared by both channels.
        double ripple = 0.0;
        const bool rippleOn = m.rippleGain != 0.0 && gr > 0.0;
        if (rippleOn)
        {
            // The cosine's phase grows exponentially with gain reduction while its amplitude
            // shrinks. The first factor fades the ripple in from zero, so it starts without a step
            // when reduction begins.
            const double t = m.rippleCentre - gr;
            ripple = (1.0 - std::exp(-gr / m.rippleOnset)) *
                     std::cos(2.0 * pi * dbGain(-(t - m.rippleOffset)) / m.ripplePeriod + m.ripplePhase) *
                     m.rippleGain * dbGain(m.rippleGrowth * t);
        }

        double* peaks[2] = {&m.peakL, &m.peakR};
        double* feedbacks[2] = {&m.feedbackL, &m.feedbackR};
        const double inputs[2] = {xL, xR};
        float* outputs[2] = {left + i, right + i};
        for (int ch = 0; ch < 2; ++ch)
        {
            const double x = inputs[ch];
            double& peak = *peaks[ch];
            // Jumps up at once and decays exponentially. The ripple's share below grows with this
            // peak but levels off toward rippleLevel.
            peak = std::abs(x) > peak ? std::abs(x) : peak * m.peakDecay;
            double b = m.bias;
            if (rippleOn) b += ripple * peak / (peak / m.rippleLevel + 1.0);

            const double y = x * G;
            *feedbacks[ch] = b * m.feedbackBias * std::abs(y) + y;
            // Positive halves are scaled by 1 + b and negative ones by 1 - b, which creates even
            // harmonics and some DC for the high-pass stages to remove. The feedback was taken
            // before make-up and clip, so neither affects the detector.
            double z = (std::abs(y) * b + y) * m.makeup;
            const double ratio = std::abs(z) / m.clipLevel;
            if (ratio >= clipSmall)
            {
                // Divides z by (1 + ratio^clipExp)^(1 / clipExp). At the clip level itself this
                // leaves about 96 percent; far above, the result approaches the clip level.
                const double power = std::exp(m.clipExp * std::log(ratio + 1.0e-300));
                z = z / std::exp(std::log(1.0 + power + 1.0e-300) / m.clipExp);
            }

            double* bq = m.biquad[ch];
            // Transposed direct form II: v is the output, and the two stored values must be
            // updated in this order because the first takes the old second.
            const double v = m.hpB0 * z + bq[0];
            bq[0] = m.hpB1 * z - m.hpA1 * v + bq[1];
            bq[1] = m.hpB2 * z - m.hpA2 * v;
            double* op = m.onePole[ch];
            const double out = m.dcGain * (v - op[0]) + m.dcPole * op[1];
            op[0] = v;
            op[1] = out;
            *outputs[ch] = (float)(out / m.inScale);
        }
    }
}

void process76D(Squeeze76DState& s, float* left, float* right, int n)
{
    if (s.wetMix >= 1.0f)
    {
        process76DBlock(s.model, left, right, n);
        return;
    }
    std::copy(left, left + n, s.scratchL.begin());
    std::copy(right, right + n, s.scratchR.begin());
    process76DBlock(s.model, s.scratchL.data(), s.scratchR.data(), n);
    // At mix 0 the input stays untouched, yet the model has still run, so its detector and filters
    // are current when the mix is raised again.
    if (s.wetMix > 0.0f)
        for (int i = 0; i < n; ++i)
        {
            left[i] = left[i] + (s.scratchL[(size_t)i] - left[i]) * s.wetMix;
            right[i] = right[i] + (s.scratchR[(size_t)i] - right[i]) * s.wetMix;
        }
}
