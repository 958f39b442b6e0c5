#pragma once

#include "ModuleIndex.h"

struct SketchCore;

// What one block's parameter pass hands to the module dispatchers. Values a module's pass
// computes for its kernel live in that module's state record inside the engine.
struct BlockContext
{
    SketchCore& engine;
    int numSamples = 0;
    bool moduleOn[numModules] = {};
    bool filterFollowsTexture = false;
    int cassetteLineLength = 1; // cassette latency + 1
};

// One stereo sample of a per-sample module (0 to 10), in place.
void processModuleSample(const BlockContext& context, int module, float* left, float* right);

// A whole block of a block module (2, 11 to 22), in place. active is false only for an off
// latency module, which must still deliver its input delayed by its latency.
void processModuleBlock(const BlockContext& context, int module, float* left, float* right, bool active);
