#pragma once

// The echo buss's stored tone impulse response at 44.1 kHz, written at build time by
// tools/EchoBussTableGenerator.cpp (see there and tools/ToneImpulseModel.h for its model).
constexpr int echoBussImpulseLength = 1024;
extern const float echoBussToneImpulse[echoBussImpulseLength];
