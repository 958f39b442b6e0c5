/*
 * Computes where the editor's parts go and which of them show. resized() places the top bar, in
 * one or two rows, sizes the viewport and then calls layoutCards(), which takes the order from
 * visibleModuleOrder() and fills a grid of cards column by column. Within a card, walkUnits()
 * assigns the rows that isControlVisible() admits to a grid of six units per line. The decisions
 * are read from current parameter values on each layout, so a change to them shows only after
 * layoutCards() runs again.
 */
#include "SketchEditor.h"

#include "../engine/ModuleIndex.h"
#include "../engine/SketchProcessor.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int unitsPerRow = 6;
constexpr int cardHeaderHeight = 30;
constexpr int controlRowPitch = 69;
constexpr int outputPitch = 114;

// p / 6 to the nearest integer, halves to even, for p >= 0: the grid's positions are sixths of a
// pixel, so exact integer arithmetic keeps every tie where the layout rule puts it.
int roundSixths(int p)
{
    // 9 is 1.5 and goes up to the even 2; 15 is 2.5 and goes down to 2; 10 is above one and a half
    // and becomes 2.
    const int q = p / 6, r = p % 6;
    return r > 3 || (r == 3 && (q % 2) != 0) ? q + 1 : q;
}

int nextRowStart(int u)
{
    // A count already at a row start stays put: 6 gives 6, 7 gives 12, 0 gives 0.
    return (u + unitsPerRow - 1) / unitsPerRow * unitsPerRow;
}

bool isOneOf(const juce::String& text, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (text == name) return true;
    return false;
}

float rawValue(SketchProcessor& engine, const juce::String& id, float fallback)
{
    // An id the tree does not know yields the fallback instead of a null access.
    auto* value = engine.tree().getRawParameterValue(id);
    return value != nullptr ? value->load() : fallback;
}
} // namespace

// --- fonts ------------------------------------------------------------------------------------

juce::Font SketchEditor::labelFont()
{
    return juce::Font(11.0f, juce::Font::plain);
}

juce::Font SketchEditor::titleFont(float extraKerning)
{
    return juce::Font(13.0f, juce::Font::bold).withExtraKerningFactor(extraKerning);
}

juce::Font SketchEditor::valueFont()
{
    return juce::Font(13.0f, juce::Font::plain);
}

int SketchEditor::textWidth(const juce::Font& font, const juce::String& text)
{
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(font, text, 0.0f, 0.0f);
    // The -1 takes in the glyphs to the end of the line, and true counts whitespace as well.
    return (int)std::ceil(glyphs.getBoundingBox(0, -1, true).getWidth());
}

int SketchEditor::titleWidth()
{
    return textWidth(titleFont(0.14f), "TESSARIN");
}

// --- top bar ----------------------------------------------------------------------------------

int SketchEditor::minimumWidth() const
{
    const auto small = labelFont();
    auto tw = [&small](const juce::String& text) { return textWidth(small, text); };
    // The right-hand group as resized() lays it out, from the right edge to "Copy State".
    int rightGroup = 36 + tw("Sure?");
    for (const auto* button : {&loadButton, &saveButton, &pasteStateButton, &copyStateButton})
        rightGroup += tw(button->getButtonText()) + 20;
    rightGroup += 17 + 4 + 17 + 4;
    // "Copy to" starts at 196 and is 12 wider than its text; "Loud Match" follows after 4 pixels
    // with the same padding: 196 + 12 + 4 + 12 = 224.
    const int slotRowEnd = tw("Copy to") + tw("Loud Match") + 224;
    // The name tag starts 74 past the title width, is at least 40 wide and keeps 12 pixels clear
    // of the right group.
    const int nameTagEnd = titleWidth() + 74 + 40 + 12;
    const int rows = outputSection != nullptr ? (int)outputSection->rows.size() : 0;
    // This is for the two-row bar, where the output controls have a line of their own: two of them
    // need 16 + 114 + 100 + 16 = 246.
    const int outputRowEnd = rows > 0 ? 16 + outputPitch * (rows - 1) + 100 + 16 : 0;
    return std::max({520, slotRowEnd + 8 + rightGroup, nameTagEnd + rightGroup, outputRowEnd});
}

