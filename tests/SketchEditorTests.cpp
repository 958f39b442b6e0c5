/*
 * Checks how the sketch editor is built from the engine's parameters and how the two stay in step.
 * The first tests cover the static side: sections, labels, the control for each parameter kind,
 * number formatting and window limits. The later ones follow a change through the editor: on the
 * message thread the controls move at once and a listened parameter posts one layout, while a
 * change from another thread waits until the poll picks it up. The last group also proves that a
 * destroyed editor leaves no listener behind in the engine.
 */
#include "SketchEditorFixture.h"

#include "../engine/ParameterTable.h"

#include <cstddef>
#include <map>
#include <memory>
#include <new>
#include <thread>

namespace BRIZZER_TEST_FILE
{
using Kind = ParamKind;

// Sections stand in a fixed order, with the 23 modules first and the output group last. The index
// of a section is its place in this list, and cards refer back to it through sectionIndex.
TEST_F(SketchEditorFixture, ParameterListBecomesTwentyFourSectionsAndTheirRows)
{
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"cass", "CASSETTE"}, {"lev", "LEVELER"},   {"boom", "BOOM"},     {"harm", "HARMONICS"},
        {"knock", "KNOCK"},   {"pres", "PRESENCE"}, {"tone", "TONE"},     {"tape", "TAPE"},
        {"glue", "LIMITER"},  {"fin", "FINISHER"},  {"buss", "ECHOBUSS"}, {"col", "COLOR"},
        {"drv", "DRIVE"},     {"tex", "TEXTURE"},   {"flt", "FILTER"},    {"sq", "SQUEEZE"},
        {"pun", "PUNCH"},     {"vulf", "VULF"},     {"wid", "WIDTH"},     {"spr", "SPRING"},
        {"dust", "DUST"},     {"keq", "KESSOM EQ"}, {"clip", "CLIP"},     {"", "OUTPUT"}};

    auto& sections = editor->sections;
    // Stops the test on a mismatch, since the loop reads both lists with the same index.
    ASSERT_EQ(sections.size(), expected.size());
    size_t rows = 0;
    for (size_t i = 0; i < sections.size(); ++i)
    {
        auto& s = *sections[i];
        SCOPED_TRACE(s.title);
        EXPECT_EQ(s.prefix, expected[i].first);
        EXPECT_EQ(s.title, expected[i].second);
        EXPECT_EQ(s.index, (int)i);
        rows += s.rows.size();

        // An empty prefix marks the output group, which has no card, no switch and no attachment.
        const bool module = s.prefix.isNotEmpty();
        EXPECT_EQ(s.card != nullptr, module);
        EXPECT_EQ(s.onToggle != nullptr, module);
        EXPECT_EQ(s.onAttachment != nullptr, module);
        // The checks below dereference the card and the toggle, which are null for the output
        // group.
        if (!module) continue;
        EXPECT_EQ(s.card->getParentComponent(), &editor->content);
        EXPECT_EQ(s.card->sectionIndex, (int)i);
        EXPECT_EQ(s.card->title, s.title);
        EXPECT_EQ(s.onToggle->getParentComponent(), s.card.get());
        EXPECT_TRUE(s.onToggle->showText);
        for (auto& r : s.rows)
        {
            // The underscore belongs to the match, so a longer word that merely begins with the
            // prefix would not pass.
            EXPECT_TRUE(r->paramID.startsWith(s.prefix + "_")) << r->paramID;
            EXPECT_EQ(r->control()->getParentComponent(), s.card.get()) << r->paramID;
            EXPECT_EQ(r->label->getParentComponent(), s.card.get()) << r->paramID;
        }
    }
    EXPECT_EQ(rows, 224u);

    EXPECT_EQ(section("SQUEEZE").rows.size(), 42u);
    EXPECT_EQ(section("KESSOM EQ").rows.size(), 23u);
    EXPECT_EQ(section("LEVELER").rows.size(), 13u);
    EXPECT_EQ(section("DRIVE").rows.size(), 13u);
    EXPECT_EQ(section("LIMITER").rows.size(), 4u);
    EXPECT_EQ(section("DUST").rows.size(), 4u);

    // The output group sits in the top bar, without a card.
    ASSERT_EQ(editor->outputSection, sections.back().get());
    std::vector<juce::String> outputIDs;
    for (auto& r : editor->outputSection->rows)
    {
        outputIDs.push_back(r->paramID);
        // The parent is the editor itself instead of the scrolled content, so these controls stay
        // put while the cards scroll.
        EXPECT_EQ(r->control()->getParentComponent(), editor.get());
    }
    EXPECT_EQ(outputIDs, (std::vector<juce::String>{"in_gain", "out_gain", "mix", "intensity", "int_match"}));

    // Positions are dragged and the bypass is the title: neither gets a row; "_on" is the header.
    for (auto& s : sections)
        for (auto& r : s->rows)
            EXPECT_FALSE(r->paramID.endsWith("_pos") || r->paramID.endsWith("_on") ||
                         r->paramID == "global_bypass")
                << r->paramID;
}

