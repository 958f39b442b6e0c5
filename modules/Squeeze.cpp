/*
 * Runs a stereo compressor section over audio in place: a lookahead delay, then one of several
 * compressor types, then an optional punch stage. processSqueeze cuts the block into slices, and
 * processSlice keeps an undelayed copy of the input as the side-chain, delays the audio through a
 * ring, and hands both to the stage that s.block selects. Because the detectors can read the
 * side-chain with less delay than the audio has, gain can move before the sound that causes it.
 * prepareSqueeze must come first, as it sizes the buffers and fixes the latency; updateDmg
 * supplies the coefficients that runDmg reads. Running state lives in SqueezeState, so it carries
 * over from slice to slice.
 */
#include "Squeeze.h"

#include "FastMath.h"

#include <algorithm>
#include <cmath>

namespace
{
// Masking replaces the modulo, which needs ringSize to be a power of two. It also wraps negative
// positions: with 2048 samples, -48 becomes 2000.
constexpr int ringMask = SqueezeState::ringSize - 1;

// squeezeDb and squeezeGain per lane.
inline fastmath::V squeezeDbs(fastmath::V v)
{
    using namespace fastmath;
    // The offset keeps the logarithm finite for a zero level; the resulting -120 dB or so is then
    // raised to the -100 floor.
    const V u = _mm_add_ps(v, splat(1.0e-6f));
    const V db = _mm_max_ps(splat(-100.0f), _mm_mul_ps(splat(dbPerLog2), log2(u)));
    // A lane whose input is not above zero, or is NaN, fails the comparison and gets -100 in place
    // of whatever log2 returned for it.
    return _mm_or_ps(_mm_and_ps(_mm_cmpgt_ps(u, splat(0.0f)), db),
                     _mm_andnot_ps(_mm_cmpgt_ps(u, splat(0.0f)), splat(-100.0f)));
}
inline fastmath::V squeezeGains(fastmath::V db)
{
    using namespace fastmath;
    // -100 dB is the floor of squeezeDbs and stands for silence, so the mask turns it into a gain
    // of exactly 0 and not 0.00001.
    return _mm_and_ps(_mm_cmpgt_ps(db, splat(-100.0f)), exp2(_mm_mul_ps(db, splat(log2PerDb))));
}

// Zeroes the running detector state and leaves the coefficients, the stored controls and the dirty
// flag alone, so updateDmg need not recompute after a reset.
void clearDmgChannels(DmgState& d)
{
    for (auto* v : {&d.smoothedGr, &d.heldGr, &d.meanSquare, &d.z1, &d.z2})
        v->fill(0.0f);
}

// Puts the state of both punch types at rest. The gains are held in dB, so 0 here means unity
// gain, not silence.
void clearPunch(SqueezePunchState& p)
{
    for (auto& ring : p.punchRing)
        ring.fill(0.0f);
    p.punchPos = 0;
    for (auto* v :
         {&p.fastEnv, &p.slowEnv, &p.bassLow, &p.detectLow, &p.fastGainA, &p.fastGainB, &p.slowGain})
        v->fill(0.0f);
    p.chokeEnv = p.chokeGainDb = 0.0f;
}

// "Smooth" and "Pump": the framework compressor with peak ballistics, then make-up.
void runFrameworkCompressor(SqueezeState& s, const SqueezeBlock& b, float* const* channels, int n)
{
    // The settings are written again for every slice. The amount lowers the threshold and raises
    // the make-up together: Pump at 0.5 has its threshold at -16 dB and, with tweak[3] at 1, 6 dB
    // of make-up.
    const bool pump = b.type == sqPump;
    const float a = b.amount;
    auto& c = s.compressor;
    c.setRatio(pump ? 12.0f : 4.0f);
    c.setAttack((pump ? 0.5f : 10.0f) * b.tweak[0]);
    c.setRelease((pump ? 260.0f : 120.0f) * b.tweak[1]);
    c.setThreshold((pump ? -32.0f : -24.0f) * a);
    const float makeup = squeezeGain((pump ? 12.0f : 8.0f) * a * b.tweak[3]);

    for (int ch = 0; ch < 2; ++ch)
    {
        float* x = channels[ch];
        for (int i = 0; i < n; ++i)
            x[i] = c.processSample(ch, x[i]);
        for (int i = 0; i < n; ++i)
            x[i] *= makeup;
    }
}

void runGenericType(SqueezeState& s, const SqueezeBlock& b, float* const* channels, int n)
{
    if (b.type == sqSmooth || b.type == sqPump)
    {
        runFrameworkCompressor(s, b, channels, n);
        return;
    }

    // s.ringPos is still the position of this slice's first sample here, because processSlice
    // moves it on only after this call. The detectors rely on that to line up with the delayed
    // audio.
    GenericTypeInput inputs[2];
    for (int ch = 0; ch < 2; ++ch)
        inputs[ch] = {b.amount,
                      b.tweak,
                      s.sampleRate,
                      ch,
                      s.sideChain[(size_t)ch].data(),
                      s.sideRing[(size_t)ch].data(),
                      s.ringPos,
                      b.detectorDelay};
    // This type takes both channels in one call; the types in the switch below run one channel at
    // a time.
    if (b.type == sqSpectra)
    {
        runSpectraChannels(s.types, inputs, channels, 2, n);
        return;
    }

    for (int ch = 0; ch < 2; ++ch)
    {
        const GenericTypeInput& in = inputs[ch];
        switch (b.type)
        {
        case sqFet76:
            runFet76(s.types, in, channels[ch], n);
            break;
        case sqDevil:
            runDevil(s.types, in, channels[ch], n);
            break;
        case sqOmni:
            runOmni(s.types, in, channels[ch], n);
            break;
        case sqGulp:
            runGulp(s.types, in, channels[ch], n);
            break;
        default:
            break;
        }
    }
}

// Feed-forward compressor, each channel on its own. The level goes from the optional high-pass and
// mean square to dB, through the knee to a reduction in positive dB, and through release and
// attack smoothing to a gain on the unfiltered sample. Channel state is kept in locals during the
// loop and written back at the end.
void runDmg(DmgState& d, float depth, float* const* channels, int n)
{
    const float threshold = d.threshold;
    for (int ch = 0; ch < 2; ++ch)
    {
        float* x = channels[ch];
        float z1 = d.z1[(size_t)ch], z2 = d.z2[(size_t)ch];
        float ms = d.meanSquare[(size_t)ch];
        float held = d.heldGr[(size_t)ch], smoothed = d.smoothedGr[(size_t)ch];
        for (int i = 0; i < n; ++i)
        {
            const float in = x[i];
            float sc = in;
            if (d.hpfOn)
            {
                // Second-order section in transposed direct form II. The order matters: the output
                // uses the old z1, and z1 must take the old z2 before z2 is overwritten.
                sc = d.b0 * in + z1;
                z1 = z2 + d.b1 * in - d.a1 * sc;
                z2 = d.b2 * in - d.a2 * sc;
            }

            float over;
            if (d.rmsOn)
            {
                ms = d.rmsCoeff * ms + (1.0f - d.rmsCoeff) * sc * sc;
                // ms is a squared level, so its dB value is halved to match the peak branch. The
                // tiny addend keeps the logarithm finite on silence.
                over = 0.5f * levelDb(ms + 1.0e-30f) - threshold;
            }
            else
                over = levelDb(std::abs(sc) + 1.0e-30f) - threshold;

            float gr;
            // Below the knee there is no reduction; above it the reduction is a straight line.
            // Testing for a width of 0 in the second branch keeps the division in the last one
            // from ever seeing it.
            if (2.0f * over < -d.kneeWidth)
                gr = 0.0f;
            else if (d.kneeWidth <= 0.0f || d.kneeWidth < 2.0f * std::abs(over))
                gr = d.slope * over;
            else
            {
                // The quadratic meets both neighbours. With a width of 6 dB, over = -3 gives 0,
                // over = 0 gives 9/12 = 0.75 times the slope, and over = 3 gives 36/12 = 3 times
                // the slope, the same as the straight line.
                const float k = over + d.kneeWidth / 2.0f;
                gr = d.slope * k * k / (2.0f * d.kneeWidth);
            }

            // The held value jumps up to a larger reduction at once and otherwise decays by the
            // release factor. The attack smoothing follows, so it softens the onset and also
            // rounds the start of the release.
            held = std::max(held * d.releaseCoeff, gr);
            smoothed = d.attackCoeff * smoothed + (1.0f - d.attackCoeff) * held;
            // At zero depth the audio passes untouched, but the detector above has still run, so
            // its state is current when the depth comes up again.
            if (depth > 0.0f) x[i] = in * dbGain(-depth * smoothed);
        }
        d.z1[(size_t)ch] = z1;
        d.z2[(size_t)ch] = z2;
        d.meanSquare[(size_t)ch] = ms;
        d.heldGr[(size_t)ch] = held;
        d.smoothedGr[(size_t)ch] = smoothed;
    }
}

// "Clean": a transient shaper whose detector reads the side-chain Dp samples back.
void runCleanPunch(SqueezeState& s, const SqueezeBlock& b, float* const* channels, int n)
{
    auto& p = s.punch;
    // The coefficients depend on the sample rate and the tweaks of the block, so they are worked
    // out once per call, outside the sample loops.
    const float sr = s.sampleRate;
    const float detectCoeff = 1.0f - std::exp(-23876.105f / sr);
    const float bassCoeff = 1.0f - std::exp(-628.31854f / sr);
    const float fastUp = squeezeCoeff(0.0006f, sr), slowUp = squeezeCoeff(0.015f, sr);
    const float envDown = squeezeCoeff(0.05f, sr);
    const float fastGainCoeff = squeezeCoeff(0.0015f, sr), slowGainCoeff = squeezeCoeff(0.012f, sr);
    const float depth = b.punch;
    const int delay = b.punchDelay;

    // Both channels in one pass, their states in locals: two independent chains per sample. The
    // level differences and the gains are converted four samples at a time between the passes.
    struct Channel
    {
        float detectLow, fastEnv, slowEnv, fastGainA, fastGainB, slowGainDb, bassLow;
    } ch[2];
    // The initialisers are positional and must follow the member order of Channel. slowGain goes
    // into slowGainDb: the stored value is in dB.
    for (size_t c = 0; c < 2; ++c)
        ch[c] = {p.detectLow[c], p.fastEnv[c],  p.slowEnv[c], p.fastGainA[c],
                 p.fastGainB[c], p.slowGain[c], p.bassLow[c]};

    // Must stay a multiple of 4: the vector loops work on whole groups of four and padded may
    // reach the full chunk. It also keeps the second row of each array 16-byte aligned, which the
    // aligned loads and stores need.
    constexpr int chunk = 64;
    alignas(16) float fastLevel[2][chunk], slowLevel[2][chunk], slowGain[2][chunk], fastGain[2][chunk];
    for (int start = 0; start < n; start += chunk)
    {
        const int m = std::min(chunk, n - start);
        // Rounds up to a multiple of four: 5 samples become 8, 64 stay 64. The extra lanes are
        // filled with zeros before each conversion and their results are not used.
        const int padded = (m + 3) & ~3;
        for (size_t c = 0; c < 2; ++c)
        {
            auto& k = ch[c];
            auto& ring = p.punchRing[c];
            for (int i = 0; i < m; ++i)
            {
                const int at = p.punchPos + start + i;
                const float side = s.sideChain[c][(size_t)(start + i)];
                ring[(size_t)(at & ringMask)] = side;
                // The sample is stored before the read, so the ring is current for every delay
                // shorter than its length. The side-chain was copied before the compressor ran, so
                // this detector follows the input and not the compressed signal.
                const float detector = delay < 1 ? side : ring[(size_t)((at - delay) & ringMask)];

                k.detectLow += (detector - k.detectLow) * detectCoeff;
                const float d = std::abs(k.detectLow);
                // Both envelopes fall at the same rate and differ in how fast they rise, so the
                // fast one pulls ahead on an onset. That lead is what the stage treats as a
                // transient.
                k.fastEnv += (d - k.fastEnv) * (k.fastEnv < d ? fastUp : envDown);
                k.slowEnv += (d - k.slowEnv) * (k.slowEnv < d ? slowUp : envDown);
                fastLevel[c][i] = k.fastEnv;
                slowLevel[c][i] = k.slowEnv;
            }
            for (int i = m; i < padded; ++i)
                fastLevel[c][i] = slowLevel[c][i] = 0.0f;

            // The difference is clamped at 0: with the fast level not above the slow one it is 0.
            for (int i = 0; i < padded; i += 4)
            {
                const fastmath::V fast = _mm_load_ps(&fastLevel[c][i]), slow = _mm_load_ps(&slowLevel[c][i]);
                const fastmath::V delta =
                    _mm_and_ps(_mm_cmpgt_ps(fast, slow),
                               _mm_min_ps(fastmath::splat(12.0f),
                                          _mm_max_ps(fastmath::splat(0.0f),
                                                     _mm_sub_ps(squeezeDbs(fast), squeezeDbs(slow)))));
                // From here on fastLevel holds the level difference in dB, from 0 to 12, and no
                // longer a level.
                _mm_store_ps(&fastLevel[c][i], delta);
            }

            for (int i = 0; i < m; ++i)
            {
                const float delta = fastLevel[c][i];
                // At depth 1 a difference of 0 dB aims at -6 dB, 3 dB at 2.25 - 3 = -0.75 dB, 6 dB
                // at +4.5 dB and 12 dB at +9 dB. Sustained sound is therefore turned down and
                // onsets are turned up.
                const float target =
                    0.75f * depth * delta - 6.0f * depth * (1.0f - std::min(delta / 6.0f, 1.0f));
                // Two equal one-pole stages in series, so the gain of the upper band starts to
                // move without a corner.
                k.fastGainA += (target - k.fastGainA) * fastGainCoeff;
                k.fastGainB += (k.fastGainA - k.fastGainB) * fastGainCoeff;
                k.slowGainDb += (target - k.slowGainDb) * slowGainCoeff;
                // The low band gets 30 percent of the slower gain, so the bass moves less than the
                // attack above it.
                slowGain[c][i] = 0.3f * k.slowGainDb;
                fastGain[c][i] = k.fastGainB;
            }
            for (int i = m; i < padded; ++i)
                slowGain[c][i] = fastGain[c][i] = 0.0f;
            for (int i = 0; i < padded; i += 4)
            {
                _mm_store_ps(&slowGain[c][i], squeezeGains(_mm_load_ps(&slowGain[c][i])));
                _mm_store_ps(&fastGain[c][i], squeezeGains(_mm_load_ps(&fastGain[c][i])));
            }

            float* x = channels[c] + start;
            for (int i = 0; i < m; ++i)
            {
                const float in = x[i];
                k.bassLow += (in - k.bassLow) * bassCoeff;
                // The upper band is the input minus the low-pass, so the two bands add up to the
                // input exactly in principle, and equal gains leave the tone unchanged.
                x[i] = slowGain[c][i] * k.bassLow + fastGain[c][i] * (in - k.bassLow);
            }
        }
    }

    for (size_t c = 0; c < 2; ++c)
    {
        p.detectLow[c] = ch[c].detectLow;
        p.fastEnv[c] = ch[c].fastEnv;
        p.slowEnv[c] = ch[c].slowEnv;
        p.fastGainA[c] = ch[c].fastGainA;
        p.fastGainB[c] = ch[c].fastGainB;
        p.slowGain[c] = ch[c].slowGainDb;
        p.bassLow[c] = ch[c].bassLow;
    }
}

// "Choke": a stereo-linked downward expander that pulls tails below -13 dBFS down.
void runChokePunch(SqueezeState& s, const SqueezeBlock& b, float* const* channels, int n)
{
    auto& p = s.punch;
    const float sr = s.sampleRate;
    const float envUp = squeezeCoeff(0.0004f, sr), envDown = squeezeCoeff(0.008f * b.tweak[1], sr);
    const float gainDown = squeezeCoeff(0.0008f, sr), gainUp = squeezeCoeff(0.13f * b.tweak[1], sr);
    // The scale multiplies the dB value, so at 0 the target is 0 dB for every level.
    const float scale = b.punch * b.tweak[4];
    float* left = channels[0];
    float* right = channels[1];

    for (int i = 0; i < n; ++i)
    {
        // Taking the louder channel gives both the same gain, which keeps the stereo image in
        // place.
        const float m = std::max(std::abs(left[i]), std::abs(right[i]));
        p.chokeEnv += (m - p.chokeEnv) * (m > p.chokeEnv ? envUp : envDown);
        // Levels above -13 dB give 0. An envelope at -40 dB gives -27, which a scale of 0.5 turns
        // into a target of -13.5 dB. Silence stops at -36 and so cannot drive the gain down
        // without limit.
        const float v = std::clamp(squeezeDb(p.chokeEnv) + 13.0f, -36.0f, 0.0f);
        const float target = v * scale;
        p.chokeGainDb += (target - p.chokeGainDb) * (target > p.chokeGainDb ? gainDown : gainUp);
        const float g = squeezeGain(p.chokeGainDb);
        left[i] *= g;
        right[i] *= g;
    }
}

// Handles at most s.capacity samples, the size of the side-chain and dry buffers. The copies of
// the input must be taken before the delay overwrites left and right.
void processSlice(SqueezeState& s, float* left, float* right, int n)
{
    const auto& b = s.block;
    const bool omnipressor = b.type == sqOmnipressor && s.subTypes.omnipressor;
    float* channels[2] = {left, right};

    // This type works from the undelayed input; its result later replaces the ring-delayed samples
    // in left and right.
    if (omnipressor) copyOmnipressorInput(s.omni, left, right, n);

    std::copy(left, left + n, s.sideChain[0].begin());
    std::copy(right, right + n, s.sideChain[1].begin());

    for (int ch = 0; ch < 2; ++ch)
    {
        auto& ring = s.delayRing[(size_t)ch];
        float* x = channels[ch];
        for (int i = 0; i < n; ++i)
        {
            // Written before it is read, so a latency of 0 would return the same sample. The
            // latency must stay below the ring length, or the read would land on newer audio.
            ring[(size_t)((s.ringPos + i) & ringMask)] = x[i];
            x[i] = ring[(size_t)((s.ringPos + i - b.latency) & ringMask)];
        }
    }

    if (b.type < sqDmg && b.amount > 0.001f)
    {
        // The dry copy is taken after the delay, so it is in time with the processed signal and
        // blending the two does not comb-filter.
        std::copy(left, left + n, s.dry[0].begin());
        std::copy(right, right + n, s.dry[1].begin());
        runGenericType(s, b, channels, n);
        // Fades the compressor in over the lowest amounts: 0.05 gives 0.4 of the processed signal,
        // and from 0.125 up it is fully in. This avoids a jump where the amount crosses the 0.001
        // threshold.
        const float w = std::clamp(8.0f * b.amount, 0.0f, 1.0f);
        if (w < 1.0f)
            for (int ch = 0; ch < 2; ++ch)
            {
                float* x = channels[ch];
                const float* dry = s.dry[(size_t)ch].data();
                for (int i = 0; i < n; ++i)
                    x[i] = dry[i] + (x[i] - dry[i]) * w;
            }
    }
    // The wrap keeps the position a non-negative int. Its period, 2^30, is a multiple of the ring
    // length, so no ring index jumps when it wraps.
    s.ringPos = (s.ringPos + n) & 0x3fffffff;

    if (b.active)
    {
        if (b.type == sqDmg)
            runDmg(s.dmg, b.depth, channels, n);
        else if (omnipressor)
        {
            processOmnipressor(s.omni, n);
            std::copy(s.omni.inputL.begin(), s.omni.inputL.begin() + n, left);
            std::copy(s.omni.inputR.begin(), s.omni.inputR.begin() + n, right);
        }
        else if (b.type == sqCla76Blue && s.subTypes.cla76Blue)
        {
            processCla76Block(s.cla, 0, left, n);
            processCla76Block(s.cla, 1, right, n);
        }
        else if (b.type == sq76D && s.subTypes.d76)
            process76D(s.d76, left, right, n);

        if (b.punch > 0.001f)
        {
            if (b.punchType == 1)
                runChokePunch(s, b, channels, n);
            else
                runCleanPunch(s, b, channels, n);
        }
    }
    // Moved on only after the punch stage, which counts its ring positions from the start of the
    // slice.
    s.punch.punchPos = (s.punch.punchPos + n) & 0x3fffffff;
}
} // namespace

