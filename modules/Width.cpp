#include "Width.h"

#include "Headroom.h"
#include "../platform/WidePath.h"

#include <algorithm>
#include <cmath>
#include <iterator>

int widthAllpassLength(int k, double sampleRate)
{
    static constexpr float milliseconds[4] = {1.1f, 2.3f, 3.7f, 5.3f};
    return std::max(2, (int)std::floor(sampleRate * (double)milliseconds[k] / 1000.0));
}

float widthDiffuse(WidthState& state, float input)
{
    float in = input;
    for (auto& ap : state.allpass)
    {
        const float v = ap.line[(size_t)ap.index];
        const float w = v - ap.coefficient * in;
        ap.line[(size_t)ap.index] = in + ap.coefficient * w;
        in = w;
    }
    for (auto& ap : state.allpass)
        if (++ap.index == (int)ap.line.size()) ap.index = 0;
    return in;
}

void setWidthAmounts(WidthState& state, float modeParam, float amountParam, float monoParam, float intensity)
{
    state.mode = (int)modeParam;
    state.amount = 1.0f + (amountParam - 1.0f) * intensity;
    state.mono = monoParam * intensity;
}

void resetWidth(WidthState& state)
{
    state.sideLow = state.bandLow = state.bandOut = 0.0f;
    state.envFast = state.envSlow = state.gate = 0.0f;
    std::fill(std::begin(state.midBands), std::end(state.midBands), 0.0f);
    state.decorrelation = state.midPower = 0.0f;
    for (auto& ap : state.allpass)
    {
        std::fill(ap.line.begin(), ap.line.end(), 0.0f);
        ap.index = 0;
    }
}

void prepareWidth(WidthState& state, double sampleRate)
{
    for (int k = 0; k < 4; ++k)
        state.allpass[k].line.assign((size_t)widthAllpassLength(k, sampleRate), 0.0f);
    resetWidth(state);
}

namespace
{
struct Coefficients
{
    float c150, c250, c500, c1200, c2800, c6000;
    float fastAttack, slowAttack, release, gateClose, gateOpen;

    explicit Coefficients(double sampleRate)
    {
        const float fsf = (float)sampleRate;
        auto c = [fsf](float x) { return 1.0f - std::exp(-x / fsf); };
        auto t = [fsf](float tau) { return 1.0f - std::exp(-1.0f / (tau * fsf)); };
        c150 = c(942.47784f);
        c250 = c(1570.7964f);
        c500 = c(3141.5928f);
        c1200 = c(7539.8228f);
        c2800 = c(17592.92f);
        c6000 = c(37699.113f);
        fastAttack = t(0.0006f);
        slowAttack = t(0.03f);
        release = t(0.06f);
        gateClose = t(0.0004f);
        gateOpen = t(0.055f);
    }
};

} // namespace

namespace
{
// The block's loop with the state in locals: the outputs are floats, as are the state's fields, so
// the compiler would otherwise store and reload every field around each output sample, and the
// recursions would wait on those round trips.
template <bool synthesis>
void runWidth(WidthState& s, const Coefficients& k, float* left, float* right, int n)
{
    const float A = s.amount;
    const float M = s.mono;
    const float E = std::max(A - 1.0f, 0.0f);

    float sideLow = s.sideLow, bandLow = s.bandLow, bandOut = s.bandOut;
    float envFast = s.envFast, envSlow = s.envSlow, gate = s.gate;
    for (int t = 0; t < n; ++t)
    {
        const float L = withinHeadroom(left[t]), R = withinHeadroom(right[t]);
        const float mid = 0.5f * (L + R);
        const float side = 0.5f * (L - R);
        sideLow += k.c150 * (side - sideLow);
        float base = A * (side - M * sideLow);

        if constexpr (synthesis)
        {
            const float diffused = widthDiffuse(s, mid);

            const float magnitude = std::abs(mid);
            envFast += (magnitude > envFast ? k.fastAttack : k.release) * (magnitude - envFast);
            envSlow += (magnitude > envSlow ? k.slowAttack : k.release) * (magnitude - envSlow);
            const float target = envFast > 1.7f * envSlow ? 0.0f : 1.0f;
            gate += (gate > target ? k.gateClose : k.gateOpen) * (target - gate);
            const float a = 0.65f * diffused * gate;
            bandLow += k.c250 * (a - bandLow);
            bandOut += k.c6000 * ((a - bandLow) - bandOut);
            base += 0.8f * E * bandOut;
        }

        left[t] = mid + base;
        right[t] = mid - base;
    }
    s.sideLow = sideLow;
    s.bandLow = bandLow;
    s.bandOut = bandOut;
    s.envFast = envFast;
    s.envSlow = envSlow;
    s.gate = gate;
}
} // namespace

