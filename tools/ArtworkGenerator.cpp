// Draws the product editor's static artwork at build time: the background picture (3600 by 2700,
// three pixels per base unit) with the device, captions, flavour names and lever scale, and the
// logo (800 by 581 with alpha). Everything is placed from the editor's own layout constants, so the
// painted parts land on the picture wherever the layout puts them.
//
// Usage: ArtworkGenerator <output folder> <Jost Regular .ttf> <Jost SemiBold .ttf>

#include "../editor/EditorLayout.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <iostream>

using namespace brizz;

namespace
{
// Set by main before anything is drawn, and released there before JUCE shuts down, since these
// globals outlive it.
juce::Typeface::Ptr regularFace, semiBoldFace;

// The kerning is a fraction of the font height, not a distance, so the same value spaces letters
// wider in a larger font.
juce::Font regular(float height, float kerning = 0.0f)
{
    juce::Font f(regularFace);
    f = f.withHeight(height);
    f.setExtraKerningFactor(kerning);
    return f;
}

juce::Font semiBold(float height, float kerning = 0.0f)
{
    juce::Font f(semiBoldFace);
    f = f.withHeight(height);
    f.setExtraKerningFactor(kerning);
    return f;
}

// Rounded joints and ends, so ticks end in half circles that reach half the stroke width beyond
// their end points.
juce::PathStrokeType stroke(float w)
{
    return juce::PathStrokeType(w, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
}

// The same outline without its closing segments: the body's outline is closed for filling, but its
// closing line would run across the top face when stroked.
juce::Path openOutline(const juce::Path& closed)
{
    juce::Path open;
    for (juce::Path::Iterator it(closed); it.next();)
        switch (it.elementType)
        {
        case juce::Path::Iterator::startNewSubPath:
            open.startNewSubPath(it.x1, it.y1);
            break;
        case juce::Path::Iterator::lineTo:
            open.lineTo(it.x1, it.y1);
            break;
        case juce::Path::Iterator::quadraticTo:
            open.quadraticTo(it.x1, it.y1, it.x2, it.y2);
            break;
        case juce::Path::Iterator::cubicTo:
            open.cubicTo(it.x1, it.y1, it.x2, it.y2, it.x3, it.y3);
            break;
        // Only the closing segment is dropped; every other element is copied with its points
        // unchanged, and each new sub-path still starts where it did.
        case juce::Path::Iterator::closePath:
            break;
        }
    return open;
}

// Works on its own copy, so a path can be built in plain panel coordinates and placed in one
// expression.
juce::Path framed(juce::Path p, const juce::AffineTransform& frame)
{
    p.applyTransform(frame);
    return p;
}

void caption(juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area, float size,
             juce::Justification just = juce::Justification::centred, float alpha = 0.85f)
{
    // Sets the colour and font of the context and leaves them set, so code that draws after a
    // caption has to choose its own.
    g.setColour(inkColour.withAlpha(alpha));
    // Dividing by the size turns the fractional kerning into a fixed 2.4 units between letters:
    // 0.16 at size 15, 0.15 at size 16.
    g.setFont(semiBold(size, 2.4f / size));
    g.drawText(text, area, just, false);
}

// A knob body with its scale: ticks from -120 to +120 degrees, the ends and the middle longer.
void knob(juce::Graphics& g, juce::Point<float> c, float radius, int ticks, float tickInner, float tickOuter,
          float bodyStroke)
{
    g.setColour(paperColour);
    g.fillEllipse(juce::Rectangle<float>(radius * 2.0f, radius * 2.0f).withCentre(c));
    g.setColour(inkColour);
    g.drawEllipse(juce::Rectangle<float>(radius * 2.0f, radius * 2.0f).withCentre(c), bodyStroke);
    // A faint inner ring at three quarters of the radius, with half the body's stroke.
    g.setColour(inkColour.withAlpha(0.25f));
    g.drawEllipse(juce::Rectangle<float>(radius * 1.5f, radius * 1.5f).withCentre(c), bodyStroke * 0.5f);
    // Needs at least two ticks, as the position is divided by ticks - 1. An odd number puts a tick
    // exactly in the middle: with 25, tick 12 has v = 0.5 and stands at 0 degrees.
    for (int i = 0; i < ticks; ++i)
    {
        const float v = (float)i / (float)(ticks - 1);
        const float theta = juce::degreesToRadians(v * 240.0f - 120.0f);
        const bool major = i == 0 || i == ticks - 1 || i == ticks / 2;
        // Zero degrees points straight up and angles grow clockwise, because y runs downwards on
        // the picture.
        const juce::Point<float> dir{std::sin(theta), -std::cos(theta)};
        juce::Path tick;
        tick.startNewSubPath(c + dir * tickInner);
        // Long ticks grow outwards by 3 units, so all of them share the same inner circle.
        tick.lineTo(c + dir * (major ? tickOuter + 3.0f : tickOuter));
        g.setColour(inkColour.withAlpha(major ? 0.9f : 0.5f));
        g.strokePath(tick, stroke(major ? 2.4f : 1.6f));
    }
}

// Each control is filled first and outlined after, so the fill cannot cover the inner half of its
// line.
void drawHeader(juce::Graphics& g)
{
    // Bypass button ring (the power symbol is painted over it).
    g.setColour(paperColour);
    g.fillEllipse(bypassArea.toFloat());
    g.setColour(inkColour);
    // The stroke reaches 1.25 units to either side of its path, so moving the path in by 1.5 keeps
    // the ring within the button's area.
    g.drawEllipse(bypassArea.toFloat().reduced(1.5f), 2.5f);

    // Preset box with its two arrows.
    const juce::Rectangle<float> box{(float)presetNameArea.getX() - 12.0f, (float)presetPrevArea.getY(),
                                     (float)(presetPrevArea.getRight() - presetNameArea.getX() + 12),
                                     (float)(presetNextArea.getBottom() - presetPrevArea.getY())};
    g.setColour(paperColour);
    g.fillRoundedRectangle(box, box.getHeight() / 2.0f);
    g.setColour(inkColour);
    // The path moves in by half the stroke and the corner radius shrinks by the same amount, so
    // the line's outer edge follows the filled shape exactly.
    g.drawRoundedRectangle(box.reduced(1.25f), box.getHeight() / 2.0f - 1.25f, 2.5f);
    g.drawLine((float)presetPrevArea.getX(), box.getY() + 6.0f, (float)presetPrevArea.getX(),
               box.getBottom() - 6.0f, 1.5f);
    // Both arrows are moved 3 units left of their areas' centres and 2 units towards each other.
    const auto up = presetPrevArea.toFloat().getCentre().translated(-3.0f, 2.0f);
    const auto down = presetNextArea.toFloat().getCentre().translated(-3.0f, -2.0f);
    juce::Path arrows;
    arrows.addTriangle(up.x - 6.0f, up.y + 3.0f, up.x + 6.0f, up.y + 3.0f, up.x, up.y - 4.0f);
    arrows.addTriangle(down.x - 6.0f, down.y - 3.0f, down.x + 6.0f, down.y - 3.0f, down.x, down.y + 4.0f);
    // Both triangles are in one path and filled together in the ink colour still set from the
    // outline.
    g.fillPath(arrows);

    // Mix knob.
    knob(g, mixKnobCentre, 22.0f, 9, 17.5f, 20.0f, 2.5f);
    caption(g, "MIX", {(float)mixKnobArea.getRight() + 8.0f, (float)mixKnobArea.getY() + 12.0f, 56.0f, 24.0f},
            15.0f, juce::Justification::centredLeft);

    // Oversampling segments.
    const juce::Rectangle<float> segments{(float)osOffArea.getX(), (float)osOffArea.getY(),
                                          (float)(os4xArea.getRight() - osOffArea.getX()),
                                          (float)osOffArea.getHeight()};
    g.setColour(paperColour);
    // One rounded box spans all three segments, from the left edge of the first to the right edge
    // of the last.
    g.fillRoundedRectangle(segments, segments.getHeight() / 2.0f);
    g.setColour(inkColour);
    g.drawRoundedRectangle(segments.reduced(1.25f), segments.getHeight() / 2.0f - 1.25f, 2.5f);
    // The same captions the editor paints over the selected segment.
    g.setFont(regular(21.0f, 0.07619048f));
    g.drawText("OS", osOffArea, juce::Justification::centred, true);
    g.drawText("2X", os2xArea, juce::Justification::centred, true);
    g.drawText("4X", os4xArea, juce::Justification::centred, true);

    // Header rule.
    g.setColour(inkColour.withAlpha(0.6f));
    // Leaves 28 units free at either side of the 1200 unit width: 28 + 1144 = 1172.
    g.fillRect(juce::Rectangle<float>{28.0f, 122.0f, 1144.0f, 2.0f});
}

void drawFlavours(juce::Graphics& g)
{
    caption(g, "FLAVOR", {(float)flavourRowX + 28.0f, 236.0f, 200.0f, 30.0f}, 16.0f,
            juce::Justification::centredLeft, 0.7f);
    for (int k = 0; k < 4; ++k)
    {
        const auto row = flavourRow(k).toFloat();
        // Slightly below the middle of the 58 unit text box, so that the ring lines up with the
        // label.
        const float yc = row.getY() + 29.2f;
        g.setColour(inkColour);
        g.drawEllipse(82.62f, yc - 9.5f, 19.0f, 19.0f, 1.5f);
        g.setFont(regular(25.0f, 0.096f));
        g.drawText(flavourLabels[(size_t)k], juce::Rectangle<float>(123.0f, row.getY(), 216.0f, 58.0f),
                   juce::Justification::centredLeft, true);
        // Lines go between the rows only, so the last of the four has none below it.
        if (k < 3)
        {
            g.setColour(inkColour.withAlpha(0.15f));
            // Inset by 28 units at both ends, which is why the width loses 56.
            g.fillRect(juce::Rectangle<float>{row.getX() + 28.0f, row.getBottom() + 7.5f,
                                              row.getWidth() - 56.0f, 1.0f});
        }
    }
}

void drawKnobs(juce::Graphics& g)
{
    const std::pair<juce::Point<float>, const char*> knobs[] = {{inputKnobCentre, "INPUT"},
                                                                {outputKnobCentre, "OUTPUT"}};
    for (const auto& [c, name] : knobs)
    {
        // 25 ticks over 240 degrees stand 10 degrees apart, so the 24 steps match the span from
        // -12 to +12 in the captions.
        knob(g, c, 40.0f, 25, 44.0f, 50.0f, 3.0f);
        caption(g, name, {c.x - 60.0f, c.y + 62.0f, 120.0f, 24.0f}, 15.0f);
        g.setFont(regular(15.0f, 0.05f));
        g.setColour(inkColour.withAlpha(0.75f));
        // The three bytes are the UTF-8 form of the true minus sign, which needs the explicit
        // pointer type to be read as UTF-8. The literal is split because a hex escape would take
        // the digits 1 and 2 as part of itself.
        g.drawText(juce::CharPointer_UTF8("\xe2\x88\x92"
                                          "12"),
                   juce::Rectangle<float>(c.x - 66.0f, c.y + 34.0f, 34.0f, 18.0f),
                   juce::Justification::centred);
        g.drawText("+12", juce::Rectangle<float>(c.x + 32.0f, c.y + 34.0f, 34.0f, 18.0f),
                   juce::Justification::centred);
        g.drawText("0", juce::Rectangle<float>(c.x - 15.0f, c.y - 74.0f, 30.0f, 18.0f),
                   juce::Justification::centred);
    }
    // Centred between the two knobs, as one unit serves both.
    caption(g, "dB",
            {(inputKnobCentre.x + outputKnobCentre.x) / 2.0f - 18.0f, inputKnobCentre.y - 9.0f, 36.0f, 18.0f},
            14.0f, juce::Justification::centred, 0.6f);
}

// Paints from back to front: shadow, body, right face, top, outlines, slots, then the controls on
// both faces. Later shapes hide the edges of earlier ones, so the order matters. Outline 0 is the
// body, 1 the top face, 2 and 3 the slots.
void drawDevice(juce::Graphics& g)
{
    const auto body = heatingOutline(0);
    const auto top = heatingOutline(1);

    // Shadow under the device.
    g.setColour(inkColour.withAlpha(0.10f));
    g.fillPath(body, juce::AffineTransform::translation(10.0f, 12.0f));

    g.setColour(paperColour);
    g.fillPath(body);
    // The right face a shade darker than the left.
    {
        // The clip to the body lets the right face be a rough four-sided shape reaching past the
        // outline. The saved state ends with this block, so the clip does not cut off the strokes
        // drawn later.
        juce::Graphics::ScopedSaveState save(g);
        g.reduceClipRegion(body);
        juce::Path rightFace;
        rightFace.startNewSubPath(juce::Point<float>(486.7f, 532.0f).transformedBy(heatingFrame));
        rightFace.lineTo(juce::Point<float>(720.0f, 420.0f).transformedBy(heatingFrame));
        rightFace.lineTo(juce::Point<float>(720.0f, 760.0f).transformedBy(heatingFrame));
        rightFace.lineTo(juce::Point<float>(486.7f, 840.0f).transformedBy(heatingFrame));
        rightFace.closeSubPath();
        g.setColour(creamColour.darker(0.04f));
        g.fillPath(rightFace);
    }
    g.setColour(creamColour.brighter(0.02f));
    // Filled after the right face, so it covers whatever part of that shape reaches into the top.
    g.fillPath(top);
    g.setColour(inkColour);
    g.strokePath(openOutline(body), stroke(3.5f));
    g.strokePath(top, stroke(3.0f));
    // The front corner edge.
    juce::Path corner;
    // Uses the same x of 486.7 as the right face's inner edge, so the line falls on the change of
    // shade.
    corner.startNewSubPath(juce::Point<float>(486.7f, 540.0f).transformedBy(heatingFrame));
    corner.lineTo(juce::Point<float>(486.7f, 826.0f).transformedBy(heatingFrame));
    g.strokePath(corner, stroke(2.5f));

    // The two slots, dark until the glow lights them.
    for (int i : {2, 3})
    {
        const auto slot = heatingOutline(i);
        g.setColour(inkColour.withAlpha(0.88f));
        g.fillPath(slot);
        g.setColour(inkColour);
        g.strokePath(slot, stroke(2.5f));
    }

    // Button panel on the left face.
    const auto plate = framed(
        []
        {
            juce::Path p;
            p.addRoundedRectangle(18.0f, 160.0f, 214.0f, 88.0f, 14.0f);
            return p;
        }(),
        panelFrame);
    g.setColour(creamColour.darker(0.03f));
    g.fillPath(plate);
    g.setColour(inkColour.withAlpha(0.55f));
    // The frame is already applied to the path and not to the context, so the stroke keeps an even
    // width instead of being slanted with the panel.
    g.strokePath(plate, stroke(1.75f));
    juce::Path lamp;
    lamp.addEllipse(panelBypassEllipse);
    lamp.applyTransform(panelFrame);
    g.setColour(paperColour);
    g.fillPath(lamp);
    g.setColour(inkColour);
    g.strokePath(lamp, stroke(3.0f));
    {
        // Text is slanted by transforming the context itself; the saved state takes that away
        // again before the lever is drawn.
        juce::Graphics::ScopedSaveState save(g);
        g.addTransform(panelFrame);
        g.setColour(inkColour);
        g.setFont(regular(19.0f, 0.07368421f));
        g.drawText("BYPASS", juce::Rectangle<float>(6.0f, 216.0f, 120.0f, 22.0f),
                   juce::Justification::centred, false);
    }

    // Lever groove and its scale on the right face.
    {
        juce::Graphics::ScopedSaveState save(g);
        // From here to the end of the block all coordinates are the lever panel's own.
        g.addTransform(leverFrame);
        g.setColour(inkColour.withAlpha(0.9f));
        g.fillRoundedRectangle(93.0f, 20.0f, 19.0f, 210.0f, 9.5f);
        for (int i = 0; i <= 10; ++i)
        {
            // Asks the layout for the height of each tenth, so the ticks agree with where it puts
            // the lever for the same value.
            const float ly = leverHeightFor((float)i / 10.0f);
            const bool major = i % 5 == 0;
            g.setColour(inkColour.withAlpha(major ? 0.9f : 0.55f));
            // Long and short ticks both end at 86 (62 + 24 and 70 + 16), 7 units left of the
            // groove. Taking off 0.9 centres the 1.8 unit bar on its height.
            g.fillRect(juce::Rectangle<float>(major ? 62.0f : 70.0f, ly - 0.9f, major ? 24.0f : 16.0f, 1.8f));
            // Only 0, 5 and 10 get a number, right-aligned so that the wider 10 grows away from
            // the ticks.
            if (major)
            {
                g.setFont(regular(15.0f, 0.05f));
                g.drawText(juce::String(i), juce::Rectangle<float>(36.0f, ly - 9.0f, 24.0f, 18.0f),
                           juce::Justification::centredRight, false);
            }
        }
        g.setColour(inkColour.withAlpha(0.85f));
        g.setFont(semiBold(17.0f, 2.4f / 17.0f));
        g.drawText("BRIZZ", juce::Rectangle<float>(50.0f, 248.0f, 110.0f, 22.0f),
                   juce::Justification::centred, false);
    }
}

juce::Image drawBackground()
{
    constexpr int pixelsPerUnit = 3;
    juce::Image image(juce::Image::RGB, baseWidth * pixelsPerUnit, baseHeight * pixelsPerUnit, true);
    juce::Graphics g(image);
    // All drawing below stays in base units and is enlarged by three here, so text and curves are
    // drawn at full resolution, not scaled up afterwards.
    g.addTransform(juce::AffineTransform::scale((float)pixelsPerUnit));
    g.setColour(creamColour);
    g.fillAll();
    g.setColour(inkColour);
    g.drawRoundedRectangle(10.0f, 10.0f, 1180.0f, 880.0f, 22.0f, 2.5f);
    drawHeader(g);
    drawFlavours(g);
    drawKnobs(g);
    drawDevice(g);
    return image;
}

// The maker's mark: a ring and a cross drawn as two thick strokes, on a transparent ground.
juce::Image drawLogo()
{
    // The alpha channel and the cleared pixels leave everything outside the strokes transparent.
    juce::Image image(juce::Image::ARGB, 800, 581, true);
    juce::Graphics g(image);
    g.setColour(inkColour);
    // The 74 unit line is centred on this ellipse, so the ring reaches 37 units further out, from
    // x = 21 to 500.
    g.drawEllipse(58.0f, 88.0f, 405.0f, 405.0f, 74.0f);
    juce::Path cross;
    cross.startNewSubPath(500.0f, 160.0f);
    cross.lineTo(742.0f, 421.0f);
    cross.startNewSubPath(742.0f, 160.0f);
    cross.lineTo(500.0f, 421.0f);
    g.strokePath(cross, stroke(74.0f));
    g.setColour(amberColour);
    // Shares the ring's centre: 218 + 42.5 and 58 + 202.5 are both 260.5, and both heights come to
    // 290.5.
    g.fillEllipse(218.0f, 248.0f, 85.0f, 85.0f);
    return image;
}

bool writePng(const juce::Image& image, const juce::File& file)
{
    // The stream opens an existing file at its end, so without this a second run would append to
    // the old picture.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    // Nothing is encoded when the file could not be opened; either failure is returned as false.
    return out.openedOk() && png.writeImageToStream(image, out);
}
} // namespace

// Returns 2 for a wrong argument count, 1 when a font cannot be read or a picture cannot be
// written, and 0 when both pictures are done.
int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::cerr << "usage: ArtworkGenerator <output folder> <regular.ttf> <semibold.ttf>\n";
        return 2;
    }
    // Has to exist before the typefaces are made and lasts until main returns. The variable shares
    // the namespace's name without hiding it, since a name before :: is not looked up among
    // variables.
    juce::ScopedJuceInitialiser_GUI juce;
    juce::MemoryBlock regularData, semiBoldData;
    if (!juce::File(argv[2]).loadFileAsData(regularData) || !juce::File(argv[3]).loadFileAsData(semiBoldData))
    {
        std::cerr << "cannot read the fonts\n";
        return 1;
    }
    regularFace = juce::Typeface::createSystemTypefaceFor(regularData.getData(), regularData.getSize());
    semiBoldFace = juce::Typeface::createSystemTypefaceFor(semiBoldData.getData(), semiBoldData.getSize());

    const juce::File folder(argv[1]);
    // The result is not needed here: without a folder, writePng cannot open its stream and the run
    // ends with 1.
    folder.createDirectory();
    // The logo is attempted only when the background was written.
    const bool ok = writePng(drawBackground(), folder.getChildFile("brizzer_bg3.png")) &&
                    writePng(drawLogo(), folder.getChildFile("ox_logo.png"));
    // Drops the global references while JUCE is still running; left alone, they would be released
    // only after its shutdown at the end of main.
    regularFace = nullptr;
    semiBoldFace = nullptr;
    return ok ? 0 : 1;
}
