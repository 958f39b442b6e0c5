#include "../../engine/ModuleDispatch.h"
#include "../../engine/ModulePass.h"
#include "../../modules/Leveler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

// The engine's block run of the leveler against its per-sample kernel: the run takes the level's
// logarithm and the gains' exponentials from the fast approximations, so the two agree to within
// a few parts in 1e7 of the signal, with every setting that changes the run's bookkeeping (lag line,
// moving intensity, tilt, gains and mix).
TEST(LevelerRun, MatchesThePerSampleKernel)
{
    struct Case
    {
        float lagMs;
        float intensityFrom, intensityTo; // a ramp over the block, or a constant
        float mix;
        float tiltDb;
    };
    const Case cases[] = {{2.0f, 1.0f, 1.0f, 1.0f, 3.0f},
                          {0.0f, 1.0f, 1.0f, 1.0f, 3.0f},
                          {2.0f, 0.6f, 0.6f, 0.5f, -4.0f},
                          {5.0f, 0.2f, 1.0f, 1.0f, 6.0f},
                          {2.0f, 1.0f, 0.0f, 0.7f, 0.0f}};
    const double fs = 48000.0;
    const int n = 4096, block = 512;
    for (const auto& c : cases)
    {
        SketchProcessor engine(1 << modLeveler, 0);
        LevelerState& s = engine.leveler;
        prepareLeveler(s, fs);
        LevelerParams p;
        p.lagMs = c.lagMs;
        p.tiltDb = c.tiltDb;
        updateLeveler(s, p, fs);
        LevelerState reference = s;

        // Bursts from -60 to +6 dBFS, so the gains swing through boost and cut.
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
        float peak = 0.0f, worst = 0.0f;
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
            modulePass(modLeveler).run(context, run);
            const SampleRun expected{expectL.data() + start,
                                     expectR.data() + start,
                                     block,
                                     intensity.data() + start,
                                     gainIn,
                                     gainOut,
                                     c.mix,
                                     false};
            runPerSample(expected, [&reference](float I, float& l, float& r)
                         { processLevelerSample(reference, I, l, r); });
        }
        for (int i = 0; i < n; ++i)
        {
            peak = std::max({peak, std::abs(expectL[i]), std::abs(expectR[i])});
            worst = std::max({worst, std::abs(left[i] - expectL[i]), std::abs(right[i] - expectR[i])});
        }
        ASSERT_GT(peak, 0.1f);
        EXPECT_LE(worst, 1e-6f * peak) << "lag " << c.lagMs << " intensity " << c.intensityFrom << "-"
                                       << c.intensityTo << " mix " << c.mix;
        EXPECT_NEAR(s.envelope, reference.envelope, 1e-12 * reference.envelope);
        EXPECT_EQ(s.writeIndex, reference.writeIndex);
    }
}
