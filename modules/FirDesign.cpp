#include "FirDesign.h"

#include "../platform/FftwPlans.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <numbers>
#include <utility>

const float cassetteFrequencyAxis[128] = {
    20.0f,     21.12f,    22.3f,     23.54f,    24.86f,    26.25f,    27.72f,    29.27f,    30.9f,
    32.63f,    34.45f,    36.38f,    38.41f,    40.56f,    42.83f,    45.22f,    47.75f,    50.42f,
    53.24f,    56.21f,    59.36f,    62.67f,    66.18f,    69.88f,    73.78f,    77.91f,    82.26f,
    86.86f,    91.72f,    96.84f,    102.26f,   107.97f,   114.01f,   120.38f,   127.11f,   134.22f,
    141.72f,   149.64f,   158.0f,    166.84f,   176.16f,   186.01f,   196.41f,   207.39f,   218.98f,
    231.22f,   244.14f,   257.79f,   272.2f,    287.42f,   303.48f,   320.45f,   338.36f,   357.27f,
    377.24f,   398.33f,   420.6f,    444.11f,   468.93f,   495.14f,   522.82f,   552.05f,   582.9f,
    615.49f,   649.89f,   686.22f,   724.58f,   765.08f,   807.85f,   853.0f,    900.69f,   951.03f,
    1004.19f,  1060.33f,  1119.6f,   1182.18f,  1248.26f,  1318.04f,  1391.71f,  1469.51f,  1551.65f,
    1638.38f,  1729.97f,  1826.67f,  1928.78f,  2036.59f,  2150.43f,  2270.64f,  2397.56f,  2531.58f,
    2673.09f,  2822.52f,  2980.29f,  3146.88f,  3322.79f,  3508.52f,  3704.64f,  3911.73f,  4130.39f,
    4361.27f,  4605.05f,  4862.47f,  5134.27f,  5421.27f,  5724.31f,  6044.29f,  6382.15f,  6738.9f,
    7115.59f,  7513.34f,  7933.32f,  8376.78f,  8845.03f,  9339.45f,  9861.51f,  10412.75f, 10994.8f,
    11609.39f, 12258.34f, 12943.56f, 13667.08f, 14431.04f, 15237.71f, 16089.47f, 16988.84f, 17938.49f,
    18941.22f, 20000.0f,
};

namespace
{
constexpr int gridSize = 8192;
constexpr int numBins = gridSize / 2 + 1;
constexpr double lnTwenty = 2.995732273553991;
constexpr double lnTwentyThousand = 9.903487552536127;
constexpr double nepersPerDecibel = 0.11512925464970229; // ln 10 / 20

double logFrequency(double f)
{
    return std::log(std::max(f, 1.0));
}
} // namespace

double breakpointGain(double f, const float* freqs, const float* gains, int count, bool gainsInDb)
{
    if (count < 1) return 1.0;

    const double x = logFrequency(f);
    double value;
    if (x <= logFrequency(freqs[0]))
        value = gains[0];
    else if (x >= logFrequency(freqs[count - 1]))
        value = gains[count - 1];
    else
    {
        // The first breakpoint at or above x; the one before it lies strictly below x, so the
        // interval is never empty.
        int j = 1;
        while (logFrequency(freqs[j]) < x)
            ++j;
        const double x0 = logFrequency(freqs[j - 1]);
        const double x1 = logFrequency(freqs[j]);
        value = gains[j - 1] + ((double)gains[j] - gains[j - 1]) * (x - x0) / (x1 - x0);
    }
    return gainsInDb ? std::pow(10.0, value / 20.0) : value;
}

void designBreakpointFir(double baseRate, int firLength, int firHalf, std::vector<double>& out,
                         const float* freqs, const float* gains, int count, bool gainsInDb)
{
    std::vector<double> amplitude(numBins);
    for (int k = 0; k < numBins; ++k)
        amplitude[(size_t)k] = breakpointGain(baseRate * 0.5 * k / 4096.0, freqs, gains, count, gainsInDb);

    out.assign((size_t)std::max(firLength, 0), 0.0);

    // cos(pi k t / 4096) only takes the values cos(pi m / 4096) for m = k t mod 8192; a table of
    // them is both faster and more accurate than evaluating the large angles.
    std::vector<double> cosine(gridSize);
    for (int m = 0; m < gridSize; ++m)
        cosine[(size_t)m] = std::cos(std::numbers::pi * m / 4096.0);

    for (int i = 0; i < firLength; ++i)
    {
        const int t = std::abs(i - firHalf); // the spectrum is even, so the sign of t does not matter
        double s = 0.0;
        int m = 0; // k t mod 8192, carried from bin to bin
        for (int k = 0; k < numBins; ++k)
        {
            const double weight = (k == 0 || k == numBins - 1) ? 1.0 : 2.0;
            s = s + weight * amplitude[(size_t)k] * cosine[(size_t)m];
            m = (m + t) % gridSize;
        }
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (i + 1) / (firLength + 1));
        out[(size_t)i] = s * (1.0 / gridSize) * hann;
    }
}

