#pragma once

#include "../product/BrizzPreset.h"
#include "BrizzDialog.h"
#include "BrizzLnf.h"
#include "EditorEnvironment.h"
#include "EditorFonts.h"
#include "../platform/OwnedDelays.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

class BrizzerProcessor;

// The editor's pictures, decoded once and shared by every open editor; freed with the last one.
// (The framework's image cache would keep a timer of its own running past the editor.)
struct EditorArtwork
{
    EditorArtwork();
    juce::Image background, logo;
};

// The closed hand shown while the lever is dragged: built at the first lever press and shared by
// every editor from then on.
juce::MouseCursor makeGrabCursor();
struct GrabCursor
{
    juce::MouseCursor cursor = makeGrabCursor();
};

// What a press started: nothing, the lever or one of the three knobs.
using DragKind = int;
enum : DragKind
{
    dragNone = 0,
    dragLever = 1,
    dragInput = 2,
    dragOutput = 3,
    dragMix = 4
};

// The product's editor: one custom-painted view in base units of 1200 by 900, shown at any width
// from 720 at 4:3. It has no child controls; presses and the wheel are hit-tested against fixed
// rectangles and everything visible is painted.
class VerarudOvovor : public juce::AudioProcessorEditor, public juce::Timer
{
public:
    class SizeConstrainer : public juce::ComponentBoundsConstrainer
    {
    public:
        ~SizeConstrainer() override = default;
        void resizeStart() override;
        void resizeEnd() override;

        std::function<void()> onResizeStart, onResizeEnd;
    };

    explicit VerarudOvovor(BrizzerProcessor& processor,
                           EditorEnvironment environment = EditorEnvironment::system());
    ~VerarudOvovor() override;

