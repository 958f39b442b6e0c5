// The stand-alone application of Vidu Brizzer: the framework's own, except that the product's
// look-and-feel is the default for its whole life, so the window's title bar, its options menu
// and the audio settings window (with its level meter) are drawn in the product's palette.

#include "../editor/BrizzLnf.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace
{
class BrizzerStandaloneApp : public juce::JUCEApplication
{
public:
    BrizzerStandaloneApp()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = getApplicationName();
        options.filenameSuffix = ".settings";
        options.osxLibrarySubFolder = "Application Support";
#if JUCE_LINUX || JUCE_BSD
        options.folderName = "~/.config";
#else
        options.folderName = "";
#endif
        appProperties.setStorageParameters(options);
    }

    const juce::String getApplicationName() override
    {
        return juce::CharPointer_UTF8(JucePlugin_Name);
    }
    const juce::String getApplicationVersion() override
    {
        return JucePlugin_VersionString;
    }
    bool moreThanOneInstanceAllowed() override
    {
        return true;
    }
    void anotherInstanceStarted(const juce::String&) override {}

    void initialise(const juce::String&) override
    {
        lnf = std::make_unique<BrizzLnf>();
        juce::LookAndFeel::setDefaultLookAndFeel(lnf.get());
        mainWindow = std::make_unique<juce::StandaloneFilterWindow>(
            getApplicationName(), lnf->findColour(juce::ResizableWindow::backgroundColourId),
            appProperties.getUserSettings(), false);
        mainWindow->setVisible(true);
    }

    void shutdown() override
    {
        mainWindow = nullptr;
        appProperties.saveIfNeeded();
        // Nothing may still draw with it once it is gone.
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        lnf = nullptr;
    }

    void systemRequestedQuit() override
    {
        if (mainWindow != nullptr) mainWindow->pluginHolder->savePluginState();

        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay(100,
                                        []
                                        {
                                            if (auto* app = juce::JUCEApplicationBase::getInstance())
                                                app->systemRequestedQuit();
                                        });
        }
        else
        {
            quit();
        }
    }

private:
    TypefaceHold typefaces;
    juce::ApplicationProperties appProperties;
    std::unique_ptr<BrizzLnf> lnf;
    std::unique_ptr<juce::StandaloneFilterWindow> mainWindow;
};
} // namespace

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new BrizzerStandaloneApp();
}
