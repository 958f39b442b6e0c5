#include "Width.h"

#include "Headroom.h"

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

void processWidth(WidthState& s, double sampleRate, float* left, float* right, int n)
{
    // One-pole and time-constant coefficients are recomputed per block, as cheap as caching them.
    const Coefficients k(sampleRate);
    const float A = s.amount;
    const float M = s.mono;
    const float E = std::max(A - 1.0f, 0.0f);
    const bool synthesis = E > 0.001f;
    const bool tails = s.mode != 0;

    float sideLow = s.sideLow;
    for (int t = 0; t < n; ++t)
    {
        const float L = withinHeadroom(left[t]), R = withinHeadroom(right[t]);
        const float mid = 0.5f * (L + R);
        const float side = 0.5f * (L - R);
        sideLow += k.c150 * (side - sideLow);
        float base = A * (side - M * sideLow);

        if (synthesis)
        {
            float a;
            if (tails)
            {
                const float diffused = widthDiffuse(s, mid);

                const float magnitude = std::abs(mid);
                s.envFast += (magnitude > s.envFast ? k.fastAttack : k.release) * (magnitude - s.envFast);
                s.envSlow += (magnitude > s.envSlow ? k.slowAttack : k.release) * (magnitude - s.envSlow);
                const float target = s.envFast > 1.7f * s.envSlow ? 0.0f : 1.0f;
                s.gate += (s.gate > target ? k.gateClose : k.gateOpen) * (target - s.gate);
                a = 0.65f * diffused * s.gate;
            }
            else
            {
                float* b = s.midBands;
                b[0] += k.c500 * (mid - b[0]);
                b[1] += k.c1200 * (mid - b[1]);
                b[2] += k.c2800 * (mid - b[2]);
                b[3] += k.c6000 * (mid - b[3]);
                const float S = 0.7f * ((b[1] - b[0]) - (b[2] - b[1]) + (b[3] - b[2]));
                s.midPower += 0.00002f * (mid * mid - s.midPower);
                // The step's factors other than a are known before the coefficient is: only
                // a multiply and an add wait on the previous sample's coefficient.
                const float step = 0.0004f * mid * (0.001f / (s.midPower + 0.000001f));
                a = S - s.decorrelation * mid;
                s.decorrelation = std::clamp(s.decorrelation + a * step, -2.0f, 2.0f);
            }
            s.bandLow += k.c250 * (a - s.bandLow);
            s.bandOut += k.c6000 * ((a - s.bandLow) - s.bandOut);
            base += 0.8f * E * s.bandOut;
        }

        left[t] = mid + base;
        right[t] = mid - base;
    }
    s.sideLow = sideLow;
}
