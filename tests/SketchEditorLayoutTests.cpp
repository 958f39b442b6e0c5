/*
 * Checks where the sketch editor puts its top bar and cards, and which controls a card shows. The
 * tests write engine parameters with set, bring the layout up to date through layoutCards, pump or
 * setSize, and compare the resulting bounds with numbers worked out beforehand. That middle step
 * matters: a sub-type change leaves a card as it stood until the next layout, while
 * isControlVisible answers from the parameter values straight away. Sizes that depend on text are
 * measured with the editor's own label font, so the expected numbers move with it.
 */
#include "SketchEditorFixture.h"

#include <functional>
#include <set>

namespace BRIZZER_TEST_FILE
{
namespace
{
using Rect = juce::Rectangle<int>;

// Pairs a rectangle with a name so that noOverlaps can report which two items clash. Rectangles in
// one list must share a parent component, because JUCE bounds are relative to the parent.
struct Placed
{
    juce::String name;
    Rect bounds;
};

::testing::AssertionResult noOverlaps(const std::vector<Placed>& items)
{
    // Starting j after i compares each pair once and keeps an item from being tested against
    // itself. Rectangles that merely touch do not intersect, so one ending at x 100 and one
    // starting there pass. An empty list succeeds.
    for (size_t i = 0; i < items.size(); ++i)
        for (size_t j = i + 1; j < items.size(); ++j)
            if (items[i].bounds.intersects(items[j].bounds))
                return ::testing::AssertionFailure()
                       << items[i].name << " " << items[i].bounds.toString() << " overlaps " << items[j].name
                       << " " << items[j].bounds.toString();
    return ::testing::AssertionSuccess();
}

// The output group's rows: a label sits over the empty top right of its own knob.
Rect rowArea(const SketchEditor::ParamRow& r)
{
    // The two are joined because they overlap by design and would fail noOverlaps as separate
    // items. For a knob at x 700 the label covers 740 to 800.
    return r.label->getBounds().getUnion(r.control()->getBounds());
}

// Measuring the text keeps the expected positions valid when the font resolves to other glyph
// widths on another machine.
int units(const char* text)
{
    return SketchEditor::textWidth(SketchEditor::labelFont(), text);
}

// The smallest editor width whose top bar holds everything in one row, from measured text widths.
int oneRowThreshold()
{
    // Summed from the right edge inwards. The first 36 px are the 16 px margin and the 20 px of
    // padding in the Init button, which is sized for "Sure?". The other buttons are also their
    // text plus 20 px, with gaps of 17 or 4 px between them.
    const int rightGroup = 36 + units("Sure?") + 17 + (units("Load...") + 20) + 4 + (units("Save...") + 20) +
                           17 + (units("Paste State") + 20) + 4 + (units("Copy State") + 20);
    // Two candidates compete for the space on the left, the title side and the "Copy to" and "Loud
    // Match" side; the wider one decides.
    const int leftGroup =
        std::max(SketchEditor::titleWidth() + 214, units("Copy to") + units("Loud Match") + 224);
    // One row when W - rightGroup - 11 - 5 x 114 >= leftGroup + 12.
    return leftGroup + 12 + 11 + 5 * 114 + rightGroup;
}
} // namespace

// --- card order -----------------------------------------------------------------------------

TEST_F(SketchEditorFixture, CardsShowTheEngineChainOrder)
{
    // The entries run one after another on the same engine, so each one starts from the positions
    // the previous one left. "defaults" changes nothing and therefore has to stay first.
    const std::vector<std::pair<const char*, std::function<void()>>> settings = {
        {"defaults", [] {}},
        {"filter ties squeeze",
         [this]
         {
             set("flt_pos", 14.0f);
             set("sq_pos", 14.0f);
         }},
        {"filter ties everything after it",
         [this]
         {
             // Nine modules now share position 15, so the position alone cannot order them; the
             // cards must break the tie just as the engine does.
             for (const char* p : {"sq", "wid", "spr", "dust", "keq", "clip", "flt", "pun", "vulf"})
                 set(juce::String(p) + "_pos", 15.0f);
         }},
        {"all equal",
         [this]
         {
             for (int m = 0; m < numModules; ++m)
                 set(juce::String(modulePrefixes[m]) + "_pos", 0.0f);
         }},
        {"reversed parameter order",
         [this]
         {
             // Section 0 gets position 30 and section 22 gets 8, which turns the chain around. The
             // output section has an empty prefix and no position, so it is skipped.
             for (auto& s : editor->sections)
                 if (s->prefix.isNotEmpty()) set(s->prefix + "_pos", (float)(30 - s->index));
         }},
        {"few distinct positions",
         [this]
         {
             // The fixed seed repeats the same positions on each run. With 23 modules on four
             // values, at least one value is shared by six or more of them.
             juce::Random random(7);
             for (int m = 0; m < numModules; ++m)
                 set(juce::String(modulePrefixes[m]) + "_pos", (float)random.nextInt(4));
         }},
        {"spread with gaps",
         [this]
         {
             // Positions from 0 to 31 for 23 modules leave at least nine values unused, so a card
             // number cannot simply be its position plus one.
             juce::Random random(3);
             for (int m = 0; m < numModules; ++m)
                 set(juce::String(modulePrefixes[m]) + "_pos", (float)random.nextInt(32));
         }},
    };

    for (const auto& [name, apply] : settings)
    {
        SCOPED_TRACE(name);
        apply();
        const auto engineOrder = engineChainOrder();
        EXPECT_EQ(cardOrder(), engineOrder);

        // The grid reads in that order and numbers the cards 1 to 23.
        editor->layoutCards();
        const auto order = editor->visibleModuleOrder();
        // This has to stop the test on a mismatch, because the loop below indexes sections through
        // the order.
        ASSERT_EQ(order.size(), 23u);
        for (size_t i = 0; i < order.size(); ++i)
        {
            // The number is held by both the section and its card, and the two must agree. It
            // counts from 1 while i counts from 0.
            auto& s = *editor->sections[(size_t)order[i]];
            EXPECT_EQ(s.number, (int)i + 1);
            EXPECT_EQ(s.card->number, (int)i + 1);
            if (i > 0)
            {
                // Reading order means that a card is either in a lower row than its predecessor or
                // in the same row further right.
                const auto prev = editor->sections[(size_t)order[i - 1]]->card->getBounds();
                const auto cur = s.card->getBounds();
                EXPECT_TRUE(cur.getY() > prev.getY() ||
                            (cur.getY() == prev.getY() && cur.getX() > prev.getX()));
            }
        }
    }
}

// --- top bar ----------------------------------------------------------------------------------

TEST_F(SketchEditorFixture, TopBarTakesOneRowExactlyWhenTheOutputGroupFits)
{
    const int threshold = oneRowThreshold();
    // The threshold must lie inside the range of widths the editor accepts. Otherwise the widths
    // below would not reach both sides of the switch between one row and two.
    ASSERT_GT(threshold, 520);
    ASSERT_LT(threshold, 2600);

    // One pixel below the threshold and the threshold itself pin the switch exactly; the wider
    // values show that one row stays in use beyond it.
    for (const int width : {threshold - 1, threshold, threshold + 137, 2600, editor->minimumWidth()})
    {
        SCOPED_TRACE(width);
        editor->setSize(width, 840);
        const bool oneRow = width >= threshold;
        EXPECT_EQ(editor->barHeight, oneRow ? 56 : 100);
        // The viewport gets whatever the bar leaves: 784 px of the 840 with one row, 740 px with
        // two.
        EXPECT_EQ(editor->viewport.getBounds(), Rect(0, editor->barHeight, width, 840 - editor->barHeight));

        const int xc = editor->copyStateButton.getX();
        // Zero stands for no separator, since the output group then has a row of its own.
        EXPECT_EQ(editor->separatorX, oneRow ? xc - 12 : 0);
        EXPECT_EQ(editor->initButton.getRight(), width - 16);
        EXPECT_EQ(editor->initButton.getWidth(), units("Sure?") + 20);

        // Five controls at a pitch of 114 px end 11 px before "Copy State". In the two-row bar
        // they start at the left margin instead.
        const int start = oneRow ? xc - 11 - 5 * 114 : 16;
        int x = start;
        for (auto& r : editor->outputSection->rows)
        {
            EXPECT_EQ(r->control()->getX(), x) << r->paramID;
            EXPECT_EQ(r->control()->getY(), oneRow ? 13 : 63) << r->paramID;
            // The label starts 40 px into the control and is 60 px wide, so it ends 14 px before
            // the next control begins.
            EXPECT_EQ(r->label->getBounds(), Rect(x + 40, oneRow ? 14 : 64, 60, 12)) << r->paramID;
            x += 114;
        }
        // The name tag ends 12 px before the output group, or before "Copy State".
        EXPECT_EQ(editor->nameTag->getRight(),
                  std::max(oneRow ? start - 12 : xc - 12, SketchEditor::titleWidth() + 74 + 40));
    }
}

TEST_F(SketchEditorFixture, NothingOverlapsAtThreeWidths)
{
    const int threshold = oneRowThreshold();
    // Default, a two-row bar, and the narrowest width at which the right-hand buttons still clear
    // the slot row.
    const int narrow = units("Copy to") + units("Loud Match") + 224 + 8 + 36 + units("Sure?") + 17 +
                       (units("Load...") + 20) + 4 + (units("Save...") + 20) + 17 +
                       (units("Paste State") + 20) + 4 + (units("Copy State") + 20);
    allModulesOn();
    // The text normally decides the minimum, and 588 and 520 are floors beneath it for fonts that
    // measure very narrow.
    EXPECT_EQ(editor->minimumWidth(), std::max({narrow, 588, 520}));
    for (const int width : {1300, threshold - 1, editor->minimumWidth()})
    {
        SCOPED_TRACE(width);
        editor->setSize(width, 700);
        EXPECT_EQ(editor->barHeight, width >= threshold ? 56 : 100);

        std::vector<Placed> bar;
        auto add = [&](const juce::String& name, juce::Component& c)
        {
            // The list is checked for overlaps afterwards; the expectations here add that the
            // component stays within the width and above the bar's lower edge.
            bar.push_back({name, c.getBounds()});
            EXPECT_GE(c.getX(), 0) << name;
            EXPECT_LE(c.getRight(), width) << name;
            EXPECT_LE(c.getBottom(), editor->barHeight) << name;
        };
        add("title", *editor->titleTag);
        add("name", *editor->nameTag);
        for (auto* b : {&editor->prevButton, &editor->nextButton, &editor->copyToButton,
                        &editor->loudMatchButton, &editor->copyStateButton, &editor->pasteStateButton,
                        &editor->saveButton, &editor->loadButton, &editor->initButton})
            add(b->getButtonText(), *b);
        for (auto& b : editor->slotButtons)
            add(b.getButtonText(), b);
        for (auto& r : editor->outputSection->rows)
        {
            // Added directly instead of through add, because a row is two components that count as
            // one area.
            bar.push_back({r->paramID, rowArea(*r)});
            EXPECT_LE(rowArea(*r).getRight(), width) << r->paramID;
        }
        EXPECT_TRUE(noOverlaps(bar));

        std::vector<Placed> cards;
        for (auto& s : editor->sections)
        {
            // The output section has no card; its rows were already checked as part of the bar.
            if (s->card == nullptr) continue;
            cards.push_back({s->title, s->card->getBounds()});
            EXPECT_LE(s->card->getRight(), editor->content.getWidth()) << s->title;
            EXPECT_LE(s->card->getBottom(), editor->content.getHeight()) << s->title;

            // A fresh list for each card, as these bounds are relative to the card and those in
            // cards are relative to the content. The toggle sits in the header and must stay clear
            // of the rows too.
            std::vector<Placed> inside{{"toggle", s->onToggle->getBounds()}};
            for (auto& r : s->rows)
                for (juce::Component* c : {(juce::Component*)r->label.get(), r->control()})
                    if (c->isVisible())
                    {
                        // Rows hidden by the current sub-type are left out, since they take no
                        // room in the body.
                        inside.push_back({r->paramID, c->getBounds()});
                        EXPECT_TRUE(s->card->getLocalBounds().contains(c->getBounds())) << r->paramID;
                    }
            EXPECT_TRUE(noOverlaps(inside)) << s->title;
        }
        EXPECT_TRUE(noOverlaps(cards));
        // Every card fits the width the viewport shows.
        EXPECT_LE(editor->content.getWidth(), std::max(editor->viewport.getMaximumVisibleWidth(), 200));
    }
}

// --- card grid --------------------------------------------------------------------------------

TEST_F(SketchEditorFixture, ColumnsFollowTheVisibleWidth)
{
    // Default editor: with the cards open the scroll bar appears and takes 8 of 1300 px; the cards
    // follow at once.
    EXPECT_EQ(editor->viewport.getMaximumVisibleWidth(), 1300);
    allModulesOn();
    pump();
    EXPECT_EQ(editor->viewport.getMaximumVisibleWidth(), 1292);
    // With 12 px margins and 8 px gaps, three columns give (1292 - 24 - 2 x 8) / 3 = 417.3, cut to
    // 417.
    EXPECT_EQ(section("CASSETTE").card->getWidth(), 417);
    EXPECT_EQ(editor->content.getWidth(), 1292);

    struct Case
    {
        int visible, columns, cardWidth;
    };
    // The numbers fit (visible - 16) / 408 columns, cut to a whole number and held between 1 and
    // 8. So 831 gives 815 / 408 and one column, 840 gives 824 / 408 and two. At 5000 the limit of
    // 8 holds and the cards grow to 615. At 150 the content stays 200 wide, which leaves 176 for a
    // card.
    const Case cases[] = {{1292, 3, 417},         {840, 2, 404},  {831, 1, 807}, {423, 1, 399},
                          {16 + 8 * 408, 8, 400}, {5000, 8, 615}, {150, 1, 176}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.visible);
        // Tall enough that no scroll bar takes width away.
        editor->viewport.setBounds(0, 56, c.visible, 100000);
        // Called by hand because the test resizes the viewport directly instead of the whole
        // editor.
        editor->layoutCards();
        std::set<int> xs;
        for (auto& s : editor->sections)
            if (s->card != nullptr)
            {
                xs.insert(s->card->getX());
                EXPECT_EQ(s->card->getWidth(), c.cardWidth) << s->title;
            }
        // Distinct left edges count the columns. This works because 23 cards are enough to fill
        // the first row even with eight columns.
        EXPECT_EQ((int)xs.size(), c.columns);
        EXPECT_EQ(*xs.begin(), 12);
        EXPECT_EQ(editor->content.getWidth(), std::max(c.visible, 200));
    }
}