// The delay in samples for a lookahead mode: 4 ms above mode 1, 1 ms at mode 1, otherwise one
// sample. At 48 kHz that is 192, 48 and 1 before the Omnipressor's need and the cap are applied.
// The result is at least 1.
int squeezeBaseLatency(int lookaheadMode, double sampleRate, bool withOmnipressor)
{
    if (lookaheadMode > 1)
        return std::max((int)std::min(std::lround(0.004 * sampleRate), (long)squeezeMaxLatency), 1);

    int base = lookaheadMode == 1 ? std::max((int)std::lround(0.001 * sampleRate), 1) : 1;
    if (withOmnipressor) base = std::max(base, omnipressorDelayFor(sampleRate));
    // The rings hold 2048 samples; only rates above 2 MHz would reach the cap here.
    return std::min(base, squeezeMaxLatency);
}

// Turns a lookahead choice into how far behind the input each detector reads; the lookahead gained
// is the latency minus that delay. With a latency of 192 and a short lookahead of 48, look 0 gives
// 192 and 192, look 1 gives 144 and 144, and look 2 gives 144 and 0. shortLookahead must not
// exceed latency, or the delays can turn negative.
void squeezeDelays(int latency, int shortLookahead, int look, int& detectorDelay, int& punchDelay)
{
    const int lookahead = look <= 0 ? 0 : (look == 1 ? shortLookahead : latency);
    detectorDelay = latency - std::min(shortLookahead, lookahead);
    punchDelay = latency - lookahead;
}