namespace
{
// The decorrelating synthesis runs in chunks of three passes, each sample's arithmetic unchanged
// by the split: the one-poles of the detectors, the four mid bands in the lanes of one register and
// the side's low band beside the mid's power in another; free of recursion, the band mix, the
// adaptation's step (with its division) and the side's base; last the adaptation's own recursion.
constexpr int widthChunk = 64;

struct DecorrelationRun
{
    alignas(16) float bands[4 * widthChunk];    // the four mid bands of each sample
    alignas(16) float lowPower[2 * widthChunk]; // the side's low band and the mid's power
    alignas(16) float mid[widthChunk];
    alignas(16) float side[widthChunk];
    alignas(16) float mix[widthChunk];
    alignas(16) float step[widthChunk];
    alignas(16) float base[widthChunk];
};

inline float laneOf(__m128 v, int i)
{
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return f[i];
}

struct DecorrelationPoles
{
    __m128 bands, lowPower;
};

// The first pass for sample i: the detectors' one-poles.
[[gnu::always_inline]] inline void detectSample(DecorrelationRun& run, const DecorrelationPoles& poles,
                                                __m128& bands, __m128& lowPower, const float* l,
                                                const float* r, int i)
{
    const float L = withinHeadroom(l[i]), R = withinHeadroom(r[i]);
    const float mid = 0.5f * (L + R);
    const float side = 0.5f * (L - R);
    run.mid[i] = mid;
    run.side[i] = side;
    bands = _mm_add_ps(bands, _mm_mul_ps(poles.bands, _mm_sub_ps(_mm_set1_ps(mid), bands)));
    _mm_store_ps(run.bands + 4 * i, bands);
    const __m128 in = _mm_unpacklo_ps(_mm_set_ss(side), _mm_set_ss(mid * mid));
    lowPower = _mm_add_ps(lowPower, _mm_mul_ps(poles.lowPower, _mm_sub_ps(in, lowPower)));
    _mm_storel_pi((__m64*)(run.lowPower + 2 * i), lowPower);
}

// The second pass, free of recursion: the band mix, the step and the side's base of samples i to
// j - 1, four at a time in vector lanes, the rest one by one, each with the same arithmetic.
struct MixConstants
{
    float A, M;
};

[[gnu::always_inline]] inline void mixSample(DecorrelationRun& run, MixConstants c, int i)
{
    const float* b = run.bands + 4 * i;
    run.mix[i] = 0.7f * ((b[1] - b[0]) - (b[2] - b[1]) + (b[3] - b[2]));
    const float mid = run.mid[i];
    run.step[i] = 0.0004f * mid * (0.001f / (run.lowPower[2 * i + 1] + 0.000001f));
    run.base[i] = c.A * (run.side[i] - c.M * run.lowPower[2 * i]);
}

[[gnu::always_inline]] inline void mixQuad(DecorrelationRun& run, MixConstants c, int i)
{
    __m128 b0 = _mm_load_ps(run.bands + 4 * i), b1 = _mm_load_ps(run.bands + 4 * i + 4);
    __m128 b2 = _mm_load_ps(run.bands + 4 * i + 8), b3 = _mm_load_ps(run.bands + 4 * i + 12);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3); // now each band of the four samples
    const __m128 spread = _mm_sub_ps(_mm_sub_ps(b1, b0), _mm_sub_ps(b2, b1));
    _mm_store_ps(run.mix + i, _mm_mul_ps(_mm_set1_ps(0.7f), _mm_add_ps(spread, _mm_sub_ps(b3, b2))));
    const __m128 pairs01 = _mm_load_ps(run.lowPower + 2 * i), pairs23 = _mm_load_ps(run.lowPower + 2 * i + 4);
    const __m128 low = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 power = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 mid = _mm_load_ps(run.mid + i);
    const __m128 scale = _mm_div_ps(_mm_set1_ps(0.001f), _mm_add_ps(power, _mm_set1_ps(0.000001f)));
    _mm_store_ps(run.step + i, _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.0004f), mid), scale));
    const __m128 side = _mm_load_ps(run.side + i);
    const __m128 base = _mm_mul_ps(_mm_set1_ps(c.A), _mm_sub_ps(side, _mm_mul_ps(_mm_set1_ps(c.M), low)));
    _mm_store_ps(run.base + i, base);
}

