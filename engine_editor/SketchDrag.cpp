/*
 * Reorders cards by dragging their headers. A press starts the drag and a timer; mouse moves and
 * the timer's auto-scroll both feed updateDropTarget, and the release calls finishDrag, which
 * writes the new order to the position parameters. dragSection holds the dragged section's index
 * and dropIndex the gap to insert at; -1 in either means there is nothing to move.
 */
#include "SketchEditor.h"

#include "../engine/SketchProcessor.h"

#include <algorithm>

namespace
{
constexpr int headerHeight = 30;
constexpr int arrowBand = 22;
constexpr int scrollBand = 30;
constexpr int scrollStep = 8;
} // namespace

void SketchEditor::Card::mouseDown(const juce::MouseEvent& e)
{
    if (e.y > headerHeight) return;
    if (e.x >= getWidth() - arrowBand)
    {
        owner.toggleExpand(sectionIndex);
        return;
    }
    dragging = true;
    repaint();
    owner.dragSection = sectionIndex;
    // Stays -1 until the first mouseDrag, so a plain click on the header leaves the order alone.
    owner.dropIndex = -1;
    // Kept in screen coordinates because the card itself moves when the view scrolls.
    owner.dragPointerOnScreen = localPointToGlobal(e.position);
    owner.dropLine.setVisible(false);
    owner.startTimer(33);
}

void SketchEditor::Card::mouseDrag(const juce::MouseEvent& e)
{
    if (!dragging) return;
    owner.dragPointerOnScreen = localPointToGlobal(e.position);
    owner.updateDropTarget(owner.content.getLocalPoint(this, e.position).roundToInt());
}

void SketchEditor::Card::mouseUp(const juce::MouseEvent&)
{
    if (!dragging) return;
    dragging = false;
    repaint();
    owner.finishDrag();
}

void SketchEditor::toggleExpand(int sectionIndex)
{
    auto& section = *sections[(size_t)sectionIndex];
    // Without an override, one is set only for a module that is off; a module that is on is
    // expanded anyway, so its flag stays false.
    section.expandOverride = section.expandOverride ? false : !isModuleOn(engine, section.prefix);
    layoutCards();
}

void SketchEditor::updateDropTarget(juce::Point<int> p)
{
    if (dragSection < 0) return;
    lastDragPoint = p;

    const auto order = visibleModuleOrder();
    int best = 1073741824, winner = -1;
    for (size_t i = 0; i < order.size(); ++i)
    {
        const auto b = sections[(size_t)order[i]]->card->getBounds();
        const int dx = p.x < b.getX() ? b.getX() - p.x : p.x > b.getRight() ? p.x - b.getRight() : 0;
        const int dy = p.y < b.getY() ? b.getY() - p.y : p.y > b.getBottom() ? p.y - b.getBottom() : 0;
        // Vertical distance counts four times, which favours cards in the pointer's own row: a
        // card 30 pixels to the side scores 30 and beats one 10 pixels below, which scores 40.
        if (const int d = dx + 4 * dy; d < best)
        {
            best = d;
            winner = (int)i;
        }
    }

    if (winner < 0)
    {
        dropIndex = (int)order.size();
        dropLine.setVisible(false);
        return;
    }

    const auto b = sections[(size_t)order[(size_t)winner]]->card->getBounds();
    // The pointer's side of the card's centre picks the gap. dropIndex counts gaps in the order
    // that still contains the dragged card; finishDrag corrects for that.
    const bool after = b.getX() + b.getWidth() / 2 < p.x;
    dropLine.setTopLeftPosition(after ? b.getRight() + 3 : b.getX() - 5, b.getY());
    dropIndex = after ? winner + 1 : winner;
    dropLine.setVisible(true);
    dropLine.toFront(false);
}

void SketchEditor::timerCallback()
{
    if (dragSection < 0) return;
    const int my = juce::roundToInt(viewport.getLocalPoint(nullptr, dragPointerOnScreen).y);
    if (my >= scrollBand && my <= viewport.getHeight() - scrollBand) return;

    // Within 30 pixels of the top or bottom edge, or beyond it, each 33 ms tick scrolls 8 pixels,
    // about 240 a second.
    const int step = my < scrollBand ? -scrollStep : scrollStep;
    if (viewport.getViewedComponent() != nullptr)
        viewport.setViewPosition(viewport.getViewPositionX(),
                                 std::max(viewport.getViewPositionY() + step, 0));

    // The content moved under a pointer that stayed put: the drag point is wherever the pointer
    // now lies in the content, so the drop line never runs away from it at the ends of the view.
    updateDropTarget(content.getLocalPoint(nullptr, dragPointerOnScreen).roundToInt());
}

void SketchEditor::finishDrag()
{
    stopTimer();
    dropLine.setVisible(false);

    if (dragSection >= 0 && dropIndex >= 0)
    {
        auto order = visibleModuleOrder();
        const int n = (int)order.size();
        const auto found = std::find(order.begin(), order.end(), dragSection);
        if (found != order.end())
        {
            const int from = (int)(found - order.begin());
            order.erase(found);
            // Erasing the card shifts later gaps down by one. In A B C D E, dragging B (from 1) to
            // the gap before D (3) gives 3 > 1, so 2, and the result is A C B D E.
            int to = juce::jlimit(0, n, dropIndex);
            if (to > from) --to;
            order.insert(order.begin() + to, dragSection);

            // The whole order is renumbered from 0, not just the moved card, since
            // visibleModuleOrder() sorts by these values.
            for (size_t i = 0; i < order.size(); ++i)
                if (auto* p = engine.tree().getParameter(sections[(size_t)order[i]]->prefix + "_pos"))
                    writeWithGesture(*p, p->convertTo0to1((float)i));
        }
    }

    // Cleared before the layout; timerCallback and updateDropTarget do nothing while dragSection
    // is negative.
    dragSection = -1;
    dropIndex = -1;
    layoutCards();
}
