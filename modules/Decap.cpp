/*
 * Runs one channel of audio through two partitioned convolutions and then a sample-by-sample
 * nonlinear stage. processBlock cuts the input into segments and sends each through the stored
 * impulse response, the tone filter and shape, in that order. Either convolution adds a direct
 * head to a tail worked out when the previous block filled; filling a block calls completeBlock or
 * completeToneBlock, which stores its spectrum for later tails. setAmountTone interpolates the
 * tables into DecapParams and announces new tone taps through toneVersion, which processBlock
 * compares on entry. Parameters and response are only read while processing; all running state
 * sits in DecapChannel. prepareDecap has to come first, since it sizes every buffer.
 */
#include "Decap.h"

#include "DesignCache.h"
#include "DriveTables.h"
#include "FastMath.h"
#include "FirKernel.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <new>

namespace
{
constexpr double twoPi = 6.283185307179586;
constexpr int headTaps = 256;
constexpr int fftHalf = 256; // complex values of a packed 512-point spectrum
// The index of the grid's middle entry, where it changes sign; the point count has to be odd for
// one to exist. 6401 points give 3200.
constexpr int gridCentre = (decapCurvePoints - 1) / 2;
constexpr int toneBlock = 128;
// The direct head takes the first toneBlock taps, hence the minus one: 2048 / 128 - 1 = 15
// partitions.
constexpr int tonePartitions = decapToneTaps / toneBlock - 1;
constexpr int historyRoom = 512; // appended samples before a head window moves back

// c0 to c15 per amount (0.25, 0.5, 0.75, 1); c4, c6, c10 to c14 as natural logarithms.
constexpr double amountRows[4][16] = {
    {5, 1e-12, 0.5227255791, 0.006350127076, -4.073307227, 0.1491382755, 1.098612289, 0.7863073089,
     2.400811704, 0.05190757719, -3.805880753, -4.083048674, -3.361862006, -3.369205991, 10.01582821,
     0.549569736},
    {0.004927626343, 8.080591298e-05, 0.4450429907, 0.00502576048, -3.836643386, 0.07866562506, -0.1014924644,
     0.4964007799, 1.60315869, 0.1589088309, -3.246052436, -4.174437356, -3.194666309, -3.607366189,
     10.04550487, 0.932862805},
    {5, 0.0232943579, 0.5233326765, 0.08852525183, -5.563159638, 0.5645053783, -3.941389103, 1.547764129,
     2.863021847, 0.008476108275, -3.114531752, -3.871631022, -3.284254154, -3.521215241, 9.900214554,
     0.1592107227},
    {5, 0.003608792536, 0.264038959, 0.03256656942, -5.80914299, 1.000000002e-12, 1.098612289, 0.5198715181,
     0.3798615685, 0.3038144624, -3.472165391, -3.445314742, -2.934777687, -2.687211479, 9.960636368,
     0.4549669955}};

// Added to the amount part, per tone (0, 0.25, 0.5, 0.75, 1).
constexpr double toneRows[5][16] = {
    {-0.004927557072, 0.0002669569422, -0.07804290363, 0.004394078511, -0.3757573159, -0.01603711889,
     -4.174757849, 0.5251869912, 3.126102504, -0.1154292502, 0.6351458002, 0.1135588108, -0.03970195854,
     0.3520708366, -0.0300065487, 2.574845006},
    {-0.004927626342, 4.914862635e-05, -0.04185564905, 0.001269041518, -0.2505071784, -0.07866550569,
     1.200104482, 0.1281886008, 0.3459220297, -0.0695675303, 0.2113212988, 0.1006114069, -0.02596390755,
     0.2365534512, -0.03117069635, 0.02464484662},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {-0.004927626342, 6.347703504e-05, 0.05404713355, 0.002727779585, -0.2493019265, -0.07866562506,
     1.200104753, 0.01535424007, -0.06919712436, -0.06177960112, 0.04107542356, 0.02352020323, -0.1673938567,
     0.4495159841, 0.04980493669, -0.1556946545},
    {-0.002022114812, 0.0003698856072, 0.02741244764, 0.01018976391, -0.7353260241, 0.07117394902,
     -4.501704931, 0.152244338, 0.4569327919, -0.09501659798, 0.1429226956, 0.1213425634, -0.216313253,
     0.5394093777, -0.0895916404, -0.5221490731}};

constexpr double amountBrackets[4] = {0.25, 0.5, 0.75, 1.0};
constexpr double toneBrackets[5] = {0.0, 0.25, 0.5, 0.75, 1.0};
// Must name exactly the columns that amountRows and toneRows hold as logarithms. setAmountTone
// exponentiates these entries after summing and uses the rest as they are.
constexpr int storedAsLog[7] = {4, 6, 10, 11, 12, 13, 14};

void accumulatePartitions(const double* delayRe, const double* delayIm, const double* partRe,
                          const double* partIm, int newest, int count, int half, double* accRe,
                          double* accIm);

// Called when the current block is full. Transforms the 512-sample window into the ring, then
// computes what all the partitions add to the next block. Partition 0 starts at tap 256, so every
// input it needs for the next block has already arrived, which is why the tail adds no latency.
void completeBlock(DecapChannel& ch)
{
    const int P = ch.partitionCount;
    double* xRe = ch.delayRe.data() + (size_t)ch.slot * fftHalf;
    double* xIm = ch.delayIm.data() + (size_t)ch.slot * fftHalf;
    const DSPDoubleSplitComplex spectrum{xRe, xIm};
    vDSP_ctozD(reinterpret_cast<const DSPDoubleComplex*>(ch.inputWindow.data()), 2, &spectrum, 1, fftHalf);
    vDSP_fft_zripD(ch.fft.get(), &spectrum, 1, (vDSP_Length)ch.log2FftSize, kFFTDirection_Forward);

    double* accRe = ch.accRe.data();
    double* accIm = ch.accIm.data();
    accumulatePartitions(ch.delayRe.data(), ch.delayIm.data(), ch.response->partitionRe.data(),
                         ch.response->partitionIm.data(), ch.slot, P, fftHalf, accRe, accIm);
    const DSPDoubleSplitComplex acc{accRe, accIm};
    vDSP_fft_zripD(ch.fft.get(), &acc, 1, (vDSP_Length)ch.log2FftSize, kFFTDirection_Inverse);
    vDSP_ztocD(&acc, 1, reinterpret_cast<DSPDoubleComplex*>(ch.inverseOut.data()), 2, fftHalf);

    // Overlap-save: the first half of the circular result is wrapped around and useless, the
    // second half is the true linear convolution. processBlock reads it as the tail at the same
    // position of the next block.
    std::copy(ch.inverseOut.begin() + ch.blockSize, ch.inverseOut.end(), ch.tail.begin());
    // Moves on only after the products above, which need slot to point at the newest spectrum. The
    // slot it reaches holds the oldest one, the next to be overwritten.
    ch.slot = (ch.slot + 1) % P;
    // The block just finished becomes the previous half of the next window; the second half is
    // overwritten sample by sample before the next transform.
    std::copy(ch.inputWindow.begin() + ch.blockSize, ch.inputWindow.end(), ch.inputWindow.begin());
    ch.blockPosition = 0;
}

// Products of packed spectra summed over the partitions, partition i meeting the window of i
// blocks before the newest. Packed DC and Nyquist are real.
void accumulatePortable(const double* delayRe, const double* delayIm, const double* partRe,
                        const double* partIm, int newest, int count, int half, double* accRe, double* accIm)
{
    std::fill(accRe, accRe + half, 0.0);
    std::fill(accIm, accIm + half, 0.0);
    for (int i = 0; i < count; ++i)
    {
        // Steps back through the ring; adding count keeps the left operand from going negative.
        // With 51 partitions, newest 0 and i = 1, this gives slot 50.
        const int s = (newest - i + count) % count;
        const double* aRe = delayRe + (size_t)s * half;
        const double* aIm = delayIm + (size_t)s * half;
        const double* hRe = partRe + (size_t)i * half;
        const double* hIm = partIm + (size_t)i * half;
        accRe[0] += aRe[0] * hRe[0];
        accIm[0] += aIm[0] * hIm[0];
        for (int b = 1; b < half; ++b)
        {
            accRe[b] += aRe[b] * hRe[b] - aIm[b] * hIm[b];
            accIm[b] += aRe[b] * hIm[b] + aIm[b] * hRe[b];
        }
    }
}

#if BRIZZER_X86
// The same sums four bins at a time with fused steps (within double rounding of the portable
// ones). Partition by partition, so that every array streams through in order.
BRIZZER_WIDE void accumulateAvx(const double* delayRe, const double* delayIm, const double* partRe,
                                const double* partIm, int newest, int count, int half, double* accRe,
                                double* accIm)
{
    std::fill(accRe, accRe + half, 0.0);
    std::fill(accIm, accIm + half, 0.0);
    // Bin 0 packs two independent real values, so the complex product in the vector loop is wrong
    // for it. Its sums are kept apart here and written over the vector result at the end.
    double r0 = 0.0, i0 = 0.0;
    for (int i = 0, s = newest; i < count; ++i, s = s == 0 ? count - 1 : s - 1)
    {
        const double* aRe = delayRe + (size_t)s * half;
        const double* aIm = delayIm + (size_t)s * half;
        const double* hRe = partRe + (size_t)i * half;
        const double* hIm = partIm + (size_t)i * half;
        r0 += aRe[0] * hRe[0];
        i0 += aIm[0] * hIm[0];
        for (int b = 0; b < half; b += 4)
        {
            const __m256d ar = _mm256_loadu_pd(aRe + b), ai = _mm256_loadu_pd(aIm + b);
            const __m256d hr = _mm256_loadu_pd(hRe + b), hi = _mm256_loadu_pd(hIm + b);
            __m256d sr = _mm256_loadu_pd(accRe + b), si = _mm256_loadu_pd(accIm + b);
            sr = _mm256_fnmadd_pd(ai, hi, _mm256_fmadd_pd(ar, hr, sr));
            si = _mm256_fmadd_pd(ai, hr, _mm256_fmadd_pd(ar, hi, si));
            _mm256_storeu_pd(accRe + b, sr);
            _mm256_storeu_pd(accIm + b, si);
        }
    }
    accRe[0] = r0;
    accIm[0] = i0;
}
#endif

void accumulatePartitions(const double* delayRe, const double* delayIm, const double* partRe,
                          const double* partIm, int newest, int count, int half, double* accRe, double* accIm)
{
#if BRIZZER_X86
    // The vector loop has no remainder handling, so half must be a multiple of 4; the two sizes
    // used here, 256 and 128, both are.
    if (half % 4 == 0 && widepath::active())
    {
        accumulateAvx(delayRe, delayIm, partRe, partIm, newest, count, half, accRe, accIm);
        return;
    }
#endif
    accumulatePortable(delayRe, delayIm, partRe, partIm, newest, count, half, accRe, accIm);
}

// Appends count values to a history of taps - 1 past values; returns the window for applyFir.
// The caller moves position on by count afterwards.
const double* appendHistory(std::vector<double>& history, int& position, int taps, const double* x, int count)
{
    const int past = taps - 1;
    if (position + past + count > (int)history.size())
    {
        std::copy(history.begin() + position, history.begin() + position + past, history.begin());
        position = 0;
    }
    double* window = history.data() + position;
    std::copy(x, x + count, window + past);
    return window;
}

// The tone's share of each sample of the current tone block from the past windows.
void toneTailFromRing(DecapChannel& ch, int newest)
{
    accumulatePartitions(ch.toneDelayRe.data(), ch.toneDelayIm.data(), ch.tonePartRe.data(),
                         ch.tonePartIm.data(), newest, tonePartitions, toneBlock, ch.accRe.data(),
                         ch.accIm.data());
    const DSPDoubleSplitComplex acc{ch.accRe.data(), ch.accIm.data()};
    // Length 256 (log2 of 8) on the setup made for 512, which vDSP allows for any shorter length.
    vDSP_fft_zripD(ch.fft.get(), &acc, 1, 8, kFFTDirection_Inverse);
    vDSP_ztocD(&acc, 1, reinterpret_cast<DSPDoubleComplex*>(ch.toneScratch.data()), 2, toneBlock);
    std::copy(ch.toneScratch.begin() + toneBlock, ch.toneScratch.end(), ch.toneTail.begin());
}

// The tone counterpart of completeBlock. The window's spectrum is stored even when the tone is
// neutral, so the ring holds the true past once a filter comes in; only the tail is skipped,
// because processBlock rebuilds it at that moment.
void completeToneBlock(DecapChannel& ch, bool toned)
{
    const DSPDoubleSplitComplex spectrum{ch.toneDelayRe.data() + (size_t)ch.toneSlot * toneBlock,
                                         ch.toneDelayIm.data() + (size_t)ch.toneSlot * toneBlock};
    vDSP_ctozD(reinterpret_cast<const DSPDoubleComplex*>(ch.toneWindow.data()), 2, &spectrum, 1, toneBlock);
    vDSP_fft_zripD(ch.fft.get(), &spectrum, 1, 8, kFFTDirection_Forward);
    if (toned) toneTailFromRing(ch, ch.toneSlot);
    ch.toneSlot = (ch.toneSlot + 1) % tonePartitions;
    std::copy(ch.toneWindow.begin() + toneBlock, ch.toneWindow.end(), ch.toneWindow.begin());
    ch.tonePosition = 0;
}

// The head taps and partition spectra of the current tone filter.
void loadTone(DecapChannel& ch, const DecapParams& p)
{
    // toneFir is stored reversed, so tap k sits at index 2047 - k; toneHead gets the taps back in
    // natural order.
    for (int k = 0; k < toneBlock; ++k)
        ch.toneHead[(size_t)k] = p.toneFir[(size_t)(decapToneTaps - 1 - k)];
    double* frame = ch.toneScratch.data();
    for (int i = 0; i < tonePartitions; ++i)
    {
        std::fill(frame, frame + 2 * toneBlock, 0.0);
        // Partition i starts at tap 128 (i + 1), after the head. For i = 0, j = 0 that is tap 128,
        // at index 1919; the last partition ends on tap 2047, at index 0. The frame's second half
        // stays zero, as overlap-save needs.
        for (int j = 0; j < toneBlock; ++j)
            frame[j] = p.toneFir[(size_t)(decapToneTaps - 1 - (toneBlock * (i + 1) + j))];
        double* re = ch.tonePartRe.data() + (size_t)i * toneBlock;
        double* im = ch.tonePartIm.data() + (size_t)i * toneBlock;
        const DSPDoubleSplitComplex spectrum{re, im};
        vDSP_ctozD(reinterpret_cast<const DSPDoubleComplex*>(frame), 2, &spectrum, 1, toneBlock);
        vDSP_fft_zripD(ch.fft.get(), &spectrum, 1, 8, kFFTDirection_Forward);
        // A forward pair times the unnormalised inverse gains 4 x 256.
        for (int b = 0; b < toneBlock; ++b)
        {
            re[b] /= 1024.0;
            im[b] /= 1024.0;
        }
    }
}

// The grid interval of a magnitude from its leading bits: the exponent and the top mantissa
// bits split the grid's positive half into buckets (256 per octave) that hold at most
// bucketSteps grid values each, so a few steps from the bucket's first interval find it without
// a search. The grid is symmetric about its centre, so negative inputs use the mirror.
constexpr int bucketShift = 52 - 8;
constexpr int bucketSteps = 3;

// Filled once during static initialisation, so look-ups neither allocate nor search. 16 bits are
// ample for interval numbers below 6400.
struct GridBuckets
{
    std::uint64_t base = 0;
    std::vector<std::uint16_t> first; // per bucket: the interval that holds its lowest value

