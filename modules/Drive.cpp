#include "Drive.h"

#include "ModuleDispatch.h"

#include <algorithm>

void processDrive(const BlockContext& context, float* left, float* right, bool active)
{
    auto& engine = context.engine;
    const int n = context.numSamples;

    if (!active)
    {
        std::copy(engine.moduleDryL.begin(), engine.moduleDryL.begin() + n, left);
        std::copy(engine.moduleDryR.begin(), engine.moduleDryR.begin() + n, right);
        return;
    }

    // The drive's own delay uses the second ring pair so that its output lines up with the
    // dry reference.
    engine.drvInnerRing.process(left, right, n);
}