TEST(SketchEditorSections, TitleTableMatchesTheFirstBeginning)
{
    // The match includes the underscore and respects case: "sq" and "Cass_on" both miss. Whatever
    // matches no module, even an empty id, falls to OUTPUT.
    const std::pair<const char*, const char*> cases[] = {
        {"cass_on", "CASSETTE"},  {"glue_amt", "LIMITER"},  {"buss_width", "ECHOBUSS"},
        {"flt_follow", "FILTER"}, {"sq_om_thr", "SQUEEZE"}, {"keq_sp_ls_q", "KESSOM EQ"},
        {"clip_type", "CLIP"},    {"in_gain", "OUTPUT"},    {"global_bypass", "OUTPUT"},
        {"sq", "OUTPUT"},         {"Cass_on", "OUTPUT"},    {"", "OUTPUT"}};
    for (const auto& [id, title] : cases)
        EXPECT_EQ(SketchEditor::sectionTitleFor(id), title) << id;
}

TEST(SketchEditorSections, LabelDropsModuleAndSubTypeWordsAndLongBrackets)
{
    // The module word goes first, then a sub-type word, then a long bracket at the end. One module
    // word is dropped, so "Squeeze Punch Type" keeps "Punch". The bracket's length includes the
    // blank before it: " (abcd)" has 7 characters and goes, " (h3)" has 5 and stays. The unit is
    // dropped from the two Omni limits, yet "Threshold dB" keeps it.
    const std::pair<const char*, const char*> cases[] = {
        {"Cassette In dB", "In dB"},
        {"Cass NR Amount", "NR Amount"},
        {"Cass Tape 0-3 (off/I/II/IV)", "Tape 0-3"},
        {"Cass Quality 0-3 (cheap/value/std/master)", "Quality 0-3"},
        {"Harm Odd (h3)", "Odd (h3)"},
        {"Fin Knee (0=soft 1=hard)", "Knee"},
        {"Squeeze Omni Atten Limit dB", "Atten Limit"},
        {"Squeeze Omni Gain Limit dB", "Gain Limit"},
        {"Squeeze Omni Threshold dB", "Threshold dB"},
        {"Squeeze CLA Ratio", "Ratio"},
        {"Squeeze 76D Thresh dB", "Thresh dB"},
        {"Squeeze Punch Type", "Punch Type"},
        {"Low Shelf Hz", "Low Shelf Hz"},
        {"Kessom EQ Low dB", "Low dB"},
        {"Level Match", "Level Match"},
        {"Filter Follow Texture", "Follow Texture"},
        {"EchoBuss Width dB", "Width dB"},
        {"Omni Threshold", "Threshold"},                   // a sub-type word alone
        {"Clip (a long tail here)", "(a long tail here)"}, // the bracket now starts the label
        {"Clipper Drive", "Clipper Drive"},                // "Clip " needs its blank
        {"X (abcd)", "X"},                                 // tail of exactly 7 characters
        {"X (abc)", "X (abc)"},                            // tail of 6
        {" (abcdefgh)", " (abcdefgh)"},                    // the bracket must not start the label
        {"Cass Tape 0-3 (aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa)", "Tape 0-3"},
    };
    for (const auto& [name, label] : cases)
        EXPECT_EQ(SketchEditor::labelFor(name), label) << name;
}

