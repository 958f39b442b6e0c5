// Mouse, wheel, animation and painting of the product editor.

#include "../editor/EditorLayout.h"
#include "BrizzerData.h"
#include "EditorTestSupport.h"

#include <cmath>

namespace BRIZZER_TEST_FILE
{
using namespace edtest;
using namespace brizz;

// Takes a point in the lever's own coordinates to base units, in which the editor is 1200 wide.
// Along the slot y = 38 reads 0 and y = 218 reads 1, so y = 74 gives 36 / 180 = 0.2 and y = 120
// gives 82 / 180.
juce::Point<float> leverPoint(float lx, float ly)
{
    return juce::Point<float>(lx, ly).transformedBy(leverFrame);
}
// The same for points given in the panel's own coordinates.
juce::Point<float> panelPoint(float x, float y)
{
    return juce::Point<float>(x, y).transformedBy(panelFrame);
}

struct Interaction : EditorFixture
{
    // Puts every parameter and the preset name back to their defaults.
    void resetAll()
    {
        // Goes through the host notification, so a HostLog that is alive during the reset could
        // record these changes too.
        for (auto* p : processor->getParameters())
            p->setValueNotifyingHost(p->getDefaultValue());
        // The preset name is a state property and not a parameter, so the loop above does not
        // reach it.
        processor->removeStateProperty("presetName");
    }
};

struct HitCase
{
    const char* what;
    // In base units; at() turns it into a mouse event for the current editor size.
    juce::Point<float> at;
    // May be empty, so it has to be tested before the call.
    std::function<void(Interaction&)> prepare;
    // Asked while the mouse button is still down, because the drag kind is gone after the release.
    std::function<bool(Interaction&)> happened;
};

// Each target needs a start from which a miss shows. Oversampling off and Butter both select 0, so
// they are first set to 2. The lever expects 82 / 180, about 0.456, which differs from its default
// of 0.5 by more than the tolerance of 0.01.
const HitCase hitCases[] = {
    {"bypass button", bypassArea.toFloat().getCentre(), {}, [](auto& t) { return t.raw("bypass") > 0.5f; }},
    {"panel bypass lamp", panelPoint(66, 190), {}, [](auto& t) { return t.raw("bypass") > 0.5f; }},
    {"extra button", panelPoint(176, 190), {}, [](auto& t) { return t.raw("extra") > 0.5f; }},
    {"previous preset",
     presetPrevArea.toFloat().getCentre(),
     {},
     [](auto& t) { return presetNameProperty(*t.processor) == "CHARRED+" && t.raw("extra") > 0.5f; }},
    {"next preset",
     presetNextArea.toFloat().getCentre(),
     {},
     [](auto& t)
     { return presetNameProperty(*t.processor) == "BUTTER" && std::abs(t.raw("brizz") - 0.8f) < 1e-6f; }},
    {"oversampling off", osOffArea.toFloat().getCentre(), [](auto& t) { t.set("os", 2); },
     [](auto& t) { return t.raw("os") == 0.0f; }},
    {"oversampling 2x", os2xArea.toFloat().getCentre(), {}, [](auto& t) { return t.raw("os") == 1.0f; }},
    {"oversampling 4x", os4xArea.toFloat().getCentre(), {}, [](auto& t) { return t.raw("os") == 2.0f; }},
    {"mix knob",
     mixKnobArea.toFloat().getCentre(),
     {},
     [](auto& t) { return t.editor->getDragKind() == dragMix; }},
    {"input knob",
     inputKnobArea.toFloat().getCentre(),
     {},
     [](auto& t) { return t.editor->getDragKind() == dragInput; }},
    {"output knob",
     outputKnobArea.toFloat().getCentre(),
     {},
     [](auto& t) { return t.editor->getDragKind() == dragOutput; }},
    {"lever slot",
     leverPoint(100, 120),
     {},
     [](auto& t)
     { return t.editor->getDragKind() == dragLever && std::abs(t.raw("brizz") - 82.0f / 180.0f) < 0.01f; }},
    {"flavour Honey",
     flavourRow(1).toFloat().getCentre(),
     {},
     [](auto& t) { return t.raw("flavor") == 1.0f; }},
    {"flavour Charred",
     flavourRow(3).toFloat().getCentre(),
     {},
     [](auto& t) { return t.raw("flavor") == 3.0f; }},
    {"flavour Butter", flavourRow(0).toFloat().getCentre(), [](auto& t) { t.set("flavor", 2); },
     [](auto& t) { return t.raw("flavor") == 0.0f; }},
    {"size button",
     sizeButtonArea.toFloat().getCentre(),
     {},
     [](auto& t) { return t.machine.menusShown == 1 && t.machine.menu->containsAnyActiveItems(); }},
    {"logo",
     logoArea.getCentre(),
     {},
     [](auto& t) { return t.machine.menusShown == 1 && t.machine.menu->getNumItems() == 3; }},
};

TEST_F(Interaction, EveryLayoutRectangleIsHitAtThreeWidths)
{
    // Relative to the base width these are scales of 0.6, 1 and about 1.95, so an area that
    // ignored the scale would be missed at the outer two.
    for (int width : {720, 1200, 2344})
    {
        open(width);
        for (const auto& c : hitCases)
        {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(width));
            // All cases of one width share an editor and processor, so toggles and preset names
            // left by one case would otherwise decide the next.
            resetAll();
            // The size button and the logo expect a count of exactly 1.
            machine.menusShown = 0;
            if (c.prepare) c.prepare(*this);
            editor->mouseDown(at(c.at));
            EXPECT_TRUE(c.happened(*this));
            editor->mouseUp(at(c.at));
            EXPECT_EQ(editor->getDragKind(), dragNone);
        }
    }
}

