/*
 * Draws the editor's look: a JUCE LookAndFeel for buttons, knobs, combo boxes and slider text
 * boxes, then the paint code of the editor itself and its small components. For a slider,
 * getSliderLayout places the dial and the number, createSliderTextBox supplies the box, and
 * drawRotarySlider paints the dial. The component painters only read state such as moduleOn,
 * expanded, modified and bypassed, so a change shows at the next repaint. A card finds its
 * description by passing its title to moduleNote, so titles and that table must agree letter for
 * letter.
 */
#include "SketchEditor.h"

namespace
{
using juce::Colour;

void drawLeft(juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, bool ellipsis = false)
{
    g.drawText(text, area, juce::Justification::centredLeft, ellipsis);
}

// One line per card on what the module models and what its numbered types or modes mean.
juce::String moduleNote(const juce::String& title)
{
    static const std::pair<const char*, const char*> notes[] = {
        {"CASSETTE",
         "cassette deck: noise reduction, tape 0-3 = off / I / II / IV, quality 0-3 = cheap to master"},
        {"LEVELER", "two-band level rider: lifts quiet hits, trims loud ones around a pivot level"},
        {"BOOM", "low-end weight: VOG and Tight resonant high-pass, Resonant, RBass and RBass HP synthesis"},
        {"HARMONICS", "odd and even harmonic generator with a soft knee; even harmonics above a crossover"},
        {"KNOCK", "kick knock: second and third harmonics of a tuned fundamental"},
        {"PRESENCE", "presence peak for the attack band of snare and toms"},
        {"TAPE", "tape machines, model 0-5: filters, bump, saturation, sag, grit and erase"},
        {"LIMITER", "glue saturator that rounds off the bus's peaks"},
        {"COLOR", "console tint: Console and Grit EQ with distortion residue, Neve saturation"},
        {"DRIVE",
         "twelve saturation models: ten filter-and-curve types, Zener THD curve, Decap E convolution"},
        {"TEXTURE", "sample-rate crush and vintage grain, alone or together"},
        {"FILTER", "24 dB/oct resonant ladder low-pass that can follow the texture"},
        {"SQUEEZE", "compressors: seven generic types, DMG, Omnipressor, CLA-76 Blue and 76D"},
        {"VULF", "stereo-linked character compressor with look-ahead, clipper and colour filter"},
        {"PUNCH", "transient designer: attack and sustain in percent, optional soft clip"},
        {"WIDTH", "mid/side width with bass to mono; Sixties or Tails side synthesis"},
        {"SPRING", "spring reverb from tank impulse responses: BX20, Fisher, Furman, 636"},
        {"DUST", "worn tape: level wobble, short dropouts and hiss from one amount"},
        {"KESSOM EQ", "three-band colour EQ with Tube, Tape or Solid voice, or the five-band Spectre"},
        {"CLIP", "peak clippers: VCME, Gold, V72, Iron and Tape curves, blended by depth"},
        {"FINISHER", "finishing saturator: drive, knee 0 = soft to 1 = hard, trim"},
        {"ECHOBUSS", "bus strip: short-IR tone, mid/side width, fast compressor and soft clip"},
    };
    for (const auto& [cardTitle, note] : notes)
        if (title == cardTitle) return note;
    // A title without an entry gives an empty string, and the card header then shows no note.
    return {};
}
} // namespace

