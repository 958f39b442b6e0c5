#include "Color.h"

#include "DriveMath.h"
#include "TanhRun.h"

#include <algorithm>
#include <cmath>
#include <iterator>

const ColorVoicing colorVoicings[2][2] = {
    {{95.0f, 0.9f, 300.0f, 700.0f, -0.5f, 6000.0f, 0.75f, 0.6f, 1.3f, 1.4f},
     {115.0f, 0.8f, 350.0f, 800.0f, -0.42f, 5000.0f, 0.85f, 0.0f, 1.55f, 1.2f}},
    {{90.0f, -0.3f, 1000.0f, 3000.0f, 0.6f, 9500.0f, 0.2f, 0.0f, 1.6f, 1.3f},
     {105.0f, -0.25f, 1200.0f, 3400.0f, 0.55f, 9000.0f, 0.24f, 0.1f, 1.55f, 1.2f}}};

namespace
{
// Both types run in passes over chunks of the block: the curve, which feeds nothing back, four
// samples at a time between the recursive filters. Each sample's arithmetic is as in one loop;
// the curve is `saturate`'s, since in a flavour the crush's quantiser may follow.
constexpr int colorChunk = 64;

void processVoiced(ColorState& st, int type, float d, float* x, int n, int ch)
{
    const ColorVoicing& v = colorVoicings[type][ch];
    const float* pole = st.voicingPoles[type][ch];
    const float T = st.tanhBias[type][ch];
    const float slope = 1.0f - T * T;
    float a = st.s[ch][0], b = st.s[ch][1], c = st.s[ch][2], h = st.s[ch][3];
    for (int done = 0; done < n; done += colorChunk)
    {
        const int m = std::min(colorChunk, n - done);
        float* y = x + done;
        float curve[colorChunk], bands[colorChunk];
        for (int i = 0; i < m; ++i)
        {
            const float in = y[i];
            a += (in - a) * pole[0];
            b += (in - b) * pole[1];
            c += (in - c) * pole[2];
            h += (in - h) * pole[3];
            bands[i] = v.lowGain * a + v.midGain * (c - b) + v.highGain * (in - h);
            curve[i] = v.drive * in + v.bias;
        }
        saturateRun(curve, m);
        for (int i = 0; i < m; ++i)
        {
            const float in = y[i];
            const float driven = v.drive * in;
            const float residue = curve[i] - T - driven * slope;
            y[i] = in + d * (bands[i] + v.distortion * residue);
        }
    }
    st.s[ch][0] = a;
    st.s[ch][1] = b;
    st.s[ch][2] = c;
    st.s[ch][3] = h;
}

void processNeve(ColorState& st, float d, float* left, float* right, int n)
{
    const float k = 2.2f * d;
    const float D = 1.0f + 0.7f * d;
    const float r = k / (1.0f + k);
    const float w = std::min(1.6f * d, 1.0f);
    float* io[2] = {left, right};
    float s0[2] = {st.s[0][0], st.s[1][0]}, s1[2] = {st.s[0][1], st.s[1][1]},
          s2[2] = {st.s[0][2], st.s[1][2]};
    for (int done = 0; done < n; done += colorChunk)
    {
        const int m = std::min(colorChunk, n - done);
        float t[2][colorChunk];
        for (int i = 0; i < m; ++i)
            for (int ch = 0; ch < 2; ++ch)
            {
                const float in = io[ch][done + i];
                s0[ch] += (in - s0[ch]) * st.lp50;
                t[ch][i] = D * (in + k * s0[ch]);
            }
        saturateRun(t[0], m);
        saturateRun(t[1], m);
        for (int i = 0; i < m; ++i)
            for (int ch = 0; ch < 2; ++ch)
            {
                const float in = io[ch][done + i];
                const float ti = t[ch][i] / D;
                s1[ch] += (ti - s1[ch]) * st.lp50;
                const float u = ti - r * s1[ch];
                const float v = u + d * (0.28f * u * u - 0.18f * u * u * u);
                s2[ch] += (v - s2[ch]) * st.lp16000;
                io[ch][done + i] = in + (s2[ch] - in) * w;
            }
    }
    for (int ch = 0; ch < 2; ++ch)
    {
        st.s[ch][0] = s0[ch];
        st.s[ch][1] = s1[ch];
        st.s[ch][2] = s2[ch];
    }
}
} // namespace

void prepareColor(ColorState& st, double sampleRate)
{
    const float fs = (float)sampleRate;
    for (int type = 0; type < 2; ++type)
        for (int ch = 0; ch < 2; ++ch)
        {
            const ColorVoicing& v = colorVoicings[type][ch];
            float* pole = st.voicingPoles[type][ch];
            pole[0] = onePole(v.lowCorner, fs);
            pole[1] = onePole(v.midLowCorner, fs);
            pole[2] = onePole(v.midHighCorner, fs);
            pole[3] = onePole(v.highCorner, fs);
            // The kernel's own tanh, so that the residue of a zero input is exactly zero.
            volatile float runtimeBias = v.bias; // not folded by the compiler
            float bias[1] = {runtimeBias};
            saturateRun(bias, 1);
            st.tanhBias[type][ch] = bias[0];
        }
    st.lp50 = onePole(50.0f, fs);
    st.lp16000 = onePole(16000.0f, fs);
    resetColor(st);
}

void resetColor(ColorState& st)
{
    for (auto& ch : st.s)
        std::fill(std::begin(ch), std::end(ch), 0.0f);
}

void processColor(ColorState& st, int type, float amount, float* left, float* right, int n)
{
    if (!(amount > 0.001f) || n <= 0) return;
    if (type == colorNeve)
    {
        processNeve(st, amount, left, right, n);
        return;
    }
    float* channels[2] = {left, right};
    for (int ch = 0; ch < 2; ++ch)
        processVoiced(st, type == colorConsole ? colorConsole : colorGrit, amount, channels[ch], n, ch);
}