    GridBuckets()
    {
        const double lowest = decapGrid[gridCentre + 1];
        // Bit patterns of positive doubles sort in the same order as their values, so the shifted
        // pattern works as a rising bucket number. Buckets count from the one that holds the
        // smallest positive grid value.
        base = std::bit_cast<std::uint64_t>(lowest) >> bucketShift;
        const auto top = std::bit_cast<std::uint64_t>(decapGrid[decapCurvePoints - 1]) >> bucketShift;
        first.resize((size_t)(top - base + 1));
        // lo carries over from bucket to bucket, because bucket starts only rise; the whole table
        // costs a single pass over the grid. The loop's limit keeps lo + 1 a valid grid index.
        int lo = gridCentre;
        for (std::uint64_t b = 0; b < first.size(); ++b)
        {
            const double start = std::bit_cast<double>((base + b) << bucketShift);
            while (lo + 1 < decapCurvePoints - 1 && decapGrid[lo + 1] <= start)
                ++lo;
            first[(size_t)b] = (std::uint16_t)lo;
        }
    }
};

const GridBuckets gridBuckets;

// The interval lo with grid[lo] <= z < grid[lo + 1], for grid[0] < z < grid[last].
inline int gridIntervalOf(double z)
{
    // The magnitude must lie below the last grid value, or the bucket index would run past the
    // table; curveRead handles everything outside before calling.
    const double a = std::abs(z);
    const auto key = std::bit_cast<std::uint64_t>(a) >> bucketShift;
    int p = key < gridBuckets.base ? gridCentre : gridBuckets.first[(size_t)(key - gridBuckets.base)];
    // A fixed number of steps without an early exit: once a is below the next grid value, further
    // steps add nothing.
    for (int step = 0; step < bucketSteps; ++step)
        p += a >= decapGrid[p + 1] ? 1 : 0;
    if (z >= 0.0) return p;
    // grid[p] <= -z < grid[p + 1] mirrors to grid[last - p - 1] < z <= grid[last - p].
    const int q = decapCurvePoints - 1 - p;
    // The mirrored interval is closed at the other end, so a value exactly on a grid point needs
    // this test. With 6401 points, z = -grid[3201] gives p = 3201 and q = 3199, and z equals
    // grid[3199], so 3199 is returned. A slightly negative z gives p = q = 3200 and returns 3199.
    return z >= decapGrid[q] ? q : q - 1;
}

// The curve read on the grid: linear between entries, the end values beyond them; hint is set
// to the interval read.
inline double curveRead(const double* curve, double z, int& hint)
{
    // The negated comparison also catches NaN, which reads as 0 instead of reaching the bit
    // look-up. Out-of-range and NaN inputs leave hint as it was.
    if (!(z > decapGrid[0])) return z == z ? curve[0] : 0.0;
    if (z >= decapGrid[decapCurvePoints - 1]) return curve[decapCurvePoints - 1];
    const int lo = gridIntervalOf(z);
    hint = lo;
    return curve[lo] +
           (curve[lo + 1] - curve[lo]) * (z - decapGrid[lo]) / (decapGrid[lo + 1] - decapGrid[lo]);
}

// Everything after the two convolutions, for one sample of the tone filter's output.
template <bool Fma> FAST_MATH_INLINE double shape(DecapChannel& ch, const DecapParams& p, double f)
{
    // Pre-filter and bias.
    const double e = p.drive * f;
    // The zero sits at dcPole, the same value as the pole of the DC blocker at the end. Were the
    // stage between them linear, the two would cancel and leave a DC blocker with its pole at
    // prePole, so changing one without the other shifts the bass response.
    const double u = e - p.dcPole * ch.preIn + p.prePole * ch.preOut;
    ch.preIn = e;
    ch.preOut = u;
    const double v = u - ch.fastBias + p.c[5] * ch.slowBias;

    // The curve is positive exactly for positive inputs, so its sign needs no look-up. The
    // envelope may drive the scaling k through zero, where curve(v k)/k tends to v times the
    // curve's slope at zero.
    const double k = 1.0 + (v > 0.0 ? p.c[8] : p.c[9]) * ch.envelope;
    // Scaling the input by k and the result by 1/k leaves the slope near zero alone but moves the
    // point where the curve bends: with k = 2 a bend at 1 is reached at v = 0.5, and the output
    // there is halved. The envelope and biases used so far are those of the previous sample.
    const double s = k != 0.0 ? curveRead(p.curve.data(), v * k, ch.curveIndex) / k
                              : v * (v > 0.0 ? p.slopeAboveZero : p.slopeBelowZero);

    // Only the excess over a threshold charges the bias: up above c0, down below -c2, each at its
    // own rate. The leak then pulls it back towards zero. The fast and slow followers track the
    // updated value and shift v from the next sample on.
    if (v > p.c[0]) ch.bias += (v - p.c[0]) * p.c[1];
    if (-v > p.c[2]) ch.bias -= (-v - p.c[2]) * p.c[3];
    ch.bias -= p.leak * ch.bias;
    ch.fastBias += (ch.bias - ch.fastBias) * p.fastFollow;
    ch.slowBias += (ch.bias - ch.slowBias) * p.slowFollow;

    const double r = std::max(0.0, std::abs(v) - p.c[7]);
    // One-pole follower of the level above c7, with the attack coefficient while rising and the
    // release one while falling. It is updated before the corner below, so the low-pass already
    // reacts to the current sample.
    ch.envelope += (r - ch.envelope) * (r > ch.envelope ? p.attack : p.release);

    const double fc = p.c[14] / (1.0 + p.c[15] * ch.envelope);
    // Close to half the sample rate the filter is opened fully (alpha 1) instead. At amount 0.25,
    // tone 0.5 and 48 kHz, c14 is about 22.4 kHz, above the 21.6 kHz limit, so a resting envelope
    // passes s unchanged; an envelope of 1 lowers the corner to about 14.4 kHz and the filter
    // acts. expm1 keeps precision when the exponent is small.
    const double alpha = fc < 0.45 * p.sampleRate ? -fastmath::expm1<Fma>(-twoPi * fc / p.sampleRate) : 1.0;
    ch.lowPass += (s - ch.lowPass) * alpha;
    // The state above advances even when its output is not used, so switching the filter in starts
    // from the current signal and not from a stale value.
    const double y = p.lowPassOn ? ch.lowPass : s;

    // Removes the offset that the asymmetric curve and the moving bias create.
    const double out = y - ch.dcIn + p.dcPole * ch.dcOut;
    ch.dcIn = y;
    ch.dcOut = out;
    return out;
}
} // namespace

