#include "../ModulePass.h"

namespace
{
constexpr const char* params[] = {"cass_amt", "cass_bright", "cass_type", "cass_quality", "cass_age"};
enum
{
    amt,
    bright,
    type,
    quality,
    age
};

void prepare(SketchCore& e)
{
    prepareCassette(e.cassette, e.sampleRate, e.settings.rateFactor);
}
int latency(const SketchCore& e)
{
    return e.cassette.latency;
}
void reset(SketchCore& e)
{
    resetCassette(e.cassette);
}
void clearLines(SketchCore& e)
{
    clearCassetteLines(e.cassette);
}

// While the module is off its coefficients stay as they are.
void pass(SketchCore& e, BlockContext& c)
{
    if (!c.moduleOn[modCassette]) return;
    const ModuleParams p(e, modCassette);
    auto& s = e.cassette;
    s.amount = p[amt];
    s.brightness = p[bright];
    setCassetteAmountBrightness(s);
    setCassetteTypeQualityAge(s, cassetteStep(p[type], 0, 3), cassetteStep(p[quality], 0, 3), p[age]);
}

// Off: the latency line alone, so the delay does not depend on the switch.
void sample(const BlockContext& c, float* left, float* right)
{
    cassetteLatencySample(c.engine.cassette, left, right);
}

// On: the chain loop has run the latency line for the dry reference and left the intensity
// weights of the block in cassetteBlend.
void block(const BlockContext& c, float* left, float* right, bool)
{
    auto& e = c.engine;
    processCassette(e.cassette, left, right, c.numSamples, e.cassetteBlend.data());
}
} // namespace

const ModulePass cassettePass{.params = params,
                              .prepare = prepare,
                              .latency = latency,
                              .reset = reset,
                              .clearRings = clearLines,
                              .pass = pass,
                              .sample = sample,
                              .block = block};