TEST_F(Interaction, PressesBetweenTargetsChangeNothing)
{
    open(1200);
    // Created after the editor is open, so that it records just what the clicks cause.
    HostLog log(*processor);
    for (auto p : {juce::Point<float>(200, 350), juce::Point<float>(20, 20), juce::Point<float>(600, 860),
                   juce::Point<float>(480, 200)})
        click(p);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(machine.menusShown, 0);
}

TEST_F(Interaction, PopupClickAnywhereOpensTheSizeMenu)
{
    open(1200);
    HostLog log(*processor);
    // A plain press at this point would move the lever to about 0.456, so the unchanged 0.5 shows
    // that the popup check comes before the lever.
    click(leverPoint(100, 120), juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier));
    EXPECT_EQ(machine.menusShown, 1);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(raw("brizz"), 0.5f);
}

TEST_F(Interaction, KnobDragsFollowTheTravelWithinOneGesture)
{
    struct Case
    {
        const char* id;
        juce::Point<float> knob;
        // Travel is in base units and positive upwards, hence the minus sign where it is applied
        // to y.
        float start, travel;
        bool shift;
        float expected;
    };
    // 280 units cover the whole range, and shift makes that a fifth. Input over 280 moves 24 dB,
    // or 4.8 with shift, from -12 to -7.2. Output from -5 over -150 would reach about -17.9 and
    // stops at -12; from 3 over 35 it gains 3 dB. Mix from 0.9 over 100 would pass 1 and stops
    // there.
    const Case cases[] = {
        {"input", inputKnobArea.toFloat().getCentre(), -12.0f, 280.0f, false, 12.0f},
        {"input", inputKnobArea.toFloat().getCentre(), -12.0f, 280.0f, true, -7.2f},
        {"output", outputKnobArea.toFloat().getCentre(), -5.0f, -150.0f, false, -12.0f}, // below the range
        {"output", outputKnobArea.toFloat().getCentre(), 3.0f, 35.0f, false, 6.0f},
        {"mix", mixKnobArea.toFloat().getCentre(), 0.2f, 140.0f, false, 0.7f},
        {"mix", mixKnobArea.toFloat().getCentre(), 0.2f, 140.0f, true, 0.3f},
        {"mix", mixKnobArea.toFloat().getCentre(), 0.9f, 100.0f, false, 1.0f},
    };
    open(1200);
    for (const auto& c : cases)
    {
        // Set before the log exists, so that the counts below hold the drag alone.
        SCOPED_TRACE(std::string(c.id) + " travel " + std::to_string(c.travel));
        set(c.id, c.start);
        HostLog log(*processor);
        const auto mods =
            c.shift ? juce::ModifierKeys(juce::ModifierKeys::shiftModifier) : juce::ModifierKeys();
        // The press carries no shift even in the fine cases. Their results still need the whole
        // travel from the press at the fine rate, so the switch on the first move must not lose
        // any distance.
        editor->mouseDown(at(c.knob));
        EXPECT_FLOAT_EQ(raw(c.id), c.start); // a press alone changes nothing
        editor->mouseDrag(at(c.knob.translated(0, -c.travel * 0.5f), mods));
        editor->mouseDrag(at(c.knob.translated(0, -c.travel), mods));
        editor->mouseUp(at(c.knob.translated(0, -c.travel), mods));
        EXPECT_NEAR(raw(c.id), c.expected, 1e-4f);
        EXPECT_TRUE(log.framed());
        EXPECT_EQ(log.count("begin " + std::string(c.id)), 1);
        EXPECT_EQ(log.count("end " + std::string(c.id)), 1);
        // One per drag event, even where the value no longer moves: the last case is at 1 after
        // half its travel and is sent again.
        EXPECT_EQ(log.count("set " + std::string(c.id)), 2);
    }
}

