#include "PartitionedConvolver.h"

#include "FirKernel.h"

#include <algorithm>
#include <utility>

namespace
{
constexpr int historyRoom = 1024; // appended samples before the head window moves back

int powerOfTwoBlock(int requested)
{
    int b = 1;
    while (b < requested && b < 1024)
        b <<= 1;
    return b;
}

// out[i] += tail[i], four lanes at a time where the processor has the wide registers.
[[gnu::always_inline]] inline void addTailBody(double* out, const float* tail, int len)
{
    for (int i = 0; i < len; ++i)
        out[i] += (double)tail[i];
}

void addTailPortable(double* out, const float* tail, int len)
{
    addTailBody(out, tail, len);
}

#if BRIZZER_X86
BRIZZER_WIDE void addTailWide(double* out, const float* tail, int len)
{
    addTailBody(out, tail, len);
}
#endif

void addTail(double* out, const float* tail, int len, bool wide)
{
#if BRIZZER_X86
    if (wide) return addTailWide(out, tail, len);
#endif
    (void)wide;
    addTailPortable(out, tail, len);
}

void clearChannel(PartitionedConvolver::ChannelRecord& c)
{
    clearFirHistory(c.head);
    std::fill(c.previousBlock.begin(), c.previousBlock.end(), 0.0f);
    std::fill(c.currentBlock.begin(), c.currentBlock.end(), 0.0f);
    // The ring's spectra stay: only the windows filled since count, so clearing stays cheap
    // however long the responses are.
    std::fill(c.tailOut.begin(), c.tailOut.end(), 0.0f);
    c.blockPos = 0;
    c.ringIndex = 0;
    c.filled = 0;
    c.tailStale = false;
}
} // namespace

PartitionedConvolver::~PartitionedConvolver() = default;

void PartitionedConvolver::prepare(int newBlockSize, int newNumOutputs, int newIrLength, int newNumInputs)
{
    const int b = powerOfTwoBlock(newBlockSize);
    // The first eight blocks of taps here, the rest in blocks eight times as long.
    const int farBlock = 8 * b;
    configure(b, &farBlock, newIrLength > 32 * b ? 1 : 0, newNumOutputs, newIrLength, newNumInputs, true);
}

void PartitionedConvolver::prepareLevels(int newBlockSize, const std::vector<int>& levelBlocks,
                                         int newNumOutputs, int newIrLength, int newNumInputs,
                                         bool ownResponses)
{
    configure(powerOfTwoBlock(newBlockSize), levelBlocks.data(), (int)levelBlocks.size(), newNumOutputs,
              newIrLength, newNumInputs, ownResponses);
}

void PartitionedConvolver::configure(int b, const int* levels, int levelCount, int newNumOutputs,
                                     int newIrLength, int newNumInputs, bool ownResponses)
{
    ownsResponses = ownResponses;
    responseSource = nullptr;
    const int next = levelCount > 0 ? levels[0] : 0;
    // This level's partitions end where the next level's begin.
    const bool split = next > b && next % b == 0 && (next & (next - 1)) == 0 && newIrLength > next;
    setUp(b, newNumOutputs, split ? next : newIrLength, newNumInputs);
    irLength = newIrLength;
    if (split)
    {
        if (!far) far = std::make_unique<PartitionedConvolver>();
        far->headless = true;
        far->configure(next, levels + 1, levelCount - 1, newNumOutputs, newIrLength, newNumInputs,
                       ownResponses);
    }
    else
        far.reset();
}

void PartitionedConvolver::useResponses(const PartitionedConvolver* source)
{
    if (ownsResponses) return;
    responseSource = source != nullptr && canPlay(*source) ? source : nullptr;
    if (numPartitions > 0)
        for (auto& c : channels)
            c.tailStale = true;
    if (far) far->useResponses(responseSource != nullptr ? responseSource->far.get() : nullptr);
}

bool PartitionedConvolver::canPlay(const PartitionedConvolver& source) const
{
    if (blockSize != source.blockSize || source.numPartitions > numPartitions ||
        numOutputs != source.numOutputs || headless != source.headless ||
        (far == nullptr && source.far != nullptr))
        return false;
    return source.far == nullptr || far->canPlay(*source.far);
}

int PartitionedConvolver::appliedLength() const
{
    return far ? far->appliedLength() : (numPartitions + 1) * blockSize;
}

