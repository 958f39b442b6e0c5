#pragma once

#include "PartitionedConvolver.h"

// Convolution of a chunk on its polyphase branches: the sample with index i belongs to branch
// (i + phase) mod ratio, and each branch runs through its own convolver input (branch + ratio x
// channel) as a stream at the base rate. The results replace the branch's samples of out.
// gather and scatter hold at least count / ratio + 1 values.
template <typename Out>
void convolvePolyphase(PartitionedConvolver& convolver, int ratio, int phase, int channel, const float* in,
                       int count, float* gather, double* scatter, Out* out)
{
    double* outputs[1] = {scatter};
    for (int b = 0; b < ratio; ++b)
    {
        const int first = ((b - phase) % ratio + ratio) % ratio;
        int m = 0;
        for (int i = first; i < count; i += ratio)
            gather[m++] = in[i];
        if (m == 0) continue;
        convolver.process(b + ratio * channel, gather, m, outputs);
        m = 0;
        for (int i = first; i < count; i += ratio)
            out[i] = (Out)scatter[m++];
    }
}