SketchEditor::Lnf::Lnf()
{
    // Values are ARGB: the text highlight's leading 0x59 is 89 of 255, about 35 percent opaque, so
    // the field shows through a selection. The others are fully opaque.
    const std::pair<int, juce::uint32> palette[] = {
        {juce::ScrollBar::thumbColourId, 0xff2e2e34},
        {juce::ScrollBar::trackColourId, 0xff141416},
        {juce::ScrollBar::backgroundColourId, 0xff141416},
        {juce::PopupMenu::backgroundColourId, 0xff1f1f23},
        {juce::PopupMenu::textColourId, 0xffe6e4e0},
        {juce::PopupMenu::highlightedBackgroundColourId, 0xff3a3a41},
        {juce::TextEditor::backgroundColourId, 0xff212126},
        {juce::TextEditor::textColourId, 0xffe6e4e0},
        {juce::TextEditor::highlightColourId, 0x59e0a33e},
        {juce::CaretComponent::caretColourId, 0xffe0a33e},
        {juce::ComboBox::backgroundColourId, 0xff212126},
        {juce::ComboBox::textColourId, 0xffcfcdc8},
        {juce::ComboBox::outlineColourId, 0xff2e2e34},
        {juce::ComboBox::arrowColourId, 0xffe0a33e},
        {juce::ComboBox::buttonColourId, 0xff212126},
    };
    for (const auto& [id, argb] : palette)
        setColour(id, Colour(argb));
}

void SketchEditor::Lnf::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                             bool highlighted, bool down)
{
    const int W = button.getWidth(), H = button.getHeight();
    g.setColour(Colour(0xff1f1f23));
    g.fillRoundedRectangle(0.0f, 0.0f, (float)W, (float)H, 3.0f);
    g.setColour(Colour(button.getToggleState() ? sketchAccent
                       : highlighted || down   ? 0xff3a3a41
                                               : 0xff2a2a2f));
    // The half-pixel inset centres the one-pixel stroke on the pixel grid and keeps it sharp;
    // std::max stops a zero-sized button from giving a negative size.
    g.drawRoundedRectangle(0.5f, 0.5f, (float)std::max(W - 1, 0), (float)std::max(H - 1, 0), 3.0f, 1.0f);
}

juce::Font SketchEditor::Lnf::getTextButtonFont(juce::TextButton&, int)
{
    return labelFont();
}

void SketchEditor::Lnf::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted,
                                       bool down)
{
    // A button without the "dim" property counts as not dim. Toggled on outranks dim, and dim
    // outranks hover, so the text of a dim button does not react to the pointer.
    const bool dim = button.getProperties().getWithDefault("dim", false);
    g.setFont(labelFont());
    g.setColour(Colour(button.getToggleState() ? sketchAccent
                       : dim                   ? sketchMuted
                       : highlighted || down   ? sketchText
                                               : sketchDimText));
    g.drawFittedText(button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, 1, 0.75f);
}

juce::Font SketchEditor::Lnf::getComboBoxFont(juce::ComboBox&)
{
    return labelFont();
}

void SketchEditor::Lnf::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height,
                                         float position, float startAngle, float endAngle, juce::Slider&)
{
    // The dial stays 30 pixels wide whatever area it gets and is centred there: a 60-pixel width
    // puts its left edge 15 pixels in.
    const float ox = (float)x + (float)(width - 30) / 2.0f;
    const float oy = (float)y + (float)(height - 30) / 2.0f;
    g.setColour(Colour(0xff212126));
    g.fillEllipse(ox, oy, 30.0f, 30.0f);
    g.setColour(Colour(0xff2e2e34));
    g.drawEllipse(ox + 0.5f, oy + 0.5f, 29.0f, 29.0f, 1.0f);

    juce::Path pointer;
    // Built around the origin and pointing up, from 13 to 2 pixels above it, so the tip ends 2
    // pixels inside the dial's 15-pixel radius.
    pointer.addRoundedRectangle(-1.0f, -13.0f, 2.0f, 11.0f, 1.0f);
    // With the angles from setUpSlider, 1.25 pi and 2.75 pi, position 0.5 gives 2 pi, so the
    // pointer stands upright at mid-travel.
    const float angle = startAngle + position * (endAngle - startAngle);
    g.setColour(Colour(sketchAccent));
    // Rotation must come before the move: the pointer turns about the origin, which is then
    // shifted to the dial's centre.
    g.fillPath(pointer, juce::AffineTransform::rotation(angle).translated(ox + 15.0f, oy + 15.0f));
}