TEST_F(Interaction, LeverJumpsToThePressAndShiftDragsAFifth)
{
    open(1200);
    HostLog log(*processor);
    const auto press = leverPoint(100, 74); // 0.2
    editor->mouseDown(at(press));
    // Unlike a knob, the lever takes the pointer's value on the press itself, and that press also
    // marks it as touched.
    EXPECT_NEAR(raw("brizz"), 0.2f, 0.005f);
    EXPECT_EQ(processor->tree().state.getProperty("leverTouched").toString(), "1");
    const float start = raw("brizz");

    // Pointer at a height that means 0.7, with shift: a fifth of the way.
    const auto target = leverPoint(100, 164);
    // Keeps the x of the press and corrects y by about 0.49 for each unit of x left out, so that
    // the pointer still reads 0.7 on the slot.
    editor->mouseDrag(at({press.x, target.y + (target.x - press.x) * 0.43857035f / 0.89285713f},
                         juce::ModifierKeys(juce::ModifierKeys::shiftModifier)));
    // With a start of 0.2 this is 0.2 + 0.5 * 0.2 = 0.3.
    EXPECT_NEAR(raw("brizz"), start + (0.7f - start) * 0.2f, 0.005f);
    // Without shift it follows the pointer; far below the slot it stops at 1.
    editor->mouseDrag(at(leverPoint(100, 400)));
    EXPECT_EQ(raw("brizz"), 1.0f);
    EXPECT_EQ(editor->getDragKind(), dragLever);
    editor->mouseUp(at(leverPoint(100, 400)));
    EXPECT_EQ(editor->getDragKind(), dragNone);
    EXPECT_TRUE(log.framed());
    EXPECT_EQ(log.count("begin brizz"), 1);
    EXPECT_EQ(log.count("end brizz"), 1);
}

