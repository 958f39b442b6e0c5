/*
 * Paints the editor's buttons, fields, menus, alerts, combo boxes, title bar and level meter with
 * cream surfaces, ink lines and text, and amber for what is active or chosen. JUCE calls the
 * overrides, asking for a menu's sizes before it paints the menu, so the measuring methods must
 * keep to the fonts, upper case and margins of the drawing ones. menuScale is shared state read at
 * each call: menus, text editors and buttons from 30 pixels high follow it, while alerts, tick
 * boxes, combo boxes and the meter have fixed sizes.
 */
#include "BrizzLnf.h"

#include "EditorLayout.h"

#include <cmath>

using namespace brizz;

namespace
{
const juce::Colour dimmedInk = inkColour.withAlpha((juce::uint8)0x59);

// JUCE's isEnabled() is also false when a parent is disabled, so controls in a disabled panel are
// dimmed as well.
bool effectivelyEnabled(const juce::Component& c)
{
    return c.isEnabled();
}

// An outline of thickness t drawn inside a w by h box: the rectangle inset by t / 2.
juce::Rectangle<float> insetBox(float w, float h, float t)
{
    // A stroke lies half on each side of its path. For w = 100 and t = 2 the rectangle runs from 1
    // to 99 and the stroke covers 0 to 100, so nothing is cut off at the component's edge.
    return {t / 2.0f, t / 2.0f, juce::jmax(0.0f, w - t), juce::jmax(0.0f, h - t)};
}

// Joins the points in the order given, with rounded corners and ends; used for ticks and arrows,
// which are open lines and not filled shapes.
void strokePolyline(juce::Graphics& g, std::initializer_list<juce::Point<float>> points, float thickness)
{
    juce::Path p;
    bool first = true;
    for (auto pt : points)
    {
        if (first)
            p.startNewSubPath(pt);
        else
            p.lineTo(pt);
        first = false;
    }
    g.strokePath(
        p, juce::PathStrokeType(thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}
} // namespace

BrizzLnf::BrizzLnf()
{
    // The nine colours go by position: window, widget and menu background, outline, default text,
    // default fill, highlighted text, highlighted fill, menu text. This call sets JUCE's component
    // colours afresh from the scheme, so it must come before the single colours below.
    setColourScheme({creamColour, creamColour, creamColour, inkColour, inkColour, amberColour, inkColour,
                     amberColour, inkColour});
    // Text that asks for the default sans serif face gets this one too. Only the typeface is
    // taken, so the size 10 has no effect.
    setDefaultSansSerifTypeface(jostRegular(10.0f).getTypefacePtr());

    // The menu background is kept just short of opaque (0xfc of 0xff) because JUCE makes the menu
    // window opaque for an opaque colour, and the area outside the rounded corners is never
    // painted.
    const std::pair<int, juce::Colour> colours[] = {
        {juce::TextEditor::backgroundColourId, creamColour},
        {juce::TextEditor::textColourId, inkColour},
        {juce::TextEditor::highlightColourId, amberColour.withAlpha((juce::uint8)0x8c)},
        {juce::TextEditor::highlightedTextColourId, inkColour},
        {juce::TextEditor::outlineColourId, inkColour},
        {juce::TextEditor::focusedOutlineColourId, inkColour},
        {juce::CaretComponent::caretColourId, amberColour.darker(0.15f)},
        {juce::TextButton::buttonColourId, creamColour},
        {juce::TextButton::buttonOnColourId, amberColour},
        {juce::TextButton::textColourOffId, inkColour},
        {juce::TextButton::textColourOnId, inkColour},
        {juce::AlertWindow::backgroundColourId, creamColour},
        {juce::AlertWindow::textColourId, inkColour},
        {juce::AlertWindow::outlineColourId, inkColour},
        {juce::ComboBox::backgroundColourId, creamColour},
        {juce::ComboBox::textColourId, inkColour},
        {juce::ComboBox::outlineColourId, inkColour},
        {juce::ComboBox::arrowColourId, inkColour},
        {juce::ComboBox::focusedOutlineColourId, inkColour},
        {juce::Label::textColourId, inkColour},
        {juce::ToggleButton::textColourId, inkColour},
        {juce::ToggleButton::tickColourId, inkColour},
        {juce::ToggleButton::tickDisabledColourId, dimmedInk},
        {juce::ListBox::backgroundColourId, creamColour},
        {juce::ListBox::textColourId, inkColour},
        {juce::ListBox::outlineColourId, inkColour},
        {juce::ScrollBar::thumbColourId, inkColour.withAlpha((juce::uint8)0x73)},
        {juce::ResizableWindow::backgroundColourId, creamColour},
        {juce::DocumentWindow::textColourId, inkColour},
        {juce::PopupMenu::backgroundColourId, creamColour.withAlpha((juce::uint8)0xfc)},
        {juce::PopupMenu::textColourId, inkColour},
        {juce::PopupMenu::headerTextColourId, inkColour},
        {juce::PopupMenu::highlightedBackgroundColourId, amberColour},
        {juce::PopupMenu::highlightedTextColourId, inkColour},
    };
    for (const auto& [id, colour] : colours)
        setColour(id, colour);
}

BrizzLnf::~BrizzLnf() = default;

// Shared by drawing and width measuring, which must agree or item texts would be cut short.
juce::Font BrizzLnf::menuItemFont() const
{
    const float ms = menuScale;
    return jostRegularKerned(17.0f * ms, (1.2f * ms) / (17.0f * ms));
}

juce::Font BrizzLnf::sectionHeaderFont() const
{
    const float ms = menuScale;
    return jostRegularKerned(13.0f * ms, (2.0f * ms) / (13.0f * ms));
}

void BrizzLnf::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                    bool highlighted, bool down)
{
    const float h = (float)button.getHeight();
    // From 30 pixels up a button counts as large and its outline follows menuScale; smaller ones
    // keep a fixed 1.5. getTextButtonFont() splits at the same height.
    const float t = button.getHeight() >= 30 ? 2.49f * menuScale : 1.5f;
    const auto r = insetBox((float)button.getWidth(), h, t);
    const float corner = r.getHeight() / 2.0f;

    // Leaves before the fill is chosen, so a disabled button shows neither amber nor a reaction to
    // the mouse.
    if (!effectivelyEnabled(button))
    {
        g.setColour(creamColour);
        g.fillRoundedRectangle(r, corner);
        g.setColour(dimmedInk);
        g.drawRoundedRectangle(r, corner, t);
        return;
    }

    // Two ways to be the main button: the property BrizzDialog sets on its OK button, or a
    // registered Return shortcut.
    const bool primary = (bool)button.getProperties()["primary"] ||
                         button.isRegisteredForShortcut(juce::KeyPress(juce::KeyPress::returnKey));
    juce::Colour fill;
    // Pressed is tested before highlighted because a pressed button normally has the mouse over it
    // as well. Main and switched-on buttons start at amber and darken in two steps; the others go
    // from cream to amber to one step darker.
    if (primary || button.getToggleState())
        fill = down ? amberColour.darker(0.16f) : highlighted ? amberColour.darker(0.07f) : amberColour;
    else
        fill = down ? amberColour.darker(0.07f) : highlighted ? amberColour : creamColour;
    g.setColour(fill);
    g.fillRoundedRectangle(r, corner);
    g.setColour(inkColour);
    g.drawRoundedRectangle(r, corner, t);
}

juce::Font BrizzLnf::getTextButtonFont(juce::TextButton&, int buttonHeight)
{
    if (buttonHeight >= 30)
        return jostRegularKerned(15.0f * menuScale, (1.8f * menuScale) / (15.0f * menuScale));
    // Small buttons take 0.58 of their height up to 11: a height of 16 gives 9.28, and from 19
    // upwards it stays at 11. The spacing stays 0.7 pixels because it is divided by the size.
    const float s = juce::jmin(0.58f * (float)buttonHeight, 11.0f);
    return jostRegularKerned(s, 0.7f / s);
}

void BrizzLnf::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setFont(getTextButtonFont(button, button.getHeight()));
    g.setColour(effectivelyEnabled(button) ? inkColour : dimmedInk);
    // Keeps the text clear of the round ends: 13 pixels on each side at height 42. Text that is
    // still too wide is squeezed to no less than 70 percent.
    const int inset = juce::roundToInt(0.3f * (float)button.getHeight());
    g.drawFittedText(button.getButtonText().toUpperCase(),
                     {inset, 0, juce::jmax(0, button.getWidth() - 2 * inset), button.getHeight()},
                     juce::Justification::centred, 1, 0.7f);
}