TEST_F(SketchEditorFixture, CardBodiesPlaceControlsOnASixUnitGrid)
{
    allModulesOn();
    editor->layoutCards();
    // The width fixes the numbers below: (417 - 20 - 5 x 6) / 6 = 61.17 per unit, so units start
    // 67.17 px apart. Unit 1 starts at 77.17 and becomes 77; unit 5 starts at 345.83 and becomes
    // 346. Rows follow each other every 69 px.
    ASSERT_EQ(section("SQUEEZE").card->getWidth(), 417); // units of 61.17 px
    // Units 0, 1, 2, then the two-unit type at unit 3 (201.5 rounds to the even 202), then unit 5.
    const std::tuple<const char*, Rect, Rect> squeeze[] = {
        {"sq_in", {10, 36, 61, 12}, {10, 51, 61, 46}},    {"sq_out", {77, 36, 61, 12}, {77, 51, 61, 46}},
        {"sq_mix", {144, 36, 61, 12}, {144, 51, 61, 46}}, {"sq_type", {212, 36, 128, 12}, {212, 55, 128, 22}},
        {"sq_amt", {346, 36, 61, 12}, {346, 51, 61, 46}}, {"sq_tw1", {10, 105, 61, 12}, {10, 120, 61, 46}},
        {"sq_look", {10, 174, 61, 12}, {10, 193, 61, 22}}};
    for (const auto& [id, label, control] : squeeze)
    {
        EXPECT_EQ(row(id).label->getBounds(), label) << id;
        EXPECT_EQ(row(id).control()->getBounds(), control) << id;
    }
    // Three rows with the default type: 30 + 3 x 69 + 6.
    EXPECT_EQ(section("SQUEEZE").card->getHeight(), 243);
    // The toggle is as high as the header and ends 24 px before the card's right edge.
    EXPECT_EQ(section("SQUEEZE").onToggle->getBounds(), Rect(417 - 72, 0, 48, 30));
    EXPECT_EQ(row("flt_follow").toggle->getHeight(), 30);

    // Spectre's frequencies and widths each begin a control row of their own.
    set("keq_on", 1.0f);
    set("keq_model", 1.0f);
    editor->layoutCards();
    // Unit 4 starts at 10 + 4 x 67.17 = 278.67, which rounds to 279; the extra 1 makes up for
    // using 67 here.
    EXPECT_EQ(row("keq_sp_ls_db").label->getBounds().getPosition(), juce::Point<int>(10 + 4 * 67 + 1, 36));
    EXPECT_EQ(row("keq_sp_ls_hz").label->getBounds().getPosition(), juce::Point<int>(10, 36 + 2 * 69));
    EXPECT_EQ(row("keq_sp_ls_q").label->getBounds().getPosition(), juce::Point<int>(10, 36 + 3 * 69));
    EXPECT_EQ(section("KESSOM EQ").card->getHeight(), 30 + 4 * 69 + 6);
}