void SketchEditor::resized()
{
    const int W = getWidth();
    const int H = getHeight();
    const auto small = labelFont();
    auto tw = [&small](const char* text) { return textWidth(small, text); };

    // Right group, right to left; Init is as wide as its armed text so it never changes size.
    const int y = std::min(H, 56) / 2 - 11;
    int x = W - 36 - tw("Sure?");
    initButton.setBounds(x, y, tw("Sure?") + 20, 22);
    // Each number is the gap to the button on its right, so the list must run from right to left.
    const std::pair<juce::TextButton*, int> leftwards[] = {
        {&loadButton, 17}, {&saveButton, 4}, {&pasteStateButton, 17}, {&copyStateButton, 4}};
    for (const auto& [button, gap] : leftwards)
    {
        const int w = textWidth(small, button->getButtonText()) + 20;
        x -= gap + w;
        button->setBounds(x, y, w, 22);
    }
    const int xc = x;

    const int titleW = titleWidth();
    if (titleTag != nullptr) titleTag->setBounds(16, 5, titleW + 2, 20);
    prevButton.setBounds(titleW + 30, 6, 18, 18);
    nextButton.setBounds(titleW + 50, 6, 18, 18);
    for (int k = 0; k < 4; ++k)
        slotButtons[(size_t)k].setBounds(16 + 44 * k, 30, 42, 20);
    copyToButton.setBounds(196, 30, tw("Copy to") + 12, 20);
    loudMatchButton.setBounds(tw("Copy to") + 212, 30, tw("Loud Match") + 12, 20);
    const int leftGroupEnd = tw("Copy to") + tw("Loud Match") + 224;

    const int n = outputSection != nullptr ? (int)outputSection->rows.size() : 0;
    const int outputStart = xc - 11 - outputPitch * n;
    // One row is used only if the output controls start 12 pixels clear of the left group. The
    // title term also leaves the name tag at least 214 + 12 - 86 = 140 pixels.
    const bool oneRow = outputStart >= std::max(titleW + 214, leftGroupEnd) + 12;

    const int newBarHeight = oneRow ? 56 : 100;
    if (newBarHeight != barHeight)
    {
        barHeight = newBarHeight;
        repaint();
    }
    separatorX = oneRow ? xc - 12 : 0;

    if (nameTag != nullptr)
    {
        const int right = oneRow ? outputStart : xc;
        nameTag->setBounds(titleW + 74, 5, std::max(right - titleW - 86, 40), 20);
    }

    if (outputSection != nullptr)
    {
        int ox = oneRow ? outputStart : 16;
        const int labelY = oneRow ? 14 : 64;
        const int controlY = oneRow ? 13 : 63;
        for (const auto& row : outputSection->rows)
        {
            row->label->setBounds(ox + 40, labelY, 60, 12);
            if (row->slider != nullptr) row->slider->setBounds(ox, controlY, 100, 30);
            if (row->toggle != nullptr) row->toggle->setBounds(ox, controlY, 30, 30);
            ox += outputPitch;
        }
    }

    // The viewport needs its new bounds first, as layoutCards() derives the column count from its
    // visible width.
    viewport.setBounds(0, barHeight, W, std::max(H - barHeight, 0));
    layoutCards();
    // Walks the component tree again, so children added since the last walk are covered too.
    disableKeyboardFocus(*this);
}

// --- card grid --------------------------------------------------------------------------------

namespace
{
// Walks a section's visible rows in order, giving each its first unit; returns the units used.
template <typename Visit>
int walkUnits(const SketchEditor& editor, const SketchEditor::Section& section, Visit&& visit)
{
    int u = 0;
    for (const auto& row : section.rows)
    {
        if (!editor.isControlVisible(*row))
        {
            // Hidden rows take no units but are still visited, with -1, so that the caller can
            // hide their components.
            visit(*row, -1);
            continue;
        }
        const int w = row->units();
        // A row is not split across lines: a two-unit control due at unit 5 moves to unit 6.
        // Skipped units count in the returned total.
        if (u % unitsPerRow + w > unitsPerRow)
            u = nextRowStart(u);
        else if ((row->paramID == "keq_sp_ls_hz" || row->paramID == "keq_sp_ls_q") && u % unitsPerRow != 0)
            u = nextRowStart(u);
        visit(*row, u);
        u += w;
    }
    return u;
}
} // namespace