// The tick's three points are fractions of the box, so it grows with the box, while the stroke
// widths stay fixed. Either the flag or the component's own state can dim it.
void BrizzLnf::drawTickBox(juce::Graphics& g, juce::Component& c, float x, float y, float w, float h,
                           bool ticked, bool enabled, bool, bool)
{
    const juce::Rectangle<float> b{x + 0.75f, y + 0.75f, juce::jmax(0.0f, w - 1.5f),
                                   juce::jmax(0.0f, h - 1.5f)};
    g.setColour(enabled && effectivelyEnabled(c) ? inkColour : dimmedInk);
    g.drawRoundedRectangle(b, 0.3f * b.getHeight(), 1.5f);
    if (ticked)
        strokePolyline(g,
                       {{b.getX() + 0.24f * b.getWidth(), b.getY() + 0.5f * b.getHeight()},
                        {b.getX() + 0.43f * b.getWidth(), b.getY() + b.getHeight() - 0.26f * b.getHeight()},
                        {b.getX() + b.getWidth() - 0.22f * b.getWidth(), b.getY() + 0.24f * b.getHeight()}},
                       1.8f);
}

void BrizzLnf::drawAlertBox(juce::Graphics& g, juce::AlertWindow& window,
                            const juce::Rectangle<int>& textArea, juce::TextLayout& layout)
{
    // The inset is half the 2.49 outline, rounded up. Nothing here follows menuScale, which
    // matches the fixed sizes of the three alert fonts below.
    const juce::Rectangle<float> r{1.25f, 1.25f, juce::jmax(0.0f, (float)window.getWidth() - 2.5f),
                                   juce::jmax(0.0f, (float)window.getHeight() - 2.5f)};
    g.setColour(creamColour);
    g.fillRoundedRectangle(r, 16.0f);
    g.setColour(inkColour);
    g.drawRoundedRectangle(r, 16.0f, 2.49f);
    layout.draw(g, textArea.toFloat());
}

