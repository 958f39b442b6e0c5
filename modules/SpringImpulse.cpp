/*
 * Synthesises the impulse response of a spring tank from a recipe table, and supplies what decides
 * when a new one is due: the trims text, the change key and the tank file's time. Settings and
 * trims combine into four values, the same ones in the key as in the synthesis, so a trim edit
 * that alters the sound alters the key. The synthesis writes a decaying noise body, adds trains of
 * dispersed chirps, then darkens the sum. Body and chirps draw from one seeded generator in turn,
 * so changing the order or number of draws changes the response for a given seed.
 */
#include "SpringImpulse.h"

#include "Lcg48.h"

#include "../platform/OutsideFile.h"
#include "../platform/WidePath.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace
{
// The tank recipes, one column per tank.
enum Row
{
    // The three decays are times to fall by 60 dB: the synthesis divides them by 6.91, about ln
    // 1000, to get time constants.
    decayLow,     // s
    decayMid,     // s
    decayHigh,    // s
    lowSplit,     // Hz
    highSplit,    // Hz
    bodyHighPass, // Hz
    finalLowPass, // Hz
    bodyLevel,
    chirpCount,
    firstPasses,
    passStep,
    firstChirpMs,
    chirpGapMs,
    chirpJitterMs,
    chirpRatio, // level ratio per chirp at decay 1
    chirpLevel,
    chirpLowPass,  // Hz
    lengthSeconds, // at decay 1
    rowCount
};

// The enumerators of Row index the outer dimension, so rows here must stay in the order of the
// enum.
constexpr float recipe[rowCount][springTanks] = {{3.4f, 1.6f, 2.0f, 1.8f},
                                                 {2.6f, 1.9f, 1.4f, 2.1f},
                                                 {1.2f, 0.8f, 0.7f, 1.0f},
                                                 {400.0f, 350.0f, 300.0f, 300.0f},
                                                 {2500.0f, 1800.0f, 2500.0f, 2200.0f},
                                                 {70.0f, 220.0f, 55.0f, 100.0f},
                                                 {5500.0f, 3000.0f, 7000.0f, 6000.0f},
                                                 {1.0f, 0.2f, 0.5f, 0.78f},
                                                 {16.0f, 24.0f, 20.0f, 18.0f},
                                                 {60.0f, 50.0f, 30.0f, 100.0f},
                                                 {30.0f, 10.0f, 6.0f, 25.0f},
                                                 {12.0f, 31.0f, 33.0f, 29.0f},
                                                 {45.0f, 33.0f, 25.0f, 33.0f},
                                                 {25.0f, 6.0f, 8.0f, 10.0f},
                                                 {0.82f, 0.86f, 0.82f, 0.84f},
                                                 {0.4f, 1.3f, 0.8f, 0.7f},
                                                 {4200.0f, 2600.0f, 4500.0f, 3500.0f},
                                                 {3.0f, 2.4f, 2.2f, 2.6f}};

// The length follows the decay only from 0.6 to 2.
constexpr float minLengthDecay = 0.6f, maxLengthDecay = 2.0f;

constexpr float longestRecipeLength()
{
    float longest = 0.0f;
    for (float seconds : recipe[lengthSeconds])
        longest = seconds > longest ? seconds : longest;
    return longest;
}

// The pole of a one-pole filter; callers use 1 minus it as the step towards the input. 7000 Hz at
// 48 kHz gives exp(-0.916) = 0.4, a step of 0.6.
float onePolePole(float hz, float fs)
{
    return std::exp(-6.2831855f * hz / fs);
}

// exp(-i / tau), with a decay constant that is not positive ending the envelope at once.
inline float envelope(float i, float tau)
{
    // The negated test also catches NaN. A tau of 0 would otherwise give 0 / 0 at the first
    // sample, and a negative one would grow.
    if (!(tau > 0.0f)) return i == 0.0f ? 1.0f : 0.0f;
    return std::exp(-i / tau);
}

void onePoleLowPass(float* x, int n, float hz, float fs)
{
    const float k = 1.0f - onePolePole(hz, fs);
    float y = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        y += (x[i] - y) * k;
        x[i] = y;
    }
}

} // namespace

