#pragma once

#include "../platform/OwnedDelays.h"
#include "ParameterLinks.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class SketchProcessor;

// The engine's own editor: a top bar over a scrolling grid of module cards, all derived from the
// engine's parameter list. It works on its engine only through the engine's parameters, state
// text and compare-slot operations; the engine keeps no pointer to it.
//
// Members are public so tests can drive and inspect the editor the way a user would see it.
class SketchEditor : public juce::AudioProcessorEditor,
                     public juce::AudioProcessorValueTreeState::Listener,
                     public juce::AsyncUpdater,
                     public juce::Timer
{
public:
    class Lnf : public juce::LookAndFeel_V4
    {
    public:
        Lnf();
        void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& background,
                                  bool highlighted, bool down) override;
        juce::Font getTextButtonFont(juce::TextButton&, int buttonHeight) override;
        void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted,
                            bool down) override;
        juce::Font getComboBoxFont(juce::ComboBox&) override;
        void drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float position,
                              float startAngle, float endAngle, juce::Slider& slider) override;
        juce::Label* createSliderTextBox(juce::Slider& slider) override;
        juce::Slider::SliderLayout getSliderLayout(juce::Slider& slider) override;
    };

    // A timer that calls a function object.
    class Poll : public juce::Timer
    {
    public:
        ~Poll() override { stopTimer(); }
        void timerCallback() override
        {
            if (callback) callback();
        }
        std::function<void()> callback;
    };

    class DropLine : public juce::Component
    {
    public:
        void paint(juce::Graphics& g) override;
    };

    // A clickable text in the top bar that lights up under the pointer.
    class Tag : public juce::Component
    {
    public:
        Tag();
        void mouseEnter(const juce::MouseEvent&) override { repaint(); }
        void mouseExit(const juce::MouseEvent&) override { repaint(); }
        void mouseUp(const juce::MouseEvent& e) override;

        std::function<void()> onClick;
    };

    class NameTag : public Tag
    {
    public:
        void paint(juce::Graphics& g) override;

        juce::String name;
        bool modified = false;
    };

    class TitleTag : public Tag
    {
    public:
        void paint(juce::Graphics& g) override;

        bool bypassed = false;
    };

    class PillToggle : public juce::ToggleButton
    {
    public:
        explicit PillToggle(bool showOnOffText);
        void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

        const bool showText;
    };

    class Card : public juce::Component
    {
    public:
        Card(SketchEditor& ownerEditor, int section, const juce::String& cardTitle);
        void paint(juce::Graphics& g) override;
        void mouseDown(const juce::MouseEvent& e) override;
        void mouseDrag(const juce::MouseEvent& e) override;
        void mouseUp(const juce::MouseEvent& e) override;

        bool dragging = false;
        SketchEditor& owner;
        const int sectionIndex;
        const juce::String title;
        int number = 0;
        bool moduleOn = true;
        bool expanded = true;
    };

    // One parameter's label and its single control.
    struct ParamRow
    {
        juce::String paramID;
        std::unique_ptr<juce::Label> label;
        std::unique_ptr<juce::Slider> slider;
        std::unique_ptr<PillToggle> toggle;
        std::unique_ptr<juce::ComboBox> combo;
        std::unique_ptr<SliderLink> sliderAttachment;
        std::unique_ptr<ButtonLink> buttonAttachment;
        std::unique_ptr<ComboLink> comboAttachment;

        // Units of a card body row the control takes.
        int units() const { return paramID == "sq_type" || paramID == "drv_type" ? 2 : 1; }
        juce::Component* control() const;
    };

    // One module card, or the output group shown in the top bar (empty prefix, no card).
    struct Section
    {
        ~Section();

        juce::String prefix;
        juce::String title;
        int index = 0;
        std::unique_ptr<Card> card;
        std::unique_ptr<PillToggle> onToggle;
        std::unique_ptr<ButtonLink> onAttachment;
        std::vector<std::unique_ptr<ParamRow>> rows;
        bool expandOverride = false;
        int number = 0;
    };

    // Owned sections, destroyed from the last to the first.
    struct SectionList : std::vector<std::unique_ptr<Section>>
    {
        ~SectionList()
        {
            while (!empty())
                pop_back();
        }
    };

    explicit SketchEditor(SketchProcessor& engine);
    ~SketchEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void parameterChanged(const juce::String& parameterID, float newValue) override;
    void handleAsyncUpdate() override;
    void timerCallback() override;

    // --- sections and rows ------------------------------------------------------------------
    void buildSections();
    static juce::String sectionTitleFor(const juce::String& paramID);
    static juce::String labelFor(const juce::String& displayName);
    static juce::String formatKnobValue(double value);

    // --- layout -----------------------------------------------------------------------------
    void layoutCards();
    std::vector<int> visibleModuleOrder() const;
    bool moduleOrderLess(int a, int b) const;
    static bool isModuleOn(SketchProcessor& engine, const juce::String& prefix);
    bool isControlVisible(const ParamRow& row) const;
    static juce::String choiceText(SketchProcessor& engine, const juce::String& paramID);
    static void disableKeyboardFocus(juce::Component& root);

    static juce::Font labelFont();
    static juce::Font titleFont(float extraKerning);
    static juce::Font valueFont();
    // Width of the glyphs' bounding box, rounded up to a whole pixel.
    static int textWidth(const juce::Font& font, const juce::String& text);
    static int titleWidth();
    // The narrowest width at which the two-row top bar keeps its controls apart: at least 520,
    // more where the measured texts need it.
    int minimumWidth() const;

    // --- top bar ----------------------------------------------------------------------------
    // The poll's tick: what changed off the message thread, then the top bar.
    void pollTick();
    // Brings the controls and the card layout up to parameter changes made off the message thread.
    void showParameterChanges();
    void refreshFromProcessor();
    void initClicked();
    void copyStateToClipboard();
    void pasteStateFromClipboard();
    void saveSketchAs();
    void openLoadDialog();
    void stepSketch(int step);
    void selectSlot(int slot);
    void showCopyToMenu();
    juce::PopupMenu createCopyToMenu() const;
    void copyToMenuChosen(int result);
    void setLoudMatch();
    void toggleGlobalBypass();
    void afterChooser();
    static void focusHostWindow(juce::Component::SafePointer<SketchEditor> editor);

    // Loads a sketch file when it holds a state text; anything else leaves the state as it was.
    bool loadSketch(const juce::File& file);
    // True when the text names at least one parameter the engine takes from a state text.
    bool isStateText(const juce::String& text) const;
    static juce::File defaultSketchFolder();
    // The folder a dialog starts in when there is no current file: the default folder, created
    // when missing.
    static juce::File sketchFolderForDialog();
    // The file a save dialog's choice is written to: ".sketch" added when missing; none for a
    // cancelled dialog or a folder.
    static juce::File sketchSaveTarget(const juce::File& chosen);
    // The current sketch's file, or none when its path is not a usable absolute path.
    juce::File currentSketchFile();

    // A state text is a few kilobytes; anything far larger is not one and is not read.
    static constexpr juce::int64 maxStateTextBytes = 1 << 20;

    // One change gesture around one write of a normalised value, as a host expects from an editor.
    static void writeWithGesture(juce::RangedAudioParameter& p, float normalised);

    // --- card drag --------------------------------------------------------------------------
    void updateDropTarget(juce::Point<int> p);
    void toggleExpand(int sectionIndex);
    void finishDrag();

    // The parameters the card layout follows, in registration order.
    std::vector<juce::String> listenedParameterIDs() const;

    // ----------------------------------------------------------------------------------------
    // Members, in construction order.
    SketchProcessor& engine;
    std::unique_ptr<Lnf> lnf;
    juce::Component content;
    juce::Viewport viewport;
    DropLine dropLine;
    juce::TextButton copyStateButton{"Copy State"};
    juce::TextButton pasteStateButton{"Paste State"};
    juce::TextButton saveButton{"Save..."};
    juce::TextButton loadButton{"Load..."};
    juce::TextButton initButton{"Init"};
    SectionList sections;
    Section* outputSection = nullptr;
    std::unique_ptr<juce::FileChooser> chooser;
    std::unique_ptr<NameTag> nameTag;
    std::unique_ptr<TitleTag> titleTag;
    juce::TextButton prevButton{"<"};
    juce::TextButton nextButton{">"};
    juce::TextButton copyToButton{"Copy to"};
    juce::TextButton loudMatchButton{"Loud Match"};
    std::array<juce::TextButton, 4> slotButtons;
    Poll poll;
    // A listened parameter changed off the message thread: the poll lays the cards out again.
    std::atomic<bool> layoutStale{false};
    int barHeight = 56;
    int separatorX = 0;
    bool initArmed = false;
    int dragSection = -1;
    int dropIndex = -1;
    juce::Point<int> lastDragPoint;

    // Where the pointer last was on screen during a card drag: auto-scroll keeps the drop point
    // under it while the content moves.
    juce::Point<float> dragPointerOnScreen;

    // What a file dialog is asked for.
    struct ChooserRequest
    {
        juce::String title;
        juce::File start;
        int flags = 0;
    };

    // Platform services behind seams: tests supply the chosen file, the delayed calls and the
    // clipboard.
    struct Services
    {
        // Calls back with the chosen file, or with no file when the dialog was cancelled.
        std::function<void(const ChooserRequest&, std::function<void(const juce::File&)>)> chooseFile;
        std::function<void(int milliseconds, std::function<void()>)> callAfterDelay;
        std::function<void(const juce::String&)> copyText;
        std::function<juce::String()> pasteText;
    };
    Services platformServices();
    OwnedDelays delays; // before services: its calls go through them
    Services services = platformServices();

    // Accent of the whole editor and its three text shades.
    static constexpr juce::uint32 sketchAccent = 0xffe0a33e;
    static constexpr juce::uint32 sketchText = 0xffe6e4e0;
    static constexpr juce::uint32 sketchDimText = 0xff8a8a90;
    static constexpr juce::uint32 sketchMuted = 0xff5e5e66;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SketchEditor)
};