namespace
{
// The framework's slider text box, whose editor fits the 13-pixel box: its default border and
// indents would push the digits below the box's bottom edge while typing.
class ValueBox : public juce::Label
{
public:
    // A JUCE component passes wheel moves to its parent by default; the empty override stops them
    // here, so they do not reach the slider from its number.
    void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override {}

    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override
    {
        return createIgnoredAccessibilityHandler(*this);
    }

protected:
    juce::TextEditor* createEditorComponent() override
    {
        // The base class builds the editor from the label's font and colours, so only spacing and
        // alignment are adjusted here. The label takes ownership of the returned pointer.
        auto* editor = juce::Label::createEditorComponent();
        editor->setBorder(juce::BorderSize<int>(0));
        // Two pixels clear the focused outline on the left; centred text needs none.
        editor->setIndents(getJustificationType().testFlags(juce::Justification::left) ? 2 : 0, 0);
        editor->setJustification(getJustificationType());
        return editor;
    }
};
} // namespace

// Returns a raw pointer that the slider takes over and deletes. The slider's text box position
// decides the alignment, which ValueBox later copies to its editor.
juce::Label* SketchEditor::Lnf::createSliderTextBox(juce::Slider& slider)
{
    // The same set-up as the framework's own box.
    auto* box = new ValueBox();
    box->setKeyboardType(juce::TextInputTarget::decimalKeyboard);
    box->setColour(juce::TextEditor::textColourId, slider.findColour(juce::Slider::textBoxTextColourId));
    box->setColour(juce::TextEditor::backgroundColourId,
                   slider.findColour(juce::Slider::textBoxBackgroundColourId));
    box->setColour(juce::TextEditor::outlineColourId,
                   slider.findColour(juce::Slider::textBoxOutlineColourId));
    box->setColour(juce::TextEditor::highlightColourId,
                   slider.findColour(juce::Slider::textBoxHighlightColourId));

    box->setFont(valueFont());
    box->setJustificationType(slider.getTextBoxPosition() == juce::Slider::TextBoxRight
                                  ? juce::Justification::centredLeft
                                  : juce::Justification::centred);
    // At rest the box is bare text on a transparent background; the WhenEditing colours give it a
    // visible field while a value is typed.
    box->setColour(juce::Label::textColourId, Colour(0xffcfcdc8));
    box->setColour(juce::Label::backgroundColourId, Colour(0x00000000));
    box->setColour(juce::Label::outlineColourId, Colour(0x00000000));
    box->setColour(juce::Label::backgroundWhenEditingColourId, Colour(0xff212126));
    box->setColour(juce::Label::textWhenEditingColourId, Colour(sketchText));
    box->setColour(juce::Label::outlineWhenEditingColourId, Colour(0xff2e2e34));
    box->setBorderSize(juce::BorderSize<int>(0));
    return box;
}

juce::Slider::SliderLayout SketchEditor::Lnf::getSliderLayout(juce::Slider& slider)
{
    const int W = slider.getWidth(), H = slider.getHeight();
    juce::Slider::SliderLayout layout;
    if (slider.getTextBoxPosition() == juce::Slider::TextBoxRight)
    {
        // Dial at the left, number beside it just below mid-height. At a height of 46 the dial
        // spans y 8 to 38 and the box 24 to 37.
        layout.sliderBounds = {0, (H - 30) / 2, 30, 30};
        layout.textBoxBounds = {40, H / 2 + 1, W - 40, 13};
    }
    else
    {
        // Dial, 3-pixel gap, number: the slider needs 33 + 13 = 46 pixels of height to show both.
        // The dial area can take the full width because drawRotarySlider centres the circle.
        layout.sliderBounds = {0, 0, W, 30};
        layout.textBoxBounds = {0, 33, W, 13};
    }
    return layout;
}