juce::Font BrizzLnf::getAlertWindowTitleFont()
{
    return jostRegularKerned(18.0f, 1.0f / 6.0f);
}
juce::Font BrizzLnf::getAlertWindowMessageFont()
{
    return jostRegularKerned(15.0f, 0.02f);
}
juce::Font BrizzLnf::getAlertWindowFont()
{
    return jostRegular(14.0f);
}

void BrizzLnf::fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor&)
{
    // Must use the same inset as drawTextEditorOutline(), or the cream would show outside the
    // outline or leave a gap within it.
    const auto r = insetBox((float)width, (float)height, 2.49f * menuScale);
    g.setColour(creamColour);
    g.fillRoundedRectangle(r, r.getHeight() / 2.0f);
}

void BrizzLnf::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor&)
{
    const float t = 2.49f * menuScale;
    const auto r = insetBox((float)width, (float)height, t);
    g.setColour(inkColour);
    g.drawRoundedRectangle(r, r.getHeight() / 2.0f, t);
}

// The fill is inset and rounded like the outline, so the window's corners stay unpainted and
// see-through where the system allows it.
void BrizzLnf::drawPopupMenuBackgroundWithOptions(juce::Graphics& g, int width, int height,
                                                  const juce::PopupMenu::Options&)
{
    const float t = 2.49f * menuScale;
    const auto r = insetBox((float)width, (float)height, t);
    g.setColour(creamColour);
    g.fillRoundedRectangle(r, 16.0f * menuScale);
    g.setColour(inkColour);
    g.drawRoundedRectangle(r, 16.0f * menuScale, t);
}