// An all-pass keeps every frequency's level but delays it by a different time: here 4 samples per
// pass at the lowest frequencies and 0.25 at the highest. After 60 passes that is 240 against 15
// samples, which turns an impulse into a chirp falling in pitch. Whatever is delayed past n is
// lost.
void applySpringAllPass(float* x, int n, int passes)
{
    // Each pass is y[k] = -0.6 x[k] + x[k-1] + 0.6 y[k-1], in place from zero history. Sample k of
    // pass p needs only sample k of pass p-1 and sample k-1 of both, so eight passes run side by
    // side, each one sample behind the one before (lane j works on sample t - j at step t). Every
    // lane does the same operations in the same order as a pass on its own, so the result is
    // bit-identical.
    int done = 0;
    const __m128 minus06 = _mm_set1_ps(-0.6f), plus06 = _mm_set1_ps(0.6f);
    // Passes left over from the groups of eight run one at a time below: 30 passes make three
    // groups and six single ones.
    for (; done + 8 <= passes; done += 8)
    {
        __m128 inA = _mm_setzero_ps(), inB = _mm_setzero_ps(); // this step's inputs
        __m128 prevInA = _mm_setzero_ps(), prevInB = _mm_setzero_ps();
        __m128 outA = _mm_setzero_ps(), outB = _mm_setzero_ps(); // lanes 0-3 and 4-7
        // Lane 7 works on sample t - 7, so the last sample, n - 1, comes out at t = n + 6. The
        // zeros fed in after the end only reach outputs that are not stored.
        for (int t = 0; t < n + 7; ++t)
        {
            const float fresh = t < n ? x[t] : 0.0f;
            // Lane j takes what lane j-1 gave one step earlier; lane 0 takes the buffer.
            inA = _mm_move_ss(_mm_shuffle_ps(outA, outA, _MM_SHUFFLE(2, 1, 0, 0)), _mm_set_ss(fresh));
            // Lane 4 continues from lane 3, so both inputs must be taken before outA is
            // overwritten below.
            inB = _mm_move_ss(_mm_shuffle_ps(outB, outB, _MM_SHUFFLE(2, 1, 0, 0)),
                              _mm_shuffle_ps(outA, outA, _MM_SHUFFLE(3, 3, 3, 3)));
            outA = _mm_add_ps(_mm_add_ps(_mm_mul_ps(minus06, inA), prevInA), _mm_mul_ps(plus06, outA));
            outB = _mm_add_ps(_mm_add_ps(_mm_mul_ps(minus06, inB), prevInB), _mm_mul_ps(plus06, outB));
            prevInA = inA;
            prevInB = inB;
            // The write stays seven samples behind the read of x[t], which is what lets the group
            // work in place.
            if (t >= 7) x[t - 7] = _mm_cvtss_f32(_mm_shuffle_ps(outB, outB, _MM_SHUFFLE(3, 3, 3, 3)));
        }
    }
    for (; done < passes; ++done)
    {
        float xPrev = 0.0f, yPrev = 0.0f;
        for (int k = 0; k < n; ++k)
        {
            const float in = x[k];
            // Terms are added in the same order as in the lanes. Another grouping would round
            // differently, and the result would then depend on how passes are split between calls.
            const float y = -0.6f * in + xPrev + 0.6f * yPrev;
            x[k] = y;
            xPrev = in;
            yPrev = y;
        }
    }
}

