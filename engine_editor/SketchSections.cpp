/*
 * Builds the editor's controls from the engine's parameter list. buildSections walks the
 * parameters in order, gets a title for each from sectionTitleFor and opens a new section whenever
 * that title changes, so a module's parameters must be adjacent to share one card. A parameter
 * then becomes either the card's on switch or a row: a label from labelFor plus a toggle, combo
 * box or knob, tied to the parameter by a link object. Sections without a known module prefix have
 * no card, and their controls sit directly on the editor.
 */
#include "SketchEditor.h"

#include "../engine/ModuleIndex.h"
#include "../engine/SketchProcessor.h"

#include <charconv>
#include <cmath>

namespace
{
struct TitleEntry
{
    const char* start;
    const char* title;
};

// Tested in order; the first beginning that matches names the card.
constexpr TitleEntry titleTable[] = {
    {"cass_", "CASSETTE"}, {"lev_", "LEVELER"},   {"boom_", "BOOM"},     {"harm_", "HARMONICS"},
    {"knock_", "KNOCK"},   {"pres_", "PRESENCE"}, {"tone_", "TONE"},     {"tape_", "TAPE"},
    {"glue_", "LIMITER"},  {"fin_", "FINISHER"},  {"buss_", "ECHOBUSS"}, {"col_", "COLOR"},
    {"drv_", "DRIVE"},     {"tex_", "TEXTURE"},   {"flt_", "FILTER"},    {"sq_", "SQUEEZE"},
    {"pun_", "PUNCH"},     {"vulf_", "VULF"},     {"wid_", "WIDTH"},     {"spr_", "SPRING"},
    {"dust_", "DUST"},     {"keq_", "KESSOM EQ"}, {"clip_", "CLIP"}};

// The trailing space makes these match whole words only: "Cass " does not match a name that begins
// with "Cassette ".
constexpr const char* moduleWords[] = {
    "Cass ",    "Lev ",       "Boom ",     "Harm ",     "Knock ", "Pres ",      "Tone ",
    "Tape ",    "Glue ",      "Fin ",      "EchoBuss ", "Punch ", "Vulf ",      "Cassette ",
    "Leveler ", "Harmonics ", "Presence ", "Finisher ", "Color ", "Drive ",     "Texture ",
    "Filter ",  "Squeeze ",   "Width ",    "Spring ",   "Dust ",  "Kessom EQ ", "Clip "};

constexpr const char* subTypeWords[] = {"Omni ", "CLA ", "76D "};

template <size_t N> juce::String withoutFirstWord(const juce::String& text, const char* const (&words)[N])
{
    for (const char* word : words)
        if (text.startsWith(word)) return text.substring(juce::String(word).length());
    return text;
}

void setUpSlider(juce::Slider& s, bool inCard)
{
    // Lnf reads this position back: getSliderLayout arranges dial and number by it, and
    // createSliderTextBox picks the alignment.
    const auto boxPosition = inCard ? juce::Slider::TextBoxBelow : juce::Slider::TextBoxRight;
    s.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    // Angles run clockwise from the top, so this is a 270-degree sweep from lower left to lower
    // right with the gap at the bottom.
    s.setRotaryParameters(juce::MathConstants<float>::pi * 1.25f, juce::MathConstants<float>::pi * 2.75f,
                          true);
    s.setTextBoxStyle(boxPosition, false, 60, 13);
    s.setColour(juce::Slider::textBoxTextColourId, juce::Colour(0xffcfcdc8));
    s.setColour(juce::Slider::textBoxBackgroundColourId, juce::Colour(0x00000000));
    s.setColour(juce::Slider::textBoxOutlineColourId, juce::Colour(0x00000000));
    s.setColour(juce::Slider::textBoxHighlightColourId, juce::Colour(0x59e0a33e));
    s.setMouseDragSensitivity(80);
    // A plain drag is absolute; shift swaps to a slow velocity drag for fine moves.
    s.setVelocityModeParameters(0.25, 1, 0.0, true, juce::ModifierKeys::shiftModifier);
    s.setVelocityBasedMode(false);
}
} // namespace

juce::Component* SketchEditor::ParamRow::control() const
{
    // buildSections gives each row exactly one of the three controls, so combo is what remains.
    // The row keeps ownership.
    if (slider != nullptr) return slider.get();
    if (toggle != nullptr) return toggle.get();
    return combo.get();
}

SketchEditor::Section::~Section()
{
    // A destructor's body runs before any member is destroyed, so the rows and their controls go,
    // last one first, while the card that parents them still exists.
    while (!rows.empty())
        rows.pop_back();
}

juce::String SketchEditor::sectionTitleFor(const juce::String& paramID)
{
    for (const auto& entry : titleTable)
        if (paramID.startsWith(entry.start)) return entry.title;
    return "OUTPUT";
}