// An item has three columns: 40 units on the left for the tick, the text, and 32 on the right for
// the submenu arrow. getIdealPopupMenuItemSizeWithOptions() adds the same 72 to the text width.
void BrizzLnf::drawPopupMenuItemWithOptions(juce::Graphics& g, const juce::Rectangle<int>& area,
                                            bool highlighted, const juce::PopupMenu::Item& item,
                                            const juce::PopupMenu::Options&)
{
    const float ms = menuScale;
    const auto a = area.toFloat();
    const float x = a.getX(), y = a.getY(), w = a.getWidth(), h = a.getHeight();

    if (item.isSeparator)
    {
        g.setColour(inkColour.withAlpha((juce::uint8)0x73));
        g.fillRect(
            juce::Rectangle<float>{x + 14.0f * ms, y + (h - 1.88f * ms) / 2.0f, w - 28.0f * ms, 1.88f * ms});
        return;
    }
    // Disabled items get no amber row under the mouse, so they do not look as if they could be
    // chosen.
    if (highlighted && item.isEnabled)
    {
        const juce::Rectangle<float> row{x + 6.0f * ms, y + 2.0f * ms, juce::jmax(0.0f, w - 12.0f * ms),
                                         juce::jmax(0.0f, h - 4.0f * ms)};
        g.setColour(amberColour);
        g.fillRoundedRectangle(row, row.getHeight() / 2.0f);
    }
    const auto textColour = item.isEnabled ? inkColour : dimmedInk;
    g.setColour(textColour);
    if (item.isTicked)
    {
        // Centre of the tick, 21 units in and about the middle of the 40 unit column; the points
        // are offsets from it.
        const juce::Point<float> c{x + 21.0f * ms, y + h / 2.0f};
        strokePolyline(g,
                       {c + juce::Point<float>{-5.5f * ms, -0.5f * ms},
                        c + juce::Point<float>{-1.5f * ms, 4.5f * ms},
                        c + juce::Point<float>{6.0f * ms, -4.5f * ms}},
                       2.2f * ms);
    }
    if (item.subMenu != nullptr)
    {
        const juce::Point<float> c{x + w - 20.0f * ms, y + h / 2.0f};
        strokePolyline(g,
                       {c + juce::Point<float>{-3.0f * ms, -6.0f * ms},
                        c + juce::Point<float>{3.0f * ms, 0.0f},
                        c + juce::Point<float>{-3.0f * ms, 6.0f * ms}},
                       2.2f * ms);
    }
    // The tick and the arrow are drawn in the text colour set above, so a disabled item is dimmed
    // as a whole.
    g.setFont(menuItemFont());
    g.drawText(item.text.toUpperCase(),
               juce::Rectangle<float>{x + 40.0f * ms, y,
                                      juce::jmax(0.0f, juce::jmax(0.0f, w - 40.0f * ms) - 32.0f * ms), h},
               juce::Justification::centredLeft, true);
}

// The text starts at the same 40 units as the items, so headers line up with them. The 6 units
// taken off the top push it down towards the items it introduces.
void BrizzLnf::drawPopupMenuSectionHeaderWithOptions(juce::Graphics& g, const juce::Rectangle<int>& area,
                                                     const juce::String& sectionName,
                                                     const juce::PopupMenu::Options&)
{
    const float ms = menuScale;
    const auto a = area.toFloat();
    g.setColour(inkColour.withAlpha((juce::uint8)0x8c));
    g.setFont(sectionHeaderFont());
    g.drawText(sectionName.toUpperCase(),
               juce::Rectangle<float>{a.getX() + 40.0f * ms, a.getY() + 6.0f * ms,
                                      juce::jmax(0.0f, a.getWidth() - 40.0f * ms),
                                      juce::jmax(0.0f, a.getHeight() - 6.0f * ms)},
               juce::Justification::centredLeft, false);
}