void SketchEditor::paint(juce::Graphics& g)
{
    const int W = getWidth();
    g.fillAll(Colour(0xff141416));
    g.setColour(Colour(0xff18181b));
    g.fillRect(0, 0, W, barHeight);
    g.setColour(Colour(0xff222226));
    g.fillRect(0, barHeight - 1, W, 1);

    g.setColour(Colour(0xff2a2a2f));
    // Dividers are placed from the buttons' current bounds, so the buttons must be laid out before
    // this paints. The third one below is left out when separatorX is under 1.
    g.fillRect(saveButton.getX() - 9, 21, 1, 14);
    g.fillRect(initButton.getX() - 9, 21, 1, 14);
    if (separatorX >= 1) g.fillRect(separatorX, 21, 1, 14);
}

// --- small components -------------------------------------------------------------------------

SketchEditor::Tag::Tag()
{
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
    setWantsKeyboardFocus(false);
    // Refusing focus alone could still let a click hand it to a parent; this leaves keyboard focus
    // where it was.
    setMouseClickGrabsKeyboardFocus(false);
}

void SketchEditor::Tag::mouseUp(const juce::MouseEvent& e)
{
    // The release point decides, so pressing and then dragging off the tag cancels the click.
    if (getLocalBounds().contains(e.getPosition()) && onClick) onClick();
}

void SketchEditor::TitleTag::paint(juce::Graphics& g)
{
    g.setFont(titleFont(0.14f));
    g.setColour(Colour(bypassed ? sketchMuted : isMouseOver() ? sketchAccent : sketchText));
    drawLeft(g, "TESSARIN", {0, 0, titleWidth() + 2, getHeight()});
}

void SketchEditor::NameTag::paint(juce::Graphics& g)
{
    const int W = getWidth(), H = getHeight();
    const auto text = name.isEmpty() ? juce::String("Untitled") : name;

    int starW = 0, reserve = 0;
    // Room for the star and the word is set aside first, so a long name is shortened instead of
    // pushing the marker out.
    if (modified)
    {
        starW = textWidth(valueFont(), " *") + 1;
        reserve = 8 + textWidth(labelFont(), "modified");
    }
    const int nameW = textWidth(valueFont(), text) + 2;
    // With W = 200, a star of 8 and "modified" 40 wide, reserve is 48 and the name gets at most
    // 200 - 48 - 8 = 144. A longer name ends there in an ellipsis, and the word starts at 144 + 8
    // + 6 = 158.
    const int nameBox = std::min({nameW, std::max(0, W - reserve - starW), W});

    g.setFont(valueFont());
    g.setColour(Colour(isMouseOver() ? sketchAccent : sketchText));
    drawLeft(g, text, {0, 0, nameBox, H}, true);

    if (modified)
    {
        const int starBox = std::min(W - nameBox, starW);
        g.setColour(Colour(sketchAccent));
        drawLeft(g, " *", {nameBox, 0, starBox, H});
        g.setFont(labelFont());
        g.setColour(Colour(sketchMuted));
        drawLeft(g, "modified", {nameBox + starBox + 6, 0, std::max(0, W - nameBox - starBox - 6), H});
    }
}

SketchEditor::PillToggle::PillToggle(bool showOnOffText) : showText(showOnOffText)
{
    setClickingTogglesState(true);
}

void SketchEditor::PillToggle::paintButton(juce::Graphics& g, bool, bool)
{
    const int W = getWidth(), H = getHeight();
    const bool on = getToggleState();
    // With text the pill sits at the left edge; alone it is centred, and integer division keeps it
    // on whole pixels: a width of 61 gives 19.
    const float x0 = showText ? 0.0f : (float)((W - 22) / 2);
    const float y0 = (float)(H / 2 - 6);

    g.setColour(Colour(on ? 0xff2a2a30 : 0xff1e1e22));
    g.fillRoundedRectangle(x0, y0, 22.0f, 12.0f, 6.0f);
    g.setColour(Colour(on ? 0xff34343b : 0xff242429));
    g.drawRoundedRectangle(x0 + 0.5f, y0 + 0.5f, 21.0f, 11.0f, 6.0f, 1.0f);

    g.setColour(Colour(on ? sketchAccent : 0xff3e3e45));
    // The 8-pixel knob keeps a 2-pixel margin at both ends of the 22-pixel pill, so it starts at 2
    // when off and at 22 - 8 - 2 = 12 when on.
    g.fillEllipse(on ? x0 + 12.0f : x0 + 2.0f, y0 + 2.0f, 8.0f, 8.0f);

    if (showText)
    {
        g.setFont(labelFont());
        g.setColour(Colour(on ? 0xff8e8e96 : sketchMuted));
        drawLeft(g, on ? "on" : "off", {28, 0, W - 28, H});
    }
}