TEST_F(SketchEditorFixture, RowsShowTheLabelOfTheirParameter)
{
    for (auto& s : editor->sections)
        for (auto& r : s->rows)
        {
            auto* p = engine.tree().getParameter(r->paramID);
            ASSERT_NE(p, nullptr);
            // The long limit asks the parameter for its full name, because a shortened one could
            // lose the closing bracket that labelFor looks at.
            EXPECT_EQ(r->label->getText(), SketchEditor::labelFor(p->getName(1024))) << r->paramID;
            // A scale of 1 keeps JUCE from squeezing a long text to fit.
            EXPECT_EQ(r->label->getMinimumHorizontalScale(), 1.0f);
            EXPECT_EQ(r->label->findColour(juce::Label::textColourId), juce::Colour(0xff8a8a90));
            EXPECT_EQ(r->label->getJustificationType(),
                      s->card != nullptr ? juce::Justification::centred : juce::Justification::centredLeft);
        }
    EXPECT_EQ(row("flt_follow").label->getText(), "Follow Texture");
    EXPECT_EQ(row("sq_om_atten").label->getText(), "Atten Limit");
    EXPECT_EQ(row("int_match").label->getText(), "Level Match");
}

TEST_F(SketchEditorFixture, EachParameterKindGetsItsControl)
{
    const auto& table = engineParameterTable();
    for (auto& s : editor->sections)
        for (auto& r : s->rows)
        {
            // The table entry is looked up by id, so the expected kind comes from the engine's own
            // definition and not from the editor.
            const auto& entry = table[(size_t)engineParameterIndex(r->paramID)];
            // Each comparison counts as 0 or 1, so the sum is the number of controls the row owns.
            // It must be exactly one, as control() hands out a single component.
            const int controls = (r->slider != nullptr) + (r->toggle != nullptr) + (r->combo != nullptr);
            ASSERT_EQ(controls, 1) << r->paramID;
            // A control without its attachment would show but not move the parameter, so both
            // pointers are required together.
            EXPECT_EQ(r->slider != nullptr && r->sliderAttachment != nullptr, entry.kind == Kind::Number)
                << r->paramID;
            EXPECT_EQ(r->toggle != nullptr && r->buttonAttachment != nullptr, entry.kind == Kind::Switch)
                << r->paramID;
            EXPECT_EQ(r->combo != nullptr && r->comboAttachment != nullptr, entry.kind == Kind::Choice)
                << r->paramID;
            if (r->toggle != nullptr)
            {
                // The header switches of the cards show their text; the switches in rows already
                // have a label above them.
                EXPECT_FALSE(r->toggle->showText);
            }
            if (r->combo != nullptr)
            {
                ASSERT_EQ(r->combo->getNumItems(), (int)entry.choices.size()) << r->paramID;
                for (int i = 0; i < r->combo->getNumItems(); ++i)
                {
                    EXPECT_EQ(r->combo->getItemText(i), juce::String(entry.choices[(size_t)i]));
                    // Item ids start at 1 because a JUCE combo box uses 0 for no selection.
                    EXPECT_EQ(r->combo->getItemId(i), i + 1);
                }
            }
        }

    // The knob set-up, in a card and in the top bar.
    for (const char* id : {"sq_amt", "out_gain"})
    {
        auto& s = *row(id).slider;
        const bool inCard = juce::String(id) == "sq_amt";
        SCOPED_TRACE(id);
        EXPECT_EQ(s.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
        EXPECT_EQ(s.getTextBoxPosition(), inCard ? juce::Slider::TextBoxBelow : juce::Slider::TextBoxRight);
        EXPECT_TRUE(s.isTextBoxEditable());
        EXPECT_EQ(s.getTextBoxWidth(), 60);
        EXPECT_EQ(s.getTextBoxHeight(), 13);
        const auto rotary = s.getRotaryParameters();
        // JUCE measures these angles clockwise from the top. The sweep runs from 225 degrees at
        // the lower left to 495, the lower right, which makes 270 degrees in all.
        EXPECT_FLOAT_EQ(rotary.startAngleRadians, 1.25f * juce::MathConstants<float>::pi);
        EXPECT_FLOAT_EQ(rotary.endAngleRadians, 2.75f * juce::MathConstants<float>::pi);
        EXPECT_TRUE(rotary.stopAtEnd);
        // A drag of 80 px covers the whole range.
        EXPECT_EQ(s.getMouseDragSensitivity(), 80);
        EXPECT_FALSE(s.getVelocityBasedMode());
        EXPECT_DOUBLE_EQ(s.getVelocitySensitivity(), 0.25);
        EXPECT_EQ(s.getVelocityThreshold(), 1);
        // Normal dragging is not velocity based, but a modifier key held during the drag can
        // switch to that mode.
        EXPECT_TRUE(s.getVelocityModeIsSwappable());
        EXPECT_EQ(s.findColour(juce::Slider::textBoxOutlineColourId), juce::Colour(0x00000000));
        EXPECT_EQ(s.findColour(juce::Slider::textBoxHighlightColourId), juce::Colour(0x59e0a33e));
    }
}

TEST(SketchEditorSections, KnobValuesHaveTwoOneOrNoDecimals)
{
    // The decimals depend on the magnitude before rounding: two below 10, one below 100, none from
    // there on. So 9.999 keeps two and reads "10.00", and 99.96 keeps one and reads "100.0". The
    // sign does not count, and a tiny negative value keeps its minus.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.00"},   {-3.256, "-3.26"},  {9.999, "10.00"},  {9.994, "9.99"},
        {12.34, "12.3"}, {-24.0, "-24.0"},   {99.96, "100.0"},  {99.94, "99.9"},
        {150.4, "150"},  {10296.0, "10296"}, {-100.0, "-100"},  {10.0, "10.0"},
        {100.0, "100"},  {0.005, "0.01"},    {-0.001, "-0.00"}, {1e9, "1000000000"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(SketchEditor::formatKnobValue(value), text) << value;
}

TEST_F(SketchEditorFixture, TypedValueGoesThroughTheParameterAndShowsInKnobFormat)
{
    auto& s = *row("tape_drive").slider;
    // The parameter's own parser stays: text is read by the parameter and the default is kept.
    s.setValue(s.getValueFromText("-3.256"), juce::sendNotificationSync);
    // The synchronous notification has already carried the value to the parameter. The tolerance
    // covers the float conversion through the parameter's normalised range.
    EXPECT_NEAR(testutil::raw(engine.tree(), "tape_drive"), -3.256f, 1e-4f);
    EXPECT_EQ(s.getTextFromValue(s.getValue()), "-3.26");

    // The slider offers no access to its text box, so the box is found as the child that is a
    // Label.
    juce::Label* box = nullptr;
    for (auto* child : s.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child)) box = label;
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getText(), "-3.26");

    // Shown values follow later changes of the parameter, also in knob format.
    set("flt_hz", 10296.0f);
    // The text must come from the knob format here too, where 10296 is past 100 and loses its
    // decimals.
    EXPECT_EQ(row("flt_hz").slider->getTextFromValue(row("flt_hz").slider->getValue()), "10296");

    EXPECT_TRUE(s.isDoubleClickReturnEnabled());
    EXPECT_DOUBLE_EQ(s.getDoubleClickReturnValue(), 0.0);
}

