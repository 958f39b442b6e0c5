/*
 * Drives the signal into a mix of soft and hard clipping, then trims it. pass turns the three
 * parameters into the finisher's settings, and sample and run apply them with the intensity of
 * each sample. The two paths must give matching results, so a change to the kernel's formula has
 * to be made in run as well.
 */
#include "../ModulePass.h"
#include "../../modules/TanhRun.h"

#include <algorithm>

namespace
{
enum Param
{
    drive,
    knee,
    trim
};
constexpr const char* ids[] = {"fin_drive", "fin_knee", "fin_trim"};

void pass(SketchCore& e, BlockContext&)
{
    const ModuleParams p(e, modFinisher);
    updateFinisher(e.finisher, {p[drive], p[knee], p[trim]});
}

void sample(const BlockContext& c, float* left, float* right)
{
    processFinisherSample(c.engine.finisher, c.engine.currentIntensity, *left, *right);
}

// As runPerSample with processFinisherSample, in passes over chunks: the drive, the soft clipper's
// tanh four samples at a time (it feeds nothing back), then the blend, trim, gains and mix. The
// intensity's drive, trim and knee are taken again only when the intensity moves.
void run(const BlockContext& c, const SampleRun& r)
{
    const auto& s = c.engine.finisher;
    constexpr int chunk = 64;
    float lastIntensity = 1.0f, drive = s.drive, trim = s.trim, hard = s.knee;
    auto settingsFor = [&](float intensity)
    {
        // The starting value of 1 matches the stored full-intensity settings, so a block at full
        // intensity never computes a gain.
        if (intensity == lastIntensity) return;
        lastIntensity = intensity;
        drive = s.drive;
        trim = s.trim;
        hard = s.knee;
        if (intensity < 1.0f)
        {
            drive = gainFromDecibels(s.driveDb * intensity);
            trim = gainFromDecibels(s.trimDb * intensity);
            // Moves the knee towards 1, the pure hard clip, as intensity falls: a knee of 0.4 at
            // intensity 0.5 gives 0.7.
            hard = (s.knee - 1.0f) * intensity + 1.0f;
        }
    };
    for (int start = 0; start < r.n; start += chunk)
    {
        const int m = std::min(chunk, r.n - start);
        const float* I = r.intensity + start;
        float* left = r.left + start;
        float* right = r.right + start;
        float vL[chunk], vR[chunk], softL[chunk], softR[chunk];
        for (int i = 0; i < m; ++i)
        {
            settingsFor(I[i]);
            const float gi = r.gainIn.at(I[i]);
            vL[i] = left[i] * gi * drive;
            vR[i] = right[i] * gi * drive;
            softL[i] = 1.3f * vL[i];
            softR[i] = 1.3f * vR[i];
        }
        tanhRun(softL, m);
        tanhRun(softR, m);
        for (int i = 0; i < m; ++i)
        {
            // Needed again here, because the first loop left the settings of the chunk's last
            // sample.
            settingsFor(I[i]);
            // 0.8617231 is tanh(1.3), so the soft curve gives 1 for an input of 1, where the hard
            // clip also reaches 1.
            const float sL =
                (softL[i] / 0.8617231f * (1.0f - hard) + std::clamp(vL[i], -1.0f, 1.0f) * hard) * trim;
            const float sR =
                (softR[i] / 0.8617231f * (1.0f - hard) + std::clamp(vR[i], -1.0f, 1.0f) * hard) * trim;
            const float x0 = left[i], x1 = right[i];
            const float go = r.gainOut.at(I[i]);
            const float k = r.mixTimesIntensity ? r.mix * I[i] : r.mix;
            const float wL = sL * go, wR = sR * go;
            // A full mix takes the wet value directly, which avoids the rounding of x0 + (wL -
            // x0).
            left[i] = k == 1.0f ? wL : x0 + k * (wL - x0);
            right[i] = k == 1.0f ? wR : x1 + k * (wR - x1);
        }
    }
}
} // namespace

const ModulePass finisherPass{.params = ids, .pass = pass, .sample = sample, .run = run};
