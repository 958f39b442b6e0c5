/*
 * Times the convolution building blocks with Google Benchmark: two FIR kernels, FFT round trips in
 * single and double precision, the partitioned convolver, and JUCE's own convolution whole and
 * split in two. Each benchmark function reads its sizes from state.range, builds its data from
 * fixed seeds before the timed loop, and ends a completed run with setPerSample. The registrations
 * at the end supply the arguments in the order in which the functions read them, so the two must
 * change together. The JUCE cases also wait for their responses to load before timing starts.
 */
#include "../modules/FirKernel.h"
#include "../modules/PartitionedConvolver.h"
#include "../platform/VectorDsp.h"

#include <benchmark/benchmark.h>
#include <juce_dsp/juce_dsp.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

// Every benchmark reports "time/sample" in seconds with an SI prefix (3.9n = 3.9 ns): per output
// sample of the FIR, per point of a forward + inverse FFT pair, and per input sample of the
// convolver (all its responses).

namespace
{
// The same size and seed give the same data on each run with the same standard library, so timings
// of different builds work on equal input.
std::vector<double> randomDoubles(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(n);
    for (auto& x : v)
        x = dist(rng);
    return v;
}

// Call it after the timed loop, when the iteration count is final. kIsRate divides the sample
// total by the measured time and kInvert turns that into seconds per sample: a million iterations
// of 256 samples in one second are 2.56e8 samples per second, shown as 3.9n.
void setPerSample(benchmark::State& state, double samplesPerIteration)
{
    state.counters["time/sample"] =
        benchmark::Counter((double)state.iterations() * samplesPerIteration,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <void (*Kernel)(const double*, int, const double*, double*, int)> void fir(benchmark::State& state)
{
    // Kernel is a compile-time argument: the portable kernel skips the processor check, and the
    // AVX one is refused before it could execute an instruction the processor lacks.
    if (Kernel == applyFirAvx && !widepath::supported())
    {
        state.SkipWithError("no AVX+FMA on this processor");
        return;
    }
    const int numTaps = (int)state.range(0);
    const int numOut = (int)state.range(1);
    const auto taps = randomDoubles((size_t)numTaps, 1);
    // Each output reads numTaps inputs and the window moves on by one per output, so 255 taps and
    // 64 outputs need 254 + 64 = 318 samples.
    const auto history = randomDoubles((size_t)(numTaps - 1 + numOut), 2);
    std::vector<double> out((size_t)numOut);
    for (auto _ : state)
    {
        Kernel(taps.data(), numTaps, history.data(), out.data(), numOut);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setPerSample(state, numOut);
}

void firArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"taps", "out"});
    for (int taps : {32, 64, 255, 257, 1024})
        for (int out : {64, 256})
            b->Args({taps, out});
}

void fftSingle(benchmark::State& state)
{
    const int log2n = (int)state.range(0);
    const size_t n = (size_t)1 << log2n;
    FFTSetup setup = vDSP_create_fftsetup((vDSP_Length)log2n, kFFTRadix2);
    const auto source = randomDoubles(n, 3);
    std::vector<float> re(n / 2), im(n / 2);
    // The real transform works in place on n / 2 split complex values, with even samples in re and
    // odd ones in im: for n = 64, samples 0 and 1 become re[0] and im[0], and 32 pairs hold the
    // whole signal.
    for (size_t i = 0; i < n / 2; ++i)
    {
        re[i] = (float)source[2 * i];
        im[i] = (float)source[2 * i + 1];
    }
    DSPSplitComplex z{re.data(), im.data()};
    // vDSP's real forward transform returns twice the mathematical values and the inverse does not
    // divide by n, so a round trip multiplies the data by 2n, 128 for n = 64.
    const float scale = 1.0f / (2.0f * (float)n);
    // Each iteration transforms the previous one's result, so the scaling belongs inside the loop
    // and its cost is part of the figure. Without it, floats at n = 64 would overflow after about
    // twenty iterations.
    for (auto _ : state)
    {
        vDSP_fft_zrip(setup, &z, 1, (vDSP_Length)log2n, kFFTDirection_Forward);
        vDSP_fft_zrip(setup, &z, 1, (vDSP_Length)log2n, kFFTDirection_Inverse);
        vDSP_vsmul(re.data(), 1, &scale, re.data(), 1, n / 2); // keeps the data bounded
        vDSP_vsmul(im.data(), 1, &scale, im.data(), 1, n / 2);
        benchmark::ClobberMemory();
    }
    setPerSample(state, (double)n);
    state.SetLabel("forward + inverse");
    vDSP_destroy_fftsetup(setup);
}

// Makes the same round trip as fftSingle from the same seed, but in double precision and with a
// plain loop for the scaling, which is timed too.
void fftDouble(benchmark::State& state)
{
    const int log2n = (int)state.range(0);
    const size_t n = (size_t)1 << log2n;
    FFTSetupD setup = vDSP_create_fftsetupD((vDSP_Length)log2n, kFFTRadix2);
    const auto source = randomDoubles(n, 3);
    std::vector<double> re(n / 2), im(n / 2);
    for (size_t i = 0; i < n / 2; ++i)
    {
        re[i] = source[2 * i];
        im[i] = source[2 * i + 1];
    }
    DSPDoubleSplitComplex z{re.data(), im.data()};
    const double scale = 1.0 / (2.0 * (double)n);
    for (auto _ : state)
    {
        vDSP_fft_zripD(setup, &z, 1, (vDSP_Length)log2n, kFFTDirection_Forward);
        vDSP_fft_zripD(setup, &z, 1, (vDSP_Length)log2n, kFFTDirection_Inverse);
        for (size_t i = 0; i < n / 2; ++i)
        {
            re[i] *= scale;
            im[i] *= scale;
        }
        benchmark::ClobberMemory();
    }
    setPerSample(state, (double)n);
    state.SetLabel("forward + inverse");
    vDSP_destroy_fftsetupD(setup);
}

void convolver(benchmark::State& state)
{
    const int blockSize = (int)state.range(0);
    const int numOutputs = (int)state.range(1);
    const int irLength = (int)state.range(2);
    const int numInputs = (int)state.range(3);
    constexpr int chunk = 256; // samples per input per call

    PartitionedConvolver conv;
    conv.prepare(blockSize, numOutputs, irLength, numInputs);
    // Each output gets its own seed, hence a different response, and the noise fades to about e^-4
    // = 0.018 of its initial level.
    for (int j = 0; j < numOutputs; ++j)
    {
        auto h = randomDoubles((size_t)irLength, (unsigned)(10 + j));
        for (int i = 0; i < irLength; ++i)
            h[(size_t)i] *= std::exp(-4.0 * i / irLength);
        conv.loadImpulse(j, h.data(), irLength);
    }
    const auto source = randomDoubles(chunk, 4);
    const std::vector<float> input(source.begin(), source.end());
    std::vector<std::vector<double>> outs((size_t)numOutputs, std::vector<double>(chunk));
    std::vector<double*> pointers;
    for (auto& o : outs)
        pointers.push_back(o.data());

    for (auto _ : state)
    {
        for (int c = 0; c < numInputs; ++c)
            conv.process(c, input.data(), chunk, pointers.data());
        benchmark::ClobberMemory();
    }
    setPerSample(state, (double)chunk * numInputs);
}

// The library convolution as the spring uses it: a 3 s decaying response, zero latency,
// a non-uniform head, prepared for one block size and fed calls of another length.
void libraryConvolution(benchmark::State& state)
{
    const int prepared = (int)state.range(0);
    const int head = (int)state.range(1);
    const int call = (int)state.range(2);
    const double rate = 1000.0 * (double)state.range(3);
    const int irLength = (int)(3.0 * rate);

    juce::dsp::Convolution conv = head > 0 ? juce::dsp::Convolution(juce::dsp::Convolution::NonUniform{head})
                                           : juce::dsp::Convolution();
    conv.prepare({rate, (juce::uint32)prepared, 1});
    juce::AudioBuffer<float> ir(1, irLength);
    const auto noise = randomDoubles((size_t)irLength, 7);
    for (int i = 0; i < irLength; ++i)
        ir.setSample(0, i, (float)(noise[(size_t)i] * std::exp(-6.0 * i / irLength)));
    // Loading finishes on a background thread. Leaving the response untrimmed, at the rate the
    // convolution was prepared for, keeps its length at irLength, which the wait below compares
    // against. ir is moved from here and not read again.
    conv.loadImpulseResponse(std::move(ir), rate, juce::dsp::Convolution::Stereo::no,
                             juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::yes);

    const auto source = randomDoubles((size_t)call, 5);
    juce::AudioBuffer<float> block(1, call);
    // Processing replaces the input with the output, so the block is written again before each
    // call; the copy counts in the measured time.
    auto refill = [&]
    {
        for (int i = 0; i < call; ++i)
            block.setSample(0, i, (float)source[(size_t)i]);
    };
    // A loaded response is taken over inside process, so the wait has to keep calling it instead
    // of just sleeping. It gives up after 5000 tries, at least five seconds.
    for (int tries = 0; tries < 5000 && conv.getCurrentIRSize() != irLength; ++tries)
    {
        refill();
        juce::dsp::AudioBlock<float> b(block);
        conv.process(juce::dsp::ProcessContextReplacing<float>(b));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (conv.getCurrentIRSize() != irLength)
    {
        state.SkipWithError("the response did not load");
        return;
    }
    for (auto _ : state)
    {
        refill();
        juce::dsp::AudioBlock<float> b(block);
        conv.process(juce::dsp::ProcessContextReplacing<float>(b));
        benchmark::ClobberMemory();
    }
    setPerSample(state, (double)call);
}

// The same response in two library convolutions: a zero-latency one with a non-uniform head for
// the taps before `boundary`, and one whose own latency is `boundary` for the rest, both fed the
// same input and summed.
void libraryConvolutionSplit(benchmark::State& state)
{
    const int head = (int)state.range(0);
    const int boundary = (int)state.range(1);
    const double rate = 1000.0 * (double)state.range(2);
    constexpr int call = 512;
    const int irLength = (int)(3.0 * rate);

    using Convolution = juce::dsp::Convolution;
    Convolution nearPart{Convolution::NonUniform{head}};
    // Its output arrives boundary samples late, which is where its taps begin in the full
    // response, so the sum needs no further delay. JUCE rounds the requested latency up to a power
    // of two, so boundary has to be one already.
    Convolution farPart{Convolution::Latency{boundary}};
    nearPart.prepare({rate, (juce::uint32)call, 1});
    farPart.prepare({rate, (juce::uint32)call, 1});
    const auto noise = randomDoubles((size_t)irLength, 7);
    // boundary must be shorter than the response: at 48 kHz, 3 s are 144000 taps, and a boundary
    // of 16384 leaves 127616 for the far part.
    juce::AudioBuffer<float> first(1, boundary), rest(1, irLength - boundary);
    for (int i = 0; i < irLength; ++i)
    {
        const float v = (float)(noise[(size_t)i] * std::exp(-6.0 * i / irLength));
        if (i < boundary)
            first.setSample(0, i, v);
        else
            rest.setSample(0, i - boundary, v);
    }
    // Normalising would scale each part by its own energy and change their relative level, so both
    // keep their original gain.
    nearPart.loadImpulseResponse(std::move(first), rate, Convolution::Stereo::no, Convolution::Trim::no,
                                 Convolution::Normalise::no);
    farPart.loadImpulseResponse(std::move(rest), rate, Convolution::Stereo::no, Convolution::Trim::no,
                                Convolution::Normalise::no);

    const auto source = randomDoubles((size_t)call, 5);
    juce::AudioBuffer<float> a(1, call), b(1, call);
    auto run = [&]
    {
        for (int i = 0; i < call; ++i)
            a.setSample(0, i, (float)source[(size_t)i]);
        // Both convolutions work in place, so the far part needs its own copy of the input before
        // the near part overwrites it.
        b.copyFrom(0, 0, a, 0, 0, call);
        juce::dsp::AudioBlock<float> blockA(a), blockB(b);
        nearPart.process(juce::dsp::ProcessContextReplacing<float>(blockA));
        farPart.process(juce::dsp::ProcessContextReplacing<float>(blockB));
        a.addFrom(0, 0, b, 0, 0, call);
    };
    for (int tries = 0; tries < 5000 && (nearPart.getCurrentIRSize() != boundary ||
                                         farPart.getCurrentIRSize() != irLength - boundary);
         ++tries)
    {
        run();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (farPart.getCurrentIRSize() != irLength - boundary)
    {
        state.SkipWithError("the responses did not load");
        return;
    }
    for (auto _ : state)
    {
        run();
        benchmark::ClobberMemory();
    }
    setPerSample(state, (double)call);
}
} // namespace

BENCHMARK_TEMPLATE(fir, applyFirPortable)->Apply(firArgs)->Name("applyFirPortable");
BENCHMARK_TEMPLATE(fir, applyFirAvx)->Apply(firArgs)->Name("applyFirAvx");
BENCHMARK(fftSingle)->ArgName("log2n")->Arg(6)->Arg(7)->Arg(9)->Name("vDSP_fft_zrip");
BENCHMARK(fftDouble)->ArgName("log2n")->Arg(6)->Arg(7)->Arg(9)->Name("vDSP_fft_zripD");
BENCHMARK(convolver)
    ->ArgNames({"B", "outputs", "taps", "inputs"})
    ->Args({32, 3, 255, 4})
    ->Args({32, 3, 281, 8})
    ->Args({64, 3, 281, 8})
    ->Args({128, 3, 281, 8})
    ->Args({32, 1, 281, 8})
    ->Args({64, 1, 281, 8})
    ->Args({64, 3, 1119, 2})
    ->Args({128, 3, 1119, 2})
    ->Args({256, 3, 1119, 2})
    ->Args({32, 1, 1119, 2})
    ->Args({64, 1, 1119, 2})
    ->Args({128, 1, 1119, 2})
    ->Args({64, 1, 1024, 4})
    ->Args({64, 1, 1008, 8})
    ->Args({32, 1, 1114, 2})
    ->Args({64, 1, 1114, 2})
    ->Args({128, 1, 1114, 2})
    ->Args({64, 1, 4456, 2})
    ->Args({128, 1, 4456, 2})
    ->Args({256, 1, 4456, 2})
    ->Args({512, 1, 4456, 2})
    ->Name("PartitionedConvolver");

// call never exceeds prepared, since prepare announces the largest block to expect; the cases with
// 512 and 256 show the effect of calls half that long.
BENCHMARK(libraryConvolution)
    ->ArgNames({"prepared", "head", "call", "kHz"})
    ->Args({256, 2048, 256, 48})
    ->Args({256, 8192, 256, 48})
    ->Args({512, 8192, 512, 48})
    ->Args({512, 8192, 256, 48})
    ->Args({1024, 8192, 1024, 48})
    ->Args({512, 4096, 512, 48})
    ->Args({256, 2048, 256, 192})
    ->Args({256, 8192, 256, 192})
    ->Args({512, 8192, 512, 192})
    ->Args({512, 8192, 256, 192})
    ->Args({1024, 8192, 1024, 192})
    ->Args({512, 4096, 512, 192})
    ->Args({512, 16384, 512, 192})
    ->Name("juce::dsp::Convolution");

BENCHMARK(libraryConvolutionSplit)
    ->ArgNames({"head", "boundary", "kHz"})
    ->Args({2048, 16384, 48})
    ->Args({4096, 16384, 48})
    ->Args({2048, 8192, 48})
    ->Args({4096, 32768, 48})
    ->Args({4096, 32768, 192})
    ->Args({4096, 65536, 192})
    ->Args({8192, 65536, 192})
    ->Args({2048, 32768, 192})
    ->Args({8192, 131072, 192})
    ->Name("juce::dsp::Convolution in two");

BENCHMARK_MAIN();
