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

void clearChannel(PartitionedConvolver::ChannelRecord& c)
{
    std::fill(c.history.begin(), c.history.end(), 0.0);
    std::fill(c.previousBlock.begin(), c.previousBlock.end(), 0.0f);
    std::fill(c.currentBlock.begin(), c.currentBlock.end(), 0.0f);
    std::fill(c.spectrumRe.begin(), c.spectrumRe.end(), 0.0f);
    std::fill(c.spectrumIm.begin(), c.spectrumIm.end(), 0.0f);
    std::fill(c.tailOut.begin(), c.tailOut.end(), 0.0f);
    c.historyPos = 0;
    c.blockPos = 0;
    c.ringIndex = 0;
}
} // namespace

PartitionedConvolver::~PartitionedConvolver() = default;

void PartitionedConvolver::prepare(int newBlockSize, int newNumOutputs, int newIrLength, int newNumInputs)
{
    blockSize = powerOfTwoBlock(newBlockSize);
    numOutputs = std::max(newNumOutputs, 0);
    irLength = newIrLength;
    numInputs = std::max(newNumInputs, 0);

    const int b = blockSize;
    numPartitions = irLength > b ? (irLength - 1) / b : 0;
    fftSize = 2 * b;
    halfSize = b;
    log2FftSize = 0;
    while ((1 << log2FftSize) < fftSize)
        ++log2FftSize;

    fftSetup.reset();
    fftSetup.reset(vDSP_create_fftsetup((vDSP_Length) log2FftSize, kFFTRadix2));
    outputScale = 1.0f / (2.0f * (float) fftSize);

    const int p = numPartitions;
    headTaps.assign((size_t) (numOutputs * b), 0.0);
    partitionRe.assign((size_t) (numOutputs * p * b), 0.0f);
    partitionIm.assign((size_t) (numOutputs * p * b), 0.0f);
    scratch.assign((size_t) fftSize, 0.0f);
    accRe.assign((size_t) b, 0.0f);
    accIm.assign((size_t) b, 0.0f);

    channels.resize((size_t) numInputs);
    const int taps = std::max(b, 1);
    for (auto& c : channels)
    {
        c.history.assign((size_t) (taps + historyRoom - 1), 0.0);
        c.historyTaps = taps;
        c.historyCapacity = historyRoom;
        c.previousBlock.assign((size_t) b, 0.0f);
        c.currentBlock.assign((size_t) b, 0.0f);
        c.spectrumRe.assign((size_t) (std::max(p, 1) * b), 0.0f);
        c.spectrumIm.assign((size_t) (std::max(p, 1) * b), 0.0f);
        c.tailOut.assign((size_t) (numOutputs * b), 0.0f);
        c.historyPos = 0;
        c.blockPos = 0;
        c.ringIndex = 0;
    }
}

void PartitionedConvolver::loadImpulse(int output, const double* taps, int length)
{
    if (output < 0 || output >= numOutputs)
        return;
    length = taps == nullptr ? 0 : std::max(length, 0);
    const int b = blockSize;
    const int p = numPartitions;

    for (int i = 0; i < b; ++i)
        headTaps[(size_t) (output * b + i)] = i < length ? taps[i] : 0.0;

    for (int n = 0; n < p; ++n)
    {
        // Zero-padded to 2B so that the second half of each circular convolution is free of
        // wrap-around; the 0.5 cancels the forward transform's factor of 2.
        std::fill(scratch.begin(), scratch.end(), 0.0f);
        for (int i = 0; i < b; ++i)
        {
            const int t = (n + 1) * b + i;
            scratch[(size_t) i] = t < length ? (float) taps[t] * 0.5f : 0.0f;
        }
        const size_t offset = (size_t) ((n + p * output) * b);
        DSPSplitComplex spectrum{partitionRe.data() + offset, partitionIm.data() + offset};
        vDSP_ctoz(reinterpret_cast<const DSPComplex*>(scratch.data()), 2, &spectrum, 1, (vDSP_Length) b);
        vDSP_fft_zrip(fftSetup.get(), &spectrum, 1, (vDSP_Length) log2FftSize, kFFTDirection_Forward);
    }
}

