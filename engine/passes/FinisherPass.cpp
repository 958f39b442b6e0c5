#include "../ModulePass.h"

namespace
{
enum Param
{
    drive,
    knee,
    trim
};
constexpr const char* ids[] = {"fin_drive", "fin_knee", "fin_trim"};

void pass(SketchProcessor& e, BlockContext&)
{
    const ModuleParams p(e, modFinisher);
    updateFinisher(e.finisher, {p[drive], p[knee], p[trim]});
}

void sample(const BlockContext& c, float* left, float* right)
{
    processFinisherSample(c.engine.finisher, c.engine.currentIntensity, *left, *right);
}

void run(const BlockContext& c, const SampleRun& r)
{
    const auto& s = c.engine.finisher;
    runPerSample(r, [&s](float intensity, float& left, float& right)
                 { processFinisherSample(s, intensity, left, right); });
}
} // namespace

const ModulePass finisherPass{.params = ids, .pass = pass, .sample = sample, .run = run};
