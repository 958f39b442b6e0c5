#pragma once

struct BlockContext;

// Kessom EQ module (18): both models report five samples of latency.
constexpr int kessomEqLatencySamples = 5;

void processKessomEq(const BlockContext& context, float* left, float* right, bool active);