TEST_F(SketchEditorFixture, NewEditorHasItsSizeLimitsAndStartingState)
{
    EXPECT_EQ(editor->getWidth(), 1300);
    EXPECT_EQ(editor->getHeight(), 840);
    auto* limits = editor->getConstrainer();
    ASSERT_NE(limits, nullptr);
    // The lower width limit depends on measured text, so it is compared with minimumWidth and a
    // floor instead of a fixed number.
    EXPECT_EQ(limits->getMinimumWidth(), editor->minimumWidth());
    EXPECT_GE(limits->getMinimumWidth(), 520);
    EXPECT_EQ(limits->getMaximumWidth(), 2600);
    EXPECT_EQ(limits->getMinimumHeight(), 400);
    EXPECT_EQ(limits->getMaximumHeight(), 1800);
    EXPECT_TRUE(editor->isResizable());

    // Too wide and too low at once, so one call exercises both the upper width limit and the lower
    // height limit. The four false flags say that no edge is being dragged.
    juce::Rectangle<int> bounds(0, 0, 4000, 100);
    limits->checkBounds(bounds, editor->getBounds(), {}, false, false, false, false);
    EXPECT_EQ(bounds.getWidth(), 2600);
    EXPECT_EQ(bounds.getHeight(), 400);

    EXPECT_FALSE(editor->dropLine.isVisible());
    EXPECT_EQ(editor->dropLine.getParentComponent(), &editor->content);
    EXPECT_EQ(editor->viewport.getViewedComponent(), &editor->content);
    EXPECT_TRUE(editor->poll.isTimerRunning());
    EXPECT_EQ(editor->poll.getTimerInterval(), 200);
    // The poll is a timer of its own; the editor's own timer stays idle in a new editor.
    EXPECT_FALSE(editor->isTimerRunning());
    EXPECT_EQ(editor->viewport.getScrollBarThickness(), 8);
    EXPECT_FALSE(editor->viewport.isHorizontalScrollBarShown());

    // Nothing in the editor takes the keyboard focus by itself.
    std::function<void(juce::Component&)> check = [&](juce::Component& c)
    {
        EXPECT_FALSE(c.getWantsKeyboardFocus()) << c.getName();
        EXPECT_FALSE(c.getMouseClickGrabsKeyboardFocus()) << c.getName();
        for (auto* child : c.getChildren())
            check(*child);
    };
    check(*editor);
}