// Allocates the slice buffers and sets up the sub types that were asked for, then clears all
// state. Call it before processing and again when the rate, lookahead mode, block size or set of
// sub types changes.
void prepareSqueeze(SqueezeState& s, int lookaheadMode, double sampleRate, int maximumBlockSize,
                    SqueezeSubTypes subTypes)
{
    s.subTypes = subTypes;
    s.sampleRate = (float)sampleRate;
    s.latency = squeezeBaseLatency(lookaheadMode, sampleRate, subTypes.omnipressor);
    // At least 1, because processSqueeze steps by this value and would never finish with a step of
    // 0.
    s.capacity = std::max(maximumBlockSize, 1);
    for (auto* buffers : {&s.sideChain, &s.dry})
        for (auto& v : *buffers)
            v.assign((size_t)s.capacity, 0.0f);

    s.compressor.prepare({sampleRate, (juce::uint32)s.capacity, 2});

    if (subTypes.dmg)
    {
        s.dmg.sampleRate = (float)sampleRate;
        // updateDmg compares the controls but not the sample rate, so without this flag it would
        // keep coefficients made for the old rate.
        s.dmg.dirty = true;
    }
    if (subTypes.omnipressor)
    {
        prepareOmnipressor(s.omni, sampleRate);
        // Needs s.latency and s.capacity, which are set above.
        prepareOmnipressorPad(s.omni, s.latency, s.capacity);
    }
    if (subTypes.cla76Blue) prepareCla76Blue(s.cla, sampleRate, s.capacity);
    if (subTypes.d76) prepare76D(s.d76, sampleRate, s.capacity);
    resetSqueeze(s);
}