namespace
{
template <bool Fma>
FAST_MATH_INLINE void shapeKernel(DecapChannel& ch, const DecapParams& p, const double* f, double* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = shape<Fma>(ch, p, f[i]);
}

void shapePortable(DecapChannel& ch, const DecapParams& p, const double* f, double* out, int n)
{
    shapeKernel<false>(ch, p, f, out, n);
}
#if BRIZZER_X86
BRIZZER_WIDE void shapeFma(DecapChannel& ch, const DecapParams& p, const double* f, double* out, int n)
{
    shapeKernel<true>(ch, p, f, out, n);
}
#endif

// Chooses the kernel once per segment, not per sample. The two instantiations share all their code
// and differ in the expm1 variant, so a change to shape reaches both.
void shapeSegment(DecapChannel& ch, const DecapParams& p, const double* f, double* out, int n)
{
#if BRIZZER_X86
    if (widepath::active()) return shapeFma(ch, p, f, out, n);
#endif
    shapePortable(ch, p, f, out, n);
}
} // namespace

double decapCurveAt(const double* curve, double z)
{
    int hint = 0;
    return decapCurveNear(curve, z, hint);
}

double decapCurveNear(const double* curve, double z, int& hint)
{
    return curveRead(curve, z, hint);
}

std::shared_ptr<const DecapResponse> decapResponse()
{
    // Keyed by the block only: the stored response is the same at every rate.
    static DesignCache<int, DecapResponse> cache(1);
    return cache.get(headTaps,
                     []
                     {
                         constexpr int log2FftSize = 9;
                         const std::unique_ptr<VectorDspFftSetupD, DecapChannel::FftDeleter> fft(
                             vDSP_create_fftsetupD(log2FftSize, kFFTRadix2));
                         if (fft == nullptr) throw std::bad_alloc();

                         // Rounds up the taps left after the head: 13229 / 256 = 51 partitions.
                         // The last covers taps 13056 to 13229 and is zero-filled from there.
                         // DecapModel::prepare must use the same formula, as its ring is walked in
                         // step with these spectra.
                         const int P = (decapImpulseLength - 1) / headTaps;
                         DecapResponse r;
                         r.head.assign(decapImpulse, decapImpulse + headTaps);
                         r.partitionRe.assign((size_t)P * fftHalf, 0.0);
                         r.partitionIm.assign((size_t)P * fftHalf, 0.0);
                         std::vector<double> frame(2 * fftHalf);
                         for (int i = 0; i < P; ++i)
                         {
                             std::fill(frame.begin(), frame.end(), 0.0);
                             for (int j = 0; j < headTaps; ++j)
                             {
                                 const int tap = headTaps * (i + 1) + j;
                                 if (tap < decapImpulseLength) frame[(size_t)j] = decapImpulse[tap];
                             }
                             double* re = r.partitionRe.data() + (size_t)i * fftHalf;
                             double* im = r.partitionIm.data() + (size_t)i * fftHalf;
                             const DSPDoubleSplitComplex spectrum{re, im};
                             vDSP_ctozD(reinterpret_cast<const DSPDoubleComplex*>(frame.data()), 2, &spectrum,
                                        1, fftHalf);
                             vDSP_fft_zripD(fft.get(), &spectrum, 1, log2FftSize, kFFTDirection_Forward);
                             // A forward pair times the unnormalised inverse gains 4 x 512.
                             for (int b = 0; b < fftHalf; ++b)
                             {
                                 re[b] /= 2048.0;
                                 im[b] /= 2048.0;
                             }
                         }
                         return r;
                     });
}

