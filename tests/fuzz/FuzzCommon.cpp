/*
 * Sets up a private home and the framework for a fuzz run, tears them down at exit, and turns a
 * bad result into an abort. setUp() registers shutDown() for normal exits; fail() ends through
 * abort, which runs no exit handlers, so the folder then stays on disk.
 */
#include "FuzzCommon.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
std::string home;
juce::ScopedJuceInitialiser_GUI* framework = nullptr;
void (*destroyObjects)() = nullptr;

void shutDown()
{
    if (destroyObjects != nullptr) destroyObjects();
    delete framework;
    framework = nullptr;
    if (!home.empty()) juce::File(home).deleteRecursively();
}
} // namespace

namespace fuzz
{
void setUp(void (*create)(), void (*destroy)())
{
    // In memory where the machine has it: the preset harness writes a file per input.
    const bool inMemory = juce::File("/dev/shm").hasWriteAccess();
    std::string pattern = std::string(inMemory ? "/dev/shm" : "/tmp") + "/brizzer-fuzz-XXXXXX";
    if (const char* made = mkdtemp(pattern.data()))
        home = made;
    else
        std::abort();
    // The environment has to be in place before the framework and create() run, since either may
    // look up these folders.
    setenv("HOME", home.c_str(), 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        setenv(var, (home + "/" + var).c_str(), 1);
    setenv("XDG_MUSIC_DIR", (home + "/Music").c_str(), 1);
    unsetenv("DISPLAY");

    framework = new juce::ScopedJuceInitialiser_GUI();
    if (create != nullptr) create();
    destroyObjects = destroy;
    // Exit handlers and static destructors run in reverse order of registration, so statics first
    // built inside create() outlive shutDown().
    std::atexit(shutDown);
}

void writeFile(const juce::File& file, const void* data, std::size_t size)
{
    std::FILE* out = std::fopen(file.getFullPathName().toRawUTF8(), "wb");
    // The result of fclose counts too, because buffered bytes may only fail to reach the file
    // there. A size of 0 leaves an empty file.
    if (out == nullptr || std::fwrite(data, 1, size, out) != size || std::fclose(out) != 0)
        fail("harness", "cannot write " + file.getFullPathName());
}

void fail(const char* reader, const juce::String& what)
{
    std::fprintf(stderr, "%s: %s\n", reader, what.toRawUTF8());
    std::abort();
}

void checkParameters(juce::AudioProcessor& processor, const char* reader)
{
    for (auto* p : processor.getParameters())
    {
        const float normalised = p->getValue();
        // NaN compares false with both bounds, so only the isfinite test catches it.
        if (!std::isfinite(normalised) || normalised < 0.0f || normalised > 1.0f)
            fail(reader, p->getName(100) + " holds the normalised value " + juce::String(normalised));
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p))
        {
            const auto range = ranged->getNormalisableRange();
            const float plain = ranged->convertFrom0to1(normalised);
            if (!std::isfinite(plain) || plain < range.start || plain > range.end)
                fail(reader, ranged->paramID + " holds the plain value " + juce::String(plain));
        }
    }
}
} // namespace fuzz
