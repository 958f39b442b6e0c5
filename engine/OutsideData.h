#pragma once

#include "../platform/OutsideFile.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

// A state text is a few kilobytes; anything far larger is not one and is not read.
constexpr juce::int64 maxStateTextBytes = 1 << 20;

// Text and XML from bytes that come from outside (a host's saved state, a preset or sketch file),
// made safe for the framework's parsers: they read past the end of malformed UTF-8 and of an
// unfinished character reference (also one inside an unknown entity's name, which they parse as
// elements), recurse once per nested element, loop forever on a processing
// instruction followed by text inside an element, and expand the entities of a document type
// declaration without bound (or from other files).

// The text of a file's bytes as the framework reads text files (UTF-16 after a byte order mark,
// else UTF-8, else Windows-1252), ending at the first zero byte as the framework's parsers do.
juce::String textFromBytes(const void* data, std::size_t size);

// Elements nested deeper than this are refused; the system's own documents nest four deep at most.
constexpr int maxOutsideXmlDepth = 64;

// The framework's parse of the text, or null when the text holds a document type declaration, a
// processing instruction other than the XML declaration at its start, a reference other than a
// complete character reference to a character and the five predefined entities ("&amp;" and the
// like; the parser reads any other name as elements), or elements nested deeper than
// maxOutsideXmlDepth, or
// when rootTag is given and the root element has another tag (letter
// case aside). parseError, when given, receives the parser's last error (empty when the document
// parsed cleanly).
std::unique_ptr<juce::XmlElement>
parseOutsideXml(const juce::String& text, juce::String* parseError = nullptr, const char* rootTag = nullptr);

// A whole number or a flag stored as text, read the way the framework's values read them but
// without its integer reading, which overflows on long digit strings; fallback when missing.
int readWholeNumber(const juce::var& value, int fallback);
bool readFlag(const juce::var& value, bool fallback);

// The XML of a saved state in the framework's binary wrapper (AudioProcessor::copyXmlToBinary):
// null when the magic number or length is wrong, the text is not valid UTF-8, or the document is
// refused by parseOutsideXml (rootTag as there).
std::unique_ptr<juce::XmlElement> xmlFromStateBytes(const void* data, int size,
                                                    const char* rootTag = nullptr);