void DecapModel::prepare(DecapChannel& ch, double sampleRate)
{
    ch.sampleRate = sampleRate;
    ch.blockSize = headTaps;
    ch.log2FftSize = 9;
    ch.partitionCount = (decapImpulseLength - 1) / headTaps;
    ch.fft.reset(vDSP_create_fftsetupD((vDSP_Length)ch.log2FftSize, kFFTRadix2));
    ch.response = decapResponse();

    const int P = ch.partitionCount;
    ch.delayRe.assign((size_t)P * fftHalf, 0.0);
    ch.delayIm.assign((size_t)P * fftHalf, 0.0);
    ch.accRe.assign(fftHalf, 0.0);
    ch.accIm.assign(fftHalf, 0.0);
    ch.inputWindow.assign(2 * (size_t)headTaps, 0.0);
    ch.inverseOut.assign(2 * (size_t)headTaps, 0.0);
    ch.headHistory.assign((size_t)(headTaps - 1 + historyRoom), 0.0);
    ch.tail.assign((size_t)headTaps, 0.0);

    ch.toneHead.assign(toneBlock, 0.0);
    ch.tonePartRe.assign((size_t)tonePartitions * toneBlock, 0.0);
    ch.tonePartIm.assign((size_t)tonePartitions * toneBlock, 0.0);
    ch.toneDelayRe.assign((size_t)tonePartitions * toneBlock, 0.0);
    ch.toneDelayIm.assign((size_t)tonePartitions * toneBlock, 0.0);
    ch.toneWindow.assign(2 * (size_t)toneBlock, 0.0);
    ch.toneHistory.assign((size_t)(toneBlock - 1 + historyRoom), 0.0);
    ch.toneTail.assign(toneBlock, 0.0);
    ch.toneScratch.assign(2 * (size_t)toneBlock, 0.0);
    // No version matches -1, so the first block with an active tone loads its spectra.
    ch.toneVersionSeen = -1;
    ch.convolved.assign(toneBlock, 0.0);
    ch.toned.assign(toneBlock, 0.0);
    clear(ch);
}

