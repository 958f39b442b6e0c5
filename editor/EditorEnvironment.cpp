/*
 * Connects the editor to the real desktop and opens its settings file. system() fills hooks with
 * lambdas that ask JUCE afresh at each call, so a changed display or mouse position is seen. The
 * settings functions share one set of options, and openEditorSettings tests an existing file
 * before JUCE gets to load it.
 */
#include "EditorEnvironment.h"

#include "../engine/OutsideData.h"
#include "../platform/OutsideFile.h"

EditorEnvironment EditorEnvironment::system()
{
    EditorEnvironment env;
    env.displays = []
    {
        std::vector<EditorDisplay> list;
        for (const auto& d : juce::Desktop::getInstance().getDisplays().displays)
            list.push_back({d.totalArea, d.userArea});
        return list;
    };
    env.mousePosition = [] { return juce::Desktop::getInstance().getMainMouseSource().getScreenPosition(); };
    // Milliseconds to seconds: 2500 becomes 2.5.
    env.nowSeconds = [] { return juce::Time::getMillisecondCounterHiRes() * 0.001; };
    env.settingsFile = [] { return editorSettingsFile(); };
    // showMenuAsync is not const, so it runs on a copy; JUCE keeps what it needs after that
    // temporary is gone.
    env.showMenu = [](const juce::PopupMenu& menu, const juce::PopupMenu::Options& options,
                      std::function<void(int)> done)
    { juce::PopupMenu(menu).showMenuAsync(options, std::move(done)); };
    env.openUrl = [](const juce::URL& url) { url.launchInDefaultBrowser(); };
    env.revealFolder = [](const juce::File& folder) { folder.revealToUser(); };
    return env;
}

juce::PropertiesFile::Options editorSettingsOptions()
{
    juce::PropertiesFile::Options o;
    o.applicationName = "Vidu Brizzer";
    o.filenameSuffix = "settings";
    o.folderName = "Ostrel";
    o.osxLibrarySubFolder = "Application Support";
    o.commonToAllUsers = false;
    o.ignoreCaseOfKeyNames = false;
    o.doNotSave = false;
    // Each change restarts this delay, so a burst of changes is written once, half a second after
    // the last.
    o.millisecondsBeforeSaving = 500;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    o.processLock = nullptr;
    return o;
}

juce::File editorSettingsFile()
{
#if JUCE_LINUX || JUCE_BSD
    // JUCE would put it straight into the home folder; the XDG config folder is where it belongs.
    auto config = juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {});
    // An unset or relative XDG_CONFIG_HOME falls back to ~/.config; juce::File expects an absolute
    // path.
    auto base =
        juce::File::isAbsolutePath(config) ? juce::File(config) : juce::File("~").getChildFile(".config");
    return base.getChildFile("Ostrel").getChildFile("Vidu Brizzer.settings");
#else
    return editorSettingsOptions().getDefaultFile();
#endif
}

std::unique_ptr<juce::PropertiesFile> openEditorSettings(const juce::File& file)
{
    // A missing file skips the test and simply yields empty settings.
    if (file.existsAsFile())
    {
        juce::MemoryBlock bytes;
        // The parse runs only if the bounded read succeeded. Its tree is just compared with null
        // and dropped, as PropertiesFile loads the file again itself.
        const bool readable = readOutsideFile(file, maxEditorSettingsBytes, bytes) &&
                              parseOutsideXml(textFromBytes(bytes.getData(), bytes.getSize()), nullptr,
                                              "PROPERTIES") != nullptr;
        if (!readable) file.deleteFile();
    }
    return std::make_unique<juce::PropertiesFile>(file, editorSettingsOptions());
}
