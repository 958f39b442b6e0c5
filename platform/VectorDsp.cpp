#include "VectorDsp.h"

#include "FftwPlans.h"
#include "SplitFft.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

// The float real FFT of the sizes the convolvers use runs on our own split-array transform where
// the processor has AVX and FMA (SplitFft.h). Otherwise, and for double, it runs as FFTW's
// out-of-place r2c / c2r transforms between two work buffers that each set-up owns; the packing
// to and from the split layout happens in the copies into and out of them, together with the
// factor 2 of the forward transform. Out of place on purpose: FFTW's in-place c2r plans allocate
// a scratch buffer on every execution at most sizes.

namespace
{
constexpr vDSP_Length maxLog2n = 24;

template <typename T> struct FftwApi;

template <> struct FftwApi<float>
{
    using Plan = fftwf_plan;
    using Complex = fftwf_complex;
    static void* malloc(size_t bytes) { return fftwf_malloc(bytes); }
    static void free(void* p) { fftwf_free(p); }
    static Plan forward(int n, float* time, float* bins, unsigned flags)
    {
        return fftwf_plan_dft_r2c_1d(n, time, reinterpret_cast<Complex*>(bins), flags);
    }
    static Plan inverse(int n, float* bins, float* time, unsigned flags)
    {
        return fftwf_plan_dft_c2r_1d(n, reinterpret_cast<Complex*>(bins), time, flags);
    }
    static void forward(Plan p, float* time, float* bins)
    {
        fftwf_execute_dft_r2c(p, time, reinterpret_cast<Complex*>(bins));
    }
    static void inverse(Plan p, float* bins, float* time)
    {
        fftwf_execute_dft_c2r(p, reinterpret_cast<Complex*>(bins), time);
    }
};

template <> struct FftwApi<double>
{
    using Plan = fftw_plan;
    using Complex = fftw_complex;
    static void* malloc(size_t bytes) { return fftw_malloc(bytes); }
    static void free(void* p) { fftw_free(p); }
    static Plan forward(int n, double* time, double* bins, unsigned flags)
    {
        return fftw_plan_dft_r2c_1d(n, time, reinterpret_cast<Complex*>(bins), flags);
    }
    static Plan inverse(int n, double* bins, double* time, unsigned flags)
    {
        return fftw_plan_dft_c2r_1d(n, reinterpret_cast<Complex*>(bins), time, flags);
    }
    static void forward(Plan p, double* time, double* bins)
    {
        fftw_execute_dft_r2c(p, time, reinterpret_cast<Complex*>(bins));
    }
    static void inverse(Plan p, double* bins, double* time)
    {
        fftw_execute_dft_c2r(p, reinterpret_cast<Complex*>(bins), time);
    }
};

// Plans for 2^m points, made once per process and size and never destroyed: planning is most of
// what a set-up costs, and FFTW's new-array execute may run one plan on many threads at once. The
// buffers a plan runs on are each set-up's own, from FFTW's allocator like the ones it was planned
// on, so their alignment matches as the new-array execute requires.
template <typename T> struct SharedPlans
{
    using Api = FftwApi<T>;
    using Plan = typename Api::Plan;

    static bool get(int m, Plan& forward, Plan& inverse)
    {
        makeFftwPlannersThreadSafe();
        static Plan forwardPlans[maxLog2n + 1] = {};
        static Plan inversePlans[maxLog2n + 1] = {};
        // Guards the tables; FFTW's own lock guards its planner.
        static std::mutex tableLock;
        std::lock_guard<std::mutex> lock(tableLock);
        if (forwardPlans[m] == nullptr || inversePlans[m] == nullptr)
        {
            const size_t size = (size_t)1 << m;
            T* work = (T*)Api::malloc((size + 2) * sizeof(T));
            T* time = (T*)Api::malloc(size * sizeof(T));
            if (work != nullptr && time != nullptr)
            {
                // FFTW_ESTIMATE plans without running trial transforms and leaves the arrays
                // alone: no wisdom is read or written.
                if (forwardPlans[m] == nullptr)
                    forwardPlans[m] = Api::forward((int)size, time, work, FFTW_ESTIMATE);
                if (inversePlans[m] == nullptr)
                    inversePlans[m] = Api::inverse((int)size, work, time, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
            }
            Api::free(work);
            Api::free(time);
        }
        forward = forwardPlans[m];
        inverse = inversePlans[m];
        return forward != nullptr && inverse != nullptr;
    }
};

template <typename T> struct RealFft
{
    using Api = FftwApi<T>;
    using Plan = typename Api::Plan;

    int log2n = 0;
    // forwardPlans[m] transform 2^m points from `time` into `work`, inversePlans[m] back.
    std::vector<Plan> forwardPlans, inversePlans;
    // 2^log2n + 2 values: room for the N/2 + 1 complex bins of the largest transform.
    T* work = nullptr;
    T* time = nullptr; // 2^log2n real values

    ~RealFft()
    {
        Api::free(work);
        Api::free(time);
    }

    bool build(int newLog2n)
    {
        log2n = newLog2n;
        const size_t size = (size_t)1 << log2n;
        work = (T*)Api::malloc((size + 2) * sizeof(T));
        time = (T*)Api::malloc(size * sizeof(T));
        if (work == nullptr || time == nullptr) return false;
        std::fill(work, work + size + 2, (T)0);
        std::fill(time, time + size, (T)0);

        forwardPlans.assign((size_t)log2n + 1, nullptr);
        inversePlans.assign((size_t)log2n + 1, nullptr);
        for (int m = 1; m <= log2n; ++m)
            if (!SharedPlans<T>::get(m, forwardPlans[(size_t)m], inversePlans[(size_t)m])) return false;
        return true;
    }

    // The forward transform of the 2^m real values already in `time`, packed into re and im.
    void forwardFromTime(T* re, T* im, int m) const
    {
        const int half = 1 << (m - 1);
        Api::forward(forwardPlans[(size_t)m], time, work);
        const T* w = work;
        // Bin k now sits at w[2k], w[2k+1], k = 0 .. N/2; DC and Nyquist are real.
        re[0] = (T)2 * w[0];
        im[0] = (T)2 * w[2 * half];
        for (int k = 1; k < half; ++k)
        {
            re[k] = (T)2 * w[2 * k];
            im[k] = (T)2 * w[2 * k + 1];
        }
    }

    // The inverse transform of a packed spectrum, left as 2^m real values in `time`.
    void inverseToTime(const T* re, const T* im, int m) const
    {
        const int half = 1 << (m - 1);
        T* w = work;
        w[0] = re[0];
        w[1] = 0;
        w[2 * half] = im[0];
        w[2 * half + 1] = 0;
        for (int k = 1; k < half; ++k)
        {
            w[2 * k] = re[k];
            w[2 * k + 1] = im[k];
        }
        Api::inverse(inversePlans[(size_t)m], w, time);
    }

    void transform(T* re, T* im, int m, FFTDirection direction) const
    {
        const int half = 1 << (m - 1);
        if (direction == kFFTDirection_Forward)
        {
            for (int k = 0; k < half; ++k)
            {
                time[2 * k] = re[k];
                time[2 * k + 1] = im[k];
            }
            forwardFromTime(re, im, m);
        }
        else
        {
            inverseToTime(re, im, m);
            for (int k = 0; k < half; ++k)
            {
                re[k] = time[2 * k];
                im[k] = time[2 * k + 1];
            }
        }
    }
};

template <typename Setup> Setup* createSetup(vDSP_Length log2n, FFTRadix radix)
{
    if (radix != kFFTRadix2 || log2n > maxLog2n) return nullptr;
    // Out of memory is a failed set-up, as the call promises, not an exception through the
    // caller's prepare.
    std::unique_ptr<Setup> setup;
    try
    {
        setup = std::make_unique<Setup>();
        if (!setup->build((int)log2n)) return nullptr;
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
    return setup.release();
}

template <typename T>
void runRealFft(const RealFft<T>* fft, T* re, T* im, vDSP_Stride stride, vDSP_Length log2n,
                FFTDirection direction)
{
    if (fft == nullptr || stride != 1 || log2n < 1 || log2n > (vDSP_Length)fft->log2n) return;
    if (direction != kFFTDirection_Forward && direction != kFFTDirection_Inverse) return;
    fft->transform(re, im, (int)log2n, direction);
}

template <typename Interleaved, typename Split, typename T>
void toSplit(const Interleaved* c, vDSP_Stride strideC, const Split* z, vDSP_Stride strideZ, vDSP_Length n)
{
    const T* in = reinterpret_cast<const T*>(c);
    for (vDSP_Length i = 0; i < n; ++i)
    {
        z->realp[(vDSP_Stride)i * strideZ] = in[(vDSP_Stride)i * strideC];
        z->imagp[(vDSP_Stride)i * strideZ] = in[(vDSP_Stride)i * strideC + 1];
    }
}

template <typename Interleaved, typename Split, typename T>
void fromSplit(const Split* z, vDSP_Stride strideZ, Interleaved* c, vDSP_Stride strideC, vDSP_Length n)
{
    T* out = reinterpret_cast<T*>(c);
    for (vDSP_Length i = 0; i < n; ++i)
    {
        out[(vDSP_Stride)i * strideC] = z->realp[(vDSP_Stride)i * strideZ];
        out[(vDSP_Stride)i * strideC + 1] = z->imagp[(vDSP_Stride)i * strideZ];
    }
}

std::atomic<bool> wideFftAllowed{true};
} // namespace

struct VectorDspFftSetup : RealFft<float>
{
    // Built only where it runs; FFTW serves the sizes it does not cover.
    splitfft::RealTransform wide;
    bool hasWide = false;

    bool build(int newLog2n)
    {
        if (!RealFft<float>::build(newLog2n)) return false;
        if (splitfft::available() && wideFftAllowed.load()) hasWide = wide.build(newLog2n);
        return true;
    }

    bool runsWide(vDSP_Length log2n) const { return hasWide && wide.covers((int)log2n); }
};

struct VectorDspFftSetupD : RealFft<double>
{
};

void makeFftwPlannersThreadSafe()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       fftwf_make_planner_thread_safe();
                       fftw_make_planner_thread_safe();
                   });
}