// Leaves the tone convolution and the nonlinear states running. blockPosition returns to 0 while
// tonePosition does not, so the two block counters may be out of step afterwards; processBlock
// allows for that.
void DecapModel::reset(DecapChannel& ch)
{
    std::fill(ch.delayRe.begin(), ch.delayRe.end(), 0.0);
    std::fill(ch.delayIm.begin(), ch.delayIm.end(), 0.0);
    std::fill(ch.inputWindow.begin(), ch.inputWindow.end(), 0.0);
    std::fill(ch.headHistory.begin(), ch.headHistory.end(), 0.0);
    std::fill(ch.tail.begin(), ch.tail.end(), 0.0);
    ch.blockPosition = ch.headPosition = ch.slot = 0;
}

// toneVersionSeen is kept on purpose: the tone spectra depend on the filter alone, and the zeroed
// tail is the right one for a zeroed past.
void DecapModel::clear(DecapChannel& ch)
{
    reset(ch);
    for (auto* v : {&ch.toneDelayRe, &ch.toneDelayIm, &ch.toneWindow, &ch.toneHistory, &ch.toneTail})
        std::fill(v->begin(), v->end(), 0.0);
    ch.tonePosition = ch.toneHeadPosition = ch.toneSlot = 0;
    ch.lowPass = ch.bias = ch.fastBias = ch.slowBias = ch.envelope = 0.0;
    ch.preIn = ch.preOut = ch.dcIn = ch.dcOut = 0.0;
    ch.curveIndex = 0;
}

