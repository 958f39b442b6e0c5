// Nanoseconds per stereo sample of single module kernels, called directly on a drum loop at the
// rate given (192 kHz is the 4x engine at 48 kHz): the best of several passes, so that the
// figures of two builds can be compared on a loaded machine. A measurement, not a test.
//
//   stage_kernel_bench [rate] [case name prefix] [passes]    defaults: 192000, every case, 15

#include "../modules/Clip.h"
#include "../modules/Finisher.h"
#include "../modules/Glue.h"
#include "../modules/Punch.h"
#include "../modules/Tape.h"
#include "BenchCommon.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace bench;

namespace
{
// The largest n a kernel may be given: clipCase's scratch holds two channels of this length and
// the glue case's intensity one, so a longer block would run past both.
constexpr int block = 512;

// The work is split in two so that setup stays out of the timing: make builds the state once per
// case, and the kernel it returns is what gets measured.
struct Case
{
    std::string name;
    // Prepares fresh state and returns the block kernel (in place on left and right).
    std::function<std::function<void(float*, float*, int)>(double rate)> make;
};

// One kernel serves all passes, so filters and envelopes carry on from the pass before and the
// first pass also serves as a warm-up.
double bestNanoseconds(const Case& c, const juce::AudioBuffer<float>& loop, double rate, int passes)
{
    auto kernel = c.make(rate);
    std::vector<float> l((size_t)block), r((size_t)block);
    const int n = loop.getNumSamples();
    double best = 1e30;
    for (int pass = 0; pass < passes; ++pass)
    {
        double cpu = 0.0;
        // Whole blocks only: with n = 1300 the starts are 0 and 512, and the last 276 samples are
        // not played.
        for (int start = 0; start + block <= n; start += block)
        {
            // The kernels overwrite their input, so each block is copied afresh from the loop;
            // otherwise later passes would process their own output. The copy stays outside the
            // two clock readings.
            std::copy_n(loop.getReadPointer(0, start), block, l.data());
            std::copy_n(loop.getReadPointer(1, start), block, r.data());
            const double t0 = threadSeconds();
            kernel(l.data(), r.data(), block);
            cpu += threadSeconds() - t0;
        }
        // The integer division comes first and gives the samples really run: 1300 / 512 * 512 =
        // 1024. A left and right pair counts as one sample.
        best = std::min(best, cpu / (double)(n / block * block));
    }
    return best * 1e9;
}

// The state sits behind a shared_ptr because std::function copies its target: each copy of the
// kernel then works on the same state and keeps it alive.
Case tapeCase(std::string name, TapeParams p)
{
    return {name, [p](double rate)
            {
                auto s = std::make_shared<TapeState>();
                resetTape(*s);
                return std::function<void(float*, float*, int)>(
                    [s, p, rate](float* l, float* r, int n)
                    {
                        // The control update is repeated for each block inside the timed call, so
                        // its cost is part of the figure, spread over 512 samples.
                        updateTape(*s, p, 1.0f, rate);
                        processTapeBlock(*s, l, r, n);
                    });
            }};
}

Case clipCase(std::string name, int type)
{
    return {name, [type](double rate)
            {
                auto s = std::make_shared<ClipState>();
                auto scratch = std::make_shared<std::vector<float>>(2 * block);
                // The last argument follows the rate: 192000 gives 4, while 96000 and 48000 give
                // 1.
                prepareClip(*s, rate, rate > 100000.0 ? 4 : 1);
                return std::function<void(float*, float*, int)>(
                    [s, scratch, type](float* l, float* r, int n)
                    { processClip(*s, type, 1.0f, l, r, n, scratch->data(), scratch->data() + block); });
            }};
}
} // namespace

int main(int argc, char** argv)
{
    const double rate = argc > 1 ? std::atof(argv[1]) : 192000.0;
    const std::string filter = argc > 2 ? argv[2] : "";
    const int passes = argc > 3 ? std::atoi(argv[3]) : 15;
    const auto loop = drumLoop(rate, 1.0);

    std::vector<Case> cases;
    cases.push_back(tapeCase("tape_machine0", {0.0f, 0.68f, 0.0f, 0.5f, 0.0f, 0.5f, 0.5f}));
    cases.push_back(tapeCase("tape_machine3_drive", {3.0f, 0.8f, 14.6f, 0.5f, 0.0f, 0.5f, 0.5f}));
    cases.push_back(tapeCase("tape_machine5_grit_erase", {5.0f, 1.5f, 6.0f, 0.5f, 0.3f, 0.5f, 0.5f}));
    cases.push_back({"punch", [](double rate)
                     {
                         auto s = std::make_shared<PunchState>();
                         preparePunch(*s, rate);
                         setPunchControls(*s, 21.0f, -25.0f, 0.0f, 1.0f);
                         return std::function<void(float*, float*, int)>(
                             [s](float* l, float* r, int n) { processPunch(*s, l, r, n, true); });
                     }});
    // Same settings as the punch case except the third control, 0.5 in place of 0, so the
    // difference between the two figures is the cost of that control.
    cases.push_back({"punch_clip", [](double rate)
                     {
                         auto s = std::make_shared<PunchState>();
                         preparePunch(*s, rate);
                         setPunchControls(*s, 21.0f, -25.0f, 0.5f, 1.0f);
                         return std::function<void(float*, float*, int)>(
                             [s](float* l, float* r, int n) { processPunch(*s, l, r, n, true); });
                     }});
    // Names are matched to clip types by position, t = 2 printing as clip_V72, so a new or
    // reordered type needs its name at the same index.
    const char* clipNames[numClipTypes] = {"VCME", "Gold", "V72", "Iron", "Tape"};
    for (int t = 0; t < numClipTypes; ++t)
        cases.push_back(clipCase(std::string("clip_") + clipNames[t], t));
    // Unlike the tape cases, the control update runs once here, before timing starts, and
    // intensity is a constant 1 for the whole block.
    cases.push_back({"glue", [](double)
                     {
                         auto s = std::make_shared<GlueState>();
                         updateGlue(*s, 0.3f);
                         auto intensity = std::make_shared<std::vector<float>>(block, 1.0f);
                         return std::function<void(float*, float*, int)>(
                             [s, intensity](float* l, float* r, int n)
                             { processGlueRun(*s, intensity->data(), l, r, n); });
                     }});
    cases.push_back({"finisher", [](double)
                     {
                         auto s = std::make_shared<FinisherState>();
                         updateFinisher(*s, {12.0f, 0.35f, -9.0f});
                         return std::function<void(float*, float*, int)>(
                             [s](float* l, float* r, int n)
                             {
                                 // The finisher is called per sample, so the loop around it is
                                 // timed too.
                                 for (int i = 0; i < n; ++i)
                                     processFinisherSample(*s, 1.0f, l[i], r[i]);
                             });
                     }});

    std::printf("Kernels at %.1f kHz, blocks of %d, best of %d passes\n%-28s %10s\n", rate / 1000.0, block,
                passes, "kernel", "ns/sample");
    for (const auto& c : cases)
    {
        // rfind from position 0 can match only at the start, which makes this a prefix test:
        // "clip" runs clip_Gold but not punch_clip. An empty filter runs every case.
        if (!filter.empty() && c.name.rfind(filter, 0) != 0) continue;
        std::printf("%-28s %10.2f\n", c.name.c_str(), bestNanoseconds(c, loop, rate, passes));
        std::fflush(stdout);
    }
    return 0;
}