bool sharedFloatFftPlans(int log2n, FloatFftPlans& plans)
{
    return log2n >= 1 && log2n <= (int)maxLog2n &&
           SharedPlans<float>::get(log2n, plans.realForward, plans.realInverse);
}

bool sharedDoubleFftPlans(int log2n, DoubleFftPlans& plans)
{
    return log2n >= 1 && log2n <= (int)maxLog2n &&
           SharedPlans<double>::get(log2n, plans.realForward, plans.realInverse);
}

FFTSetup vDSP_create_fftsetup(vDSP_Length log2n, FFTRadix radix)
{
    return createSetup<VectorDspFftSetup>(log2n, radix);
}

FFTSetupD vDSP_create_fftsetupD(vDSP_Length log2n, FFTRadix radix)
{
    return createSetup<VectorDspFftSetupD>(log2n, radix);
}

void vDSP_destroy_fftsetup(FFTSetup setup)
{
    delete setup;
}
void vDSP_destroy_fftsetupD(FFTSetupD setup)
{
    delete setup;
}

void vDSP_ctoz(const DSPComplex* c, vDSP_Stride strideC, const DSPSplitComplex* z, vDSP_Stride strideZ,
               vDSP_Length n)
{
    toSplit<DSPComplex, DSPSplitComplex, float>(c, strideC, z, strideZ, n);
}