// The card refers back to its editor and must not outlive it. The section number is the index that
// buildSections gives the section as it is added.
SketchEditor::Card::Card(SketchEditor& ownerEditor, int section, const juce::String& cardTitle)
    : owner(ownerEditor), sectionIndex(section), title(cardTitle)
{
}

void SketchEditor::Card::paint(juce::Graphics& g)
{
    const int W = getWidth(), H = getHeight();
    const float w = (float)W;

    g.setColour(Colour(moduleOn ? 0xff1b1b1e : 0xff171719));
    g.fillRoundedRectangle(0.0f, 0.0f, w, (float)H, 4.0f);

    if (moduleOn && expanded)
    {
        juce::Path band;
        // Only the top corners are rounded, because the card's body continues straight below the
        // band.
        band.addRoundedRectangle(0.0f, 0.0f, w, 30.0f, 4.0f, 4.0f, true, true, false, false);
        g.setColour(Colour(0xff1f1f23));
        g.fillPath(band);
        g.setColour(Colour(0xff26262a));
        g.fillRect(0, 29, W, 1);
    }

    g.setColour(Colour(dragging ? 0xff3a3a41 : moduleOn ? 0xff26262a : 0xff1e1e22));
    g.drawRoundedRectangle(0.5f, 0.5f, (float)std::max(W - 1, 0), (float)std::max(H - 1, 0), 4.0f, 1.0f);

    g.setColour(Colour(0xff3e3e45));
    for (const float x : {6.0f, 10.5f})
        for (const float y : {10.0f, 14.0f, 18.0f})
            g.fillEllipse(x, y, 2.0f, 2.0f);

    g.setFont(labelFont());
    g.setColour(Colour(moduleOn ? sketchAccent : 0xff4a4a52));
    g.drawText(juce::String(number), juce::Rectangle<int>(22, 0, 15, 30), juce::Justification::centredRight,
               false);

    const auto font = titleFont(0.08f);
    const int tw = textWidth(font, title);
    g.setFont(font);
    g.setColour(Colour(moduleOn ? sketchText : sketchDimText));
    drawLeft(g, title, {45, 0, tw + 4, 30});

    if (moduleOn)
    {
        g.setFont(labelFont());
        g.setColour(Colour(0xff8e8e96));
        // The note starts 8 pixels after the title box (45 + tw + 4 + 8) and stops 80 pixels
        // before the right edge: W = 400 and tw = 80 give 137 to 320. On a narrow card the width
        // becomes 0 and no note appears.
        drawLeft(g, moduleNote(title), {tw + 57, 0, std::max(0, W - tw - 137), 30}, true);
    }

    // Points down when expanded and right when collapsed; measuring from the right edge keeps it
    // in place at any card width.
    juce::Path arrow;
    if (expanded)
        arrow.addTriangle(w - 16.5f, 13.0f, w - 9.5f, 13.0f, w - 13.0f, 17.5f);
    else
        arrow.addTriangle(w - 15.0f, 11.5f, w - 15.0f, 18.5f, w - 10.5f, 15.0f);
    g.setColour(Colour(0xff4a4a52));
    g.fillPath(arrow);
}

// The component is itself the line, so its bounds alone set position, length and thickness.
void SketchEditor::DropLine::paint(juce::Graphics& g)
{
    g.fillAll(Colour(sketchAccent));
}