TEST_F(Interaction, ShiftChangingMidDragReanchorsWithoutAJump)
{
    // Press, drag coarse, press shift, drag fine, release shift, drag coarse: at each change the
    // value stays where it is, and each stretch moves by its own sensitivity from there.
    struct Case
    {
        const char* id;
        juce::Point<float> press;
        juce::Point<float> step; // one stretch of pointer travel, base units
        float start;
        // In the parameter's own unit: dB for input and output, a fraction of one for mix and
        // brizz.
        float coarsePerStep; // value change of one coarse stretch
    };
    const auto lever = leverPoint(100, 74);
    // The three stretches add up to 1 + 0.2 + 1 = 2.2 coarse steps, and the starts leave room for
    // that so that no clamp hides an error. Input goes from -6 by 2.2 * 5.14 to about 5.3, well
    // below 12.
    const Case cases[] = {
        {"input", inputKnobArea.toFloat().getCentre(), {0, -60}, -6.0f, 60.0f * 24.0f / 280.0f},
        {"output", outputKnobArea.toFloat().getCentre(), {0, -40}, -9.0f, 40.0f * 24.0f / 280.0f},
        {"mix", mixKnobArea.toFloat().getCentre(), {0, -50}, 0.1f, 50.0f / 280.0f},
        // Down the slot: 20 lever units, a ninth of the travel.
        {"brizz", lever, leverPoint(100, 94) - lever, 0.2f, 20.0f / 180.0f},
    };
    const juce::ModifierKeys shift(juce::ModifierKeys::shiftModifier);
    open(1200);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        set(c.id, c.start);
        HostLog log(*processor);
        editor->mouseDown(at(c.press));
        // Read back instead of using the start, because a press on the lever sets the value from
        // the pointer.
        const float pressed = raw(c.id);
        auto p = c.press + c.step;
        editor->mouseDrag(at(p));
        const float coarse = raw(c.id);
        EXPECT_NEAR(coarse, pressed + c.coarsePerStep, 0.01f);

        // Same pointer position with another modifier. Measured afresh from the press, the value
        // would fall back to a fifth of the first stretch.
        editor->mouseDrag(at(p, shift)); // shift pressed where the pointer is
        EXPECT_NEAR(raw(c.id), coarse, 1e-4f);
        p += c.step;
        editor->mouseDrag(at(p, shift));
        const float fine = raw(c.id);
        EXPECT_NEAR(fine, coarse + c.coarsePerStep * 0.2f, 0.01f);

        // Two steps from the press but only 1.2 steps of change so far. Without a new anchor the
        // value would jump by 0.8 of a step, about 4.1 dB for the input knob.
        editor->mouseDrag(at(p)); // shift released
        EXPECT_NEAR(raw(c.id), fine, 1e-4f);
        p += c.step;
        editor->mouseDrag(at(p));
        EXPECT_NEAR(raw(c.id), fine + c.coarsePerStep, 0.01f);
        editor->mouseUp(at(p));
        EXPECT_TRUE(log.framed());
        // Changing the sensitivity must not close the gesture and open another.
        EXPECT_EQ(log.count("begin " + std::string(c.id)), 1);
    }
}

TEST_F(Interaction, ResetClicksSetDefaultsInOneGesture)
{
    open(1200);
    // A double click on the lever: jump and drag, release, then the default.
    click(leverPoint(100, 200));
    // (200 - 38) / 180 = 0.9.
    EXPECT_NEAR(raw("brizz"), 0.9f, 0.01f);
    HostLog log(*processor);
    click(leverPoint(100, 200), {}, 2);
    EXPECT_EQ(raw("brizz"), 0.5f);
    // A single set means that the second press goes straight to the default without first jumping
    // to the pointer.
    EXPECT_EQ((std::vector<std::string>{"begin brizz", "set brizz", "end brizz"}), log.events);

    // A command click on the input knob: 0 dB and no drag.
    set("input", 7.0f);
    // The set() above may have been recorded as well.
    log.events.clear();
    const auto knob = inputKnobArea.toFloat().getCentre();
    editor->mouseDown(at(knob, juce::ModifierKeys(juce::ModifierKeys::commandModifier)));
    EXPECT_EQ(raw("input"), 0.0f);
    EXPECT_EQ(editor->getDragKind(), dragNone);
    // As a real drag, 100 units would add about 8.6 dB. The reset press starts no drag, so these
    // moves have nothing to act on.
    editor->mouseDrag(at(knob.translated(0, -100)));
    editor->mouseUp(at(knob.translated(0, -100)));
    EXPECT_EQ(raw("input"), 0.0f);
    EXPECT_EQ((std::vector<std::string>{"begin input", "set input", "end input"}), log.events);

    // A double click on the Extra button toggles it twice.
    click(panelPoint(176, 190));
    // The second press of a double click counts as a press of its own here: on, then off again.
    click(panelPoint(176, 190), {}, 2);
    EXPECT_EQ(raw("extra"), 0.0f);
}