juce::String SketchEditor::labelFor(const juce::String& displayName)
{
    // Two passes, module word first: "Squeeze CLA Attack" becomes "CLA Attack", then "Attack". A
    // name with no listed word stays as it is.
    auto text = withoutFirstWord(displayName.substring(0, 40), moduleWords);
    text = withoutFirstWord(text, subTypeWords);
    if (text == "Atten Limit dB" || text == "Gain Limit dB") text = text.dropLastCharacters(3);
    const int p = text.indexOf(" (");
    // Cuts a bracketed tail only if it has 7 or more characters, counting the space and brackets:
    // " (ms)" has 5 and stays, " (sync)" has 7 and goes.
    if (p >= 1 && text.length() - p >= 7) text = text.substring(0, p);
    return text;
}

juce::String SketchEditor::formatKnobValue(double value)
{
    const double magnitude = std::abs(value);
    // Fewer decimals as values grow: 9.5 gives "9.50", 42.37 gives "42.4", 250.4 gives "250". The
    // choice precedes rounding, so 9.996 shows as "10.00".
    const int decimals = magnitude < 10.0 ? 2 : magnitude < 100.0 ? 1 : 0;
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) return {};
    // std::to_chars writes no terminating zero, so the length must be passed along.
    return juce::String(buffer, (size_t)(result.ptr - buffer));
}

void SketchEditor::buildSections()
{
    juce::String previousTitle;
    bool first = true;

    for (auto* p : engine.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p);
        if (ranged == nullptr) continue;
        const juce::String id = ranged->paramID;
        if (id.endsWith("_pos") || id == "global_bypass") continue;

        const auto title = sectionTitleFor(id);
        if (first || title != previousTitle)
        {
            auto section = std::make_unique<Section>();
            const auto head = id.upToFirstOccurrenceOf("_", false, false);
            // The text before the first underscore counts only if the engine knows it as a module;
            // otherwise the prefix stays empty, which marks a section without a card.
            section->prefix = moduleIndexFromPrefix(head.toRawUTF8()) >= 0 ? head : juce::String();
            section->title = title;
            section->index = (int)sections.size();
            if (section->prefix.isNotEmpty())
            {
                section->card = std::make_unique<Card>(*this, section->index, title);
                content.addAndMakeVisible(*section->card);
            }
            sections.push_back(std::move(section));
            previousTitle = title;
            first = false;
        }

        auto& section = *sections.back();
        if (section.prefix.isEmpty()) outputSection = &section;
        juce::Component& parent =
            section.card != nullptr ? static_cast<juce::Component&>(*section.card) : *this;

        // A module's on switch goes to the card header and gets no row. In a section without a
        // card, such a parameter falls through and becomes an ordinary row.
        if (id.endsWith("_on") && section.card != nullptr)
        {
            section.onToggle = std::make_unique<PillToggle>(true);
            section.card->addAndMakeVisible(*section.onToggle);
            section.onAttachment = std::make_unique<ButtonLink>(*ranged, *section.onToggle);
            continue;
        }

        auto row = std::make_unique<ParamRow>();
        row->paramID = id;
        const bool inCard = section.card != nullptr;

        row->label = std::make_unique<juce::Label>(juce::String(), labelFor(ranged->getName(1024)));
        row->label->setFont(labelFont());
        row->label->setJustificationType(inCard ? juce::Justification::centred
                                                : juce::Justification::centredLeft);
        row->label->setColour(juce::Label::textColourId, juce::Colour(0xff8a8a90));
        row->label->setMinimumHorizontalScale(1.0f);
        row->label->setBorderSize(juce::BorderSize<int>(0));
        parent.addAndMakeVisible(*row->label);

        if (dynamic_cast<juce::AudioParameterBool*>(ranged) != nullptr)
        {
            row->toggle = std::make_unique<PillToggle>(false);
            parent.addAndMakeVisible(*row->toggle);
            row->buttonAttachment = std::make_unique<ButtonLink>(*ranged, *row->toggle);
        }
        else if (auto* choice = dynamic_cast<juce::AudioParameterChoice*>(ranged))
        {
            row->combo = std::make_unique<juce::ComboBox>(juce::String());
            // ComboBox keeps id 0 for "nothing selected", so ids start at 1. Blank choices are
            // skipped without renumbering: "A", "", "C" get ids 1 and 3.
            for (int i = 0; i < choice->choices.size(); ++i)
                if (choice->choices[i].isNotEmpty()) row->combo->addItem(choice->choices[i], i + 1);
            row->combo->setJustificationType(juce::Justification::centred);
            parent.addAndMakeVisible(*row->combo);
            row->comboAttachment = std::make_unique<ComboLink>(*ranged, *row->combo);
        }
        else
        {
            row->slider = std::make_unique<juce::Slider>();
            setUpSlider(*row->slider, inCard);
            parent.addAndMakeVisible(*row->slider);
            row->sliderAttachment = std::make_unique<SliderLink>(*ranged, *row->slider);
            // Set after the link because JUCE's slider attachment installs its own text function
            // when created and would replace this one. updateText then redraws the number already
            // shown in the new format.
            row->slider->textFromValueFunction = [](double v) { return formatKnobValue(v); };
            row->slider->updateText();
        }

        section.rows.push_back(std::move(row));
    }
}