void PartitionedConvolver::setUp(int b, int newNumOutputs, int newIrLength, int newNumInputs)
{
    blockSize = b;
    numOutputs = std::max(newNumOutputs, 0);
    irLength = newIrLength;
    numInputs = std::max(newNumInputs, 0);

    numPartitions = irLength > b ? (irLength - 1) / b : 0;
    fftSize = 2 * b;
    halfSize = b;
    const int previousLog2 = fftSetup ? log2FftSize : -1;
    log2FftSize = 0;
    while ((1 << log2FftSize) < fftSize)
        ++log2FftSize;

    // Planning the transforms costs more than the rest of a prepare again: a setup of the same
    // size is kept.
    if (log2FftSize != previousLog2)
    {
        fftSetup.reset();
        fftSetup.reset(vDSP_create_fftsetup((vDSP_Length)log2FftSize, kFFTRadix2));
    }
    outputScale = 1.0f / (2.0f * (float)fftSize);

    const int p = numPartitions;
    const size_t stored = ownsResponses ? 1 : 0;
    headTaps.assign(headless ? 0 : stored * (size_t)(numOutputs * b), 0.0f);
    partitionRe.assign(stored * (size_t)(numOutputs * p * b), 0.0f);
    partitionIm.assign(stored * (size_t)(numOutputs * p * b), 0.0f);
    scratch.assign((size_t)fftSize, 0.0f);
    // Room for the three responses that accumulate together.
    accRe.assign((size_t)(3 * b), 0.0f);
    accIm.assign((size_t)(3 * b), 0.0f);

    channels.resize((size_t)numInputs);
    const int taps = std::max(b, 1);
    for (auto& c : channels)
    {
        if (headless)
            c.head = FirHistoryOf<float>{};
        else
            prepareFirHistory(c.head, taps, historyRoom);
        c.previousBlock.assign((size_t)b, 0.0f);
        c.currentBlock.assign((size_t)b, 0.0f);
        c.spectrumRe.assign((size_t)(std::max(p, 1) * b), 0.0f);
        c.spectrumIm.assign((size_t)(std::max(p, 1) * b), 0.0f);
        c.tailOut.assign((size_t)(numOutputs * b), 0.0f);
        c.blockPos = 0;
        c.ringIndex = 0;
        c.filled = 0;
        c.tailStale = false;
    }
}

void PartitionedConvolver::loadImpulse(int output, const double* taps, int length)
{
    if (output < 0 || output >= numOutputs || !ownsResponses) return;
    length = taps == nullptr ? 0 : std::max(length, 0);
    const int b = blockSize;
    const int p = numPartitions;

    if (!headless)
        for (int i = 0; i < b; ++i)
            headTaps[(size_t)(output * b + i)] = i < length ? (float)taps[i] : 0.0f;

    for (int n = 0; n < p; ++n)
    {
        // Zero-padded to 2B so that the second half of each circular convolution is free of
        // wrap-around; the 0.5 cancels the forward transform's factor of 2.
        std::fill(scratch.begin(), scratch.end(), 0.0f);
        for (int i = 0; i < b; ++i)
        {
            const int t = (n + 1) * b + i;
            scratch[(size_t)i] = t < length ? (float)taps[t] * 0.5f : 0.0f;
        }
        const size_t offset = (size_t)((n + p * output) * b);
        DSPSplitComplex spectrum{partitionRe.data() + offset, partitionIm.data() + offset};
        vDSP_ctoz(reinterpret_cast<const DSPComplex*>(scratch.data()), 2, &spectrum, 1, (vDSP_Length)b);
        vDSP_fft_zrip(fftSetup.get(), &spectrum, 1, (vDSP_Length)log2FftSize, kFFTDirection_Forward);
    }
    // The tails made at the last block boundary belong to the old response.
    if (p > 0)
        for (auto& c : channels)
            c.tailStale = true;
    if (far) far->loadImpulse(output, taps, length);
}