// Drops the audio still held in the delays and restarts their positions, but leaves envelopes and
// smoothed gains as they are.
void clearSqueezeRings(SqueezeState& s)
{
    for (auto* rings : {&s.delayRing, &s.sideRing})
        for (auto& ring : *rings)
            ring.fill(0.0f);
    s.ringPos = 0;
    for (auto& ring : s.punch.punchRing)
        ring.fill(0.0f);
    s.punch.punchPos = 0;
    clearOmnipressorDelays(s.omni);
}

// Full return to rest: the delays, the state of every type and both punch types. Settings and
// buffer sizes remain.
void resetSqueeze(SqueezeState& s)
{
    clearSqueezeRings(s);
    s.types = {};
    clearDmgChannels(s.dmg);
    clearPunch(s.punch);
    s.compressor.reset();
    resetOmnipressor(s.omni);
    resetCla76Blue(s.cla);
    reset76D(s.d76);
}

// Clears the state of the compressor types so that a newly chosen one does not start from old
// envelopes. The rings and the punch stage keep running, so the delayed audio continues without a
// gap.
void squeezeTypeChanged(SqueezeState& s)
{
    s.types = {};
    if (s.subTypes.dmg) clearDmgChannels(s.dmg);
    if (s.subTypes.omnipressor) resetOmnipressor(s.omni);
    if (s.subTypes.cla76Blue) resetCla76Blue(s.cla);
    if (s.subTypes.d76) reset76D(s.d76);
}