TEST(SketchEditorFrame, LoudMatchButtonStartsFromTheEngineWithoutChangingIt)
{
    for (const bool on : {false, true})
    {
        // The engine is declared before the editor and is therefore destroyed after it, which the
        // editor's listeners depend on.
        SketchProcessor engine(-1, -1);
        engine.setLoudMatch(on);
        SketchEditor editor(engine);
        EXPECT_EQ(editor.loudMatchButton.getToggleState(), on);
        EXPECT_TRUE(editor.loudMatchButton.getClickingTogglesState());
        // Building the editor must read the state without writing a default back.
        EXPECT_EQ(engine.loudMatchOn(), on);
    }
}

TEST_F(SketchEditorFixture, ListenedParametersOnlyPostOneLayout)
{
    const auto ids = editor->listenedParameterIDs();
    // The count fits a "_pos" and an "_on" for each of the 23 modules plus the four choices that
    // decide visibility: "sq_type", "sq_ptype", "drv_type" and "keq_model".
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), "cass_pos");
    EXPECT_EQ(ids[1], "cass_on");
    EXPECT_EQ(ids.back(), "keq_model");

    // Clears whatever the construction posted, or the first id would find an update already
    // pending.
    pump();
    // Every listened parameter posts a layout; others do not.
    for (const auto& id : ids)
    {
        auto* p = engine.tree().getParameter(id);
        // Jumping to the far end of the range guarantees a real change whatever the current value
        // is.
        p->setValueNotifyingHost(p->getValue() > 0.5f ? 0.0f : 1.0f);
        EXPECT_TRUE(editor->isUpdatePending()) << id;
        // Runs the layout and clears the pending flag, so that the next id has to set it by
        // itself.
        editor->handleUpdateNowIfNeeded();
    }
    for (const char* id : {"cass_amt", "sq_amt", "out_gain", "global_bypass"})
    {
        auto* p = engine.tree().getParameter(id);
        p->setValueNotifyingHost(p->getValue() > 0.5f ? 0.0f : 1.0f);
        EXPECT_FALSE(editor->isUpdatePending()) << id;
    }
}