void DecapModel::setAmountTone(DecapParams& p, double amount, double tone)
{
    const double a = std::clamp(amount, 0.0, 0.5);
    const double t = std::clamp(tone, 0.0, 1.0);
    // The sample rate is not part of this test, although the coefficients below depend on it.
    // After a change of rate the seen values must be invalidated first, as prepareDecap does.
    if (a == p.amountSeen && t == p.toneSeen) return;

    // Below 0.25 the curve and the table values stay at their 0.25 setting; only drive and
    // outputComp go on changing with a.
    const double g = std::max(a, 0.25);
    const int h = std::min((g >= 0.5 ? 1 : 0) + (g >= 0.75 ? 1 : 0), 2);
    // An amount of 0.4 gives h = 0 and fa = 0.6. At exactly 0.5, h is 1 and fa is 0, so the 0.5
    // row is used as it stands.
    const double fa = (g - amountBrackets[h]) / (amountBrackets[h + 1] - amountBrackets[h]);

    int m = 0;
    for (int b = 1; b < 5; ++b)
        m += t >= toneBrackets[b] ? 1 : 0;
    // Keeps m + 1 within the table. A tone of 1 gives m = 3 and ft = 1, hence the last row; 0.6
    // gives m = 2 and ft = 0.4.
    m = std::min(m, 3);
    const double ft = (t - toneBrackets[m]) / (toneBrackets[m + 1] - toneBrackets[m]);

    if (a != p.amountSeen)
    {
        const double* r0 = decapCurveFamily[h];
        const double* r1 = decapCurveFamily[h + 1];
        for (int k = 0; k < decapCurvePoints; ++k)
            p.curve[(size_t)k] = r0[k] * (1.0 - fa) + r1[k] * fa;
        // Chords of the two grid intervals next to zero, which is what curveRead's interpolation
        // follows there, so shape stays continuous as its scaling passes through zero.
        p.slopeAboveZero = (p.curve[gridCentre + 1] - p.curve[gridCentre]) /
                           (decapGrid[gridCentre + 1] - decapGrid[gridCentre]);
        p.slopeBelowZero = (p.curve[gridCentre] - p.curve[gridCentre - 1]) /
                           (decapGrid[gridCentre] - decapGrid[gridCentre - 1]);
    }
    if (t != p.toneSeen)
    {
        const double* r0 = decapToneRows[m];
        const double* r1 = decapToneRows[m + 1];
        bool neutral = true;
        for (int k = 0; k < decapToneTaps; ++k)
        {
            const double v = r0[k] * (1.0 - ft) + r1[k] * ft;
            p.toneFir[(size_t)(decapToneTaps - 1 - k)] = v;
            // Demands exact equality with a unit impulse, since processBlock then skips the filter
            // entirely. At ft = 0 the row comes through the blend unchanged, so an exact impulse
            // row is recognised.
            neutral = neutral && v == (k == 0 ? 1.0 : 0.0);
        }
        p.toneNeutral = neutral;
        ++p.toneVersion;
    }

    for (int j = 0; j < 16; ++j)
        p.c[j] = amountRows[h][j] * (1.0 - fa) + amountRows[h + 1][j] * fa + toneRows[m][j] * (1.0 - ft) +
                 toneRows[m + 1][j] * ft;
    // Must precede the coefficients below, which read these entries as seconds or Hz. Since the
    // logarithms were summed, the tone offset acts as a factor and blending between amounts is
    // geometric.
    for (int j : storedAsLog)
        p.c[j] = std::exp(p.c[j]);

    const double fs = p.sampleRate;
    // 33 dB per unit of amount, with the constant reached at 0.5; amount 0 lies 16.5 dB lower, at
    // about 0.49.
    p.drive = std::pow(10.0, (a - 0.5) * 33.0 / 20.0) * 3.27571832012664;
    p.prePole = std::exp(-1.0 / (0.011 * fs));
    p.dcPole = std::exp(-1.0 / (p.c[12] * fs));
    p.leak = 1.0 / (fs * p.c[4]);
    p.slowFollow = 1.0 / (fs * p.c[6]);
    p.fastFollow = 1.0 - std::exp(-1.0 / (fs * p.c[13]));
    p.attack = 1.0 - std::exp(-1.0 / (fs * p.c[10]));
    p.release = 1.0 - std::exp(-1.0 / (fs * p.c[11]));
    p.lowPassOn = p.c[14] < 49000.0 || p.c[15] > 0.0;
    // Falls by 15.9 dB per unit of amount, to about 0.4 at amount 0.5. processBlock does not apply
    // it.
    p.outputComp = std::pow(10.0, -15.9 * a / 20.0);
    p.amountSeen = a;
    p.toneSeen = t;
}