namespace
{
// The process's shared plans for the real transforms of the design grid (gridSize = 2^13 points):
// forward gridSize reals to numBins complex values, inverse back, unnormalised. Executing a plan
// on arrays of its own is thread-safe, so designs may run at the same time.
const DoubleFftPlans& gridPlans()
{
    static const DoubleFftPlans plans = []
    {
        static_assert(gridSize == 1 << 13);
        DoubleFftPlans p;
        if (!sharedDoubleFftPlans(13, p)) throw std::bad_alloc();
        return p;
    }();
    return plans;
}

struct FftwFree
{
    void operator()(void* p) const { fftw_free(p); }
};
} // namespace

static std::vector<std::complex<double>> minimumPhaseLogSpectrum(const std::vector<double>& logMagnitude)
{
    std::vector<std::complex<double>> cepstrum(gridSize);
    for (int k = 0; k < numBins; ++k)
        cepstrum[(size_t)k] = logMagnitude[(size_t)k];
    for (int k = numBins; k < gridSize; ++k)
        cepstrum[(size_t)k] = logMagnitude[(size_t)(gridSize - k)];
    fftInPlace(cepstrum, true);

    // Folding the real cepstrum onto positive quefrencies makes the log spectrum that of the
    // minimum-phase filter with the same magnitude.
    for (int n = 1; n < gridSize / 2; ++n)
        cepstrum[(size_t)n] *= 2.0;
    for (int n = gridSize / 2 + 1; n < gridSize; ++n)
        cepstrum[(size_t)n] = 0.0;
    fftInPlace(cepstrum, false);
    return cepstrum;
}

struct MinPhaseDesigner::Work
{
    std::unique_ptr<double, FftwFree> time;
    std::unique_ptr<fftw_complex, FftwFree> bins, step, power;
    // Where each bin lies on the axis: below it (-1), above it (128) or between points j - 1 and
    // j, with the offset and width in log frequency the interpolation divides.
    std::vector<int> point;
    std::vector<double> offset, width;
    std::vector<double> taper;
    int length = 0;
};

MinPhaseDesigner::MinPhaseDesigner(double baseRate, int minPhaseLength) : work(new Work)
{
    Work& w = *work;
    w.time.reset(fftw_alloc_real(gridSize));
    w.bins.reset(fftw_alloc_complex(numBins));
    w.step.reset(fftw_alloc_complex(numBins));
    w.power.reset(fftw_alloc_complex(numBins));
    if (!w.time || !w.bins || !w.step || !w.power)
    {
        delete work;
        throw std::bad_alloc();
    }

    double axisLog[128];
    for (int j = 0; j < 128; ++j)
        axisLog[j] = std::log((double)cassetteFrequencyAxis[j]);
    w.point.resize(numBins);
    w.offset.assign(numBins, 0.0);
    w.width.assign(numBins, 1.0);
    for (int k = 0; k < numBins; ++k)
    {
        const double x = logFrequency(k * baseRate / gridSize);
        if (x <= lnTwenty)
            w.point[(size_t)k] = -1;
        else if (x >= lnTwentyThousand)
            w.point[(size_t)k] = 128;
        else
        {
            int j = 1;
            while (j < 127 && axisLog[j] < x)
                ++j;
            w.point[(size_t)k] = j;
            w.offset[(size_t)k] = x - axisLog[j - 1];
            w.width[(size_t)k] = axisLog[j] - axisLog[j - 1];
        }
    }

    w.length = std::min(std::max(minPhaseLength, 0), gridSize);
    const int taperStart = w.length / 2;
    w.taper.resize((size_t)w.length);
    for (int n = 0; n < w.length; ++n)
        w.taper[(size_t)n] =
            n < taperStart ? 1.0 : 0.5 + 0.5 * std::cos(std::numbers::pi * n / std::max(w.length - 1, 1));
}

MinPhaseDesigner::~MinPhaseDesigner()
{
    delete work;
}

void MinPhaseDesigner::design(const float* responseDb, std::vector<std::vector<double>>& bank)
{
    const size_t length = (size_t)work->length;
    std::vector<double> firs(8 * length);
    design(responseDb, firs.data());
    bank.emplace_back();
    for (size_t d = 0; d < 8; ++d)
        bank.emplace_back(firs.begin() + (std::ptrdiff_t)(d * length),
                          firs.begin() + (std::ptrdiff_t)((d + 1) * length));
}