void PartitionedConvolver::process(int input, const float* samples, int count, double* const* outputs)
{
    if (count < 1 || input < 0 || input >= numInputs) return;

    const auto* source = responses();
    if (source == nullptr)
    {
        // No response: silence, and the stream stands still.
        if (!headless && outputs != nullptr)
            for (int j = 0; j < numOutputs; ++j)
                std::fill(outputs[j], outputs[j] + count, 0.0);
        return;
    }
    const float* heads = source->headTaps.data();

    auto& c = channels[(size_t)input];
    const int b = blockSize;
    const bool wide = widepath::active();
    int done = 0;

    while (done < count)
    {
        // Segments never cross a block boundary, so a completed block is handled before any
        // sample of the next one is produced.
        const int len = std::min(b - c.blockPos, count - done);
        float* current = c.currentBlock.data() + c.blockPos;
        if (headless)
        {
            // Only the tail, added to what the level before wrote.
            std::copy(samples + done, samples + done + len, current);
            if (outputs != nullptr)
            {
                if (c.tailStale) makeTail(c);
                for (int j = 0; j < numOutputs; ++j)
                    addTail(outputs[j] + done, c.tailOut.data() + (size_t)(j * b + c.blockPos), len, wide);
            }
        }
        else
        {
            const float* window = appendFirHistory(c.head, samples + done, len);
            std::copy(samples + done, samples + done + len, current);

            if (outputs != nullptr)
            {
                if (c.tailStale) makeTail(c);
                // The heads of up to three responses share each load of the history, each with
                // its tail added.
                for (int j = 0; j < numOutputs; j += 3)
                {
                    const int group = std::min(3, numOutputs - j);
                    double* outs[3];
                    const float* tails[3];
                    for (int r = 0; r < group; ++r)
                    {
                        outs[r] = outputs[j + r] + done;
                        tails[r] = c.tailOut.data() + (size_t)((j + r) * b + c.blockPos);
                    }
                    applyFirFloat(heads + (size_t)(j * b), b, group, window, outs, tails, len);
                }
            }
            c.head.historyPos += len;
        }

        c.blockPos += len;
        done += len;

        if (c.blockPos == b)
        {
            c.blockPos = 0;
            if (numPartitions == 0)
                std::swap(c.previousBlock, c.currentBlock);
            else
                completeBlock(c, outputs != nullptr);
        }
    }
    if (far) far->process(input, samples, count, outputs);
}