void vDSP_ctozD(const DSPDoubleComplex* c, vDSP_Stride strideC, const DSPDoubleSplitComplex* z,
                vDSP_Stride strideZ, vDSP_Length n)
{
    toSplit<DSPDoubleComplex, DSPDoubleSplitComplex, double>(c, strideC, z, strideZ, n);
}

void vDSP_ztoc(const DSPSplitComplex* z, vDSP_Stride strideZ, DSPComplex* c, vDSP_Stride strideC,
               vDSP_Length n)
{
    fromSplit<DSPComplex, DSPSplitComplex, float>(z, strideZ, c, strideC, n);
}

void vDSP_ztocD(const DSPDoubleSplitComplex* z, vDSP_Stride strideZ, DSPDoubleComplex* c, vDSP_Stride strideC,
                vDSP_Length n)
{
    fromSplit<DSPDoubleComplex, DSPDoubleSplitComplex, double>(z, strideZ, c, strideC, n);
}

void setWideFftAllowed(bool allowed)
{
    wideFftAllowed.store(allowed);
}

bool wideFftAvailable()
{
    return splitfft::available();
}

void vDSP_fft_zrip(FFTSetup setup, const DSPSplitComplex* data, vDSP_Stride stride, vDSP_Length log2n,
                   FFTDirection direction)
{
    if (setup != nullptr && stride == 1 && setup->runsWide(log2n))
    {
        if (direction == kFFTDirection_Forward)
            setup->wide.forward(data->realp, data->imagp, (int)log2n);
        else if (direction == kFFTDirection_Inverse)
            setup->wide.inverse(data->realp, data->imagp, (int)log2n);
        return;
    }
    runRealFft<float>(setup, data->realp, data->imagp, stride, log2n, direction);
}

