#include "SketchEditorFixture.h"

namespace BRIZZER_TEST_FILE
{
using testutil::raw;

struct Drag : SketchEditorFixture
{
    SketchEditor::Card& cardAt(int gridIndex)
    {
        return *editor->sections[(size_t)editor->visibleModuleOrder()[(size_t)gridIndex]]->card;
    }

    // Presses a card's header, moves to a point of the content, releases.
    void drag(SketchEditor::Card& card, std::vector<juce::Point<int>> contentPoints)
    {
        card.mouseDown(mouseEvent(card, {40.0f, 15.0f}));
        for (auto p : contentPoints)
            card.mouseDrag(mouseEvent(card, card.getLocalPoint(&editor->content, p).toFloat(), true));
        card.mouseUp(mouseEvent(card, {40.0f, 15.0f}, !contentPoints.empty()));
    }

    // A point on the left or right of a card's middle, inside it.
    juce::Point<int> before(SketchEditor::Card& c)
    {
        return c.getBounds().getPosition() + juce::Point<int>(5, 10);
    }
    juce::Point<int> after(SketchEditor::Card& c) { return {c.getRight() - 5, c.getY() + 10}; }
};

TEST_F(Drag, DroppingACardRewritesEveryPositionSoTheEngineFollows)
{
    struct Case
    {
        int from;
        int target;
        bool afterTarget;
    };
    const Case cases[] = {
        {2, 4, false},  // third card before the fifth: between the old fourth and fifth
        {0, 22, true},  // first to the very end
        {22, 0, false}, // last to the front
        {5, 5, true},   // onto itself
        {7, 8, false},  // before its own successor: no change
        {10, 3, true},  // backwards, after a card
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.from) + " to " + juce::String(c.target) +
                     (c.afterTarget ? " after" : " before"));
        auto expected = cardOrder();
        auto moved = expected[(size_t)c.from];
        expected.erase(expected.begin() + c.from);
        int to = c.target + (c.afterTarget ? 1 : 0);
        if (to > c.from) --to;
        expected.insert(expected.begin() + to, moved);

        GestureLog log;
        engine.addListener(&log);
        auto& target = cardAt(c.target);
        drag(cardAt(c.from),
             {after(target) + juce::Point<int>(0, 3), c.afterTarget ? after(target) : before(target)});
        engine.removeListener(&log);

        EXPECT_EQ(cardOrder(), expected);
        EXPECT_EQ(engineChainOrder(), expected);
        // Positions are rewritten 0 to 22, one gesture per module.
        std::vector<int> written;
        EXPECT_TRUE(log.framedWrites(written));
        EXPECT_EQ(written.size(), 23u);
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(raw(engine.tree(), expected[i] + "_pos"), (float)i) << expected[i];

        EXPECT_EQ(editor->dragSection, -1);
        EXPECT_EQ(editor->dropIndex, -1);
        EXPECT_FALSE(editor->dropLine.isVisible());
        EXPECT_FALSE(editor->isTimerRunning());
        EXPECT_EQ(cardAt(0).number, 1);
    }
}

TEST_F(Drag, PressAndReleaseWithoutMovingWritesNothing)
{
    set("tape_pos", 3.0f); // ties stay ties
    const auto order = cardOrder();
    GestureLog log;
    engine.addListener(&log);
    auto& card = cardAt(4);
    card.mouseDown(mouseEvent(card, {40.0f, 15.0f}));
    EXPECT_TRUE(card.dragging);
    EXPECT_TRUE(editor->isTimerRunning());
    EXPECT_FALSE(editor->dropLine.isVisible());
    card.mouseUp(mouseEvent(card, {40.0f, 15.0f}));
    engine.removeListener(&log);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(cardOrder(), order);
    EXPECT_FALSE(card.dragging);
    EXPECT_EQ(raw(engine.tree(), "tape_pos"), 3.0f);

    // Nor does a press below the header, or a drag that never started.
    card.mouseDown(mouseEvent(card, {40.0f, 31.0f}));
    EXPECT_FALSE(card.dragging);
    EXPECT_EQ(editor->dragSection, -1);
    card.mouseDrag(mouseEvent(card, {40.0f, 200.0f}, true));
    card.mouseUp(mouseEvent(card, {40.0f, 200.0f}, true));
    EXPECT_EQ(cardOrder(), order);
}

