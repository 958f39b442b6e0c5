#include "../../engine/ModuleDispatch.h"
#include "../../engine/ModulePass.h"
#include "../../modules/Finisher.h"
#include "../../modules/Knock.h"
#include "../../modules/Leveler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace BRIZZER_TEST_FILE
{
namespace
{
struct RunCase
{
    float intensityFrom, intensityTo; // a ramp over the signal, or a constant
    float mix;
};

// Bursts from -60 to +6 dBFS through a module's block run and, from the same state, through
// runPerSample with its per-sample kernel; returns the worst difference over the peak.
template <typename Kernel>
float runAgainstKernel(SketchCore& engine, int module, const RunCase& c, Kernel&& kernel)
{
    const int n = 4096, block = 512;
    std::vector<float> left(n), right(n), intensity(n);
    for (int i = 0; i < n; ++i)
    {
        const int burst = i / 400;
        const float level = std::pow(10.0f, (-60.0f + 11.0f * (float)(burst % 7)) / 20.0f);
        const float decay = std::exp(-(float)(i % 400) / 60.0f);
        left[i] = level * decay * std::sin(0.07f * (float)i);
        right[i] = 0.6f * left[i] + 0.1f * level * std::cos(0.31f * (float)i);
        intensity[i] = c.intensityFrom + (c.intensityTo - c.intensityFrom) * (float)i / (float)(n - 1);
    }
    std::vector<float> expectL = left, expectR = right;

    BlockContext context{engine};
    const bool constant = c.intensityFrom == c.intensityTo;
    for (int start = 0; start < n; start += block)
    {
        const float first = intensity[(size_t)start];
        const GainLaw gainIn(1.3f, std::log(1.3f), constant, first),
            gainOut(0.8f, std::log(0.8f), constant, first);
        const SampleRun run{left.data() + start,
                            right.data() + start,
                            block,
                            intensity.data() + start,
                            gainIn,
                            gainOut,
                            c.mix,
                            false};
        modulePass(module).run(context, run);
        const SampleRun expected{expectL.data() + start,
                                 expectR.data() + start,
                                 block,
                                 intensity.data() + start,
                                 gainIn,
                                 gainOut,
                                 c.mix,
                                 false};
        runPerSample(expected, kernel);
    }
    float peak = 0.0f, worst = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        peak = std::max({peak, std::abs(expectL[i]), std::abs(expectR[i])});
        worst = std::max({worst, std::abs(left[i] - expectL[i]), std::abs(right[i] - expectR[i])});
    }
    EXPECT_GT(peak, 0.1f);
    return worst / peak;
}
} // namespace

// The engine's block runs against their per-sample kernels. The runs take their transcendental
// functions from the fast approximations (within 1e-6), so the two agree to within a few parts in
// 1e7 of the signal, with every setting that changes a run's bookkeeping: lag line, moving
// intensity, gains and mix.
TEST(ModuleRun, LevelerMatchesThePerSampleKernel)
{
    struct Case
    {
        float lagMs, tiltDb;
        RunCase run;
    };
    const Case cases[] = {{2.0f, 3.0f, {1.0f, 1.0f, 1.0f}},
                          {0.0f, 3.0f, {1.0f, 1.0f, 1.0f}},
                          {2.0f, -4.0f, {0.6f, 0.6f, 0.5f}},
                          {5.0f, 6.0f, {0.2f, 1.0f, 1.0f}},
                          {2.0f, 0.0f, {1.0f, 0.0f, 0.7f}}};
    const double fs = 48000.0;
    for (const auto& c : cases)
    {
        SketchCore engine(1 << modLeveler, 0);
        LevelerState& s = engine.leveler;
        prepareLeveler(s, fs);
        LevelerParams p;
        p.lagMs = c.lagMs;
        p.tiltDb = c.tiltDb;
        updateLeveler(s, p, fs);
        LevelerState reference = s;

        const float error = runAgainstKernel(engine, modLeveler, c.run,
                                             [&reference](float I, float& l, float& r)
                                             { processLevelerSample(reference, I, l, r); });
        EXPECT_LE(error, 1e-6f) << "lag " << c.lagMs << " intensity " << c.run.intensityFrom << "-"
                                << c.run.intensityTo << " mix " << c.run.mix;
        EXPECT_NEAR(s.envelope, reference.envelope, 1e-12 * reference.envelope);
        EXPECT_EQ(s.writeIndex, reference.writeIndex);
    }
}

TEST(ModuleRun, FinisherMatchesThePerSampleKernel)
{
    struct Case
    {
        FinisherParams params;
        RunCase run;
    };
    const Case cases[] = {{{12.0f, 0.35f, -9.0f}, {1.0f, 1.0f, 1.0f}},
                          {{24.0f, 0.0f, -3.0f}, {0.5f, 0.5f, 0.6f}},
                          {{6.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 1.0f}},
                          {{18.0f, 0.7f, -12.0f}, {1.0f, 0.3f, 0.8f}}};
    for (const auto& c : cases)
    {
        SketchCore engine(1 << modFinisher, 0);
        updateFinisher(engine.finisher, c.params);
        const FinisherState reference = engine.finisher;
        const float error = runAgainstKernel(engine, modFinisher, c.run,
                                             [&reference](float I, float& l, float& r)
                                             { processFinisherSample(reference, I, l, r); });
        EXPECT_LE(error, 1e-6f) << "drive " << c.params.driveDb << " intensity " << c.run.intensityFrom << "-"
                                << c.run.intensityTo;
    }
}

// The knock's block run works on a copy of its state: the same arithmetic, so the two agree to
// the last bit or two of a float, and the state it hands back is the kernel's.
TEST(ModuleRun, KnockMatchesThePerSampleKernel)
{
    struct Case
    {
        KnockParams params;
        RunCase run;
    };
    const Case cases[] = {{{80.0f, 1.4f, 0.6f}, {1.0f, 1.0f, 1.0f}},
                          {{55.0f, 2.0f, 0.0f}, {0.4f, 0.4f, 0.7f}},
                          {{140.0f, 0.5f, 1.5f}, {0.0f, 1.0f, 1.0f}}};
    const double fs = 48000.0;
    for (const auto& c : cases)
    {
        SketchCore engine(1 << modKnock, 0);
        prepareKnock(engine.knock, fs);
        updateKnock(engine.knock, c.params, fs);
        KnockState reference = engine.knock;
        const float error = runAgainstKernel(engine, modKnock, c.run,
                                             [&reference](float, float& l, float& r)
                                             { processKnockSample(reference, l, r); });
        EXPECT_LE(error, 1e-6f) << "fundamental " << c.params.fundamentalHz << " intensity "
                                << c.run.intensityFrom << "-" << c.run.intensityTo;
        EXPECT_NEAR(engine.knock.envelope, reference.envelope, 1e-9 * reference.envelope);
    }
}

} // namespace BRIZZER_TEST_FILE