void SketchEditor::layoutCards()
{
    // A second pass when the first one showed or hid the scroll bar, so the cards always fit the
    // width the viewport really shows.
    for (int pass = 0; pass < 2; ++pass)
    {
        const int visibleWidth = viewport.getMaximumVisibleWidth();
        const int e = std::max(visibleWidth, 200);
        // Each column needs 408 pixels, a card of at least 400 plus an 8 pixel gap, and there are
        // at most 8. A width of 1292 gives 1276 / 408 = 3 columns and cards (1292 - 16 - 24) / 3 =
        // 417 wide.
        const int cols = e - 16 < 408 ? 1 : std::min((e - 16) / 408, 8);
        const int cardW = (e - 16 - 8 * cols) / cols;
        const auto order = visibleModuleOrder();

        if (order.empty())
        {
            content.setSize(e, 24);
            dropLine.setSize(2, 30);
            return;
        }

        // Unit b starts at 10 + b (unitW + 6) with unitW = (cardW - 50) / 6, kept in sixths.
        const int spanSixths = cardW - 50;
        int k = 1, col = 0, y = 12, rowMax = 0;
        for (const int s : order)
        {
            auto& section = *sections[(size_t)s];
            auto& card = *section.card;
            const bool on = isModuleOn(engine, section.prefix);
            // A module that is on is expanded regardless of the override, which matters only while
            // the module is off.
            const bool expanded = section.expandOverride || on;

            section.number = k;
            card.number = k;
            card.moduleOn = on;
            card.expanded = expanded;
            card.repaint();

            // The first walk only counts units, because the card's height must be known before its
            // bounds are set; the second walk places the controls.
            const int units = walkUnits(*this, section, [](const ParamRow&, int) {});
            // Nine units fill two lines: 30 + 2 * 69 + 6 = 174. A collapsed card, or one with no
            // visible rows, is just its header.
            const int cardH =
                cardHeaderHeight +
                (expanded && units > 0 ? nextRowStart(units) / unitsPerRow * controlRowPitch + 6 : 0);

            // The wrap happens before a card is placed, not after, so a full last row adds no
            // empty one. The next row starts below the tallest card of this one.
            if (col == cols)
            {
                col = 0;
                y += rowMax + 8;
                rowMax = 0;
            }
            card.setBounds(12 + col * (cardW + 8), y, cardW, cardH);
            // Ends 24 pixels from the right edge, leaving free the 22 pixel band where
            // Card::mouseDown expands or collapses the card.
            if (section.onToggle != nullptr) section.onToggle->setBounds(cardW - 72, 0, 48, cardHeaderHeight);

            walkUnits(*this, section,
                      [&](const ParamRow& row, int u)
                      {
                          auto* control = row.control();
                          if (u < 0)
                          {
                              row.label->setVisible(false);
                              control->setVisible(false);
                              return;
                          }
                          const int b = u % unitsPerRow, r = u / unitsPerRow, w = row.units();
                          // For a 417 wide card spanSixths is 367. Unit 1 lies at 10 + 403 / 6,
                          // rounded to 77, and a single unit is 61 wide; unit 5 starts at 346 and
                          // ends at 407, 10 pixels short of the edge.
                          const int x = 10 + roundSixths(b * spanSixths + 36 * b);
                          const int width = roundSixths(w * spanSixths + 36 * (w - 1));
                          const int top = controlRowPitch * r;
                          row.label->setBounds(x, top + 36, width, 12);
                          if (row.slider != nullptr)
                              row.slider->setBounds(x, top + 51, width, 46);
                          else if (row.toggle != nullptr)
                              row.toggle->setBounds(x, top + 51, width, 30);
                          else
                              row.combo->setBounds(x, top + 55, width, 22);
                          // Rows of a collapsed card are still given bounds but stay hidden.
                          row.label->setVisible(expanded);
                          control->setVisible(expanded);
                      });

            rowMax = std::max(rowMax, cardH);
            ++col;
            ++k;
        }

        content.setSize(e, y + rowMax + 12);
        dropLine.setSize(2, 30);

        if (viewport.getMaximumVisibleWidth() == visibleWidth) return;
    }
}

// The engine's chain order: module index order, then a stable insertion sort by position that
// moves a card only past a strictly larger position, as the engine's own sort does.
std::vector<int> SketchEditor::visibleModuleOrder() const
{
    std::vector<int> order;
    // The output group has an empty prefix and no card, so it is left out. The list holds indices
    // into sections, not module indices.
    for (const auto& s : sections)
        if (s->prefix.isNotEmpty()) order.push_back(s->index);

    auto moduleIndexOf = [this](int s)
    { return moduleIndexFromPrefix(sections[(size_t)s]->prefix.toRawUTF8()); };
    std::sort(order.begin(), order.end(), [&](int a, int b) { return moduleIndexOf(a) < moduleIndexOf(b); });

    for (size_t j = 1; j < order.size(); ++j)
    {
        const int current = order[j];
        size_t i = j;
        while (i > 0 && moduleOrderLess(current, order[i - 1]))
        {
            order[i] = order[i - 1];
            --i;
        }
        order[i] = current;
    }
    return order;
}

