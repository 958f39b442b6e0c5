#include "KessomEq.h"

#include "ModuleDispatch.h"

#include <algorithm>

void processKessomEq(const BlockContext& context, float* left, float* right, bool active)
{
    auto& engine = context.engine;
    const int n = context.numSamples;

    if (!active)
    {
        std::copy(engine.moduleDryL.begin(), engine.moduleDryL.begin() + n, left);
        std::copy(engine.moduleDryR.begin(), engine.moduleDryR.begin() + n, right);
        return;
    }

    engine.keqInnerRing.process(left, right, n);
}
