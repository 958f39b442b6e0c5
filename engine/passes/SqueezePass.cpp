/*
 * Gathers everything the squeeze needs for a block into s.block, then lets processSqueeze run on
 * it. pass picks the type, derives the depth, punch and delays, and updates the controls of the
 * selected model alone. Which of the optional models can be updated depends on the sub-types
 * chosen from the type mask in prepare.
 */
#include "../ModulePass.h"

namespace
{
// Each value is an index into ids, so the two lists must keep the same order and length.
enum Param : int
{
    type,
    amount,
    look,
    punchType,
    punch,
    punch2,
    thr,
    ratio,
    atk,
    rel,
    knee,
    schpf,
    rms,
    omThr,
    omFunc,
    omAtk,
    omRel,
    omAtten,
    omGain,
    omBass,
    omIn,
    omInLevel,
    omOut,
    omOutLevel,
    claRatio,
    claIn,
    claOut,
    d76Thr,
    d76Ratio,
    d76Atk,
    d76Rel,
    d76Mkp,
    d76Q,
};

constexpr const char* ids[] = {
    "sq_type",     "sq_amt",    "sq_look",      "sq_ptype",     "sq_punch",   "sq_punch2",  "sq_thr",
    "sq_ratio",    "sq_atk",    "sq_rel",       "sq_knee",      "sq_schpf",   "sq_rms",     "sq_om_thr",
    "sq_om_func",  "sq_om_atk", "sq_om_rel",    "sq_om_atten",  "sq_om_gain", "sq_om_bass", "sq_om_in",
    "sq_om_inlvl", "sq_om_out", "sq_om_outlvl", "sq_cla_ratio", "sq_cla_in",  "sq_cla_out", "sq_76_thr",
    "sq_76_ratio", "sq_76_atk", "sq_76_rel",    "sq_76_mkp",    "sq_76_q"};

SqueezeSubTypes subTypesOf(TypeMask mask)
{
    return {(mask & typeSqDmg) != 0, (mask & typeSqOmnipressor) != 0, (mask & typeSqCla76Blue) != 0,
            (mask & typeSq76D) != 0};
}

void prepare(SketchCore& e)
{
    prepareSqueeze(e.squeeze, e.settings.lookaheadMode, e.sampleRate, e.preparedBlockSize,
                   subTypesOf(e.typeMask));
}

int latency(const SketchCore& e)
{
    return e.squeeze.latency;
}

void reset(SketchCore& e)
{
    resetSqueeze(e.squeeze);
}

void clearRings(SketchCore& e)
{
    clearSqueezeRings(e.squeeze);
}

void pass(SketchCore& e, BlockContext& c)
{
    const ModuleParams p(e, modSqueeze);
    auto& s = e.squeeze;
    auto& b = s.block;
    const float intensity = e.currentIntensity;

    b.type = p.choice(type);
    // Reported before the new controls are set, and only once per change, since the last type is
    // remembered in the engine.
    if (b.type != e.lastSqueezeType)
    {
        squeezeTypeChanged(s);
        e.lastSqueezeType = b.type;
    }

    b.active = c.moduleOn[modSqueeze];
    // Depth is 0 while the module is off, which brings amount and modelMix to 0 as well.
    b.depth = b.active ? p[amount] * intensity : 0.0f;
    // Types up to sqGulp take their strength from amount; later ones get 0 here and have modelMix,
    // the depth limited to 0 to 1. A depth of 1.2 gives a modelMix of 1.
    b.amount = b.type <= sqGulp ? b.depth : 0.0f;
    b.modelMix = std::clamp(b.depth, 0.0f, 1.0f);
    for (int k = 0; k < 6; ++k)
        b.tweak[k] = e.sqTweaks[k]->load(std::memory_order_relaxed);
    b.punchType = p.choice(punchType);
    // Punch type 1 has its own parameter; the other types share the first.
    b.punch = b.active ? (b.punchType == 1 ? p[punch2] : p[punch]) * intensity : 0.0f;
    b.latency = e.sqLatency;
    // The last two arguments receive the results: the detector and punch delays for this block.
    squeezeDelays(e.sqLatency, e.sqShortLookahead, p.choice(look), b.detectorDelay, b.punchDelay);

    // The three models with a sub-type flag are skipped when that flag is not set, so their
    // controls are left untouched.
    if (b.type == sqDmg)
        updateDmg(s.dmg, {p[thr], p[ratio], p[atk], p[rel], p[knee], p[schpf], p[rms]});
    else if (b.type == sqOmnipressor && s.subTypes.omnipressor)
    {
        // The last value is worked out from the amount directly and not from b.depth, so it does
        // not drop to 0 when the module is off.
        setOmnipressorControls(s.omni,
                               {p[omThr], p.choice(omFunc), p[omAtk], p[omRel], p[omAtten], p[omGain],
                                p.on(omBass), p[omIn], p.choice(omInLevel), p[omOut], p.choice(omOutLevel),
                                (double)std::clamp(p[amount] * intensity, 0.0f, 1.0f)});
        followOmnipressorLatency(s.omni, e.sqLatency);
    }
    else if (b.type == sqCla76Blue && s.subTypes.cla76Blue)
        setCla76Controls(s.cla, p.choice(claRatio), p[claIn], p[claOut], b.modelMix);
    else if (b.type == sq76D && s.subTypes.d76)
        set76DControls(s.d76, {p[d76Thr], p.choice(d76Ratio), p[d76Atk], p[d76Rel], p[d76Mkp], p[d76Q]},
                       b.modelMix);
}

void block(const BlockContext& c, float* left, float* right, bool active)
{
    auto& s = c.engine.squeeze;
    // Replaces the flag that pass took from moduleOn, so processSqueeze goes by the state given
    // for this call.
    s.block.active = active;
    processSqueeze(s, left, right, c.numSamples);
}
} // namespace

const ModulePass squeezePass{.params = ids,
                             .prepare = prepare,
                             .latency = latency,
                             .reset = reset,
                             .clearRings = clearRings,
                             .pass = pass,
                             .block = block};