bool SketchEditor::moduleOrderLess(int a, int b) const
{
    auto position = [this](int s)
    {
        const auto& section = *sections[(size_t)s];
        return rawValue(engine, section.prefix + "_pos", (float)section.index);
    };
    // Equal positions fall back to module order: modules 0, 1, 2 at positions 2, 0, 2 come out as
    // 1, 0, 2.
    const float pa = position(a), pb = position(b);
    if (pa < pb) return true;
    if (pa == pb)
        return moduleIndexFromPrefix(sections[(size_t)a]->prefix.toRawUTF8()) <
               moduleIndexFromPrefix(sections[(size_t)b]->prefix.toRawUTF8());
    return false;
}

bool SketchEditor::isModuleOn(SketchProcessor& engine, const juce::String& prefix)
{
    // A module without an "_on" parameter counts as on.
    return rawValue(engine, prefix + "_on", 1.0f) > 0.5f;
}

juce::String SketchEditor::choiceText(SketchProcessor& engine, const juce::String& paramID)
{
    auto* choice = dynamic_cast<juce::AudioParameterChoice*>(engine.tree().getParameter(paramID));
    if (choice == nullptr) return {};
    const float value = rawValue(engine, paramID, 0.0f);
    // Tested before rounding, since a NaN or infinity has no meaningful index. Callers get an
    // empty text for this, for an index out of range and for a parameter that is not a choice.
    if (!std::isfinite(value)) return {};
    const int index = juce::roundToInt(value);
    return index >= 0 && index < choice->choices.size() ? choice->choices[index] : juce::String();
}

bool SketchEditor::isControlVisible(const ParamRow& row) const
{
    const auto& id = row.paramID;
    auto choice = [this](const char* paramID) { return choiceText(engine, paramID); };

    // The first matching rule decides, so specific ids and prefixes must stay above the catch-alls
    // for "sq_" and "keq_". Choices are compared by their exact display text, so renaming one
    // means changing it here too. A rule that depends on a further choice parameter also needs its
    // id in listenedParameterIDs(), or changing it will not lay the cards out again.
    if (id == "sq_punch") return choice("sq_ptype") != "Choke";
    if (id == "sq_punch2") return choice("sq_ptype") == "Choke";
    if (id.startsWith("sq_tw"))
    {
        // Whole texts are compared, so "Omni" here does not match "Omnipressor", which has its own
        // rule below.
        if (isOneOf(choice("sq_type"), {"Smooth", "Pump", "FET 76", "Devil", "Spectra", "Omni", "Gulp"}))
            return true;
        // With any other type, two of these rows still show while the second choice is "Choke".
        return (id == "sq_tw2" || id == "sq_tw5") && choice("sq_ptype") == "Choke";
    }
    if (id.startsWith("sq_om_")) return choice("sq_type") == "Omnipressor";
    if (id.startsWith("sq_cla_")) return choice("sq_type") == "CLA-76 Blue";
    if (id.startsWith("sq_76_")) return choice("sq_type") == "76D";
    if (isOneOf(id, {"sq_thr", "sq_ratio", "sq_atk", "sq_rel", "sq_knee", "sq_schpf", "sq_rms"}))
        return choice("sq_type") == "DMG";
    if (id.startsWith("sq_")) return true;
    if (id.startsWith("keq_sp_")) return choice("keq_model") == "Spectre";
    // The opposite of the rule above, so switching the model swaps one set of controls for the
    // other; an empty choice text shows this set.
    if (isOneOf(id, {"keq_voice", "keq_low", "keq_mid", "keq_high"})) return choice("keq_model") != "Spectre";
    if (id.startsWith("keq_")) return true;
    if (id.startsWith("drv_tw"))
        return isOneOf(choice("drv_type"), {"Tape", "2-Inch", "30 IPS", "Transistor", "Transformer", "Iron",
                                            "V72", "Ratty", "Grumpy", "Inflate"});
    if (id == "drv_cal") return choice("drv_type") == "Zener THD";
    if (id == "drv_tone") return choice("drv_type") == "Decap E";
    return true;
}

void SketchEditor::disableKeyboardFocus(juce::Component& root)
{
    // An open value box keeps the focus it was given for typing.
    if (dynamic_cast<juce::TextEditor*>(&root) != nullptr) return;
    root.setWantsKeyboardFocus(false);
    root.setMouseClickGrabsKeyboardFocus(false);
    for (auto* child : root.getChildren())
        disableKeyboardFocus(*child);
}
