#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

// What the framework's convolution makes of a mono response it is given trimmed and normalised,
// step for step, so that our own convolution of the result sounds as the framework's would:
// trimmed where it stays below -80 dB at either end, resampled from `rate` to `engineRate` by
// the framework's resampling source, then scaled to an energy of 1/64. A response that is silent
// throughout becomes a single silent tap.
juce::AudioBuffer<float> shapeResponse(const float* taps, int length, double rate, double engineRate);