TEST_F(SketchEditorFixture, SwitchedOffCardsShowOnlyTheirHeaderUnlessOpenedByTheArrow)
{
    auto& tape = section("TAPE");
    set("tape_on", 1.0f);
    editor->layoutCards();
    EXPECT_TRUE(tape.card->moduleOn);
    EXPECT_TRUE(tape.card->expanded);
    EXPECT_GT(tape.card->getHeight(), 30);
    EXPECT_TRUE(row("tape_drive").slider->isVisible());

    set("tape_on", 0.0f);
    // The body closes at the layout that follows the switch, which is why layoutCards comes before
    // the checks.
    editor->layoutCards();
    EXPECT_FALSE(tape.card->moduleOn);
    EXPECT_FALSE(tape.card->expanded);
    EXPECT_EQ(tape.card->getHeight(), 30);
    for (auto& r : tape.rows)
    {
        EXPECT_FALSE(r->label->isVisible()) << r->paramID;
        EXPECT_FALSE(r->control()->isVisible()) << r->paramID;
    }
    // The toggle has to outlive the collapsed body, or the module could not be switched on again
    // from its card.
    EXPECT_TRUE(tape.onToggle->isVisible());
    EXPECT_EQ(tape.onToggle->getBounds(), Rect(tape.card->getWidth() - 72, 0, 48, 30));

    // The override opens the body without switching the module on, so moduleOn and expanded are
    // separate states.
    tape.expandOverride = true;
    editor->layoutCards();
    EXPECT_FALSE(tape.card->moduleOn);
    EXPECT_TRUE(tape.card->expanded);
    EXPECT_GT(tape.card->getHeight(), 30);
    EXPECT_TRUE(row("tape_drive").slider->isVisible());
}