void vDSP_fft_zripD(FFTSetupD setup, const DSPDoubleSplitComplex* data, vDSP_Stride stride, vDSP_Length log2n,
                    FFTDirection direction)
{
    runRealFft<double>(setup, data->realp, data->imagp, stride, log2n, direction);
}

bool fftForwardFromHalves(FFTSetup setup, const float* first, const float* second, const DSPSplitComplex* out,
                          vDSP_Length log2n)
{
    if (setup == nullptr || log2n < 1 || log2n > (vDSP_Length)setup->log2n) return false;
    if (setup->runsWide(log2n))
    {
        setup->wide.forwardFromHalves(first, second, out->realp, out->imagp, (int)log2n);
        return true;
    }
    const size_t half = (size_t)1 << (log2n - 1);
    std::copy(first, first + half, setup->time);
    std::copy(second, second + half, setup->time + half);
    setup->forwardFromTime(out->realp, out->imagp, (int)log2n);
    return true;
}

bool fftInverseSecondHalf(FFTSetup setup, const DSPSplitComplex* spectrum, float scale, float* out,
                          vDSP_Length log2n)
{
    if (setup == nullptr || log2n < 1 || log2n > (vDSP_Length)setup->log2n) return false;
    if (setup->runsWide(log2n))
    {
        setup->wide.inverseSecondHalf(spectrum->realp, spectrum->imagp, scale, out, (int)log2n);
        return true;
    }
    setup->inverseToTime(spectrum->realp, spectrum->imagp, (int)log2n);
    const size_t half = (size_t)1 << (log2n - 1);
    const float* second = setup->time + half;
    for (size_t i = 0; i < half; ++i)
        out[i] = second[i] * scale;
    return true;
}

void vDSP_dotprD(const double* a, vDSP_Stride strideA, const double* b, vDSP_Stride strideB, double* result,
                 vDSP_Length n)
{
    double sum = 0.0;
    for (vDSP_Length i = 0; i < n; ++i)
        sum = sum + a[(vDSP_Stride)i * strideA] * b[(vDSP_Stride)i * strideB];
    *result = sum;
}

void vDSP_vclr(float* c, vDSP_Stride strideC, vDSP_Length n)
{
    if (strideC == 1)
    {
        std::fill(c, c + n, 0.0f);
        return;
    }
    for (vDSP_Length i = 0; i < n; ++i)
        c[(vDSP_Stride)i * strideC] = 0.0f;
}

void vDSP_vsmul(const float* a, vDSP_Stride strideA, const float* scalar, float* c, vDSP_Stride strideC,
                vDSP_Length n)
{
    const float factor = *scalar;
    if (strideA == 1 && strideC == 1)
    {
        for (vDSP_Length i = 0; i < n; ++i)
            c[i] = a[i] * factor;
        return;
    }
    for (vDSP_Length i = 0; i < n; ++i)
        c[(vDSP_Stride)i * strideC] = a[(vDSP_Stride)i * strideA] * factor;
}

void vDSP_vadd(const float* a, vDSP_Stride strideA, const float* b, vDSP_Stride strideB, float* c,
               vDSP_Stride strideC, vDSP_Length n)
{
    if (strideA == 1 && strideB == 1 && strideC == 1)
    {
        for (vDSP_Length i = 0; i < n; ++i)
            c[i] = a[i] + b[i];
        return;
    }
    for (vDSP_Length i = 0; i < n; ++i)
        c[(vDSP_Stride)i * strideC] = a[(vDSP_Stride)i * strideA] + b[(vDSP_Stride)i * strideB];
}