[[gnu::always_inline]] inline void mixChunk(DecorrelationRun& run, MixConstants c, int i, int j)
{
    for (; i + 4 <= j; i += 4)
        mixQuad(run, c, i);
    for (; i < j; ++i)
        mixSample(run, c, i);
}

struct Adaptation
{
    float bandLow, bandOut, decorrelation;
};

// The last pass for sample i: the adaptation's recursion and the output.
[[gnu::always_inline]] inline void adaptSample(Adaptation& z, const DecorrelationRun& run,
                                               const Coefficients& k, float lift, float* l, float* r, int i)
{
    const float mid = run.mid[i];
    const float a = run.mix[i] - z.decorrelation * mid;
    z.decorrelation = std::clamp(z.decorrelation + a * run.step[i], -2.0f, 2.0f);
    z.bandLow += k.c250 * (a - z.bandLow);
    z.bandOut += k.c6000 * ((a - z.bandLow) - z.bandOut);
    const float base = run.base[i] + lift * z.bandOut;
    l[i] = mid + base;
    r[i] = mid - base;
}

// The chunks are pipelined: the first two passes of chunk c + 1 run alongside the last of chunk c,
// whose recursion is the longest chain and leaves room for them.
[[gnu::always_inline]] inline void runDecorrelated(WidthState& s, const Coefficients& k, float* left,
                                                   float* right, int n)
{
    const float A = s.amount;
    const float M = s.mono;
    const float lift = 0.8f * std::max(A - 1.0f, 0.0f);
    const DecorrelationPoles poles{_mm_setr_ps(k.c500, k.c1200, k.c2800, k.c6000),
                                   _mm_setr_ps(k.c150, 0.00002f, 0.0f, 0.0f)};
    __m128 bands = _mm_loadu_ps(s.midBands);
    __m128 lowPower = _mm_setr_ps(s.sideLow, s.midPower, 0.0f, 0.0f);
    Adaptation z{s.bandLow, s.bandOut, s.decorrelation};
    DecorrelationRun run[2];
    int m = std::min(widthChunk, n);
    for (int i = 0; i < m; ++i)
        detectSample(run[0], poles, bands, lowPower, left, right, i);
    const MixConstants mc{A, M};
    mixChunk(run[0], mc, 0, m);
    for (int done = 0, h = 0; done < n; done += widthChunk, h ^= 1)
    {
        const int next = done + widthChunk;
        const int mu = std::max(0, std::min(widthChunk, n - next)); // never more than m
        int i = 0;
        for (; i + 4 <= mu; i += 4)
        {
#pragma GCC unroll 4
            for (int j = i; j < i + 4; ++j)
            {
                detectSample(run[h ^ 1], poles, bands, lowPower, left + next, right + next, j);
                adaptSample(z, run[h], k, lift, left + done, right + done, j);
            }
            mixQuad(run[h ^ 1], mc, i);
        }
        const int mixed = i;
        for (; i < mu; ++i)
        {
            detectSample(run[h ^ 1], poles, bands, lowPower, left + next, right + next, i);
            adaptSample(z, run[h], k, lift, left + done, right + done, i);
        }
        mixChunk(run[h ^ 1], mc, mixed, mu);
        for (; i < m; ++i)
            adaptSample(z, run[h], k, lift, left + done, right + done, i);
        m = mu;
    }
    _mm_storeu_ps(s.midBands, bands);
    s.sideLow = laneOf(lowPower, 0);
    s.midPower = laneOf(lowPower, 1);
    s.bandLow = z.bandLow;
    s.bandOut = z.bandOut;
    s.decorrelation = z.decorrelation;
}
} // namespace

namespace
{
// The whole kernel, compiled twice by widepath::twin.
[[gnu::always_inline]] inline void widthBody(WidthState& s, double sampleRate, float* left, float* right,
                                             int n)
{
    // One-pole and time-constant coefficients are recomputed per block, as cheap as caching them.
    const Coefficients k(sampleRate);
    const bool synthesis = std::max(s.amount - 1.0f, 0.0f) > 0.001f;
    if (!synthesis)
        runWidth<false>(s, k, left, right, n);
    else if (s.mode != 0)
        runWidth<true>(s, k, left, right, n);
    else
        runDecorrelated(s, k, left, right, n);
}
} // namespace

void processWidth(WidthState& s, double sampleRate, float* left, float* right, int n)
{
    widepath::twin<widthBody>(s, sampleRate, left, right, n);
}