TEST_F(SketchEditorFixture, SubTypeChangesReflowTheCardAtTheNextLayout)
{
    set("sq_on", 1.0f);
    pump();
    auto& card = *section("SQUEEZE").card;
    // Both types fill three rows, so the height is 243 before and after. The visibility of the
    // rows is what proves the reflow.
    const int before = card.getHeight();
    set("sq_type", 7.0f); // DMG
    EXPECT_EQ(card.getHeight(), before);
    EXPECT_TRUE(row("sq_tw1").slider->isVisible()); // not yet laid out
    // The change has only posted a layout; pump delivers it.
    pump();
    EXPECT_FALSE(row("sq_tw1").slider->isVisible());
    EXPECT_TRUE(row("sq_thr").slider->isVisible());
    // In, Out, Mix, Type, Amount; Look, Punch Type, Punch, Threshold, Ratio, Attack; Release, Knee,
    // SC HPF, RMS.
    EXPECT_EQ(card.getHeight(), 30 + 3 * 69 + 6);
}

// --- control visibility -----------------------------------------------------------------------

TEST_F(SketchEditorFixture, SqueezeControlsFollowTheTypeAndPunchType)
{
    struct Case
    {
        const char* type;
        const char* ptype;
        std::vector<const char*> shown;
        std::vector<const char*> hidden;
        // The total over the whole card, which catches a wrongly shown control that neither list
        // names.
        int visibleRows;
    };
    const std::vector<const char*> generic = {"sq_tw1", "sq_tw2", "sq_tw3", "sq_tw4", "sq_tw5", "sq_tw6"};
    const std::vector<const char*> dmg = {"sq_thr",  "sq_ratio", "sq_atk", "sq_rel",
                                          "sq_knee", "sq_schpf", "sq_rms"};
    // The first list is taken by value, so appending to it leaves the shared lists untouched.
    auto join = [](std::vector<const char*> a, const std::vector<const char*>& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<const char*> others = {"sq_om_thr", "sq_om_outlvl", "sq_cla_ratio", "sq_76_q"};

    std::vector<Case> cases;
    // These seven types share the six generic tweaks. Choke merely swaps "sq_punch" for
    // "sq_punch2", so both cases count 7 fixed controls + 6 tweaks + 1 = 14.
    for (const char* type : {"Smooth", "Pump", "FET 76", "Devil", "Spectra", "Omni", "Gulp"})
    {
        cases.push_back({type, "Clean", join(generic, {"sq_punch", "sq_amt", "sq_look"}),
                         join(join(dmg, others), {"sq_punch2"}), 14});
        cases.push_back({type, "Choke", join(generic, {"sq_punch2"}), join(dmg, {"sq_punch"}), 14});
    }
    cases.push_back({"DMG", "Clean", join(dmg, {"sq_punch"}), join(generic, others), 15});
    // Choke brings back tweaks 2 and 5 even in a type that hides the generic ones: 7 fixed + 7 DMG
    // + 2 tweaks + "sq_punch2" = 17.
    cases.push_back({"DMG",
                     "Choke",
                     join(dmg, {"sq_tw2", "sq_tw5", "sq_punch2"}),
                     {"sq_tw1", "sq_tw3", "sq_tw4", "sq_tw6", "sq_punch", "sq_om_thr"},
                     17});
    cases.push_back({"Omnipressor",
                     "Clean",
                     {"sq_om_thr", "sq_om_func", "sq_om_bass", "sq_om_inlvl", "sq_om_outlvl", "sq_om_atten"},
                     join(join(generic, dmg), {"sq_cla_in", "sq_76_thr"}),
                     19});
    cases.push_back({"Omnipressor", "Choke", {"sq_tw2", "sq_tw5", "sq_om_gain"}, {"sq_tw1", "sq_tw6"}, 21});
    cases.push_back({"CLA-76 Blue",
                     "Clean",
                     {"sq_cla_ratio", "sq_cla_in", "sq_cla_out"},
                     join(generic, {"sq_om_thr", "sq_76_thr", "sq_thr"}),
                     11});
    cases.push_back({"76D",
                     "Clean",
                     {"sq_76_thr", "sq_76_ratio", "sq_76_atk", "sq_76_rel", "sq_76_mkp", "sq_76_q"},
                     join(generic, {"sq_om_thr", "sq_cla_in", "sq_thr"}),
                     14});
    cases.push_back({"76D", "Choke", {"sq_tw2", "sq_tw5", "sq_76_q"}, {"sq_tw3", "sq_punch"}, 16});

    auto* typeParam = dynamic_cast<juce::AudioParameterChoice*>(engine.tree().getParameter("sq_type"));
    ASSERT_NE(typeParam, nullptr);
    std::set<juce::String> typesSeen;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.type) + " / " + c.ptype);
        const int typeIndex = typeParam->choices.indexOf(c.type);
        // indexOf gives -1 for an unknown name, so a renamed choice stops here instead of being
        // written as a parameter value.
        ASSERT_GE(typeIndex, 0);
        typesSeen.insert(c.type);
        set("sq_type", (float)typeIndex);
        set("sq_ptype", juce::String(c.ptype) == "Choke" ? 1.0f : 0.0f);
        for (const char* id : c.shown)
            EXPECT_TRUE(editor->isControlVisible(row(id))) << id;
        for (const char* id : c.hidden)
            EXPECT_FALSE(editor->isControlVisible(row(id))) << id;
        // In, Out, Mix, Type, Amount, Look and Punch Type always show.
        int visible = 0;
        for (auto& r : section("SQUEEZE").rows)
            visible += editor->isControlVisible(*r);
        EXPECT_EQ(visible, c.visibleRows);
    }
    // A type added to the parameter fails here until it gets a case above.
    EXPECT_EQ((int)typesSeen.size(), typeParam->choices.size());
}

