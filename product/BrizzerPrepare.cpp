/*
 * Readies the processor for a sample rate and block size: prepares the engines and oversamplers,
 * works out the latencies and allocates the buffers. Each oversampling mode and flavour has its
 * own latency; the largest is reported, and delay lines are sized to make up the difference. Order
 * matters: the flavour is applied before the engines are prepared, the latencies are read after
 * that, and the delay lines and dry filters are built from the final maxLatency.
 */
#include "BrizzerProcessor.h"

#include <cmath>

namespace
{
using Oversampler = juce::dsp::Oversampling<float>;

// Stages count doublings: 1 gives 2x, 2 gives 4x. The final false turns integer latency off, so
// the latency can be fractional and callers round it through oversampledLatency.
std::unique_ptr<Oversampler> makeOversampler(int channels, int stages)
{
    return std::make_unique<Oversampler>((size_t)channels, (size_t)stages,
                                         Oversampler::filterHalfBandFIREquiripple, true, false);
}

// The oversampler's latency in oversampled samples, rounded as every configuration rounds it.
int oversampledLatency(const Oversampler& os, int factor)
{
    return (int)std::lround((float)factor * os.getLatencyInSamples());
}

// JUCE's prepareToPlay does not store the rate and block size by itself, so an engine that no host
// drives needs them set first.
void prepareEngine(SketchProcessor& engine, double rate, int block)
{
    engine.setRateAndBufferSizeDetails(rate, block);
    engine.prepareToPlay(rate, block);
}

// Copies the settings, changes one field and hands them back, so the other settings survive. It
// runs before prepareEngine, so the engine is prepared with its factor in force.
void setRateFactor(SketchProcessor& engine, int factor)
{
    auto settings = engine.currentSettings();
    settings.rateFactor = factor;
    engine.setSettings(settings);
}

void sizeBuffer(juce::AudioBuffer<float>& buffer, int channels, int samples)
{
    // Reallocates only when the shape changes, but zeroes the contents either way, so a repeated
    // prepare leaves no old audio behind.
    if (buffer.getNumChannels() != channels || buffer.getNumSamples() != samples)
        buffer.setSize(channels, samples);
    buffer.clear();
}
} // namespace

void BrizzerProcessor::prepareToPlay(double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    // A host that sends no usable rate gets the rate every design assumes by default.
    sampleRate = std::isfinite(newSampleRate) && newSampleRate > 0.0 ? newSampleRate : 44100.0;
    blockSize = maximumExpectedSamplesPerBlock < 2 ? 1 : maximumExpectedSamplesPerBlock;

    // Cleared before the parameters are read: a restore that marks the instance meanwhile is
    // either read here or applied by the first block.
    restartPending.store(false);
    applyFlavourFromParameters();
    writeEngineIntensity(refs.brizz->load());

    prepareEngine(mainEngine, sampleRate, blockSize);

    oversampler2x = makeOversampler(2, 1);
    oversampler2x->initProcessing((size_t)blockSize);
    halfBand[0].prepare(1, blockSize);
    setRateFactor(*engineSlots[0], 2);
    // The 2x engine sees twice the rate and twice the samples: 48000 Hz and 512 samples become
    // 96000 Hz and 1024. Slots 2 and 3 are its phase engines, one per polyphase branch, at the
    // host rate.
    prepareEngine(*engineSlots[0], 2.0 * sampleRate, 2 * blockSize);
    for (int slot : {2, 3})
        prepareEngine(*engineSlots[(size_t)slot], sampleRate, blockSize);

    oversampler4x = makeOversampler(2, 2);
    oversampler4x->initProcessing((size_t)blockSize);
    halfBand[1].prepare(2, blockSize);
    setRateFactor(*engineSlots[1], 4);
    prepareEngine(*engineSlots[1], 4.0 * sampleRate, 4 * blockSize);
    // At 4x the signal has four branches, hence four phase engines.
    for (int slot : {6, 7, 8, 9})
        prepareEngine(*engineSlots[(size_t)slot], sampleRate, blockSize);

    sizeBuffer(phaseScratch, 2, blockSize);
    sizeBuffer(silentScratch, 2, 4 * blockSize);

    // One latency per oversampling mode and flavour; the host hears only the largest.
    maxLatency = 0;
    for (int f = 0; f < numFlavours; ++f)
    {
        // An engine's latency is read under each flavour's mask in turn; the applied mask must be
        // put back after the loop.
        mainEngine.setProcessMask(unionMask[f]);
        oversamplingPad[0][f] = 0;
        configLatency[0][f] = mainEngine.engineLatency();
        maxLatency = std::max(maxLatency, configLatency[0][f]);
    }
    mainEngine.setProcessMask(appliedUnionMask);

    for (int mode = 1; mode <= 2; ++mode)
    {
        const int factor = mode == 1 ? 2 : 4;
        auto& oversampled = *engineSlots[mode == 1 ? 0 : 1];
        auto& phase = *engineSlots[mode == 1 ? 2 : 6];
        const int o = oversampledLatency(*oversamplerFor(mode), factor);

        for (int f = 0; f < numFlavours; ++f)
        {
            oversampled.setProcessMask(oversampledGroupMask[f]);
            phase.setProcessMask(baseRateGroupMask[f]);
            // Counted in oversampled samples, so a phase engine's host-rate latency weighs factor
            // times as much. The pad rounds the total up to whole host samples: at factor 4, a
            // total of 61 gets a pad of 3 and becomes 64 / 4 = 16, while 64 gets no pad.
            const int total = oversampled.engineLatency() + factor * phase.engineLatency() + o;
            const int pad = (factor - total % factor) % factor;
            oversamplingPad[mode][f] = pad;
            configLatency[mode][f] = (total + pad) / factor;
            maxLatency = std::max(maxLatency, configLatency[mode][f]);
        }
        oversampled.setProcessMask(oversampledGroupMask[currentFlavour]);
        phase.setProcessMask(baseRateGroupMask[currentFlavour]);
    }

    setLatencySamples(maxLatency);

    int maxPad = 0, maxAlign = 0;
    for (int mode = 0; mode < 3; ++mode)
        for (int f = 0; f < numFlavours; ++f)
        {
            maxPad = std::max(maxPad, oversamplingPad[mode][f]);
            maxAlign = std::max(maxAlign, maxLatency - configLatency[mode][f]);
        }
    for (int c = 0; c < 2; ++c)
    {
        // A ring that writes, steps on and then reads needs one slot more than its delay; the
        // extra slot also keeps a zero delay from leaving an empty ring.
        padDelay[c].assign((size_t)maxPad + 1, 0.0f);
        alignDelay[c].assign((size_t)maxAlign + 1, 0.0f);
        dryDelay[c].assign((size_t)maxLatency + 1, 0.0f);
    }
    dryDelayIndex = alignIndex = padIndex = 0;
    sizeBuffer(dryCopy, 2, blockSize);
    sizeBuffer(dryBlendScratch, 2, blockSize);
    sizeBuffer(monoScratch, 2, blockSize);

    processedSinceReset = false;

    // Must follow the latency loops, because the delay left over for the dry path is taken from
    // maxLatency.
    measureDryFir(1);
    measureDryFir(2);

    int longest = 1;
    for (int m = 0; m < 2; ++m)
        longest = std::max(longest, (int)dryMixFir[m].size() + dryFirDelay[m]);
    dryHistoryLength = longest;
    // Room for several histories' worth of samples between moves back, so the moves cost the
    // same share of every sample whatever the rate makes the history's length.
    const int room = std::max(1024, 4 * dryHistoryLength);
    for (int c = 0; c < 2; ++c)
    {
        dryHistory[c].assign((size_t)(dryHistoryLength - 1 + room), 0.0);
        dryHistoryChunk[c] = room;
        dryHistoryPos[c] = 0;
    }

    const float rate = (float)sampleRate;
    // One-pole smoothing steps with time constants of 0.5 ms, 60 ms and 150 ms. At 44100 Hz the
    // first spans 22.05 samples, giving a step of about 0.044.
    attackCoeff = 1.0f - std::exp(-1.0f / (0.0005f * rate));
    releaseCoeff = 1.0f - std::exp(-1.0f / (0.06f * rate));
    slowCoeff = 1.0f - std::exp(-1.0f / (0.15f * rate));
    snapRenderState();
}

