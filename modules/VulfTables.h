#pragma once

// Constant tables of the vulf module, written at build time by tools/VulfTableGenerator.cpp (see
// there for the models behind them).

// The colouring impulse response at 44.1 kHz.
constexpr int vulfImpulseLength = 1008;
extern const float vulfImpulseResponse[vulfImpulseLength];

// One row per "vulf_comp" step of 0.01. Columns: parallel gain, gain-law scale, gain-law slope,
// gain ceiling, level reference, rise base ms, fall base ms, rise scale ms, fall scale ms, fast
// threshold, fast ms, pump depth, pump smoothing ms, pump decay ms.
constexpr int vulfCalibrationRows = 101;
constexpr int vulfCalibrationColumns = 14;
extern const float vulfCalibrationTable[vulfCalibrationRows][vulfCalibrationColumns];