TEST_F(SketchEditorFixture, DriveAndKessomControlsFollowTheirTypeAndModel)
{
    auto* driveType = dynamic_cast<juce::AudioParameterChoice*>(engine.tree().getParameter("drv_type"));
    ASSERT_NE(driveType, nullptr);
    ASSERT_EQ(driveType->choices.size(), 12);
    for (int t = 0; t < driveType->choices.size(); ++t)
    {
        const auto name = driveType->choices[t];
        SCOPED_TRACE(name);
        set("drv_type", (float)t);
        // Two types replace the six tweaks with one control of their own: "drv_cal" for Zener THD
        // and "drv_tone" for Decap E.
        const bool tweaks = name != "Zener THD" && name != "Decap E";
        for (int n = 1; n <= 6; ++n)
            EXPECT_EQ(editor->isControlVisible(row("drv_tw" + juce::String(n))), tweaks);
        EXPECT_EQ(editor->isControlVisible(row("drv_cal")), name == "Zener THD");
        EXPECT_EQ(editor->isControlVisible(row("drv_tone")), name == "Decap E");
        for (const char* id : {"drv_in", "drv_out", "drv_mix", "drv_type", "drv_amt"})
            EXPECT_TRUE(editor->isControlVisible(row(id))) << id;
    }

    for (const bool spectre : {false, true})
    {
        SCOPED_TRACE(spectre);
        set("keq_model", spectre ? 1.0f : 0.0f);
        for (auto& r : section("KESSOM EQ").rows)
        {
            // The rows fall into three groups: the "keq_sp_" ones belong to Spectre, these four to
            // the other model, and the rest show with both.
            const bool classic = r->paramID == "keq_voice" || r->paramID == "keq_low" ||
                                 r->paramID == "keq_mid" || r->paramID == "keq_high";
            const bool expected = r->paramID.startsWith("keq_sp_") ? spectre : classic ? !spectre : true;
            EXPECT_EQ(editor->isControlVisible(*r), expected) << r->paramID;
        }
    }

    // Other modules show everything.
    for (const char* id : {"cass_amt", "boom_type", "flt_follow", "clip_depth", "wid_mode"})
        EXPECT_TRUE(editor->isControlVisible(row(id))) << id;
}

TEST_F(SketchEditorFixture, ChoiceTextAndOnStateOfMissingOrOddParameters)
{
    EXPECT_EQ(SketchEditor::choiceText(engine, "sq_type"), "Spectra");
    EXPECT_EQ(SketchEditor::choiceText(engine, "sq_amt"), ""); // not a choice
    EXPECT_EQ(SketchEditor::choiceText(engine, "nope"), "");
    // A module without an "_on" parameter counts as on, so a missing id does not collapse
    // anything.
    EXPECT_TRUE(SketchEditor::isModuleOn(engine, "nope"));
    set("cass_on", 1.0f);
    EXPECT_TRUE(SketchEditor::isModuleOn(engine, "cass"));
    set("cass_on", 0.0f);
    EXPECT_FALSE(SketchEditor::isModuleOn(engine, "cass"));
}

} // namespace BRIZZER_TEST_FILE
