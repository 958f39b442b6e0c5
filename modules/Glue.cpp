#include "Glue.h"

void updateGlue(GlueState& s, float amount)
{
    s.hardness = amount * 2.6f + 0.4f;
    s.normaliser = 1.0f / std::tanh(s.hardness);
}
