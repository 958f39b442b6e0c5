#pragma once

struct BlockContext;

// Drive module (12): every type reports two samples of latency.
constexpr int driveLatencySamples = 2;

void processDrive(const BlockContext& context, float* left, float* right, bool active);
