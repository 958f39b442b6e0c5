#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Every test runs with a private home folder and without a display, so no test reads or
// writes the user's files or depends on the machine's screens.
int main(int argc, char** argv)
{
    char pattern[] = "/tmp/brizzer-tests-XXXXXX";
    const char* home = mkdtemp(pattern);
    if (home == nullptr) return 2;

    const std::string base(home);
    setenv("HOME", home, 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        setenv(var, (base + "/" + var).c_str(), 1);
    setenv("XDG_MUSIC_DIR", (base + "/Music").c_str(), 1);
    if (std::getenv("BRIZZER_TESTS_KEEP_DISPLAY") == nullptr) unsetenv("DISPLAY");

    testing::InitGoogleTest(&argc, argv);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

    juce::File(base).deleteRecursively();
    return result;
}