TEST_F(Interaction, WheelStepsAreSingleGesturesWithinTheRange)
{
    struct Case
    {
        const char* id;
        juce::Point<float> at;
        float start, delta;
        bool shift;
        float expected;
    };
    // One wheel unit is a quarter of a knob's range: 0.25 for mix, 6 dB for the gains. On the
    // lever it is 0.1, with the sign turned round. Shift divides the step by four, not by five as
    // in a drag, giving 0.0625 and 0.025.
    const Case cases[] = {
        {"mix", mixKnobArea.toFloat().getCentre(), 0.9f, 1.0f, false, 1.0f},
        {"mix", mixKnobArea.toFloat().getCentre(), 0.5f, 1.0f, true, 0.5625f},
        {"input", inputKnobArea.toFloat().getCentre(), 0.0f, 1.0f, false, 6.0f},
        {"output", outputKnobArea.toFloat().getCentre(), -10.0f, -1.0f, false, -12.0f},
        {"brizz", leverPoint(100, 120), 0.5f, 1.0f, false, 0.4f}, // wheel up lowers the lever
        {"brizz", leverPoint(100, 120), 1.0f, -1.0f, false, 1.0f},
        {"brizz", leverPoint(100, 120), 0.5f, -1.0f, true, 0.525f},
    };
    open(1200);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.id) + " from " + std::to_string(c.start));
        set(c.id, c.start);
        // Starts from a known state, so the check at the end can tell that turning a knob leaves
        // the mark alone while the lever sets it.
        processor->setStateProperty("leverTouched", "0");
        HostLog log(*processor);
        wheel(c.at, c.delta,
              c.shift ? juce::ModifierKeys(juce::ModifierKeys::shiftModifier) : juce::ModifierKeys());
        EXPECT_NEAR(raw(c.id), c.expected, 1e-5f);
        const std::string id(c.id);
        // Holds even for the lever that is at 1 already: a step that changes nothing still sends a
        // complete gesture.
        EXPECT_EQ((std::vector<std::string>{"begin " + id, "set " + id, "end " + id}), log.events);
        EXPECT_EQ(processor->tree().state.getProperty("leverTouched").toString(), id == "brizz" ? "1" : "0");
    }
}

TEST_F(Interaction, LeverHoverFollowsThePointerButNotDuringADrag)
{
    open(1200);
    editor->mouseMove(at(leverPoint(100, 120)));
    EXPECT_TRUE(editor->isLeverHovered());
    editor->mouseMove(at({600, 860}));
    EXPECT_FALSE(editor->isLeverHovered());

    editor->mouseMove(at(leverPoint(100, 120)));
    editor->mouseDown(at(leverPoint(100, 120)));
    // Leaving the component mid-drag must not clear the hover, as the lever is still held.
    editor->mouseExit(at({1199, 899}));
    EXPECT_TRUE(editor->isLeverHovered()); // still dragging
    // The hover is worked out again on release from where the pointer is, here the far corner.
    editor->mouseUp(at({1199, 899}));
    EXPECT_FALSE(editor->isLeverHovered());
}