juce::Font BrizzLnf::getPopupMenuFont()
{
    return menuItemFont();
}

void BrizzLnf::drawPopupMenuUpDownArrowWithOptions(juce::Graphics& g, int width, int height, bool isUp,
                                                   const juce::PopupMenu::Options&)
{
    // e flips the arrow vertically: with -1 the middle point lies 3 units above the centre and the
    // ends 3 below, so it points up.
    const float ms = menuScale, e = isUp ? -1.0f : 1.0f;
    const float cx = (float)width / 2.0f, cy = (float)height / 2.0f;
    g.setColour(inkColour);
    strokePolyline(g,
                   {{cx - 6.0f * ms, cy - 3.0f * ms * e},
                    {cx, cy + 3.0f * ms * e},
                    {cx + 6.0f * ms, cy - 3.0f * ms * e}},
                   2.2f * ms);
}

void BrizzLnf::getIdealPopupMenuItemSizeWithOptions(const juce::String& text, bool isSeparator, int,
                                                    int& idealWidth, int& idealHeight,
                                                    const juce::PopupMenu::Options&)
{
    if (isSeparator)
    {
        // The width is only a small minimum, since the separator's line stretches to the width of
        // its row.
        idealWidth = 50;
        idealHeight = juce::roundToInt(13.0f * menuScale);
        return;
    }
    idealHeight = juce::roundToInt(34.0f * menuScale);
    // Measured in upper case because that is how it is drawn. At scale 1 a text 100 wide asks for
    // 172, which leaves exactly 100 between the two side columns.
    idealWidth = juce::roundToInt(72.0f * menuScale + menuItemFont().getStringWidthFloat(text.toUpperCase()));
}

void BrizzLnf::getIdealPopupMenuSectionHeaderSize(const juce::String& text, int& idealWidth, int& idealHeight)
{
    idealHeight = juce::roundToInt(30.0f * menuScale);
    // 48 is the 40 unit left margin plus 8 to spare on the right.
    idealWidth =
        juce::roundToInt(48.0f * menuScale + sectionHeaderFont().getStringWidthFloat(text.toUpperCase()));
}

int BrizzLnf::getPopupMenuBorderSizeWithOptions(const juce::PopupMenu::Options&)
{
    return juce::roundToInt(8.0f * menuScale);
}

// The arrow is sized and placed from the height alone: at height 30 its centre is 16.5 from the
// right edge and it reaches 5.76 to either side.
void BrizzLnf::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int,
                            juce::ComboBox& box)
{
    const juce::Rectangle<float> r{0.75f, 0.75f, juce::jmax(0.0f, (float)width - 1.5f),
                                   juce::jmax(0.0f, (float)height - 1.5f)};
    g.setColour(creamColour);
    g.fillRoundedRectangle(r, r.getHeight() / 2.0f);
    const auto outline = effectivelyEnabled(box) ? inkColour : dimmedInk;
    g.setColour(outline);
    g.drawRoundedRectangle(r, r.getHeight() / 2.0f, 1.5f);
    const float s = 0.12f * (float)height, cx = (float)width - 0.55f * (float)height,
                cy = 0.5f * (float)height;
    strokePolyline(g, {{cx - 1.6f * s, cy - 0.8f * s}, {cx, cy + 0.8f * s}, {cx + 1.6f * s, cy - 0.8f * s}},
                   1.5f);
}

juce::Font BrizzLnf::getComboBoxFont(juce::ComboBox&)
{
    return jostRegular(10.0f).withHeight(15.0f);
}

void BrizzLnf::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    const int h = box.getHeight(), w = box.getWidth();
    // Starts half a height in, past the round end, and leaves a full height free on the right for
    // the arrow: for 150 by 30 the label runs from 15 to 120, and the arrow begins near 128.
    label.setBounds(h / 2, 1, w - h - h / 2, h - 2);
    const auto font = getComboBoxFont(box);
    // Comparing first avoids a needless repaint when a new layout leaves the font as it was.
    if (label.getFont() != font)
    {
        label.setFont(font);
        label.repaint();
    }
}

