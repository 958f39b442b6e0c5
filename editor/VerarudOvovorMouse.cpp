/*
 * Turns mouse events on the editor into parameter changes, menus and cursor shapes. Positions are
 * divided by scale into base units, the coordinates of the layout rectangles, and the tests in
 * mouseDown run in a fixed order where the first hit wins. A press on the lever or a knob opens a
 * change gesture and records dragKind, an anchor and a start value; mouseDrag works from these and
 * mouseUp closes the gesture. The wheel opens and closes its gesture within one event.
 */
#include "../product/BrizzerProcessor.h"
#include "EditorLayout.h"
#include "VerarudOvovor.h"

using namespace brizz;

namespace
{
// Ties a knob's area to the kind that mouseDown stores and to the parameter id. mouseUp finds the
// id again by kind, so a new draggable knob needs a row here and a case in mouseDrag.
struct DragTarget
{
    const juce::Rectangle<int>& area;
    DragKind kind;
    const char* id;
};
const DragTarget dragTargets[] = {{inputKnobArea, dragInput, "input"},
                                  {outputKnobArea, dragOutput, "output"},
                                  {mixKnobArea, dragMix, "mix"}};

// min, max and step are in the parameter's plain units. min and max must match the parameter's
// range, because mouseWheelMove normalises with them.
struct WheelTarget
{
    const juce::Rectangle<int>& area;
    const char* id;
    float min, max, step;
};
const WheelTarget wheelTargets[] = {{inputKnobArea, "input", -12.0f, 12.0f, 6.0f},
                                    {outputKnobArea, "output", -12.0f, 12.0f, 6.0f},
                                    {mixKnobArea, "mix", 0.0f, 1.0f, 0.25f}};

// Writes the lever-frame point of p into local; true when it lies in the lever slot.
bool leverLocalPoint(juce::Point<int> p, juce::Point<float>& local)
{
    local = leverLocal(p.toFloat());
    return inLeverSlot(local);
}

// A panel button's ellipse in base units, grown by a margin on every side.
juce::Rectangle<float> panelButtonBounds(juce::Rectangle<float> ellipse, float margin)
{
    juce::Path p;
    p.addEllipse(ellipse);
    p.applyTransform(panelFrame);
    return p.getBounds().expanded(margin);
}

} // namespace

