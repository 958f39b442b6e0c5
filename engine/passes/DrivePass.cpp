/*
 * Sets up the selected drive model once per pass and then runs it on the block. pass scales the
 * amount by the current intensity and stores the type, amount and blend in e.drive, which block
 * reads, so pass has to come first. Types below driveZener work from designed coefficients, the
 * Zener and Decap types from settings in their own state. Whatever the type, and also when
 * inactive, the output is meant to carry the same delay, since latency returns one constant.
 */
#include "../ModulePass.h"

#include <cstring>

namespace
{
enum : int
{
    pType,
    pAmount,
    pCalibration,
    pTone,
    // First of six consecutive slots: pass reads pTweak1 + i for i from 0 to 5, so drv_tw1 to
    // drv_tw6 must stay together in ids, at indexes 4 to 9.
    pTweak1
};

constexpr const char* ids[] = {"drv_type", "drv_amt", "drv_cal", "drv_tone", "drv_tw1",
                               "drv_tw2",  "drv_tw3", "drv_tw4", "drv_tw5",  "drv_tw6"};

void prepare(SketchCore& e)
{
    prepareDrive(e.drive, e.sampleRate, (e.typeMask & typeDrvZenerThd) != 0,
                 (e.typeMask & typeDrvDecapE) != 0);
}

int latency(const SketchCore&)
{
    return driveLatencySamples;
}

void reset(SketchCore& e)
{
    resetDriveStages(e.drive);
}

void pass(SketchCore& e, BlockContext&)
{
    const ModuleParams p(e, modDrive);
    auto& d = e.drive;
    const int type = std::clamp(p.choice(pType), 0, numDriveTypes - 1);
    const float A = p[pAmount] * e.currentIntensity;

    // Clears the stages so that a new type does not start on history left by the previous one.
    if (type != e.lastDriveType)
    {
        resetDriveStages(d);
        e.lastDriveType = type;
    }
    if (type == driveZener) setZenerBlock(d.zener, A, p[pCalibration]);
    if (type == driveDecap && d.decap.prepared)
        DecapModel::setAmountTone(d.decap.params, 0.5 * (double)A, (double)p[pTone]);

    d.type = type;
    d.amount = A;
    // Reaches full blend at an eighth of the amount range: A = 0.05 gives 0.4, and from A = 0.125
    // on it stays at 1.
    d.blend = std::clamp(8.0f * A, 0.0f, 1.0f);

    if (type < driveZener)
    {
        DriveState::Key key;
        key.type = type;
        key.amount = A;
        key.fs = (float)e.sampleRate;
        for (int i = 0; i < 6; ++i)
            key.tweaks[i] = p[pTweak1 + i];
        // Coefficients are designed again only when type, amount, rate or a tweak has changed. The
        // comparison is by bytes, so even 0.0 against -0.0 counts as a change.
        if (std::memcmp(&key, &d.key, sizeof key) != 0)
        {
            d.key = key;
            d.coefficients = designDrive(type, A, key.tweaks, key.fs);
        }
    }
}

void block(const BlockContext& c, float* left, float* right, bool active)
{
    auto& e = c.engine;
    auto& d = e.drive;
    const int n = c.numSamples;
    if (!active)
    {
        outputDelayedDry(c, left, right);
        return;
    }

    if (d.type == driveDecap)
    {
        // The model delays by two samples itself; an engine without it passes the input
        // through the same delay.
        if (d.decap.prepared)
            processDecapDrive(d, left, right, n);
        else
            e.drvInnerRing.process(left, right, n);
        return;
    }
    if (d.type == driveZener)
        processZenerDrive(d.zener, left, right, n, d.blend);
    else
        processDriveModels(d, d.coefficients, d.type, left, right, n);
    // The Decap branch has returned by now with its delay applied; the other types get theirs from
    // this ring, so switching type does not shift the signal in time.
    e.drvInnerRing.process(left, right, n);
}
} // namespace

const ModulePass drivePass{
    .params = ids, .prepare = prepare, .latency = latency, .reset = reset, .pass = pass, .block = block};