// Keeps the height the label was given and replaces its typeface, so a label's size can still be
// set where it is created.
juce::Font BrizzLnf::getLabelFont(juce::Label& label)
{
    return jostRegular(label.getFont().getHeight());
}

void BrizzLnf::drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h, int,
                                          int, const juce::Image*, bool)
{
    g.setColour(creamColour);
    g.fillAll();
    g.setColour(inkColour.withAlpha((juce::uint8)0x73));
    g.fillRect(juce::Rectangle<float>{0.0f, (float)h - 1.25f, (float)w, 1.25f});
    // Half the bar's height up to 13: a bar 20 high gets size 10, and from 26 upwards the size
    // stays the same. The title is centred over the whole bar, whatever room the buttons take.
    const float s = juce::jmin(0.5f * (float)h, 13.0f);
    g.setFont(jostRegularKerned(s, 2.4f / s));
    g.setColour(inkColour);
    g.drawText(window.getName().toUpperCase(), juce::Rectangle<int>{0, 0, w, h}, juce::Justification::centred,
               true);
}

void BrizzLnf::drawLevelMeter(juce::Graphics& g, int width, int height, float level)
{
    const juce::Rectangle<float> r{0.75f, 0.75f, juce::jmax(0.0f, (float)width - 1.5f),
                                   juce::jmax(0.0f, (float)height - 1.5f)};
    const float corner = r.getHeight() / 2.0f;
    g.setColour(creamColour);
    g.fillRoundedRectangle(r, corner);
    // A cube root, so that quiet levels still show: 0.125 fills half the width and 0.001 a tenth.
    // The lower bound keeps the logarithm away from zero, and levels above 1 fill the meter.
    const float v = juce::jmin(1.0f, std::exp(std::log(juce::jmax(level, 0.000001f)) / 3.0f));
    if (v > 0.01f)
    {
        // The bar is a plain rectangle cut to the rounded shape. The saved state puts the clip
        // back at the end of this block, before the outline is drawn, which would otherwise lose
        // its outer half.
        juce::Graphics::ScopedSaveState save(g);
        juce::Path clip;
        clip.addRoundedRectangle(r, corner);
        g.reduceClipRegion(clip);
        g.setColour(amberColour);
        g.fillRect(juce::Rectangle<float>{0.75f, 0.75f, juce::jmax(0.0f, v * r.getWidth()), r.getHeight()});
    }
    g.setColour(inkColour);
    g.drawRoundedRectangle(r, corner, 1.5f);
}

// The false tells JUCE not to choose the item when it is clicked. The title is kept as the
// component's name, from which both measuring and painting read it.
BrizzLnf::SectionHeader::SectionHeader(BrizzLnf& owner, const juce::String& title)
    : juce::PopupMenu::CustomComponent(false), lnf(&owner)
{
    setName(title);
}

void BrizzLnf::SectionHeader::getIdealSize(int& idealWidth, int& idealHeight)
{
    // The sizes are left untouched if the checked cast gives null.
    if (auto* l = dynamic_cast<BrizzLnf*>(lnf.get()))
        l->getIdealPopupMenuSectionHeaderSize(getName(), idealWidth, idealHeight);
}

void BrizzLnf::SectionHeader::paint(juce::Graphics& g)
{
    getLookAndFeel().drawPopupMenuSectionHeaderWithOptions(g, getLocalBounds(), getName(), {});
}

void BrizzLnf::addSectionHeader(juce::PopupMenu& menu, const juce::String& title)
{
    // A disabled custom item that can never be chosen; JUCE's own headers would be sized as an
    // item one and a half times high.
    juce::PopupMenu::Item item(title);
    // JUCE keeps ID 0 for "nothing chosen" and does not accept it for a normal item, so the header
    // needs some other value.
    item.itemID = -1;
    item.isEnabled = false;
    // The item holds the component by a reference-counted pointer, which takes charge of deleting
    // it.
    item.customComponent = new SectionHeader(*this, title);
    menu.addItem(std::move(item));
}
