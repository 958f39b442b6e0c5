#pragma once

// Drive module (12): every type reports two samples of latency. Its types plug in here.
constexpr int driveLatencySamples = 2;

struct DriveState
{
};
