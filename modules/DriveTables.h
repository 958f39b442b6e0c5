#pragma once

// Constant tables of the drive module, written at build time by tools/DriveTableGenerator.cpp
// (see there for the models behind them).

// Zener THD: 29 transfer curves, row r for calibration r/4 - 2. Entry k is the output for the
// normalised input sinh((2k/1024 - 1) asinh 4800)/100: entry 512 is zero input, 0 and 1024 are
// -48 and +48.
constexpr int zenerRows = 29;
constexpr int zenerPoints = 1025;
extern const float zenerCurveFamily[zenerRows][zenerPoints];

// Decap E: the impulse response at 44.1 kHz spacing, the transfer curves for the amounts 0.25,
// 0.5, 0.75 and 1 on one input grid, and the tone filters (two sets of five, tones 0 to 1 in
// steps of 0.25; the model uses the first set).
constexpr int decapImpulseLength = 13230;
constexpr int decapCurveRows = 4;
constexpr int decapCurvePoints = 6401;
constexpr int decapToneRowCount = 10;
constexpr int decapToneTaps = 2048;
extern const double decapImpulse[decapImpulseLength];
extern const double decapCurveFamily[decapCurveRows][decapCurvePoints];
extern const double decapGrid[decapCurvePoints];
extern const double decapToneRows[decapToneRowCount][decapToneTaps];