namespace
{
// What the trains of one response share. The response and the generator belong to the caller; the
// two work buffers are refilled by each train.
struct ChirpContext
{
    float* response;
    int length;
    double sampleRate;
    Lcg48& generator;
    std::vector<float> scratch, dispersed;
};

// A train of chirps, each a unit impulse dispersed by more all-pass passes than the one before,
// then darkened; later chirps are quieter when levelRatio is below 1.
void addChirpTrain(ChirpContext& c, int count, int firstPasses, int passStep, float firstMs, float gapMs,
                   float jitterMs, float level, float levelRatio, float lowPassHz)
{
    const float fs = (float)c.sampleRate;
    // Each chirp is cut off after 0.35 s, 16800 samples at 48 kHz.
    const int scratchLength = (int)(0.35 * c.sampleRate);
    c.scratch.assign((size_t)scratchLength, 0.0f);
    c.dispersed.assign((size_t)scratchLength, 0.0f);

    int m = (int)(firstMs * 0.001f * fs);
    int passes = firstPasses;
    // Each pass only depends on the one before, so a chirp continues the previous chirp's passes
    // instead of starting again from the impulse.
    int applied = -1;
    for (int i = 0; m < c.length && i < count; ++i)
    {
        if (scratchLength > 0)
        {
            // The impulse is set up for the first chirp, and again if the pass count ever falls,
            // since passes cannot be undone.
            if (applied < 0 || applied > passes)
            {
                std::fill(c.dispersed.begin(), c.dispersed.end(), 0.0f);
                c.dispersed[0] = 1.0f;
                applied = 0;
            }
            // With 60 first passes and a step of 30, the second chirp applies only 30 more to
            // reach 90.
            applySpringAllPass(c.dispersed.data(), scratchLength, passes - applied);
            applied = passes;

            // The low-pass works on a copy; filtering the dispersed impulse itself would darken
            // each later chirp by all the filters before it.
            std::copy(c.dispersed.begin(), c.dispersed.end(), c.scratch.begin());
            // The cutoff falls along the train: the first chirp has all of lowPassHz, the eleventh
            // lowPassHz / 2.2.
            onePoleLowPass(c.scratch.data(), scratchLength, lowPassHz / (1.0f + 0.12f * (float)i), fs);

            const int end = std::min(scratchLength, c.length - m);
            for (int k = 0; k < end; ++k)
                c.response[m + k] += level * c.scratch[(size_t)k];
        }

        const float u = c.generator.uniform();
        // The gap counts from the start of the previous chirp, so jitter adds up along the train.
        m += (int)((u * jitterMs + gapMs) * 0.001f * fs);
        passes += passStep;
        level *= levelRatio;
    }
}

// The negated comparison sends NaN to the fallback along with infinities and values too large for
// a float.
float finiteOr(double value, float fallback)
{
    if (!(std::abs(value) <= (double)std::numeric_limits<float>::max())) return fallback;
    return (float)value;
}
} // namespace

// Neutral trims, in the order decay factor, tone offset, body factor, drip factor.
SpringTrims defaultSpringTrims()
{
    SpringTrims trims;
    for (auto& t : trims)
        t = {1.0f, 0.0f, 1.0f, 1.0f};
    return trims;
}

juce::File springDataFolder()
{
    auto base = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
#if JUCE_MAC
    // JUCE returns the user's Library folder on macOS, so the usual subfolder is added here.
    base = base.getChildFile("Application Support");
#endif
    return base.getChildFile("Tessarin");
}

juce::File springTrimsFile()
{
    return springDataFolder().getChildFile("spring_shape.txt");
}

juce::File springIrPath(int tank)
{
    return springDataFolder().getChildFile("IRs").getChildFile("tank" + juce::String(tank) + ".wav");
}

// Each line holds a tank number and its four trims, such as "2 1.2 -0.5 1 0.8". Tanks without a
// line keep the values passed in, and a later line for the same tank wins.
void parseSpringTrims(const juce::String& text, SpringTrims& trims)
{
    const auto unified = text.replace("\r\n", "\n").replace("\r", "\n");
    juce::StringArray lines;
    lines.addTokens(unified, "\n", "");

    for (const auto& line : lines)
    {
        // Every space separates, so two in a row leave an empty field.
        std::vector<juce::String> fields(1);
        for (auto p = line.getCharPointer(); !p.isEmpty(); ++p)
        {
            if (*p == ' ')
                fields.emplace_back();
            else
                fields.back() += juce::String::charToString(*p);
        }
        if (fields.size() <= 4) continue;

        // The integer at the start of the first field: blanks and a sign allowed, stops at the
        // first non-digit.
        auto p = fields[0].getCharPointer();
        while (!p.isEmpty() && juce::CharacterFunctions::isWhitespace(*p))
            ++p;
        bool negative = false;
        if (*p == '-' || *p == '+')
        {
            negative = *p == '-';
            ++p;
        }
        juce::int64 tank = 0;
        // Stopping once the number is out of range keeps a long run of digits from overflowing;
        // such a line is then skipped.
        for (; !p.isEmpty() && juce::CharacterFunctions::isDigit(*p) && tank < springTanks; ++p)
            tank = tank * 10 + (*p - '0');
        if (negative && tank != 0) continue;
        if (tank >= springTanks) continue;

        auto& t = trims[(size_t)tank];
        // Each value stands alone: one that is not finite leaves the present trim while the others
        // still apply.
        for (size_t k = 0; k < 4; ++k)
            t[k] = finiteOr(readLeadingNumber(fields[k + 1]), t[k]);
    }
}