void MinPhaseDesigner::design(const float* responseDb, double* firs)
{
    const DoubleFftPlans& plans = gridPlans();
    Work& w = *work;
    double* time = w.time.get();
    fftw_complex* bins = w.bins.get();
    fftw_complex* step = w.step.get();
    fftw_complex* power = w.power.get();

    // The log magnitude is real and even: its inverse transform, the real cepstrum, is the
    // inverse real transform of its non-negative half.
    for (int k = 0; k < numBins; ++k)
    {
        const int j = w.point[(size_t)k];
        double db;
        if (j < 0)
            db = responseDb[0];
        else if (j > 127)
            db = responseDb[127];
        else
            db = responseDb[j - 1] +
                 ((double)responseDb[j] - responseDb[j - 1]) * w.offset[(size_t)k] / w.width[(size_t)k];
        bins[k][0] = db * nepersPerDecibel;
        bins[k][1] = 0.0;
    }
    fftw_execute_dft_c2r(plans.realInverse, bins, time);

    // Folding the real cepstrum onto positive quefrencies makes the log spectrum that of the
    // minimum-phase filter with the same magnitude.
    constexpr double scale = 1.0 / gridSize;
    time[0] *= scale;
    for (int n = 1; n < gridSize / 2; ++n)
        time[n] *= 2.0 * scale;
    time[gridSize / 2] *= scale;
    for (int n = gridSize / 2 + 1; n < gridSize; ++n)
        time[n] = 0.0;
    fftw_execute_dft_r2c(plans.realForward, time, bins);

    // exp(d/8 C) for d = 1 .. 8 as powers of exp(C/8): one complex exponential per bin instead of
    // eight. The spectra are Hermitian, so their real inverse transforms are the FIRs.
    for (int k = 0; k < numBins; ++k)
    {
        const double re = bins[k][0] / 8.0, im = bins[k][1] / 8.0;
        const double magnitude = std::exp(re);
        step[k][0] = power[k][0] = magnitude * std::cos(im);
        step[k][1] = power[k][1] = magnitude * std::sin(im);
    }

    const int length = w.length;
    for (int d = 1; d <= 8; ++d)
    {
        if (d > 1)
            for (int k = 0; k < numBins; ++k)
            {
                const double re = power[k][0] * step[k][0] - power[k][1] * step[k][1];
                power[k][1] = power[k][0] * step[k][1] + power[k][1] * step[k][0];
                power[k][0] = re;
            }
        std::copy(&power[0][0], &power[0][0] + 2 * numBins, &bins[0][0]);
        fftw_execute_dft_c2r(plans.realInverse, bins, time);

        double* fir = firs + (size_t)(d - 1) * (size_t)length;
        for (int n = 0; n < length; ++n)
            fir[n] = time[n] * scale * w.taper[(size_t)n];
    }
}

void designMinPhaseFir(double baseRate, int minPhaseLength, const float* responseDb,
                       std::vector<std::vector<double>>& bank)
{
    MinPhaseDesigner(baseRate, minPhaseLength).design(responseDb, bank);
}

void designMinPhaseFromMagnitude(const std::vector<double>& magnitude, int length, std::vector<double>& out)
{
    std::vector<double> logMagnitude(numBins);
    for (int k = 0; k < numBins; ++k)
        logMagnitude[(size_t)k] = std::log(std::max(magnitude[(size_t)k], 1e-9));
    std::vector<std::complex<double>> spectrum = minimumPhaseLogSpectrum(logMagnitude);
    for (auto& c : spectrum)
        c = std::exp(c.real()) * std::complex<double>(std::cos(c.imag()), std::sin(c.imag()));
    fftInPlace(spectrum, true);
    out.resize((size_t)std::max(length, 0));
    for (size_t n = 0; n < out.size(); ++n)
        out[n] = spectrum[n].real();
}

void fftInPlace(std::vector<std::complex<double>>& data, bool inverse)
{
    const size_t n = data.size();

    if (n >= 2)
    {
        for (size_t i = 1, j = 0; i < n; ++i)
        {
            size_t bit = n >> 1;
            for (; (j & bit) != 0; bit >>= 1)
                j ^= bit;
            j ^= bit;
            if (i < j) std::swap(data[i], data[j]);
        }

        // Each stage's twiddles come from the same running product as before, computed once per
        // stage instead of once per group: the same values, and independent butterflies. The
        // complex products are written out: the library's operator* checks every result for NaN
        // and infinity, which made this loop several times slower. Finite values give the same
        // bits either way.
        std::vector<double> twiddleRe(n / 2), twiddleIm(n / 2);
        for (size_t len = 2; len <= n; len <<= 1)
        {
            const double angle = 2.0 * std::numbers::pi / (double)len * (inverse ? 1.0 : -1.0);
            const double stepRe = std::cos(angle), stepIm = std::sin(angle);
            const size_t half = len / 2;
            double wRe = 1.0, wIm = 0.0;
            for (size_t k = 0; k < half; ++k)
            {
                twiddleRe[k] = wRe;
                twiddleIm[k] = wIm;
                const double nextRe = wRe * stepRe - wIm * stepIm;
                wIm = wRe * stepIm + wIm * stepRe;
                wRe = nextRe;
            }
            for (size_t start = 0; start < n; start += len)
                for (size_t k = 0; k < half; ++k)
                {
                    const std::complex<double> u = data[start + k];
                    const std::complex<double> x = data[start + k + half];
                    const std::complex<double> v(x.real() * twiddleRe[k] - x.imag() * twiddleIm[k],
                                                 x.real() * twiddleIm[k] + x.imag() * twiddleRe[k]);
                    data[start + k] = u + v;
                    data[start + k + half] = u - v;
                }
        }
    }

    if (inverse)
        for (auto& value : data)
            value /= (double)n;
}