namespace
{
// acc = the sum over partitions i = 0 .. p-1 of window slot (ring + i) mod p times partition i,
// each added in ascending i to a zero start. Element 0 holds two real terms, DC and Nyquist,
// which multiply separately.
void accumulatePortable(const float* const* x, const float* const* h, int ring, int ringSize, int p, int b,
                        float* ar, float* ai)
{
    std::fill(ar, ar + b, 0.0f);
    std::fill(ai, ai + b, 0.0f);
    for (int i = 0; i < p; ++i)
    {
        const size_t xOffset = (size_t)(((ring + i) % ringSize) * b);
        const size_t hOffset = (size_t)(i * b);
        const float* xr = x[0] + xOffset;
        const float* xi = x[1] + xOffset;
        const float* hr = h[0] + hOffset;
        const float* hi = h[1] + hOffset;
        ar[0] += xr[0] * hr[0];
        ai[0] += xi[0] * hi[0];
        for (int k = 1; k < b; ++k)
        {
            ar[k] += xr[k] * hr[k] - xi[k] * hi[k];
            ai[k] += xr[k] * hi[k] + xi[k] * hr[k];
        }
    }
}

#if BRIZZER_X86
// The ring's input windows in the order of the partitions they meet, slot (ring + i) mod ringSize:
// two runs of consecutive slots, from `ring` to the ring's end and then from slot 0. Walking them
// with a stride keeps the loops free of a pointer per partition.
struct WindowRuns
{
    const float* re[2];
    const float* im[2];
    int count[2];
};

inline WindowRuns windowRuns(const float* const* x, int ring, int ringSize, int p, int b)
{
    const int first = std::min(p, ringSize - ring);
    const size_t offset = (size_t)ring * (size_t)b;
    return {{x[0] + offset, x[0]}, {x[1] + offset, x[1]}, {first, p - first}};
}

// The products take three multiplies instead of four: with s = a + b for the window and c + d,
// d - c for the partition, (a + ib)(c + id) = (c s - b (c + d)) + i (c s + a (d - c)). Each of the
// three sums has accumulators of its own over all partitions, combined at the end; the sums of the
// window are shared by every response. Three multiply-adds where the plain products take four,
// with the additions on the other ports: the multiply-adds set the pace. Within float rounding of
// the portable sums.
struct Products3
{
    __m256 t, a, b; // sums of c s, a (d - c), b (c + d)
};

BRIZZER_WIDE_INLINE void addProducts(Products3& acc, __m256 a, __m256 b, __m256 s, const float* hr,
                                     const float* hi)
{
    const __m256 c = _mm256_loadu_ps(hr), d = _mm256_loadu_ps(hi);
    acc.t = _mm256_fmadd_ps(c, s, acc.t);
    acc.a = _mm256_fmadd_ps(a, _mm256_sub_ps(d, c), acc.a);
    acc.b = _mm256_fmadd_ps(b, _mm256_add_ps(c, d), acc.b);
}

BRIZZER_WIDE_INLINE void storeProducts(const Products3& acc, float* ar, float* ai)
{
    _mm256_storeu_ps(ar, _mm256_sub_ps(acc.t, acc.b));
    _mm256_storeu_ps(ai, _mm256_add_ps(acc.t, acc.a));
}

// Bins 0 .. b-1 hold DC and Nyquist in element 0, two real terms that multiply separately.
template <int Count>
BRIZZER_WIDE_INLINE void accumulateFirstBin(const WindowRuns& w, const float* hr, const float* hi,
                                            size_t stride, int b, float* ar, float* ai)
{
    float r0[Count] = {}, i0[Count] = {};
    for (int run = 0; run < 2; ++run)
    {
        const float* xr = w.re[run];
        const float* xi = w.im[run];
        const float* const end = xr + (size_t)w.count[run] * (size_t)b;
        for (; xr != end; xr += b, xi += b, hr += b, hi += b)
            for (int r = 0; r < Count; ++r)
            {
                r0[r] += xr[0] * hr[r * stride];
                i0[r] += xi[0] * hi[r * stride];
            }
    }
    for (int r = 0; r < Count; ++r)
    {
        ar[r * b] = r0[r];
        ai[r * b] = i0[r];
    }
}

// Groups of G vectors of eight bins from bin k on, for `count` responses `stride` apart: the
// accumulators of all of them stay in registers over all partitions.
template <int G, int Count>
BRIZZER_WIDE_INLINE void accumulateGroup(const WindowRuns& w, const float* const* h, size_t stride, int b,
                                         int k, float* ar, float* ai)
{
    Products3 acc[Count][G];
    for (int r = 0; r < Count; ++r)
        for (int g = 0; g < G; ++g)
            acc[r][g] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    const float* hr = h[0] + k;
    const float* hi = h[1] + k;
    for (int run = 0; run < 2; ++run)
    {
        const float* xr = w.re[run] + k;
        const float* xi = w.im[run] + k;
        const float* const end = xr + (size_t)w.count[run] * (size_t)b;
        for (; xr != end; xr += b, xi += b, hr += b, hi += b)
            for (int g = 0; g < G; ++g)
            {
                const __m256 a = _mm256_loadu_ps(xr + 8 * g), bb = _mm256_loadu_ps(xi + 8 * g);
                const __m256 s = _mm256_add_ps(a, bb);
                for (int r = 0; r < Count; ++r)
                    addProducts(acc[r][g], a, bb, s, hr + r * stride + 8 * g, hi + r * stride + 8 * g);
            }
    }
    for (int r = 0; r < Count; ++r)
        for (int g = 0; g < G; ++g)
            storeProducts(acc[r][g], ar + r * b + k + 8 * g, ai + r * b + k + 8 * g);
}

// One response, 32 bins at a time so that enough sums are under way to cover the latency.
BRIZZER_WIDE void accumulateAvx(const float* const* x, const float* const* h, int ring, int ringSize, int p,
                                int b, float* ar, float* ai)
{
    const WindowRuns w = windowRuns(x, ring, ringSize, p, b);
    int k = 0;
    for (; k + 32 <= b; k += 32)
        accumulateGroup<4, 1>(w, h, 0, b, k, ar, ai);
    for (; k < b; k += 8)
        accumulateGroup<1, 1>(w, h, 0, b, k, ar, ai);
    accumulateFirstBin<1>(w, h[0], h[1], 0, b, ar, ai);
}

// Three responses over the same windows: each window load and sum serves all three. Every
// response's sums are those of accumulateAvx, term for term, so the result is the same bit for bit.
BRIZZER_WIDE void accumulateAvx3(const float* const* x, const float* const* h, size_t stride, int ring,
                                 int ringSize, int p, int b, float* ar, float* ai)
{
    const WindowRuns w = windowRuns(x, ring, ringSize, p, b);
    for (int k = 0; k < b; k += 8)
        accumulateGroup<1, 3>(w, h, stride, b, k, ar, ai);
    accumulateFirstBin<3>(w, h[0], h[1], stride, b, ar, ai);
}
#endif

void accumulateSpectra(const float* const* x, const float* const* h, int ring, int ringSize, int p, int b,
                       float* ar, float* ai)
{
#if BRIZZER_X86
    if (b % 8 == 0 && widepath::active())
    {
        accumulateAvx(x, h, ring, ringSize, p, b, ar, ai);
        return;
    }
#endif
    accumulatePortable(x, h, ring, ringSize, p, b, ar, ai);
}
} // namespace