void updateDmg(DmgState& d, const DmgControls& c)
{
    // Clamped before the comparison, since the clamped value is the one stored; a control below 1
    // would otherwise look changed on every call.
    const float ratio = std::max(c.ratio, 1.0f);
    if (!d.dirty && c.threshold == d.threshold && ratio == d.ratio && c.attackMs == d.attackMs &&
        c.releaseMs == d.releaseMs && c.kneeDb == d.kneeDb && c.hpfHz == d.hpfHz && c.rmsMs == d.rmsMs)
        return;

    d.threshold = c.threshold;
    d.ratio = ratio;
    d.attackMs = c.attackMs;
    d.releaseMs = c.releaseMs;
    d.kneeDb = c.kneeDb;
    d.hpfHz = c.hpfHz;
    d.rmsMs = c.rmsMs;
    d.dirty = false;

    const float s = 1.0f - 1.0f / ratio;
    // The share of each dB over the threshold that is taken away, bent slightly by the correction
    // term. A ratio of 1 gives 0, and a ratio of 4 gives s = 0.75 and a slope of about 0.74.
    d.slope = (1.052f - 0.087f * s) * s;
    // kneeDb is the reach on either side of the threshold, so the full width is twice that.
    d.kneeWidth = std::max(2.0f * c.kneeDb, 0.0f);

    // Gives the per-sample decay factor for a time constant in seconds. Very short times return 0,
    // which makes the smoother follow at once and avoids dividing by zero.
    auto pole = [&](float tau) { return tau > 1.0e-6f ? std::exp(-1.0f / (tau * d.sampleRate)) : 0.0f; };
    // The factor turns milliseconds into seconds and halves them: 10 ms becomes a time constant of
    // 0.005 s.
    const float attack = c.attackMs * 0.0005f, release = c.releaseMs * 0.0005f, rms = c.rmsMs * 0.0005f;
    d.attackCoeff = pole(attack);
    d.releaseCoeff = pole(release);
    d.rmsOn = rms > 1.0e-6f;
    d.rmsCoeff = pole(rms);

    d.hpfOn = c.hpfHz > 10.0f;
    if (d.hpfOn)
    {
        // The cap keeps the corner below half the sample rate, where the filter design would break
        // down.
        const float f = std::min(0.45f * d.sampleRate, c.hpfHz);
        const float w = 2.0f * juce::MathConstants<float>::pi * f / d.sampleRate;
        // With the usual sin(w) / (2Q), this is a Q of 0.707, a Butterworth high-pass without a
        // peak at the corner.
        const float alpha = std::sin(w) / std::sqrt(2.0f);
        const float a0 = 1.0f + alpha;
        const float cw = std::cos(w);
        d.b0 = d.b2 = (1.0f + cw) / 2.0f / a0;
        d.b1 = -(1.0f + cw) / a0;
        d.a1 = -2.0f * cw / a0;
        d.a2 = (1.0f - alpha) / a0;
    }
}

// Accepts blocks longer than the prepared size by cutting them up: 1000 samples at a capacity of
// 512 run as 512 and 488. A length of 0 does nothing.
void processSqueeze(SqueezeState& s, float* left, float* right, int n)
{
    for (int offset = 0; offset < n; offset += s.capacity)
        processSlice(s, left + offset, right + offset, std::min(s.capacity, n - offset));
}
