#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The host tests run the plug-ins with a private home folder and no display, unless
// BRIZZER_HOST_DISPLAY names an X server (with a window manager) for the editor tests, or
// BRIZZER_HOST_KEEP_DISPLAY keeps the one they were started with.
int main(int argc, char** argv)
{
    char pattern[] = "/tmp/brizzer-host-XXXXXX";
    const char* home = mkdtemp(pattern);
    if (home == nullptr) return 2;
    const std::string base(home);
    setenv("HOME", home, 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        setenv(var, (base + "/" + var).c_str(), 1);
    setenv("XDG_MUSIC_DIR", (base + "/Music").c_str(), 1);
    if (const char* display = std::getenv("BRIZZER_HOST_DISPLAY"); display != nullptr && *display != 0)
        setenv("DISPLAY", display, 1);
    else if (std::getenv("BRIZZER_HOST_KEEP_DISPLAY") == nullptr)
        unsetenv("DISPLAY");
    unsetenv("LV2_PATH");

    testing::InitGoogleTest(&argc, argv);
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    juce::File(base).deleteRecursively();
    return result;
}