// The dry path of the mix passes the same round trip as the wet one: measure it as an impulse
// response through an oversampler built like the real one.
void BrizzerProcessor::measureDryFir(int mode)
{
    const int factor = mode == 1 ? 2 : 4;
    auto os = makeOversampler(1, mode);
    os->initProcessing(256);

    // The same rounding as for the wet path, without engine latency: at factor 2, o = 55 gets a
    // pad of 1 and a delay of 28 host samples.
    const int o = oversampledLatency(*os, factor);
    const int pad = (factor - o % factor) % factor;
    const int delay = (o + pad) / factor;
    // The next multiple of 256 above 2 * delay + 16, so the response has room to decay: a delay of
    // 28 gives 256, a delay of 120 gives 512.
    const int length = 256 * ((2 * delay + 16) / 256) + 256;

    std::vector<float> capture((size_t)length, 0.0f);
    std::vector<float> ring((size_t)pad + 1, 0.0f);
    int ringPos = 0;
    juce::AudioBuffer<float> block(1, 256);

    for (int offset = 0; offset < length; offset += 256)
    {
        // The block still holds the previous pass's output, so it is cleared; only the first pass
        // carries the impulse.
        block.clear();
        if (offset == 0) block.setSample(0, 0, 1.0f);

        juce::dsp::AudioBlock<float> input(block);
        auto up = os->processSamplesUp(input);
        if (pad > 0)
        {
            float* x = up.getChannelPointer(0);
            for (size_t i = 0; i < up.getNumSamples(); ++i)
            {
                // Write, advance, read: the slot after the newest is the oldest, pad samples back.
                // The ring lives outside the block loop, so the delay runs on across blocks.
                ring[(size_t)ringPos] = x[i];
                ringPos = (ringPos + 1) % (pad + 1);
                x[i] = ring[(size_t)ringPos];
            }
        }
        os->processSamplesDown(input);
        std::copy(block.getReadPointer(0), block.getReadPointer(0) + 256, capture.begin() + offset);
    }

    int last = 0;
    // Finds the last audible tap so that the near-silent tail costs nothing later; at least one
    // tap is kept.
    for (int i = 0; i < length; ++i)
        if (std::abs(capture[(size_t)i]) > 1e-9f) last = i;

    auto& fir = dryMixFir[mode - 1];
    fir.assign(capture.begin(), capture.begin() + last + 1);
    // The measured response already contains its own delay, so only the rest up to the reported
    // latency is added.
    dryFirDelay[mode - 1] = maxLatency - delay;
    sizeBuffer(dryFirOut[mode - 1], 2, blockSize);
}