TEST_F(Interaction, ClosingTheEditorMidDragEndsTheGesture)
{
    for (auto press : {inputKnobArea.toFloat().getCentre(), leverPoint(100, 120)})
    {
        // Each round ends by destroying the editor, so a new one is needed for the next press.
        open(1200);
        HostLog log(*processor);
        editor->mouseDown(at(press));
        editor->mouseDrag(at(press.translated(0, -30)));
        // A gesture left open would keep the host waiting for its end, so destroying the editor
        // has to send it.
        editor.reset(); // the host closes the window mid-drag
        EXPECT_TRUE(log.framed());
        EXPECT_FALSE(log.events.empty());
    }
}

// --- animation ---------------------------------------------------------------------------------

TEST_F(Interaction, HitLampTakesTheMeterAndDecaysPerThirtiethOfASecond)
{
    open(1200);
    processor->showHit(1.0f);
    // The tick that takes a new hit shows it in full; the decay starts with the next one.
    tick(1.0 / 30.0);
    EXPECT_FLOAT_EQ(editor->getLampLevel(), 1.0f);
    EXPECT_EQ(processor->takeHitLevel(), 0.0f); // taken exactly once
    tick(1.0 / 30.0);
    EXPECT_NEAR(editor->getLampLevel(), 0.8f, 1e-5f);
    // Each half step multiplies by the square root of 0.8, so two of them again make 0.8.
    tick(1.0 / 60.0);
    tick(1.0 / 60.0);
    EXPECT_NEAR(editor->getLampLevel(), 0.64f, 1e-5f); // the same per second at any tick rate
    // A weaker hit than what is left does not replace it; a stronger one does.
    processor->showHit(0.5f);
    // The old level decays first: 0.64 * 0.8 = 0.512, still above the new 0.5.
    tick(1.0 / 30.0);
    EXPECT_NEAR(editor->getLampLevel(), 0.512f, 1e-5f);
    processor->showHit(0.9f);
    // The remainder would be about 0.41, so 0.9 takes over.
    tick(1.0 / 30.0);
    EXPECT_NEAR(editor->getLampLevel(), 0.9f, 1e-6f);
    // A stalled message thread counts as a tenth of a second at most.
    tick(0.5);
    EXPECT_NEAR(editor->getLampLevel(), 0.9f * 0.512f, 1e-5f);
    // Four ticks of a thirtieth, two of a sixtieth and the clamped 0.1: the animation clock uses
    // the limited step as well.
    EXPECT_NEAR(editor->getAnimTime(), 4.0 / 30.0 + 2.0 / 60.0 + 0.1, 1e-9);
}

TEST_F(Interaction, TimerRunsAt60HzOnlyWhileAKnobPointerMoves)
{
    set("input", -12.0f);
    open(1200);
    EXPECT_EQ(editor->getTimerInterval(), 33);
    // The pointer starts at the value found on opening, with -12 dB shown as 0, and does not sweep
    // there.
    EXPECT_EQ(editor->getInputDisplay(), 0.0f);
    tick(1.0 / 30.0);
    EXPECT_EQ(editor->getTimerInterval(), 33); // nothing moves

    set("input", 12.0f);
    tick(1.0 / 30.0);
    EXPECT_EQ(editor->getTimerInterval(), 16);
    // The pointer closes the gap exponentially with a time constant of 18 ms, so a thirtieth of a
    // second covers about 84 % of it.
    EXPECT_NEAR(editor->getInputDisplay(), 1.0f - std::exp(-(1.0f / 30.0f) / 0.018f), 1e-5f);
    int ticks = 1;
    // The limit keeps the test from hanging should the pointer not settle.
    while (editor->getInputDisplay() != 1.0f && ticks < 100)
    {
        tick(1.0 / 60.0);
        ++ticks;
        if (editor->getInputDisplay() != 1.0f)
        {
            EXPECT_EQ(editor->getTimerInterval(), 16);
        }
    }
    EXPECT_EQ(editor->getInputDisplay(), 1.0f); // settles exactly
    EXPECT_EQ(editor->getTimerInterval(), 33);  // on that very tick
    // Each sixtieth leaves about 40 % of the gap, so after seven ticks some 0.0006 is left. The
    // rest is closed by settling on the target, not by the curve.
    EXPECT_LT(ticks, 12);

    // A long gap moves a pointer by the clamped step only.
    set("mix", 0.0f);
    tick(0.5);
    // A step of 0.1 leaves exp(-5.56), about 0.004, of the way to go; with the full 0.5
    // practically nothing would be left.
    EXPECT_NEAR(editor->getMixDisplay(), 1.0f - (1.0f - std::exp(-0.1f / 0.018f)), 1e-5f);
}

