// The framework's DSP module, compiled here instead of from its own source file so that its FFT
// can be given an engine on FFTW. The library convolution runs every block and builds every
// response through that FFT, and the framework's portable fallback is several times slower than
// FFTW; its own FFTW engine plans in place on unaligned arrays, and FFTW then allocates on every
// transform, which the audio thread must not do.
//
// The framework picks, for each size, the engine of highest priority that takes it: this one takes
// 4 to 2^24 points, the fallback the rest.

#include <juce_dsp/juce_dsp.cpp>

#include "FftwPlans.h"

#include <algorithm>

namespace juce::dsp
{
struct SharedPlanFft final : FFT::Instance
{
    static constexpr int priority = 4;

    static SharedPlanFft* create(int order)
    {
        FloatFftPlans plans;
        if (order < 2 || !sharedFloatFftPlans(order, plans)) return nullptr;
        auto* fft = new SharedPlanFft(order, plans);
        if (fft->a != nullptr && fft->b != nullptr) return fft;
        delete fft;
        return nullptr;
    }

    SharedPlanFft(int order, const FloatFftPlans& p) : size(1 << order), plans(p)
    {
        // Out of place between two buffers of FFTW's own alignment, `a` with room for two real
        // transforms' bins; pages a real transform never reaches are never touched.
        a = (float*)fftwf_malloc(sizeof(float) * (size_t)(2 * size + 32));
        b = (float*)fftwf_malloc(sizeof(float) * (size_t)size);
    }

    ~SharedPlanFft() override
    {
        fftwf_free(a);
        fftwf_free(b);
    }

    // A complex transform as two real ones, of the real and the imaginary parts; the inverse as
    // the forward transform of the conjugate. No complex plans to make: the library convolution
    // uses only the real transforms.
    void perform(const Complex<float>* input, Complex<float>* output, bool inverse) const noexcept override
    {
        const SpinLock::ScopedLockType hold(lock);
        const auto* in = reinterpret_cast<const float*>(input);
        float* re = a;              // bins 0 .. size/2 of the real part's transform
        float* im = a + secondBins; // and of the imaginary part's
        const float sign = inverse ? -1.0f : 1.0f;
        for (int i = 0; i < size; ++i)
            b[i] = in[2 * i];
        fftwf_execute_dft_r2c(plans.realForward, b, (fftwf_complex*)re);
        for (int i = 0; i < size; ++i)
            b[i] = sign * in[2 * i + 1];
        fftwf_execute_dft_r2c(plans.realForward, b, (fftwf_complex*)im);

        auto* out = reinterpret_cast<float*>(output);
        const float scale = inverse ? 1.0f / (float)size : 1.0f;
        const int half = size / 2;
        for (int k = 0; k < size; ++k)
        {
            // Bin k of a real signal's transform; above half, the conjugate of bin size - k.
            const int m = k <= half ? k : size - k;
            const float c = k <= half ? 1.0f : -1.0f;
            const float xr = re[2 * m], xi = c * re[2 * m + 1];
            const float yr = im[2 * m], yi = c * im[2 * m + 1];
            out[2 * k] = (xr - yi) * scale;
            out[2 * k + 1] = sign * (xi + yr) * scale;
        }
    }

    // size reals in, size complex bins out; the negative frequencies mirror the positive ones.
    void performRealOnlyForwardTransform(float* d, bool onlyNonNegative) const noexcept override
    {
        const SpinLock::ScopedLockType hold(lock);
        std::copy_n(d, size, b);
        fftwf_execute_dft_r2c(plans.realForward, b, (fftwf_complex*)a);
        std::copy_n(a, size + 2, d);
        if (onlyNonNegative) return;
        for (int k = size / 2 + 1; k < size; ++k)
        {
            d[2 * k] = a[2 * (size - k)];
            d[2 * k + 1] = -a[2 * (size - k) + 1];
        }
    }

    // Bins 0 to size/2 in, size reals out (scaled by 1/size), as from a Hermitian spectrum: the
    // upper half of the array, which would hold the imaginary parts, is zero.
    void performRealOnlyInverseTransform(float* d) const noexcept override
    {
        const SpinLock::ScopedLockType hold(lock);
        std::copy_n(d, size + 2, a);
        a[1] = 0.0f;
        a[size + 1] = 0.0f;
        fftwf_execute_dft_c2r(plans.realInverse, (fftwf_complex*)a, b);
        const float scale = 1.0f / (float)size;
        for (int i = 0; i < size; ++i)
            d[i] = b[i] * scale;
        std::fill_n(d + size, size, 0.0f);
    }

    const int size;
    const int secondBins = (size + 2 + 15) & ~15; // keeps FFTW's alignment, which its plans assume
    const FloatFftPlans plans;
    float* a = nullptr;
    float* b = nullptr;
    // The framework's FFT objects may be shared between threads; the work buffers may not.
    mutable SpinLock lock;
};

FFT::EngineImpl<SharedPlanFft> sharedPlanFftEngine;
} // namespace juce::dsp