// Holds the trimmed values, not the settings: decay 0.5 with trim 2 gives the same key as decay 1
// with trim 1. Differences that vanish at three decimals do not change it.
juce::String springIrKey(const SpringTrims& trims, const SpringSettings& s)
{
    const auto& t = trims[(size_t)juce::jlimit(0, springTanks - 1, s.tank)];
    char text[160];
    std::snprintf(text, sizeof(text), "%d:%.3f:%.3f:%.3f:%.3f", s.tank, (double)(s.decay * t[0]),
                  (double)(s.tone + t[1]), (double)(s.body * t[2]), (double)(s.drip * t[3]));
    return juce::String(text);
}

// Modification time in whole milliseconds, 0 for a missing file or a folder. 2 s and 345678901 ns
// give 2345.
juce::int64 springFileTimeMs(const juce::File& file)
{
    struct stat info;
    if (::stat(file.getFullPathName().toRawUTF8(), &info) != 0 || S_ISDIR(info.st_mode)) return 0;
#if JUCE_MAC
    const auto& time = info.st_mtimespec;
#else
    const auto& time = info.st_mtim;
#endif
    return (juce::int64)time.tv_sec * 1000 + (juce::int64)time.tv_nsec / 1000000;
}

juce::AudioBuffer<float> synthesiseSpringResponse(const SpringSettings& settings, const SpringTrims& trims,
                                                  double sampleRate, std::uint64_t seed)
{
    const int tank = juce::jlimit(0, springTanks - 1, settings.tank);
    auto row = [tank](Row r) { return recipe[r][tank]; };
    const auto& trim = trims[(size_t)tank];
    const float fs = (float)sampleRate;

    const float D = settings.decay * trim[0];
    // Tone counts in octaves: 1 doubles the band splits. The body high-pass follows it less (0.8)
    // and the final low-pass more (1.5).
    const float T = settings.tone + trim[1];
    const float B = settings.body * trim[2];
    const float P = settings.drip * trim[3];

    // A longer decay makes the chirps fade more slowly: a ratio of 0.82 becomes 0.906 at D = 2.
    // The floor of 0.3 avoids dividing by zero and keeps the exponent at 3.33 or less.
    const float q = std::pow(row(chirpRatio), 1.0f / std::max(D, 0.3f));
    const float fLow = std::clamp(row(lowSplit) * std::exp2(T), 100.0f, 1500.0f);
    const float fMid = std::clamp(row(highSplit) * std::exp2(T), 600.0f, 9000.0f);
    const float fHigh = std::clamp(7000.0f * std::exp2(T), 2500.0f, 15000.0f);
    const float fHp = std::clamp(row(bodyHighPass) * std::exp2(0.8f * T), 40.0f, 1200.0f);
    const float fChirp = std::clamp(row(chirpLowPass) * std::exp2(T), 500.0f, 12000.0f);
    const float fFinal = std::clamp(row(finalLowPass) * std::exp2(1.5f * T), 800.0f, 16000.0f);

    const float tau0 = row(decayLow) * D / 6.91f * fs;
    const float tau1 = row(decayMid) * D / 6.91f * fs;
    const float tau2 = row(decayHigh) * std::exp2(0.5f * T) * D / 6.91f * fs;
    const float bodyGain = row(bodyLevel) * B;
    // Drip acts squared, so half the drip gives a quarter of the chirp level.
    const float chirpGain = row(chirpLevel) * P * P;

    // Three seconds at 48 kHz and D = 1 make 144000 samples; any D above 2 gives 288000. The
    // minimum of 1 keeps the buffer from being empty.
    const int length = std::max(
        1, (int)((double)(row(lengthSeconds) * std::clamp(D, minLengthDecay, maxLengthDecay)) * sampleRate));
    const int onset = (int)(0.004f * fs);

    juce::AudioBuffer<float> buffer(1, length);
    buffer.clear();
    float* out = buffer.getWritePointer(0);

    Lcg48 generator;
    generator.seed(seed);

    {
        const float kLow = 1.0f - onePolePole(fLow, fs);
        const float kMid = 1.0f - onePolePole(fMid, fs);
        const float kHigh = 1.0f - onePolePole(fHigh, fs);
        const float kHp = 1.0f - onePolePole(fHp, fs);
        float lA = 0.0f, lB = 0.0f, lC = 0.0f, h = 0.0f;
        for (int i = 0; i < length - onset; ++i)
        {
            const float w = 2.0f * generator.uniform() - 1.0f;
            lA += (w - lA) * kLow;
            lB += (w - lB) * kMid;
            lC += (w - lC) * kHigh;
            const auto fi = (float)i;
            // Differences of the three low-passes split the noise into bands, each with its own
            // decay: lA the lows, lB - lA the middle, lC - lB the highs up to fHigh.
            const float v = bodyGain * (envelope(fi, tau0) * lA + 0.9f * envelope(fi, tau1) * (lB - lA) +
                                        0.55f * envelope(fi, tau2) * (lC - lB));
            h += (v - h) * kHp;
            // This assigns, while the chirps add, so the body has to be written first.
            out[onset + i] = v - h;
        }
    }

    ChirpContext chirps{out, length, sampleRate, generator, {}, {}};
    const int passes0 = (int)row(firstPasses);
    const int step = (int)row(passStep);
    // Tanks 0 and 1 play one train with the recipe's count and timing; the others layer several
    // trains with the counts and times given here.
    if (tank <= 1)
        addChirpTrain(chirps, (int)row(chirpCount), passes0, step, row(firstChirpMs), row(chirpGapMs),
                      row(chirpJitterMs), chirpGain, q, fChirp);
    else if (tank == 2)
    {
        // Three even trains at 33, 37 and 41 ms end close together, at 297, 296 and 287 ms, and no
        // two of their chirps start at the same time.
        addChirpTrain(chirps, 9, passes0, step, 33.0f, 33.0f, 0.0f, chirpGain, q, fChirp);
        addChirpTrain(chirps, 8, passes0, step, 37.0f, 37.0f, 0.0f, 0.9f * chirpGain, q, 0.9f * fChirp);
        addChirpTrain(chirps, 7, passes0, step, 41.0f, 41.0f, 0.0f, 0.8f * chirpGain, q, 0.8f * fChirp);
    }
    else
    {
        // Each gap is twice the first delay, so apart from jitter the chirps fall on odd
        // multiples: 29, 87, 145 ms and 37, 111, 185 ms.
        addChirpTrain(chirps, 10, passes0, step, 29.0f, 58.0f, 3.0f, chirpGain, q, fChirp);
        addChirpTrain(chirps, 8, passes0 + 20, step, 37.0f, 74.0f, 3.0f, 0.85f * chirpGain, q,
                      0.85f * fChirp);
    }

    onePoleLowPass(out, length, fFinal, fs);

    // Extreme trims can overflow a level; such samples must not reach the convolution.
    for (int i = 0; i < length; ++i)
        if (!std::isfinite(out[i])) out[i] = 0.0f;
    return buffer;
}

// The upper bound of the length computed in the synthesis, whatever the settings: 3 s times 2
// gives 6 s. It follows the table and the decay limit when either changes.
double springLongestTankSeconds()
{
    return (double)longestRecipeLength() * (double)maxLengthDecay;
}