// --- painting ----------------------------------------------------------------------------------

TEST(EditorPalette, ColoursAndRamps)
{
    EXPECT_EQ(hoverColour.getARGB(), 0xffecdcbdu);
    // At zero the four flavours share one colour, and values below zero are treated as zero.
    for (int f = 0; f < 4; ++f)
    {
        EXPECT_EQ(brizzColour(f, 0.0f).getARGB(), 0xfff3e7c9u);
        EXPECT_EQ(brizzColour(f, -1.0f).getARGB(), 0xfff3e7c9u);
    }
    EXPECT_EQ(brizzColour(2, 0.5f).getARGB(), 0xffc25b66u);
    EXPECT_EQ(brizzColour(0, 0.8f).getARGB(), 0xffd9a845u);
    EXPECT_EQ(brizzColour(3, 1.0f).getARGB(), 0xff2e2a26u);
    EXPECT_EQ(brizzColour(3, 1.7f).getARGB(), 0xff2e2a26u);
    EXPECT_EQ(brizzColour(9, 1.0f).getARGB(), 0xff2e2a26u); // flavour clamped
    // The ramp steps at 0.5: just below it the colour is 85 % of the way.
    EXPECT_NE(brizzColour(1, 0.4999f).getARGB(), brizzColour(1, 0.5f).getARGB());
}

// Renders the whole editor afresh on each call, so a changed parameter shows without a tick. The
// point is in base units and is multiplied by the editor's scale to find the pixel.
juce::Colour pixel(VerarudOvovor& ed, juce::Point<float> base)
{
    const auto image = ed.createComponentSnapshot(ed.getLocalBounds(), true, 1.0f);
    const float s = ed.getScale();
    return image.getPixelAt(juce::roundToInt(base.x * s), juce::roundToInt(base.y * s));
}

