/*
 * Selects an EQ model and fills its controls in pass, then processes the block through the EQ and
 * its inner ring. The three tone controls and five band gains are scaled by intensity, while
 * frequencies and Q values are not, so at zero intensity the gains are 0 and the band positions
 * stay put.
 */
#include "../ModulePass.h"

namespace
{
enum
{
    model,
    voice,
    low,
    mid,
    high,
    bandDb,                         // five gains: ls, p1, p2, p3, hs
    bandHz = bandDb + spectreBands, // five frequencies
    bandQ = bandHz + spectreBands,  // five Q values
};

constexpr const char* ids[] = {"keq_model",    "keq_voice",    "keq_low",      "keq_mid",      "keq_high",
                               "keq_sp_ls_db", "keq_sp_p1_db", "keq_sp_p2_db", "keq_sp_p3_db", "keq_sp_hs_db",
                               "keq_sp_ls_hz", "keq_sp_p1_hz", "keq_sp_p2_hz", "keq_sp_p3_hz", "keq_sp_hs_hz",
                               "keq_sp_ls_q",  "keq_sp_p1_q",  "keq_sp_p2_q",  "keq_sp_p3_q",  "keq_sp_hs_q"};

void prepare(SketchCore& e)
{
    prepareKessomEq(e.kessomEq, e.sampleRate, (e.typeMask & typeKeqSpectre) != 0);
}

int latency(const SketchCore&)
{
    return kessomEqLatencySamples;
}

void reset(SketchCore& e)
{
    resetKessomEq(e.kessomEq);
}

void pass(SketchCore& e, BlockContext&)
{
    const ModuleParams p(e, modKessomEq);
    auto& s = e.kessomEq;
    const float intensity = e.currentIntensity;

    selectKessomEqModel(s, p.choice(model));
    s.voice = p.choice(voice);
    s.low = p[low] * intensity;
    s.mid = p[mid] * intensity;
    s.high = p[high] * intensity;
    // The three groups run in the same band order as ids: b = 2 reads indexes 7, 12 and 17, the p2
    // gain, frequency and Q.
    for (int b = 0; b < spectreBands; ++b)
    {
        s.bands[b].frequency = p[bandHz + b];
        s.bands[b].gain = (double)(p[bandDb + b] * intensity);
        s.bands[b].q = p[bandQ + b];
    }
}

void block(const BlockContext& c, float* left, float* right, bool active)
{
    auto& e = c.engine;
    if (active)
        processKessomEq(e.kessomEq, e.keqInnerRing, left, right, c.numSamples, e.sampleRate);
    else
    {
        // latency returns the same figure whether the module is on or off, so the off path puts
        // out the dry signal delayed, not the raw input.
        pauseKessomEq(e.kessomEq, e.keqInnerRing, left, right, c.numSamples);
        outputDelayedDry(c, left, right);
    }
}
} // namespace

const ModulePass kessomEqPass{
    .params = ids, .prepare = prepare, .latency = latency, .reset = reset, .pass = pass, .block = block};