TEST_F(Drag, DropLineMarksTheNearestCardSideWithVerticalDistanceWeighted)
{
    auto& a = cardAt(0);
    auto& b = cardAt(1);
    a.mouseDown(mouseEvent(a, {40.0f, 15.0f}));

    // Left of the middle or on it: before; right of it: after.
    const int middle = b.getX() + b.getWidth() / 2;
    editor->updateDropTarget({middle, b.getY() + 5});
    EXPECT_EQ(editor->dropIndex, 1);
    EXPECT_EQ(editor->dropLine.getBounds(), juce::Rectangle<int>(b.getX() - 5, b.getY(), 2, 30));
    EXPECT_TRUE(editor->dropLine.isVisible());
    editor->updateDropTarget({middle + 1, b.getY() + 5});
    EXPECT_EQ(editor->dropIndex, 2);
    EXPECT_EQ(editor->dropLine.getBounds(), juce::Rectangle<int>(b.getRight() + 3, b.getY(), 2, 30));

    // 10 px left of one card beats 3 px above another (10 against 4 x 3).
    for (auto& s : editor->sections)
        if (s->card != nullptr) s->card->setBounds(5000, 5000, 50, 30);
    auto& left = cardAt(5);
    auto& above = cardAt(6);
    left.setBounds(100, 100, 50, 30);
    above.setBounds(50, 113, 100, 30);
    editor->updateDropTarget({90, 110});
    EXPECT_EQ(editor->dropIndex, 5);
    EXPECT_EQ(editor->dropLine.getPosition(), juce::Point<int>(95, 100));
    EXPECT_EQ(editor->lastDragPoint, juce::Point<int>(90, 110));
}

TEST_F(Drag, AutoScrollKeepsTheDropPointUnderThePointer)
{
    allModulesOn();
    pump();
    auto& viewport = editor->viewport;
    ASSERT_GT(editor->content.getHeight(), viewport.getHeight() + 200);

    auto& card = cardAt(0);
    card.mouseDown(mouseEvent(card, {40.0f, 15.0f}));
    // The pointer rests 10 px above the viewport's bottom edge.
    const juce::Point<int> inViewport(300, viewport.getHeight() - 10);
    const auto inCard = card.getLocalPoint(&viewport, inViewport).toFloat();
    card.mouseDrag(mouseEvent(card, inCard, true));

    const int maxY = editor->content.getHeight() - viewport.getHeight();
    int ticks = 0;
    while (ticks < 400)
    {
        const int y = viewport.getViewPositionY();
        editor->timerCallback();
        ++ticks;
        EXPECT_EQ(viewport.getViewPositionY(), std::min(y + 8, maxY));
        // Wherever the view is, the drag point is the pointer's place in the content.
        EXPECT_EQ(editor->lastDragPoint, inViewport + viewport.getViewPosition());
        if (y == maxY) break;
    }
    EXPECT_EQ(viewport.getViewPositionY(), maxY);
    // At the end the drop point stays put, however long the pointer waits there.
    const auto resting = editor->lastDragPoint;
    const int restingIndex = editor->dropIndex;
    for (int i = 0; i < 20; ++i)
        editor->timerCallback();
    EXPECT_EQ(editor->lastDragPoint, resting);
    EXPECT_EQ(editor->dropIndex, restingIndex);

    // Near the top edge it scrolls back up by 8 px a tick.
    card.mouseDrag(
        mouseEvent(card, card.getLocalPoint(&viewport, juce::Point<int>(300, 10)).toFloat(), true));
    editor->timerCallback();
    EXPECT_EQ(viewport.getViewPositionY(), maxY - 8);
    // In between nothing moves.
    card.mouseDrag(
        mouseEvent(card, card.getLocalPoint(&viewport, juce::Point<int>(300, 200)).toFloat(), true));
    editor->timerCallback();
    EXPECT_EQ(viewport.getViewPositionY(), maxY - 8);
    card.mouseUp(mouseEvent(card, {0.0f, 0.0f}, true));
    EXPECT_FALSE(editor->isTimerRunning());
}

TEST_F(Drag, ArrowOpensSwitchedOffCardsAndNeverDrags)
{
    auto& tape = section("TAPE");
    auto& card = *tape.card;
    auto pressArrow = [&] { card.mouseDown(mouseEvent(card, {(float)card.getWidth() - 10.0f, 15.0f})); };

    pressArrow();
    EXPECT_TRUE(tape.expandOverride);
    EXPECT_TRUE(card.expanded);
    EXPECT_GT(card.getHeight(), 30);
    EXPECT_FALSE(card.dragging);
    EXPECT_EQ(editor->dragSection, -1);
    EXPECT_FALSE(editor->isTimerRunning());

    // Stays open through switching on and off.
    set("tape_on", 1.0f);
    pump();
    set("tape_on", 0.0f);
    pump();
    EXPECT_TRUE(card.expanded);

    pressArrow();
    EXPECT_FALSE(tape.expandOverride);
    EXPECT_FALSE(card.expanded);
    EXPECT_EQ(card.getHeight(), 30);

    // On a switched-on module the arrow changes nothing on screen.
    set("tape_on", 1.0f);
    pump();
    const auto bounds = card.getBounds();
    pressArrow();
    EXPECT_FALSE(tape.expandOverride);
    EXPECT_EQ(card.getBounds(), bounds);
    EXPECT_TRUE(card.expanded);
}

} // namespace BRIZZER_TEST_FILE
