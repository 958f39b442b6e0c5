#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <cstdint>

// Shared set-up of the fuzz harnesses. Each harness is a libFuzzer target: it defines
// LLVMFuzzerInitialize, calls fuzz::setUp from it, and checks what it read with the checks below.
namespace fuzz
{
// A private home and music folder (the readers look for files there; in memory where the machine
// has /dev/shm), no display and JUCE's
// message manager; then create() builds what the harness reads with. At exit destroy() runs
// before the framework shuts down, and after the objects' leak counters came into being, so
// nothing counts as leaked.
void setUp(void (*create)() = nullptr, void (*destroy)() = nullptr);

// Replaces the file's content (plainly, without the framework's temporary file, for speed).
void writeFile(const juce::File& file, const void* data, std::size_t size);

// Stops the run as a finding when a reader left a parameter without a sound value.
void checkParameters(juce::AudioProcessor& processor, const char* reader);
[[noreturn]] void fail(const char* reader, const juce::String& what);
} // namespace fuzz