    void mouseMove(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;
    void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void parentHierarchyChanged() override;
    void paint(juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    // Sizing and the settings file.
    std::optional<EditorDisplay> findEditorDisplay() const;
    juce::String displaySizeKey() const;
    int screenFitWidth() const;
    int storedWidthForDisplay();
    void storeWidth();
    void checkDisplaySize();
    void deriveSizeLimits();

    // Header menus: built here, shown through the environment, answered later.
    void showSizeMenu();
    void showLogoMenu();
    juce::PopupMenu buildSizeMenu() const;
    juce::PopupMenu buildLogoMenu() const;
    void handleSizeMenuResult(int id);
    void handleLogoMenuResult(int id);

    // Preset list, bar and menu.
    static std::vector<BrizzPreset> makeFactoryPresets();
    void rebuildPresetList();
    int currentPresetIndex() const;
    void applyPreset(const BrizzPreset& preset);
    BrizzPreset currentSettingsAsPreset(const juce::String& name) const;
    void showPresetMenu();
    juce::PopupMenu buildPresetMenu(int current);
    void handlePresetMenuResult(int result, int current);
    const std::vector<BrizzPreset>& presetList() const { return presets; }

    // Preset menu actions, prompts and file actions.
    enum PresetAction
    {
        saveAsAction = 1001,
        renameAction = 1002,
        deleteAction = 1003,
        showFolderAction = 1004,
        saveDefaultAction = 1005,
        resetDefaultAction = 1006
    };
    int presetActionId(int action) const; // the menu id of an action for the current list
    void runPresetAction(int action, int current);
    void promptSaveAs(const juce::String& initialText);
    void promptRename(const BrizzPreset& preset);
    void promptDelete(const BrizzPreset& preset);
    void confirmReplace(const juce::String& name, std::function<void()> followUp);
    static juce::String factoryNameClash(const juce::String& text);
    static juce::File presetFileFor(const juce::String& name);
    void saveCurrentAs(const juce::String& name);
    static void renamePreset(juce::Component::SafePointer<VerarudOvovor> editor, const BrizzPreset& preset,
                             const juce::String& name);
    void saveAsDefault();
    void resetDefault();
    void showPresetsFolder();

    // The in-view dialog.
    void openDialog(std::unique_ptr<BrizzDialog> d);
    void showMessage(const juce::String& title, const juce::String& message);
    void handKeyFocusBack();
    static void restoreHostKeyWindow(juce::Component::SafePointer<VerarudOvovor> editor);
    BrizzDialog* getDialog() const { return dialog.get(); }

    // Lever hit tests in base units.
    bool hitLeverHandle(juce::Point<int> p) const;

    // The whole view drawn part by part, without the held pictures (what a settling size shows).
    void paintDirect(juce::Graphics& g) { paintParts(g, allParts); }

    // Read by painting and tests.
    float getScale() const { return scale; }
    double getAnimTime() const { return animTime; }
    float getLampLevel() const { return lampLevel; }
    float getInputDisplay() const { return inputDisplay; }
    float getOutputDisplay() const { return outputDisplay; }
    float getMixDisplay() const { return mixDisplay; }
    DragKind getDragKind() const { return dragKind; }
    bool isLeverHovered() const { return leverHover; }
    BrizzLnf& getLnf() { return *lnf; }
    SizeConstrainer& getSizeConstrainer() { return constrainer; }
    const juce::String& getDisplayKey() const { return displayKey; }
    bool isSizeSettling() const { return sizeSettling; }
    // What the last timer tick asked to repaint, in editor pixels (empty: nothing visible moved).
    const juce::RectangleList<int>& lastTickRepaintArea() const { return lastTickRepaint; }
    juce::Point<int> backgroundCacheSize() const
    {
        return {backgroundCache.getWidth(), backgroundCache.getHeight()};
    }
    // How long after the last size change the exact size is rendered, when no corner drag frames it.
    static constexpr double sizeSettleSeconds = 0.25;
    juce::PropertiesFile* getSettings() { return settings.get(); }

    // Menu labels and addresses.
    static constexpr const char* sizeMenuHeader = "Window size";
    static constexpr const char* fitScreenLabel = "Fit this screen";
    static constexpr const char* tooLargeSuffix = "  - doesn't fit this screen";
    static constexpr const char* makerHomePage = "https://ostrel.example/";
    static constexpr const char* gettingStartedPage = "https://ostrel.example/vidu-brizzer/getting-started";
    static constexpr const char* makerAddressLabel = "ostrel.example";

private:
    juce::Point<int> basePoint(const juce::MouseEvent&) const;
    juce::RangedAudioParameter* param(const char* id) const;
    float rawValue(const char* id) const;
    void setParameterPlain(const char* id, float plain);
    void resetParameter(const char* id);
    void toggleParameter(const char* id);
    void markLeverTouched();
    void endOpenGesture();
    void closeDialog();
    void setEditorWidth(int w);
    void paintLogo(juce::Graphics&);
    void paintBackground(juce::Graphics&);
    void paintHandle(juce::Graphics&, float leverY);
    void paintSteam(juce::Graphics&, float heat, bool extraOn);

    // Everything paint reads that a tick does not animate: any change repaints the whole view.
    struct PaintedState
    {
        float brizz;
        int flavour, os;
        bool bypassed, extraOn, leverHover;
        DragKind dragKind;
        juce::String presetName, leverTouched;
        bool operator==(const PaintedState&) const = default;
    };
    PaintedState paintedState() const;
    // Everywhere the visible steam wisps can be at a heat, in base units.
    juce::RectangleList<float> steamArea(float heat, bool extraOn) const;

    // The picture in parts. The still parts are held as pictures per size and state; a tick
    // draws only the moving ones (glow colour, steam, lever, knob pointers), each alone in a box
    // of its own, so no pixel depends on what area a repaint covers.
    enum PaintPart : int
    {
        partBackground = 1,
        partGlow = 2,
        partStill = 4, // slices and rims, rows, icons, texts, logo, panel, veil
        partSteam = 8,
        partLever = 16,
        partInput = 32,
        partOutput = 64,
        partMix = 128,
        allParts = 255
    };
    void paintParts(juce::Graphics&, int parts);
    // What a paint reads of the parameters, and what it derives from them.
    struct PaintValues
    {
        float brizz;
        int flavour, os;
        bool bypassed, extraOn;
        float heat, lift, leverY;
    };
    PaintValues paintValues() const;
    // The parts a paint draws: those asked for that meet the area being painted.
    struct ShownParts
    {
        bool still, glow, slices, steam, lever, flavours, input, output, power, preset, os, mix, size, logo,
            panel;
    };
    ShownParts shownParts(juce::Graphics&, int parts, const PaintValues&) const;
    // What the moving parts show; equal values, equal pixels.
    struct MovingLook
    {
        juce::uint32 glow = 0;               // the glow's colour, 0 without glow
        double steamTime = -1.0;             // the steam's clock, -1 without steam
        std::array<juce::uint32, 3> lever{}; // lamp stroke, bar and handle face colours
        std::array<float, 3> pointers{};     // input, output, mix
        bool operator==(const MovingLook&) const = default;
    };
    MovingLook movingLook(const PaintedState& state) const;
    // A moving part's box in editor pixels (empty when the part is not shown).
    juce::Rectangle<int> partBox(int part, const PaintedState& state) const;
    juce::Rectangle<int> pixelBox(juce::Rectangle<float> base) const;

    struct GlowPixel
    {
        juce::uint32 offset;  // in the still picture
        juce::uint8 under[3]; // the background, r g b
        juce::uint8 coverage; // of the glow's outline
        juce::uint8 over[4];  // what lies over the glow, premultiplied r g b a
    };
    struct MovingPicture
    {
        juce::Rectangle<int> box;
        juce::Image image; // RGB: copied, never blended
        MovingLook drawnFor;
        bool drawn = false;
    };
    struct PaintCache
    {
        bool valid = false;
        PaintedState state{};
        juce::Point<int> size;
        juce::Image still; // RGB: the view without its moving parts, the glow at glowColour
        juce::Rectangle<int> glowBox;
        std::vector<GlowPixel> glowPixels;  // the pixels whose colour depends on the glow's
        juce::RectangleList<int> glowBands; // rows holding them
        juce::uint32 glowColour = 0;
        bool glowApplied = false;
        juce::Image coverage, over; // scratch, reused
        MovingPicture steam, lever, input, output, mix;
    };
    void refreshPaintCache();
    void drawStill(juce::Graphics& g) const;
    void buildStill(const PaintedState& state);
    void applyGlow(juce::uint32 colour);
    void drawMovingPicture(MovingPicture& picture, int part, const MovingLook& look);
    juce::Rectangle<int> menuTarget(juce::Rectangle<float> area, int minimumWidth) const;
    juce::PopupMenu::Options menuOptions(juce::Rectangle<int> target, int minimumWidth) const;

    OwnedDelays delays; // before env: the system's delayed calls run here
    EditorEnvironment env;
    TypefaceHold typefaces;
    juce::SharedResourcePointer<EditorArtwork> artwork;

    BrizzerProcessor& processor;
    juce::Image backgroundImage;
    std::array<juce::Path, 4> heatingPaths;
    std::array<juce::Path, 4> steamPaths;
    DragKind dragKind = dragNone;
    bool leverHover = false;
    float dragStartValue = 0.0f;
    int dragStartY = 0;
    // Where the drag measures from: the pointer's height for a knob, the lever value under the
    // pointer for the lever. When shift changes, the anchor moves to the previous event's pointer
    // and dragStartValue to the value set there, so switching between coarse and fine never makes
    // the value jump.
    float dragAnchor = 0.0f;
    float dragLast = 0.0f; // the previous event's pointer, measured like dragAnchor
    bool dragShift = false;
    std::vector<BrizzPreset> presets;
    double animTime = 0.0;
    float lampLevel = 0.0f;
    float inputDisplay = 0.5f;
    float outputDisplay = 0.5f;
    float mixDisplay = 1.0f;
    double lastTickSeconds = 0.0;
    bool animating = false;
    float scale = 1.0f;
    std::unique_ptr<juce::PropertiesFile> settings;
    bool displayCheckPosted = false;
    juce::String displayKey;
    SizeConstrainer constrainer;
    int resizeStartWidth = 0;
    std::unique_ptr<BrizzLnf> lnf;
    std::unique_ptr<BrizzDialog> dialog;
    juce::Image logoImage;
    juce::Image logoCache;
    juce::Image backgroundCache; // the background at the device's pixel size
    // While the size changes (a corner drag, or a host resizing the window) the cached pictures
    // are drawn stretched: bringing the background to each new size takes far longer than a
    // frame. The exact size is rendered once the size has settled.
    bool sizeSettling = false;
    // The frame-sized stand-in, held while the size changes so a drag's frames map no new memory.
    juce::Image stretchPicture;
    void reserveStretchPicture(int w, int h);
    bool cornerDragging = false;
    double sizeChangedSeconds = 0.0;
    juce::Point<int> paintedSize;
    std::optional<PaintedState> lastPaintedState;
    juce::RectangleList<int> lastTickRepaint;
    PaintCache cache;
    std::unique_ptr<juce::SharedResourcePointer<GrabCursor>> grabCursor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VerarudOvovor)
};

// Sizing rules for a display (none: no display found).
int fitWidth(const std::optional<EditorDisplay>& display);
int defaultWidth(const std::optional<EditorDisplay>& display);

// The heat of a macro amount: 0 at 0, 0.65 at 0.8, 1 at 1.
float brizzHeat(float brizz);
// Slice colour of a flavour at a heat from 0 to 1.
juce::Colour brizzColour(int flavour, float x);
juce::String presetNameProperty(const BrizzerProcessor& processor);

// The preset list's reader for one file: missing attributes take defaults and values are clamped
// into range; false only for a file that does not parse or has another root element.
bool readPresetLeniently(const juce::File& file, BrizzPreset& out);