// A host automates on its audio thread: what the editor hears there must neither allocate nor post
// a message. The changes wait for the poll, which shows them on the message thread.
TEST_F(SketchEditorFixture, ChangesFromAnotherThreadWaitForThePoll)
{
    pump();
    // With its timer running, the poll could fire inside pump and show the changes before the test
    // has looked at the old state.
    editor->poll.stopTimer();
    auto* cassette = section("CASSETTE").card.get();
    const auto before = cassette->getBounds();
    // The test needs the card to start in first place, or moving it to position 31 would prove
    // nothing.
    ASSERT_EQ(cassette->number, 1);

    struct Change
    {
        const char* id;
        float real;
    };
    const Change changes[] = {{"cass_pos", 31.0f}, {"sq_amt", 0.25f},   {"tape_on", 1.0f},
                              {"sq_type", 2.0f},   {"out_gain", -6.0f}, {"flt_follow", 0.0f}};
    // Starts at -1 so that a thread that never reached the end cannot pass for one without
    // allocations.
    long allocations = -1;
    std::thread audio(
        [&]
        {
            // Opened inside the thread and read before it ends, so it surrounds just the parameter
            // changes and not the start of the thread.
            testutil::AllocationCounter counter;
            for (const auto& c : changes)
            {
                auto* p = engine.tree().getParameter(c.id);
                p->setValueNotifyingHost(p->convertTo0to1(c.real));
            }
            allocations = counter.count();
        });
    // The join comes before the result is read; it makes the thread's write to allocations visible
    // here.
    audio.join();
    EXPECT_EQ(allocations, 0);

    // Nothing was posted: the message loop brings none of it to the editor.
    EXPECT_FALSE(editor->isUpdatePending());
    pump();
    EXPECT_EQ(cassette->getBounds(), before);
    EXPECT_EQ(cassette->number, 1);
    // The slider still shows its old value although the parameter has changed.
    EXPECT_NE(row("sq_amt").slider->getValue(), 0.25);

    // Called by hand in place of waiting for the timer. One call has to bring over the layout and
    // the sliders, switches and combo boxes together.
    editor->poll.timerCallback();
    EXPECT_EQ(cassette->number, 23);
    EXPECT_NE(cassette->getBounds(), before);
    EXPECT_EQ(row("sq_amt").slider->getValue(), 0.25);
    EXPECT_EQ(row("out_gain").slider->getValue(), -6.0);
    EXPECT_TRUE(section("TAPE").onToggle->getToggleState());
    EXPECT_EQ(row("sq_type").combo->getSelectedItemIndex(), 2);
    EXPECT_FALSE(row("flt_follow").toggle->getToggleState());
}

// On the message thread the controls follow at once, as the framework's attachments did.
TEST_F(SketchEditorFixture, ChangesOnTheMessageThreadShowAtOnce)
{
    set("sq_amt", 0.75f);
    // Neither pump nor the poll runs between the change and the check.
    EXPECT_EQ(row("sq_amt").slider->getValue(), 0.75);
    set("tape_on", 1.0f);
    EXPECT_TRUE(section("TAPE").onToggle->getToggleState());
    set("sq_type", 1.0f);
    EXPECT_EQ(row("sq_type").combo->getSelectedItemIndex(), 1);
}