double DecapModel::processSample(DecapChannel& ch, const DecapParams& p, double x)
{
    double y = 0.0;
    processBlock(ch, p, &x, &y, 1);
    return y;
}

// in and out may be the same buffer: each segment of the input is copied into the histories before
// that segment of the output is written.
void DecapModel::processBlock(DecapChannel& ch, const DecapParams& p, const double* in, double* out, int n)
{
    const bool toned = !p.toneNeutral;
    // Forgets the loaded filter, because completeToneBlock stops refreshing the tail while the
    // tone is neutral. Returning to the very same filter then still rebuilds the tail.
    if (!toned)
        ch.toneVersionSeen = -1;
    else if (ch.toneVersionSeen != p.toneVersion)
    {
        // The new filter on the past it would have seen: the current block's tail again.
        loadTone(ch, p);
        // toneSlot is the slot to be written next, so the last complete window is one before it:
        // slot 14 when toneSlot is 0.
        toneTailFromRing(ch, (ch.toneSlot + tonePartitions - 1) % tonePartitions);
        ch.toneVersionSeen = p.toneVersion;
    }

    for (int done = 0; done < n;)
    {
        // Segments end where either convolution completes a block.
        const int len = std::min({n - done, ch.blockSize - ch.blockPosition, toneBlock - ch.tonePosition});
        const double* x = in + done;

        // Convolution: the head directly, the partitions from the tail of the last block.
        double* c = ch.convolved.data();
        applyFir(ch.response->head.data(), headTaps,
                 appendHistory(ch.headHistory, ch.headPosition, headTaps, x, len), c, len);
        ch.headPosition += len;
        for (int i = 0; i < len; ++i)
        {
            // Has to read the tail before completeBlock below replaces it with the one for the
            // next block.
            c[i] += ch.tail[(size_t)(ch.blockPosition + i)];
            ch.inputWindow[(size_t)(ch.blockSize + ch.blockPosition + i)] = x[i];
        }
        ch.blockPosition += len;
        if (ch.blockPosition == ch.blockSize) completeBlock(ch);

        // Tone, the same way.
        const double* toneWindow = appendHistory(ch.toneHistory, ch.toneHeadPosition, toneBlock, c, len);
        ch.toneHeadPosition += len;
        const double* f = c;
        if (toned)
        {
            double* t = ch.toned.data();
            applyFir(ch.toneHead.data(), toneBlock, toneWindow, t, len);
            for (int i = 0; i < len; ++i)
                t[i] += ch.toneTail[(size_t)(ch.tonePosition + i)];
            f = t;
        }
        // Stores the response's output, not the toned signal, whatever the tone, so the ring
        // always holds the filter's input.
        std::copy(c, c + len, ch.toneWindow.begin() + toneBlock + ch.tonePosition);
        ch.tonePosition += len;
        if (ch.tonePosition == toneBlock) completeToneBlock(ch, toned);

        shapeSegment(ch, p, f, out + done, len);
        done += len;
    }
}

void prepareDecap(DecapModel& model, double sampleRate)
{
    auto& p = model.params;
    p.sampleRate = sampleRate;
    p.curve.assign(decapCurvePoints, 0.0);
    p.toneFir.assign(decapToneTaps, 0.0);
    for (auto& ch : model.channels)
        DecapModel::prepare(ch, sampleRate);
    // Amount and tone are clamped to zero or more, so -1 never matches and setAmountTone
    // recomputes everything for the new rate. curve and toneFir are sized above because it writes
    // them by index.
    p.amountSeen = p.toneSeen = -1.0;
    DecapModel::setAmountTone(p, 0.5, 0.5);
    // Set before the call below, which returns at once on an unprepared model.
    model.prepared = true;
    clearDecap(model);
}

void clearDecap(DecapModel& model)
{
    if (!model.prepared) return;
    for (auto& ch : model.channels)
        DecapModel::clear(ch);
}