juce::MouseCursor makeGrabCursor()
{
    juce::Image image(juce::Image::ARGB, 48, 48, true);
    {
        juce::Graphics g(image);
        // The hand is drawn on a 24 by 24 grid over 48 by 48 pixels. The ScaledImage factor of 2
        // below turns that back into a 24-unit cursor, so the hotspot {12, 13} lies near the
        // middle.
        g.addTransform(juce::AffineTransform::scale(2.0f));
        juce::Path hand;
        hand.addRoundedRectangle(5.0f, 9.5f, 14.5f, 11.0f, 4.0f);
        for (float x : {5.2f, 8.6f, 12.0f, 15.4f})
            hand.addEllipse(x, 7.2f, 4.0f, 4.6f);
        hand.addRoundedRectangle(3.2f, 12.5f, 5.0f, 6.0f, 2.4f);
        g.setColour(juce::Colour(0xffffffff));
        g.fillPath(hand);
        g.setColour(juce::Colour(0xff000000));
        g.strokePath(hand,
                     juce::PathStrokeType(1.2f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
        g.setColour(juce::Colour(0xffffffff));
        g.fillRoundedRectangle(6.0f, 11.0f, 12.5f, 8.8f, 3.2f);
        g.setColour(juce::Colour(0xff000000));
        for (float x : {8.6f, 12.0f, 15.4f})
            g.drawLine(x, 9.2f, x, 12.2f, 0.9f);
    }
    return juce::MouseCursor(juce::ScaledImage(image, 2.0), {12, 13});
}

juce::Point<int> VerarudOvovor::basePoint(const juce::MouseEvent& e) const
{
    return {juce::roundToInt((float)e.x / scale), juce::roundToInt((float)e.y / scale)};
}

bool VerarudOvovor::hitLeverHandle(juce::Point<int> p) const
{
    juce::Point<float> local;
    if (leverLocalPoint(p, local)) return true;
    // Outside the slot the handle's own box counts too. It moves with the parameter and has a
    // margin of 10 units; handleBox, used for painting, has the same offsets, so change both
    // together.
    const float v = juce::jlimit(0.0f, 1.0f, rawValue("brizz"));
    const float ly = leverHeightFor(v);
    const float ox = 103.04448f + 882.704f - 49.206406f;
    const float oy = 1.12f * ly - 50.615318f + 523.21594f - 13.189772f;
    const float x = (float)p.x, y = (float)p.y;
    return ox - 10.0f <= x && x < ox + 95.83078f + 10.0f && oy - 24.47151f - 10.0f <= y &&
           y < oy + 51.640457f + 10.0f;
}

void VerarudOvovor::mouseDown(const juce::MouseEvent& e)
{
    // A double click or a command-click asks for a reset instead of a drag. The reset branches
    // return before dragKind is set or a gesture opens, so mouseUp has nothing to close.
    const bool reset = e.getNumberOfClicks() >= 2 || e.mods.isCommandDown();

    // JUCE's popup-menu click: the right button, and control-click on macOS.
    if (e.mods.isPopupMenu())
    {
        showSizeMenu();
        return;
    }
    const auto p = basePoint(e);
    const auto pf = p.toFloat();
    if (sizeButtonArea.contains(p))
    {
        showSizeMenu();
        return;
    }
    if (logoArea.contains(pf))
    {
        showLogoMenu();
        return;
    }

    juce::Point<float> local;
    // local is filled in even when the point misses the slot, so a press on the handle beside it
    // still has a height to read below.
    const bool inSlot = leverLocalPoint(p, local);
    if (inSlot || hitLeverHandle(p))
    {
        markLeverTouched();
        if (reset)
        {
            resetParameter("brizz");
            return;
        }
        if (grabCursor == nullptr) grabCursor = std::make_unique<juce::SharedResourcePointer<GrabCursor>>();
        setMouseCursor((*grabCursor)->cursor);
        dragKind = dragLever;
        dragStartY = p.y;
        if (auto* brizz = param("brizz"))
        {
            brizz->beginChangeGesture();
            brizz->setValueNotifyingHost(juce::jlimit(0.0f, 1.0f, leverValueAt(local.y)));
        }
        // Read after the lever has jumped to the pointer, so the jump is part of the start value.
        // The lever's anchor is a value from 0 to 1, while a knob's anchor is a height in base
        // units.
        dragStartValue = rawValue("brizz");
        dragAnchor = dragLast = dragStartValue;
        dragShift = e.mods.isShiftDown();
        return;
    }

    for (const auto& target : dragTargets)
        if (target.area.contains(p))
        {
            if (reset)
            {
                resetParameter(target.id);
                return;
            }
            dragKind = target.kind;
            dragStartY = p.y;
            dragStartValue = rawValue(target.id);
            dragAnchor = dragLast = (float)p.y;
            dragShift = e.mods.isShiftDown();
            if (auto* q = param(target.id)) q->beginChangeGesture();
            return;
        }

    for (int k = 0; k < 4; ++k)
        if (flavourRow(k).contains(p))
        {
            setParameterPlain("flavor", (float)k);
            return;
        }

    if (presetPrevArea.contains(p) || presetNextArea.contains(p))
    {
        rebuildPresetList();
        const int n = (int)presets.size();
        const int c = currentPresetIndex();
        if (n == 0) return;
        // With no current preset (c below 0) both arrows go to the first one. Otherwise the steps
        // wrap: with 5 presets, back from 0 gives (0 + 5 - 1) % 5 = 4. The test for an empty list
        // must come first because of the modulo.
        const int target = c < 0 ? 0 : presetPrevArea.contains(p) ? (c + n - 1) % n : (c + 1) % n;
        applyPreset(presets[(size_t)target]);
        return;
    }
    if (presetNameArea.contains(p))
    {
        showPresetMenu();
        return;
    }

    // The values are the indices 0, 1 and 2, not the factors: 4X is stored as 2.
    const std::pair<const juce::Rectangle<int>&, float> segments[] = {
        {osOffArea, 0.0f}, {os2xArea, 1.0f}, {os4xArea, 2.0f}};
    for (const auto& [area, os] : segments)
        if (area.contains(p))
        {
            setParameterPlain("os", os);
            return;
        }

    if (panelButtonBounds(extraButtonEllipse, 10.0f).contains(pf))
    {
        toggleParameter("extra");
        return;
    }
    if (bypassArea.contains(p) || panelButtonBounds(panelBypassEllipse, 8.0f).contains(pf))
        toggleParameter("bypass");
}

void VerarudOvovor::mouseDrag(const juce::MouseEvent& e)
{
    const bool shift = e.mods.isShiftDown();
    // When shift changes in mid-drag, the last position becomes the new anchor and the current
    // parameter value the new start. The other sensitivity then applies from there on, and the
    // value does not jump.
    const bool reanchor = shift != dragShift;
    dragShift = shift;
    const float y = (float)e.y / scale;
    switch (dragKind)
    {
    case dragInput:
    case dragOutput:
    {
        const char* id = dragKind == dragInput ? "input" : "output";
        if (reanchor)
        {
            dragAnchor = dragLast;
            dragStartValue = rawValue(id);
        }
        dragLast = y;
        // 280 units of travel cover the 24 dB range, or 1400 with shift. From 0 dB, 70 units up
        // give 70 * 24 / 280 = 6 dB, sent as (6 + 12) / 24 = 0.75. The clamp below limits the sent
        // value and not the anchor, so travel beyond an end has to be undone before the knob turns
        // back.
        const float sensitivity = shift ? 24.0f / 1400.0f : 24.0f / 280.0f;
        const float db = (dragAnchor - y) * sensitivity + dragStartValue;
        const float normalised = db < -12.0f ? 0.0f : (juce::jmin(db, 12.0f) + 12.0f) / 24.0f;
        if (auto* q = param(id)) q->setValueNotifyingHost(normalised);
        break;
    }
    case dragMix:
    {
        if (reanchor)
        {
            dragAnchor = dragLast;
            dragStartValue = rawValue("mix");
        }
        dragLast = y;
        const float sensitivity = shift ? 1.0f / 1400.0f : 1.0f / 280.0f;
        const float value = (dragAnchor - y) * sensitivity + dragStartValue;
        if (auto* q = param("mix")) q->setValueNotifyingHost(juce::jlimit(0.0f, 1.0f, value));
        break;
    }
    case dragLever:
    {
        // The height given to leverValueAt, as local.y is on the press; the two must agree or the
        // lever would jump at the first drag event. x counts as well: 10 units to the right add
        // about 4.4.
        const float ly = ((float)e.x / scale) * 0.43857035f + y * 0.89285713f - 854.28485f;
        const float pointed = leverValueAt(ly);
        if (reanchor)
        {
            dragAnchor = dragLast;
            dragStartValue = rawValue("brizz");
        }
        dragLast = pointed;
        // Until shift changes the anchor is the press value, so the lever follows the pointer's
        // height, or with shift moves a fifth of the way from the press value towards it.
        const float value = (pointed - dragAnchor) * (shift ? 0.2f : 1.0f) + dragStartValue;
        // With shift held since a press at 0.5, pointing at 0.8 gives 0.3 * 0.2 + 0.5 = 0.56. If
        // shift is then let go, anchor 0.8 and start 0.56 carry on, and pointing at 0.9 gives
        // 0.66.
        if (auto* q = param("brizz")) q->setValueNotifyingHost(juce::jlimit(0.0f, 1.0f, value));
        break;
    }
    default:
        break;
    }
}

void VerarudOvovor::mouseUp(const juce::MouseEvent& e)
{
    if (dragKind == dragLever)
    {
        if (auto* q = param("brizz")) q->endChangeGesture();
        // mouseMove does not arrive while a button is held, so hover and cursor are worked out
        // afresh here, which also removes the grab cursor.
        leverHover = hitLeverHandle(basePoint(e));
        setMouseCursor(leverHover ? juce::MouseCursor::DraggingHandCursor : juce::MouseCursor::NormalCursor);
        repaint();
    }
    else
    {
        // dragNone matches no row, so a click that started no drag ends no gesture.
        for (const auto& target : dragTargets)
            if (target.kind == dragKind)
                if (auto* q = param(target.id)) q->endChangeGesture();
    }
    dragKind = dragNone;
}

void VerarudOvovor::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const auto p = basePoint(e);
    const float factor = e.mods.isShiftDown() ? 0.25f : 1.0f;
    juce::Point<float> local;
    if (leverLocalPoint(p, local) || hitLeverHandle(p))
    {
        markLeverTouched();
        // The factor is negative because a larger value puts the lever lower on the screen: a
        // positive deltaY raises the lever and lowers the value.
        const float value = juce::jlimit(0.0f, 1.0f, rawValue("brizz") + wheel.deltaY * -0.1f * factor);
        if (auto* q = param("brizz"))
        {
            q->beginChangeGesture();
            q->setValueNotifyingHost(value);
            q->endChangeGesture();
        }
        return;
    }
    for (const auto& target : wheelTargets)
        if (target.area.contains(p))
        {
            // A deltaY of 0.5 on the input knob at 0 dB adds 3 dB, sent as (3 + 12) / 24 = 0.625.
            // With shift it adds a quarter of that.
            float value = rawValue(target.id) + wheel.deltaY * target.step * factor;
            value = juce::jmin(juce::jmax(value, target.min), target.max);
            if (auto* q = param(target.id))
            {
                q->beginChangeGesture();
                q->setValueNotifyingHost((value - target.min) / (target.max - target.min));
                q->endChangeGesture();
            }
            return;
        }
}

void VerarudOvovor::mouseMove(const juce::MouseEvent& e)
{
    const auto p = basePoint(e);
    const bool h = hitLeverHandle(p);
    if (h != leverHover)
    {
        leverHover = h;
        repaint();
    }
    if (h)
        setMouseCursor(juce::MouseCursor::DraggingHandCursor);
    else if (sizeButtonArea.contains(p) || logoArea.contains(p.toFloat()))
        setMouseCursor(juce::MouseCursor::PointingHandCursor);
    else
        setMouseCursor(juce::MouseCursor::NormalCursor);
}

void VerarudOvovor::mouseExit(const juce::MouseEvent&)
{
    // The pointer may leave the view during a lever drag; the hover is kept then, and mouseUp
    // settles it.
    if (leverHover && dragKind != dragLever)
    {
        leverHover = false;
        repaint();
    }
}