TEST(SketchEditorFrame, DestroyedEditorListensToNothing)
{
    SketchProcessor engine(-1, -1);
    auto flip = [&](const char* id)
    {
        auto* p = engine.tree().getParameter(id);
        p->setValueNotifyingHost(p->getValue() > 0.5f ? 0.0f : 1.0f);
    };
    const char* const ids[] = {"sq_type", "cass_on", "keq_model", "vulf_pos"};

    // The editor lives in storage the test keeps: a registration left behind would then reach a
    // probe built where the editor's listener was, instead of freed memory.
    using Listener = juce::AudioProcessorValueTreeState::Listener;
    // Counts the calls that reach the place where the editor's listener part used to be.
    struct Probe : Listener
    {
        int calls = 0;
        void parameterChanged(const juce::String&, float) override { ++calls; }
    };
    // Raw bytes with the editor's size and alignment, so that destroying the editor does not
    // release the memory.
    struct alignas(SketchEditor) Storage
    {
        std::byte bytes[sizeof(SketchEditor)];
    };
    const auto storage = std::make_unique<Storage>();
    auto* editor = new (storage->bytes) SketchEditor(engine);
    for (const char* id : ids)
    {
        flip(id);
        // Proves that the id is listened to while the editor lives; without this, zero calls at
        // the end would mean nothing.
        EXPECT_TRUE(editor->isUpdatePending()) << id << " is not listened to";
        editor->cancelPendingUpdate();
    }
    // The listener part lies somewhere inside the editor, and the engine holds that address and
    // not the start of the object. It is worked out while the editor still exists.
    auto* listener = reinterpret_cast<std::byte*>(static_cast<Listener*>(editor));
    // The probe carries a counter and may be larger than the listener part, so it must still end
    // within the storage.
    ASSERT_LE(listener + sizeof(Probe), storage->bytes + sizeof(Storage));
    editor->~SketchEditor();

    auto* probe = new (listener) Probe;
    for (const char* id : ids)
        flip(id);
    // Delivers posted messages first, so that a late notification would be counted as well.
    EXPECT_TRUE(testutil::deliverPosted());
    EXPECT_EQ(probe->calls, 0);
    // Placement new needs its destructor called by hand; the storage frees just the bytes.
    probe->~Probe();
}

TEST_F(SketchEditorFixture, ValueBoxesTakeTheEditorsLook)
{
    for (const char* id : {"sq_amt", "out_gain"})
    {
        SCOPED_TRACE(id);
        auto& s = *row(id).slider;
        juce::Label* box = nullptr;
        for (auto* child : s.getChildren())
            if (auto* label = dynamic_cast<juce::Label*>(child)) box = label;
        ASSERT_NE(box, nullptr);

        const bool inCard = juce::String(id) == "sq_amt";
        EXPECT_FLOAT_EQ(box->getFont().getHeight(), SketchEditor::valueFont().getHeight());
        // In a card the box sits below the knob and is centred. In the bar it stands beside the
        // knob and starts at the left.
        EXPECT_EQ(box->getJustificationType(),
                  inCard ? juce::Justification::centred : juce::Justification::centredLeft);
        EXPECT_EQ(box->getBorderSize(), juce::BorderSize<int>(0));
        EXPECT_EQ(box->findColour(juce::Label::textColourId), juce::Colour(0xffcfcdc8));
        EXPECT_EQ(box->findColour(juce::Label::backgroundWhenEditingColourId), juce::Colour(0xff212126));
        EXPECT_EQ(box->findColour(juce::Label::outlineWhenEditingColourId), juce::Colour(0xff2e2e34));
        EXPECT_EQ(box->findColour(juce::Label::textWhenEditingColourId),
                  juce::Colour(SketchEditor::sketchText));
        EXPECT_EQ(box->getHeight(), 13);
        if (!inCard) // beside the knob, under its label
        {
            // The same 40 px offset as the row's label, so label and value line up.
            EXPECT_EQ(box->getX(), 40);
        }
    }
}

} // namespace BRIZZER_TEST_FILE