void PartitionedConvolver::completeBlock(ChannelRecord& c, bool withTail)
{
    const int b = blockSize;
    const int p = numPartitions;

    c.ringIndex = (c.ringIndex + p - 1) % p;
    const size_t slotOffset = (size_t)(c.ringIndex * b);
    DSPSplitComplex window{c.spectrumRe.data() + slotOffset, c.spectrumIm.data() + slotOffset};
    fftForwardFromHalves(fftSetup.get(), c.previousBlock.data(), c.currentBlock.data(), &window,
                         (vDSP_Length)log2FftSize);

    std::swap(c.previousBlock, c.currentBlock);
    c.filled = std::min(c.filled + 1, p);

    // A stream that is only moving on may never need this block's tail.
    c.tailStale = true;
    if (withTail) makeTail(c);
}

void PartitionedConvolver::makeTail(ChannelRecord& c)
{
    const int b = blockSize;
    const int ringSize = numPartitions;
    c.tailStale = false;
    const auto* source = responses();
    if (source == nullptr) return;
    // The source's partitions, each meeting a window of the ring; windows from before the last
    // clearing count as silence.
    const int stride = source->numPartitions;
    const int p = std::min(stride, c.filled);
    if (p == 0)
    {
        std::fill(c.tailOut.begin(), c.tailOut.end(), 0.0f);
        return;
    }
    const float* re = source->partitionRe.data();
    const float* im = source->partitionIm.data();
    float* ar = accRe.data();
    float* ai = accIm.data();
    int j = 0;
#if BRIZZER_X86
    if (b % 8 == 0 && widepath::active())
        for (; j + 3 <= numOutputs; j += 3)
        {
            const float* spectra[2] = {c.spectrumRe.data(), c.spectrumIm.data()};
            const float* partitions[2] = {re + (size_t)(stride * j * b), im + (size_t)(stride * j * b)};
            accumulateAvx3(spectra, partitions, (size_t)(stride * b), c.ringIndex, ringSize, p, b, ar, ai);
            for (int r = 0; r < 3; ++r)
            {
                DSPSplitComplex acc{ar + r * b, ai + r * b};
                fftInverseSecondHalf(fftSetup.get(), &acc, outputScale,
                                     c.tailOut.data() + (size_t)((j + r) * b), (vDSP_Length)log2FftSize);
            }
        }
#endif
    for (; j < numOutputs; ++j)
    {
        // Partition i meets the window of i blocks ago.
        const float* spectra[2] = {c.spectrumRe.data(), c.spectrumIm.data()};
        const float* partitions[2] = {re + (size_t)(stride * j * b), im + (size_t)(stride * j * b)};
        accumulateSpectra(spectra, partitions, c.ringIndex, ringSize, p, b, ar, ai);

        // Only the second half of the window is free of wrap-around, so only it is kept.
        DSPSplitComplex acc{ar, ai};
        fftInverseSecondHalf(fftSetup.get(), &acc, outputScale, c.tailOut.data() + (size_t)(j * b),
                             (vDSP_Length)log2FftSize);
    }
}

int convolverBlockFor(int)
{
    // Measured on the wide path. With one level, 64 was cheapest up to about 2000 taps and 128 up
    // to about 8000; with the second level beyond 32 blocks, 64 is cheapest at every length the
    // modules use (4405 taps: 64 and 512 against 128 and 1024, about a tenth less). Blocks of 32
    // cost more even for a few hundred taps: their transforms outweigh the shorter head.
    return 64;
}

void resetConvolverChannels(PartitionedConvolver& convolver, int first, int last)
{
    first = std::max(first, 0);
    last = std::min(last, (int)convolver.channels.size());
    for (int i = first; i < last; ++i)
        clearChannel(convolver.channels[(size_t)i]);
    if (convolver.far) resetConvolverChannels(*convolver.far, first, last);
}
