/*
 * Declares how JUCE's widgets are measured and painted for the product editor. JUCE calls the
 * overrides itself while it lays out and draws buttons, alert windows, text editors, menus, combo
 * boxes, title bars and meters, so their signatures have to match the framework's. Section headers
 * take another route: addSectionHeader puts a custom component into the menu, and that component
 * reaches back to this object through a weak reference. Menu and dialog sizes share menuScale, so
 * it has to be set before a menu is measured.
 */
#pragma once

#include "EditorFonts.h"

#include <juce_gui_basics/juce_gui_basics.h>

// The product editor's look for the framework's widgets: its palette and Jost, every menu and
// dialog size multiplied by menuScale.
class BrizzLnf : public juce::LookAndFeel_V4
{
public:
    BrizzLnf();
    ~BrizzLnf() override;

    // A plain multiplier that accepts any float; clampMenuScale gives the range meant for it.
    float menuScale = 1.0f;

    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour&, bool highlighted,
                              bool down) override;
    juce::Font getTextButtonFont(juce::TextButton&, int buttonHeight) override;
    void drawButtonText(juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
    void drawTickBox(juce::Graphics&, juce::Component&, float x, float y, float w, float h, bool ticked,
                     bool enabled, bool highlighted, bool down) override;
    void drawAlertBox(juce::Graphics&, juce::AlertWindow&, const juce::Rectangle<int>& textArea,
                      juce::TextLayout&) override;
    int getAlertWindowButtonHeight() override { return 36; }
    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;
    void fillTextEditorBackground(juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawTextEditorOutline(juce::Graphics&, int width, int height, juce::TextEditor&) override;
    // JUCE's menus call the WithOptions forms, whose defaults forward to older forms without
    // options. Overriding here replaces that forwarding, so an override of an older form would no
    // longer be reached.
    void drawPopupMenuBackgroundWithOptions(juce::Graphics&, int width, int height,
                                            const juce::PopupMenu::Options&) override;
    void drawPopupMenuItemWithOptions(juce::Graphics&, const juce::Rectangle<int>& area, bool highlighted,
                                      const juce::PopupMenu::Item&, const juce::PopupMenu::Options&) override;
    void drawPopupMenuSectionHeaderWithOptions(juce::Graphics&, const juce::Rectangle<int>& area,
                                               const juce::String& sectionName,
                                               const juce::PopupMenu::Options&) override;
    juce::Font getPopupMenuFont() override;
    void drawPopupMenuUpDownArrowWithOptions(juce::Graphics&, int width, int height, bool isUp,
                                             const juce::PopupMenu::Options&) override;
    // The result goes out through idealWidth and idealHeight; JUCE sizes the menu window from
    // these before anything is painted.
    void getIdealPopupMenuItemSizeWithOptions(const juce::String& text, bool isSeparator, int standardHeight,
                                              int& idealWidth, int& idealHeight,
                                              const juce::PopupMenu::Options&) override;
    // JUCE 7.0.5 has no overridable header size: menus add headers through addSectionHeader below,
    // whose component asks this.
    void getIdealPopupMenuSectionHeaderSize(const juce::String& text, int& idealWidth, int& idealHeight);
    void preparePopupMenuWindow(juce::Component&) override {}
    int getPopupMenuBorderSizeWithOptions(const juce::PopupMenu::Options&) override;
    void drawComboBox(juce::Graphics&, int width, int height, bool down, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont(juce::ComboBox&) override;
    void positionComboBoxText(juce::ComboBox&, juce::Label&) override;
    juce::Font getLabelFont(juce::Label&) override;
    void drawDocumentWindowTitleBar(juce::DocumentWindow&, juce::Graphics&, int w, int h, int titleX,
                                    int titleW, const juce::Image* icon, bool titleOnLeft) override;
    void drawLevelMeter(juce::Graphics&, int width, int height, float level) override;

    // Adds a section header sized exactly as getIdealPopupMenuSectionHeaderSize says.
    void addSectionHeader(juce::PopupMenu& menu, const juce::String& title);
    // The menu scale for an editor scale.
    static float clampMenuScale(float editorScale) { return juce::jlimit(0.8f, 1.5f, editorScale); }

    juce::Font menuItemFont() const;
    juce::Font sectionHeaderFont() const;

    // The custom component of a section header item (tests look for it).
    struct SectionHeader : juce::PopupMenu::CustomComponent
    {
        SectionHeader(BrizzLnf& lnf, const juce::String& title);
        // The weak reference reads as null once the look-and-feel is destroyed, so code here and
        // in paint has to test it at each use. It points to the base class, so reaching BrizzLnf's
        // own methods takes a cast.
        void getIdealSize(int& idealWidth, int& idealHeight) override;
        void paint(juce::Graphics& g) override;
        // The menu may outlive the editor that owns the look-and-feel.
        juce::WeakReference<juce::LookAndFeel> lnf;
    };

private:
    // Keeps the shared typefaces loaded between the short holds taken by the font functions;
    // without a lasting hold they could be parsed again for the next font.
    TypefaceHold typefaces;
};
