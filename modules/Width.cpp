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
template <bool synthesis, bool tails>
void runWidth(WidthState& s, const Coefficients& k, float* left, float* right, int n)
{
    const float A = s.amount;
    const float M = s.mono;
    const float E = std::max(A - 1.0f, 0.0f);

    float sideLow = s.sideLow, bandLow = s.bandLow, bandOut = s.bandOut;
    float envFast = s.envFast, envSlow = s.envSlow, gate = s.gate;
    float b0 = s.midBands[0], b1 = s.midBands[1], b2 = s.midBands[2], b3 = s.midBands[3];
    float decorrelation = s.decorrelation, midPower = s.midPower;
    for (int t = 0; t < n; ++t)
    {
        const float L = withinHeadroom(left[t]), R = withinHeadroom(right[t]);
        const float mid = 0.5f * (L + R);
        const float side = 0.5f * (L - R);
        sideLow += k.c150 * (side - sideLow);
        float base = A * (side - M * sideLow);

        if constexpr (synthesis)
        {
            float a;
            if constexpr (tails)
            {
                const float diffused = widthDiffuse(s, mid);

                const float magnitude = std::abs(mid);
                envFast += (magnitude > envFast ? k.fastAttack : k.release) * (magnitude - envFast);
                envSlow += (magnitude > envSlow ? k.slowAttack : k.release) * (magnitude - envSlow);
                const float target = envFast > 1.7f * envSlow ? 0.0f : 1.0f;
                gate += (gate > target ? k.gateClose : k.gateOpen) * (target - gate);
                a = 0.65f * diffused * gate;
            }
            else
            {
                b0 += k.c500 * (mid - b0);
                b1 += k.c1200 * (mid - b1);
                b2 += k.c2800 * (mid - b2);
                b3 += k.c6000 * (mid - b3);
                const float S = 0.7f * ((b1 - b0) - (b2 - b1) + (b3 - b2));
                midPower += 0.00002f * (mid * mid - midPower);
                // The step's factors other than a are known before the coefficient is: only
                // a multiply and an add wait on the previous sample's coefficient.
                const float step = 0.0004f * mid * (0.001f / (midPower + 0.000001f));
                a = S - decorrelation * mid;
                decorrelation = std::clamp(decorrelation + a * step, -2.0f, 2.0f);
            }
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
    s.midBands[0] = b0;
    s.midBands[1] = b1;
    s.midBands[2] = b2;
    s.midBands[3] = b3;
    s.decorrelation = decorrelation;
    s.midPower = midPower;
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
        runWidth<false, false>(s, k, left, right, n);
    else if (s.mode != 0)
        runWidth<true, true>(s, k, left, right, n);
    else
        runWidth<true, false>(s, k, left, right, n);
}
} // namespace

void processWidth(WidthState& s, double sampleRate, float* left, float* right, int n)
{
    widepath::twin<widthBody>(s, sampleRate, left, right, n);
}
