#pragma once

// Kessom EQ module (18): both models report five samples of latency. The models plug in here.
constexpr int kessomEqLatencySamples = 5;

struct KessomEqState
{
};
