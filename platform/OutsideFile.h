#pragma once

#include <juce_core/juce_core.h>

// The whole of a file that comes from outside (a user's tank response, trims, sketch or preset),
// read once and never more than maxBytes of it. False, with bytes empty, when the file is missing,
// a folder, cannot be read or holds more. The size the file system gives is no promise: the file
// may grow while it is read, so the read itself stops at the bound.
bool readOutsideFile(const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes);

// A number at the start of outside text: white space, an optional sign, then the longest decimal
// number; 0 when the text does not begin with a number. "inf" and "nan" come back as such; a
// number too large for a double comes back as infinity, one too small as zero. (The framework's
// reading overflows an int on long exponents.)
double readLeadingNumber(const juce::String& text);