void PartitionedConvolver::process(int input, const float* samples, int count, double* const* outputs)
{
    if (count < 1 || input < 0 || input >= numInputs)
        return;

    auto& c = channels[(size_t) input];
    const int b = blockSize;
    const int past = c.historyTaps - 1;
    int done = 0;

    while (done < count)
    {
        // Segments never cross a block boundary, so a completed block is handled before any
        // sample of the next one is produced.
        const int len = std::min(b - c.blockPos, count - done);

        if (c.historyPos + len > c.historyCapacity)
        {
            std::copy(c.history.begin() + c.historyPos, c.history.begin() + c.historyPos + past, c.history.begin());
            c.historyPos = 0;
        }

        double* window = c.history.data() + c.historyPos;
        float* current = c.currentBlock.data() + c.blockPos;
        for (int i = 0; i < len; ++i)
        {
            const float x = samples[done + i];
            window[past + i] = (double) x;
            current[i] = x;
        }

        for (int j = 0; j < numOutputs; ++j)
        {
            double* out = outputs[j] + done;
            applyFir(headTaps.data() + (size_t) (j * b), b, window, out, len);
            const float* tail = c.tailOut.data() + (size_t) (j * b + c.blockPos);
            for (int i = 0; i < len; ++i)
                out[i] += (double) tail[i];
        }

        c.historyPos += len;
        c.blockPos += len;
        done += len;

        if (c.blockPos == b)
        {
            c.blockPos = 0;
            if (numPartitions == 0)
                std::swap(c.previousBlock, c.currentBlock);
            else
                completeBlock(c);
        }
    }
}

void PartitionedConvolver::completeBlock(ChannelRecord& c)
{
    const int b = blockSize;
    const int p = numPartitions;

    std::copy(c.previousBlock.begin(), c.previousBlock.end(), scratch.begin());
    std::copy(c.currentBlock.begin(), c.currentBlock.end(), scratch.begin() + b);

    c.ringIndex = (c.ringIndex + p - 1) % p;
    const size_t slotOffset = (size_t) (c.ringIndex * b);
    DSPSplitComplex window{c.spectrumRe.data() + slotOffset, c.spectrumIm.data() + slotOffset};
    vDSP_ctoz(reinterpret_cast<const DSPComplex*>(scratch.data()), 2, &window, 1, (vDSP_Length) b);
    vDSP_fft_zrip(fftSetup.get(), &window, 1, (vDSP_Length) log2FftSize, kFFTDirection_Forward);

    std::swap(c.previousBlock, c.currentBlock);

    float* ar = accRe.data();
    float* ai = accIm.data();
    for (int j = 0; j < numOutputs; ++j)
    {
        vDSP_vclr(ar, 1, (vDSP_Length) b);
        vDSP_vclr(ai, 1, (vDSP_Length) b);

        for (int i = 0; i < p; ++i)
        {
            // Partition i meets the window of i blocks ago.
            const size_t xOffset = (size_t) (((c.ringIndex + i) % p) * b);
            const size_t hOffset = (size_t) ((i + p * j) * b);
            const float* xr = c.spectrumRe.data() + xOffset;
            const float* xi = c.spectrumIm.data() + xOffset;
            const float* hr = partitionRe.data() + hOffset;
            const float* hi = partitionIm.data() + hOffset;

            // Element 0 holds two real terms, DC and Nyquist, which multiply separately.
            ar[0] += xr[0] * hr[0];
            ai[0] += xi[0] * hi[0];
            for (int k = 1; k < b; ++k)
            {
                ar[k] += xr[k] * hr[k] - xi[k] * hi[k];
                ai[k] += xr[k] * hi[k] + xi[k] * hr[k];
            }
        }

        DSPSplitComplex acc{ar, ai};
        vDSP_fft_zrip(fftSetup.get(), &acc, 1, (vDSP_Length) log2FftSize, kFFTDirection_Inverse);
        vDSP_ztoc(&acc, 1, reinterpret_cast<DSPComplex*>(scratch.data()), 2, (vDSP_Length) b);
        // Only the second half of the window is free of wrap-around, so only it is kept.
        float* tail = c.tailOut.data() + (size_t) (j * b);
        vDSP_vsmul(scratch.data() + b, 1, &outputScale, tail, 1, (vDSP_Length) b);
    }
}

void resetConvolverChannels(PartitionedConvolver& convolver, int first, int last)
{
    first = std::max(first, 0);
    last = std::min(last, (int) convolver.channels.size());
    for (int i = first; i < last; ++i)
        clearChannel(convolver.channels[(size_t) i]);
}