// Compares the three colour channels one by one and leaves alpha out. The channel values widen to
// int before the subtraction, so a negative difference is handled properly.
bool near(juce::Colour a, juce::Colour b, int tolerance = 3)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance &&
           std::abs(a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

TEST_F(Interaction, PaintShowsTheSelectionsAtEveryWidth)
{
    set("flavor", 2);
    set("os", 1);
    for (int width : {720, 1200, 2344})
    {
        SCOPED_TRACE(width);
        open(width);
        const auto row = flavourRow(2).toFloat();
        EXPECT_TRUE(near(pixel(*editor, {row.getRight() - 30, row.getCentreY()}), amberColour));
        const auto other = flavourRow(1).toFloat();
        // The checks for absence use a wide tolerance of 20, so the unselected row has to differ
        // clearly from amber and not just miss it by a shade.
        EXPECT_FALSE(near(pixel(*editor, {other.getRight() - 30, other.getCentreY()}), amberColour, 20));
        EXPECT_TRUE(
            near(pixel(*editor, {(float)os2xArea.getX() + 8, os2xArea.toFloat().getCentreY()}), amberColour));
        EXPECT_FALSE(near(pixel(*editor, {(float)osOffArea.getX() + 8, osOffArea.toFloat().getCentreY()}),
                          amberColour, 20));
        // The size button is ink.
        EXPECT_TRUE(
            near(pixel(*editor, {(float)sizeButtonArea.getX() + 5, sizeButtonArea.toFloat().getCentreY()}),
                 inkColour));
    }
}

TEST_F(Interaction, BypassLampAndHitGlowArePainted)
{
    open(1200);
    // The same point that the hit table presses for the panel bypass lamp.
    const auto lamp = panelPoint(66, 190);
    EXPECT_FALSE(near(pixel(*editor, lamp), redColour, 20));
    set("bypass", 1);
    EXPECT_TRUE(near(pixel(*editor, lamp), redColour));
    set("bypass", 0);

    const auto bar = leverPoint(102.5f, 60.0f);
    EXPECT_TRUE(near(pixel(*editor, bar), amberColour));
    processor->showHit(1.0f);
    tick(1.0 / 30.0);
    // At full lamp level the bar goes 85 % of the way from amber to the glow colour.
    const auto lit = amberColour.interpolatedWith(juce::Colour(0xffffcf78), 0.85f);
    EXPECT_TRUE(near(pixel(*editor, bar), lit));
    // Bypassed, the bar is plain amber whatever the lamp, under the cream veil.
    set("bypass", 1);
    EXPECT_FALSE(near(pixel(*editor, bar), lit, 10));
    set("bypass", 0);
    // 0.8 to the power of 40 is about 0.0001, too little glow to move a channel.
    for (int i = 0; i < 40; ++i)
        tick(1.0 / 30.0);
    EXPECT_TRUE(near(pixel(*editor, bar), amberColour));
}

TEST(EditorArtwork, TheBodyOutlineLeavesTheTopFaceOpen)
{
    // The body is filled as a closed outline; only its sides and bottom are stroked. Along the line
    // that would close it, every point of the top face away from other strokes and the slots
    // must show the face, not ink.
    const auto art =
        juce::ImageCache::getFromMemory(BrizzerData::brizzer_bg3_png, BrizzerData::brizzer_bg3_pngSize);
    // 3600 is three times the base width; the pixel lookup below multiplies by 3 and depends on
    // it.
    ASSERT_EQ(art.getWidth(), 3600);
    const auto top = heatingOutline(1);
    const juce::Point<float> from = juce::Point<float>(168.2f, 399.4f).transformedBy(heatingFrame);
    const juce::Point<float> to = juce::Point<float>(696.8f, 428.6f).transformedBy(heatingFrame);
    // True when the nearest point of the outline is more than 5 units off, which keeps the width
    // of a stroke out of the sample.
    auto awayFrom = [](const juce::Path& outline, juce::Point<float> p)
    {
        juce::Point<float> nearest;
        outline.getNearestPoint(p, nearest);
        return nearest.getDistanceFrom(p) > 5.0f;
    };
    int checked = 0, ink = 0;
    // Walks 199 points between the two ends and leaves out the ends themselves.
    for (int i = 1; i < 200; ++i)
    {
        const auto p = from + (to - from) * ((float)i / 200.0f);
        // The body's own sides meet the line only at its ends.
        if (!top.contains(p) || !awayFrom(top, p) || p.getDistanceFrom(from) < 8.0f ||
            p.getDistanceFrom(to) < 8.0f)
            continue;
        bool inSlot = false;
        // Both slots are cut out together with a margin around their outlines, as their dark
        // pixels would count as ink.
        for (int s : {2, 3})
            inSlot = inSlot || heatingOutline(s).contains(p) || !awayFrom(heatingOutline(s), p);
        if (inSlot) continue;
        ++checked;
        const auto c = art.getPixelAt(juce::roundToInt(p.x * 3.0f), juce::roundToInt(p.y * 3.0f));
        if (c.getBrightness() < 0.5f) ++ink;
    }
    // Guards the check after it: if the geometry moved and nearly all points were skipped, finding
    // no ink would prove nothing.
    EXPECT_GT(checked, 60);
    EXPECT_EQ(ink, 0);
}

} // namespace BRIZZER_TEST_FILE
