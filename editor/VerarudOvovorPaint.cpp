/*
 * Draws the view in base units of 1200 by 900 and holds pictures so that an animation frame costs
 * little. paintParts draws the chosen parts from back to front; while the size is settling, or on
 * a scaled display, paint calls it directly for all of them. Otherwise refreshPaintCache keeps one
 * picture of the background and the still parts, blends the glow into it pixel by pixel, and holds
 * small pictures for steam, lever and knob pointers. A change of PaintedState or size rebuilds
 * everything, while a change of MovingLook redoes the glow or the small pictures it affects.
 */
#include "../product/BrizzerProcessor.h"
#include "EditorLayout.h"
#include "VerarudOvovor.h"

#include <cmath>
#include <cstring>
#include <vector>

using namespace brizz;

namespace
{
constexpr float twoPi = juce::MathConstants<float>::twoPi;

juce::PathStrokeType roundStroke(float w)
{
    return juce::PathStrokeType(w, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
}
juce::PathStrokeType squareStroke(float w)
{
    return juce::PathStrokeType(w, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
}

// One row per flavour; brizzColour blends through the three stops as the heat rises.
const juce::uint32 sliceStops[4][3] = {{0xffeacb6e, 0xffd9a845, 0xffa9772f},
                                       {0xfff0a122, 0xffe08a0e, 0xffb35f06},
                                       {0xffc25b66, 0xff9c3a4c, 0xff5e2430},
                                       {0xff9a8c7c, 0xff5a5048, 0xff2e2a26}};

// Two sine waves make the glow flicker: f1 and f2 are their rates, d1 and d2 their depths, and k
// scales the opacity. With glowPlain the flicker stays within 0.10 + 0.06 = 16 percent either way.
struct GlowConstants
{
    float f1, d1, f2, d2, k;
};
const GlowConstants glowPlain{7.1f, 0.10f, 17.3f, 0.06f, 0.85f};
const GlowConstants glowExtra{14.7f, 0.17f, 33.9f, 0.10f, 0.95f};

// A wisp begins to show just above its heat threshold and has full strength 0.15 later. The
// differing periods and phases keep the four from rising in step.
struct SteamWisp
{
    float threshold;
    double period, phase;
};
const SteamWisp steamTable[4] = {{0.12f, 2.6, 0.0}, {0.32f, 3.1, 0.8}, {0.52f, 2.2, 1.6}, {0.72f, 2.9, 0.4}};

// rise is negative because y grows downwards. A periodFactor of 0.75 shortens the first wisp's
// cycle from 2.6 to 1.95.
struct SteamConstants
{
    double periodFactor;
    float rise, sway, width, alpha;
};
const SteamConstants steamPlain{1.0, -26.0f, 2.5f, 3.0f, 0.55f};
const SteamConstants steamExtra{0.75, -34.0f, 4.0f, 3.2f, 0.6f};

juce::Path framed(juce::Path p, const juce::AffineTransform& frame)
{
    // p is a copy, so the shared layout paths handed in stay as they are.
    p.applyTransform(frame);
    return p;
}

void fillThenStroke(juce::Graphics& g, const juce::Path& p, juce::Colour fill,
                    const juce::PathStrokeType& stroke)
{
    g.setColour(fill);
    g.fillPath(p);
    // This leaves the ink colour set, and paintHandle strokes its edges and grips with it.
    g.setColour(inkColour);
    g.strokePath(p, stroke);
}

juce::Path roundedRect(juce::Rectangle<float> r, float corner)
{
    juce::Path p;
    p.addRoundedRectangle(r, corner);
    return p;
}

juce::Path ellipse(juce::Rectangle<float> r)
{
    juce::Path p;
    p.addEllipse(r);
    return p;
}

// Opening line and curve of a slot outline, drawn over the slice in front of it.
juce::Path rimLine(juce::Point<float> a, juce::Point<float> b, juce::Point<float> c, juce::Point<float> d)
{
    juce::Path p;
    p.startNewSubPath(a);
    p.lineTo(b);
    p.quadraticTo(c, d);
    return framed(p, heatingFrame);
}

void drawSlice(juce::Graphics& g, float lift, juce::Colour colour, const juce::AffineTransform& frame,
               float extraLift)
{
    const float h = extraLift + lift;
    const auto outline = framed(sliceOutline(h), frame);
    auto shadow = outline;
    // The shifted, darker copy lies underneath and gives the slice its thickness. shownParts uses
    // the same shift for its box, so change both together.
    shadow.applyTransform(juce::AffineTransform::translation(9.6f, -7.7f));
    fillThenStroke(g, shadow, colour.darker(0.18f), roundStroke(3.0f));
    fillThenStroke(g, outline, colour, roundStroke(3.0f));
    g.setColour(inkColour.withAlpha((juce::uint8)0x66));
    g.strokePath(framed(sliceInnerLine(h), frame), roundStroke(1.75f));
}

void drawKnobPointer(juce::Graphics& g, juce::Point<float> centre, float v)
{
    // v from 0 to 1 turns the pointer from -120 to 120 degrees: 0.5 points straight up and 0.75
    // gives 60 degrees. The angle is measured from the top and y grows downwards, hence sin for x
    // and minus cos for y.
    const float theta = (v * 240.0f - 120.0f) * 0.01745329f;
    const juce::Point<float> dir{std::sin(theta), -std::cos(theta)};
    juce::Path p;
    p.startNewSubPath(centre + dir * 7.0f);
    p.lineTo(centre + dir * 32.7f);
    g.setColour(inkColour);
    g.strokePath(p, roundStroke(3.07f));
}

juce::Path powerIcon()
{
    juce::Path p;
    p.startNewSubPath(58.403137f, 54.56406f);
    // The arc runs clockwise from right of the top to left of it and stays open at the top. Its
    // first and last points are given outright, so the gap is symmetric whatever the step.
    for (float theta = 0.7882743f; theta < 5.5449114f; theta += 0.05f)
        p.lineTo(51.0f + 11.0f * std::sin(theta), 62.7f - 11.0f * std::cos(theta));
    p.lineTo(43.596867f, 54.564056f);
    p.startNewSubPath(51.0f, 49.6f);
    p.lineTo(51.0f, 61.4f);
    return p;
}
} // namespace

juce::Colour brizzColour(int flavour, float x)
{
    // A flavour outside 0 to 3 takes the nearest row.
    const int f = juce::jlimit(0, 3, flavour);
    const juce::Colour s1(sliceStops[f][0]), s2(sliceStops[f][1]), s3(sliceStops[f][2]);
    // x is the heat from 0 to 1. Below 0.5 a pale tone takes on the first stop, up to 0.8 the
    // first stop turns into the second, and then the second into the third. So 0.65 is halfway
    // through the middle section and 0.9 halfway through the last.
    if (x < 0.5f) return juce::Colour(0xfff3e7c9).interpolatedWith(s1, 2.0f * x * 0.85f);
    if (x < 0.8f) return s1.interpolatedWith(s2, (x - 0.5f) / 0.3f);
    return s2.interpolatedWith(s3, (x - 0.8f) / 0.2f);
}

juce::String presetNameProperty(const BrizzerProcessor& p)
{
    return p.stateLabels().presetName;
}

void VerarudOvovor::paintSteam(juce::Graphics& g, float heat, bool extraOn)
{
    const auto& k = extraOn ? steamExtra : steamPlain;
    for (int i = 0; i < 4; ++i)
    {
        // With Extra on, all four wisps start at heat 0.12. Otherwise the second wisp at heat
        // 0.395 has (0.395 - 0.32) / 0.15 = 0.5 of its strength. steamArea repeats this test and
        // must stay in step, or steam could be drawn outside the area it reports.
        const float threshold = extraOn ? 0.12f : steamTable[i].threshold;
        const float a = juce::jlimit(0.0f, 1.0f, (heat - threshold) / 0.15f);
        if (a < 0.01f) continue;
        const double period = steamTable[i].period * k.periodFactor;
        const float p = (float)(std::fmod(steamTable[i].phase + animTime, period) / period);
        // The wisp fades in over the first 15 percent of its cycle and out over the rest. The
        // opacity is zero at both ends, so the jump back to the start does not show.
        const float envelope = p < 0.15f ? p / 0.15f : 1.0f - (p - 0.15f) / 0.85f;
        float x = k.sway * std::sin(twoPi * p);
        if (extraOn) x += 1.2f * std::sin(twoPi * 5.1f * p + (float)i);
        const float y = k.rise * p;
        g.setColour(inkColour.withAlpha(envelope * a * k.alpha));
        auto path = steamPaths[(size_t)i];
        path.applyTransform(juce::AffineTransform::translation(x, y));
        g.strokePath(path, roundStroke(k.width));
    }
}

juce::RectangleList<float> VerarudOvovor::steamArea(float heat, bool extraOn) const
{
    juce::RectangleList<float> area;
    for (int i = 0; i < 4; ++i)
    {
        const float threshold = extraOn ? 0.12f : steamTable[i].threshold;
        if (juce::jlimit(0.0f, 1.0f, (heat - threshold) / 0.15f) < 0.01f) continue;
        // Everywhere the wisp can be: its rise, its sway (the Extra wobble included) and the width
        // of its stroke.
        const auto& k = extraOn ? steamExtra : steamPlain;
        const auto b = steamPaths[(size_t)i].getBounds();
        // withTop moves the top edge and leaves the bottom in place. The plain wisp's box thus
        // grows 26 units upwards, 2.5 to each side and then 3.0 * 0.5 + 1.5 = 3 all round.
        area.add(b.withTop(b.getY() + juce::jmin(0.0f, k.rise))
                     .expanded(k.sway + (extraOn ? 1.2f : 0.0f), 0.0f)
                     .expanded(k.width * 0.5f + 1.5f));
    }
    return area;
}

// refreshPaintCache compares this as a whole, and any difference rebuilds the still picture.
// Whatever changeable value a still part is drawn from must therefore be in here, or the picture
// would go stale.
VerarudOvovor::PaintedState VerarudOvovor::paintedState() const
{
    const auto labels = processor.stateLabels();
    return {rawValue("brizz"),
            (int)rawValue("flavor"),
            (int)rawValue("os"),
            rawValue("bypass") > 0.5f,
            rawValue("extra") > 0.5f,
            leverHover,
            dragKind,
            labels.presetName,
            labels.leverTouched};
}

float brizzHeat(float brizz)
{
    // The first 0.8 of the range gives heat up to 0.65 and the last 0.2 the remaining 0.35, so
    // heat climbs faster at the end: 0.4 gives 0.325 and 0.9 gives 0.825.
    const float gv = juce::jlimit(0.0f, 1.0f, brizz);
    return gv < 0.8f ? gv / 0.8f * 0.65f : 0.65f + (gv - 0.8f) / 0.2f * 0.35f;
}

namespace
{
// The colours the lever bar is drawn with at a lamp level; equal colours, equal pixels.
std::pair<juce::uint32, juce::uint32> lampColours(float lampLevel, bool bypassed)
{
    // While bypassed the lamp counts as off. A level up to 0.04 gives no glow colour; a level of 1
    // gives a glow of 35 percent opacity and a bar 85 percent of the way to the light amber.
    const float lamp = bypassed || lampLevel < 0.0f ? 0.0f : juce::jmin(lampLevel, 1.0f);
    const auto glow = lamp > 0.04f ? amberColour.withAlpha(0.35f * lamp).getARGB() : 0u;
    return {glow, amberColour.interpolatedWith(juce::Colour(0xffffcf78), 0.85f * lamp).getARGB()};
}

// The glow's colour in the slots, 0 when there is no glow.
juce::uint32 glowColourFor(float brizz, bool bypassed, bool extraOn, double animTime)
{
    const float heat = brizzHeat(brizz);
    if (bypassed || heat <= 0.3f) return 0;
    // Heat above 0.3 means brizz above about 0.37. At heat 0.65, t is 0.5: the plain colour is
    // halfway to red, while with Extra 1.6 * 0.5 + 0.25 exceeds 1 and gives full red.
    const float t = (heat - 0.3f) / 0.7f;
    const float time = (float)animTime;
    const auto& k = extraOn ? glowExtra : glowPlain;
    const float p = extraOn ? juce::jmin(1.6f * t + 0.25f, 1.0f) : t;
    const float b = 1.0f + k.d1 * std::sin(k.f1 * time) + k.d2 * std::sin(k.f2 * time + 1.2f);
    return amberColour.interpolatedWith(redColour, p)
        .withAlpha(juce::jlimit(0.0f, 1.0f, t * k.k * b))
        .getARGB();
}

juce::Colour handleFace(bool hovered, const juce::String& leverTouched, double animTime)
{
    // Hover wins over the rest, and any label other than "0", an empty one included, gives steady
    // cream. With "0" the face pulses over 1.8 of animTime, with between 10 and 50 percent of
    // amber mixed in.
    if (hovered) return hoverColour;
    if (leverTouched != "0") return creamColour;
    const double cycle = std::fmod(animTime, 1.8) / 1.8;
    return creamColour.interpolatedWith(amberColour,
                                        0.1f + 0.4f * (0.5f - 0.5f * std::cos(twoPi * (float)cycle)));
}

// The handle's box in base units at a lever height: every stroke of the handle lies inside.
juce::Rectangle<float> handleBox(float leverY)
{
    // hitLeverHandle tests the mouse against a box with these same offsets, so both must change
    // together. At leverY 128, oy is about 602.8 and the box runs from about 568.3 down to 664.4.
    const float ox = 103.04448f + 882.704f - 49.206406f;
    const float oy = 1.12f * leverY - 50.615318f + 523.21594f - 13.189772f;
    return {ox - 10.0f, oy - 24.47151f - 10.0f, 95.83078f + 20.0f, 24.47151f + 51.640457f + 20.0f};
}

juce::Path leverBar(float leverY)
{
    // The bar starts at 27 and ends at the lever height, so it grows with brizz from 11 units at 0
    // to 191 at 1. jmax keeps the length from going negative.
    return framed(roundedRect({97.0f, 27.0f, 11.0f, juce::jmax(0.0f, leverY - 27.0f)}, 5.5f), leverFrame);
}
} // namespace

VerarudOvovor::MovingLook VerarudOvovor::movingLook(const PaintedState& state) const
{
    MovingLook look;
    look.glow = glowColourFor(state.brizz, state.bypassed, state.extraOn, animTime);
    // The time enters the look just while steam shows, so a look without steam does not change
    // with the clock.
    if (!state.bypassed && !steamArea(brizzHeat(state.brizz), state.extraOn).isEmpty())
        look.steamTime = animTime;
    const auto lamp = lampColours(lampLevel, state.bypassed);
    // The colours are stored as they will be drawn. Two moments that give the same pixels
    // therefore compare equal, and the lever's picture is kept.
    look.lever = {
        lamp.first, lamp.second,
        handleFace(state.leverHover || state.dragKind == dragLever, state.leverTouched, animTime).getARGB()};
    look.pointers = {inputDisplay, outputDisplay, mixDisplay};
    return look;
}

juce::Rectangle<int> VerarudOvovor::pixelBox(juce::Rectangle<float> base) const
{
    // The extra pixel on each side leaves room for soft edges. The cut to the local bounds keeps
    // the box inside the view, which copyPixels relies on when it reads from the still picture.
    return (base * scale).getSmallestIntegerContainer().expanded(1).getIntersection(getLocalBounds());
}

juce::Rectangle<int> VerarudOvovor::partBox(int part, const PaintedState& state) const
{
    // The same formula as in paintValues; if the two differed, the box would miss the lever.
    const float leverY = 38.0f + 180.0f * state.brizz;
    switch (part)
    {
    case partGlow:
        // Time 0 will do, because whether there is a glow depends on heat and bypass and not on
        // the flicker.
        if (glowColourFor(state.brizz, state.bypassed, state.extraOn, 0.0) == 0) return {};
        return pixelBox(heatingPaths[2].getBounds().getUnion(heatingPaths[3].getBounds()).expanded(1.0f));
    case partSteam:
    {
        if (state.bypassed) return {};
        juce::Rectangle<int> box;
        // The first box is taken as it is: a union with the empty starting box would stretch the
        // area to the view's top left corner.
        for (const auto& r : steamArea(brizzHeat(state.brizz), state.extraOn))
            box = box.isEmpty() ? pixelBox(r) : box.getUnion(pixelBox(r));
        return box;
    }
    case partLever:
        return pixelBox(leverBar(leverY).getBounds().expanded(5.0f).getUnion(handleBox(leverY)));
    case partInput:
        return pixelBox(inputKnobArea.toFloat().expanded(2.0f));
    case partOutput:
        return pixelBox(outputKnobArea.toFloat().expanded(2.0f));
    case partMix:
        return pixelBox(mixKnobArea.toFloat().expanded(2.0f));
    default:
        return {};
    }
}

void VerarudOvovor::paintHandle(juce::Graphics& g, float leverY)
{
    const auto pivot = handlePivot(leverY);
    // The rear plate, the edges, the front plate and the grips are drawn in this order, later ones
    // over earlier ones. The rear stays cream; the front alone takes the hover or pulse colour.
    const auto back =
        framed(roundedRect({1.393f, 8.5798f, 53.7867f, 22.681f}, 7.75f), handleBackFrame(pivot));
    fillThenStroke(g, back, creamColour, squareStroke(3.375f));

    juce::Path edges;
    edges.startNewSubPath(4.33f, 27.62f);
    edges.lineTo(11.33f, 33.62f);
    edges.startNewSubPath(52.3f, 3.6f);
    edges.lineTo(60.3f, 9.6f);
    edges.startNewSubPath(3.29f, 10.59f);
    edges.lineTo(10.29f, 15.59f);
    g.strokePath(framed(edges, handleFrame(pivot)), squareStroke(1.62f));

    const auto face =
        handleFace(leverHover || dragKind == dragLever, processor.stateLabels().leverTouched, animTime);
    const auto front =
        framed(roundedRect({7.1704f, 13.0937f, 53.7867f, 22.681f}, 7.75f), handleFrontFrame(pivot));
    fillThenStroke(g, front, face, squareStroke(3.375f));

    juce::Path grips;
    const float grip[3][4] = {
        {21.78f, 24.96f, 20.2f, 11.72f}, {34.27f, 23.43f, 32.7f, 10.19f}, {46.77f, 21.89f, 45.2f, 8.65f}};
    for (const auto& l : grip)
    {
        grips.startNewSubPath(l[0], l[1]);
        grips.lineTo(l[2], l[3]);
    }
    g.strokePath(framed(grips, handleFrame(pivot)), roundStroke(3.375f));
}

// Brings a picture to a pixel size by halving and one final high-quality rescale, once per size.
static void prescale(const juce::Image& source, int tw, int th, juce::Image& cache)
{
    tw = tw < 2 ? 1 : tw;
    th = th < 2 ? 1 : th;
    // The size is the whole key, so a cache belongs to one source picture and must not be shared
    // with another.
    if (cache.isValid() && cache.getWidth() == tw && cache.getHeight() == th) return;
    auto image = source;
    // From 3600 by 2700 to 800 by 600 the steps are 1800 by 1350, then 900 by 675, then the final
    // size. The loop stops once another halving would fall below the target.
    while (image.getWidth() >= 2 * tw && image.getHeight() >= 2 * th)
        image = image.rescaled(image.getWidth() / 2, image.getHeight() / 2,
                               juce::Graphics::highResamplingQuality);
    cache = image.rescaled(tw, th, juce::Graphics::highResamplingQuality);
}

void VerarudOvovor::paintLogo(juce::Graphics& g)
{
    if (!logoImage.isValid()) return;
    // paintParts has applied the base-unit transform by now, so s includes scale as well as the
    // display's factor. While the size is settling, the old cache is stretched instead of being
    // rebuilt.
    const float s = g.getInternalContext().getPhysicalPixelScaleFactor();
    if (!sizeSettling || !logoCache.isValid())
        prescale(logoImage, juce::roundToInt(logoArea.getWidth() * s),
                 juce::roundToInt(logoArea.getHeight() * s), logoCache);
    g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
    g.drawImage(logoCache, logoArea);
}

// Fills a picture with the nearest pixels of a picture of the same format at another size.
static void stretchNearest(const juce::Image& source, juce::Image& target)
{
    const juce::Image::BitmapData from(source, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData to(target, juce::Image::BitmapData::writeOnly);
    jassert(from.pixelFormat == to.pixelFormat && from.pixelStride == to.pixelStride);
    const int stride = to.pixelStride;
    std::vector<int> columns((size_t)to.width);
    // Picks the source pixel under the centre of each target pixel and stores it as a byte offset.
    // From 100 to 150 columns, x = 149 reads 299 * 100 / 300 = 99, the last one. The 64-bit
    // product keeps large sizes from overflowing.
    for (int x = 0; x < to.width; ++x)
        columns[(size_t)x] = (int)(((int64_t)x * 2 + 1) * from.width / (to.width * 2)) * stride;
    int previousRow = -1;
    for (int y = 0; y < to.height; ++y)
    {
        const int row = (int)(((int64_t)y * 2 + 1) * from.height / (to.height * 2));
        auto* d = to.getLinePointer(y);
        // When enlarging, neighbouring rows often come from the same source row; copying the
        // finished row above saves picking its pixels again.
        if (row == previousRow)
        {
            std::memcpy(d, to.getLinePointer(y - 1), (size_t)(to.width * stride));
            continue;
        }
        previousRow = row;
        const auto* line = from.getLinePointer(row);
        if (stride == 4)
            for (int x = 0; x < to.width; ++x)
                std::memcpy(d + x * 4, line + columns[(size_t)x], 4);
        else
            for (int x = 0; x < to.width; ++x)
                std::memcpy(d + x * stride, line + columns[(size_t)x], (size_t)stride);
    }
}

void VerarudOvovor::reserveStretchPicture(int w, int h)
{
    // The picture grows in either direction and is otherwise reused. With 900 by 600 held, a
    // request for 800 by 700 makes one of 900 by 700. It takes the background's format because
    // stretchNearest copies raw pixels.
    if (stretchPicture.isValid() && stretchPicture.getFormat() == backgroundCache.getFormat() &&
        stretchPicture.getWidth() >= w && stretchPicture.getHeight() >= h)
        return;
    stretchPicture = juce::Image(backgroundCache.getFormat(), juce::jmax(w, stretchPicture.getWidth()),
                                 juce::jmax(h, stretchPicture.getHeight()), false, juce::SoftwareImageType());
    // Written once here: a new picture's memory is mapped in on its first writes, which on some
    // machines costs more than a frame.
    stretchPicture.clear(stretchPicture.getBounds());
}

// The 3600 by 2700 picture stretched on every frame would be slow and, at small widths, blurred:
// it is brought to the device's pixel size once and then drawn 1:1.
void VerarudOvovor::paintBackground(juce::Graphics& g)
{
    if (!backgroundImage.isValid()) return;
    const float s = g.getInternalContext().getPhysicalPixelScaleFactor();
    if (!sizeSettling || !backgroundCache.isValid())
        prescale(backgroundImage, juce::roundToInt((float)getWidth() * s),
                 juce::roundToInt((float)getHeight() * s), backgroundCache);
    // The sizes match at one pixel per unit. On a display with factor 2, a settled 1200 by 900
    // view has a 2400 by 1800 cache, which the last branch draws into the view's bounds pixel for
    // pixel.
    if (backgroundCache.getWidth() == getWidth() && backgroundCache.getHeight() == getHeight())
        g.drawImageAt(backgroundCache, 0, 0);
    else if (sizeSettling)
    {
        // A stand-in for the frames of a resize: fast rather than fine. The renderer's
        // transformed fill takes about twice as long as copying the nearest pixels into a
        // picture of the frame's size and drawing that 1:1.
        const int w = juce::roundToInt((float)getWidth() * s), h = juce::roundToInt((float)getHeight() * s);
        reserveStretchPicture(w, h);
        // A clipped image shares its parent's pixels, so stretchNearest writes straight into
        // stretchPicture.
        auto frame = stretchPicture.getClippedImage({w, h});
        stretchNearest(backgroundCache, frame);
        g.drawImage(frame, getLocalBounds().toFloat());
    }
    else
        g.drawImage(backgroundCache, getLocalBounds().toFloat());
}

namespace
{
// The two slices, each with the rim of the slot in front of it drawn over it.
void paintSlices(juce::Graphics& g, juce::Colour colour, float lift)
{
    // The back slice and its rim must be in place before the front slice is drawn over them. The
    // 12 and 0 are repeated in shownParts for the slices' boxes.
    drawSlice(g, lift, colour, backSliceFrame, 12.0f);
    g.setColour(inkColour);
    g.strokePath(rimLine({343.9f, 348.2f}, {584.9f, 448.4f}, {594.1f, 452.2f}, {603.1f, 447.8f}),
                 roundStroke(3.0f));
    drawSlice(g, lift, colour, frontSliceFrame, 0.0f);
    g.setColour(inkColour);
    g.strokePath(rimLine({243.6f, 397.5f}, {484.6f, 497.7f}, {493.8f, 501.5f}, {502.8f, 497.1f}),
                 roundStroke(3.0f));
}

// The lever's bar, lit by the hit lamp.
void paintLeverBar(juce::Graphics& g, float leverY, float lampLevel, bool bypassed)
{
    const auto bar = leverBar(leverY);
    const auto [glow, fill] = lampColours(lampLevel, bypassed);
    if (glow != 0)
    {
        g.setColour(juce::Colour(glow));
        g.strokePath(bar, squareStroke(7.0f));
    }
    g.setColour(juce::Colour(fill));
    g.fillPath(bar);
}

// The selected flavour's row as a pill with its name; the others show only their dots, the
// picture carries their names.
void paintFlavourRows(juce::Graphics& g, int flavour)
{
    for (int i = 0; i < 4; ++i)
    {
        const float y = (float)(flavourRowTop + flavourRowStep * i);
        if (i == flavour)
        {
            g.setColour(amberColour);
            g.fillRoundedRectangle(55.0f, y, 288.0f, 58.0f, 29.0f);
            g.setColour(paperColour);
            g.fillEllipse(82.0f, y + 21.5f, 15.0f, 15.0f);
            g.setColour(inkColour);
            g.setFont(jostRegularKerned(25.0f, 0.096f));
            g.drawText(flavourLabels[(size_t)i], juce::Rectangle<float>(123.0f, y, 216.0f, 58.0f),
                       juce::Justification::centredLeft, true);
        }
        else
        {
            const float yc = y + 29.2f;
            g.setColour(creamColour);
            g.fillEllipse(83.62f, yc - 8.5f, 17.0f, 17.0f);
            // 0.8 is where brizzColour reaches the second stop, so the dot shows the flavour's
            // middle tone.
            g.setColour(brizzColour(i, 0.8f));
            g.fillEllipse(84.62f, yc - 7.5f, 15.0f, 15.0f);
        }
    }
}

void paintPresetName(juce::Graphics& g, const juce::String& name)
{
    g.setColour(inkColour);
    g.setFont(jostRegularKerned(25.0f, 0.144f));
    // The name stays on one line and may be squeezed to 60 percent of its width to fit.
    g.drawFittedText(name.toUpperCase(), presetNameArea, juce::Justification::centredLeft, 1, 0.6f);
}

// The oversampling segments: the selected one as a pill, "OS" and "OFF" only while off.
void paintOversampling(juce::Graphics& g, int os)
{
    const auto& selected = os == 0 ? osOffArea : os == 1 ? os2xArea : os4xArea;
    g.setColour(amberColour);
    g.fillRoundedRectangle(selected.toFloat(), (float)selected.getHeight() / 2.0f);
    g.setColour(inkColour);
    g.setFont(jostRegularKerned(21.0f, 0.07619048f));
    if (os == 0) g.drawText("OS", osOffArea, juce::Justification::centred, true);
    g.drawText("2X", os2xArea, juce::Justification::centred, true);
    g.drawText("4X", os4xArea, juce::Justification::centred, true);
    if (os == 0)
    {
        g.setFont(jostSemiBold(17.0f, 2.2f));
        // The bottom edge, 86 + 20 = 106, is the one shownParts uses for the oversampling box;
        // moving the text means changing it there too.
        g.drawText("OFF", juce::Rectangle<int>(osOffArea.getX(), 86, osOffArea.getWidth(), 20),
                   juce::Justification::centred, true);
    }
}

void paintMixPointer(juce::Graphics& g, float value)
{
    const float theta = juce::degreesToRadians(value * 240.0f - 120.0f);
    juce::Path p;
    p.startNewSubPath(mixKnobCentre.x + 8.0f * std::sin(theta), mixKnobCentre.y - 8.0f * std::cos(theta));
    p.lineTo(mixKnobCentre.x + 16.5f * std::sin(theta), mixKnobCentre.y - 16.5f * std::cos(theta));
    g.setColour(inkColour);
    g.strokePath(p, roundStroke(2.76f));
}

// The size button: the version and an arrow pointing down.
void paintSizeButton(juce::Graphics& g)
{
    const auto& r = sizeButtonArea;
    g.setColour(inkColour);
    g.fillRoundedRectangle(r.toFloat(), 8.0f);
    g.setColour(creamColour);
    g.setFont(jostRegularKerned(17.0f, 0.07058824f));
    // The 14 units on the right are kept for the arrow, and jmax stops a narrower button from
    // giving a negative width.
    g.drawFittedText(juce::String(versionText).toUpperCase(),
                     {r.getX(), r.getY(), juce::jmax(r.getWidth(), 14) - 14, r.getHeight()},
                     juce::Justification::centred, 1);
    const float cx = (float)(r.getX() + r.getWidth() - 12);
    const float my = (float)(r.getY() + r.getHeight() / 2);
    juce::Path arrow;
    arrow.addTriangle(cx - 4.0f, my - 2.0f, cx + 4.0f, my - 2.0f, cx, my + 3.0f);
    g.fillPath(arrow);
}

// The bypass lamp, lit while bypassed, and the Extra button on the device's panel.
void paintPanel(juce::Graphics& g, const juce::Path& bypassLamp, bool bypassed, bool extraOn)
{
    if (bypassed)
    {
        g.setColour(redColour);
        g.fillPath(bypassLamp);
    }
    const auto button = framed(ellipse(extraButtonEllipse), panelFrame);
    if (extraOn)
    {
        g.setColour(amberColour);
        g.fillPath(button);
    }
    g.setColour(inkColour);
    g.strokePath(button, squareStroke(3.0f));
    // The saved state undoes the panel transform when the function ends, so the veil drawn next is
    // still placed in base units.
    juce::Graphics::ScopedSaveState save(g);
    g.addTransform(panelFrame);
    g.setFont(jostRegularKerned(19.0f, 0.07368421f));
    g.drawText("EXTRA", juce::Rectangle<float>(116.0f, 216.0f, 120.0f, 22.0f), juce::Justification::centred,
               true);
}

// While bypassed the view is veiled, all but the power icon and the bypass lamp (those given).
void paintBypassVeil(juce::Graphics& g, const juce::Path* power, const juce::Path* bypassLamp)
{
    // Half-opaque cream over the whole base area. The icon and the lamp are then painted again on
    // top; a null pointer means that the one concerned lies outside the area being painted.
    g.setColour(creamColour.withAlpha((juce::uint8)0x80));
    g.fillRect(juce::Rectangle<float>(0.0f, 0.0f, 1200.0f, 900.0f));
    g.setColour(redColour);
    if (power != nullptr) g.strokePath(*power, roundStroke(3.75f));
    if (bypassLamp != nullptr) g.fillPath(*bypassLamp);
}
} // namespace

VerarudOvovor::PaintValues VerarudOvovor::paintValues() const
{
    const float brizz = rawValue("brizz");
    // The values are returned by position, so their order must follow the members of PaintValues.
    // As brizz goes from 0 to 1, the lift falls from 100 to 40 and the lever height grows from 38
    // to 218.
    return {brizz,
            (int)rawValue("flavor"),
            (int)rawValue("os"),
            rawValue("bypass") > 0.5f,
            rawValue("extra") > 0.5f,
            brizzHeat(brizz),
            100.0f - 60.0f * brizz,
            38.0f + 180.0f * brizz};
}

// Parts wholly outside the area being painted are skipped, asked before the base-unit transform,
// while the clip can still be tested exactly. Each box holds its part with its strokes, so what is
// drawn is the same.
VerarudOvovor::ShownParts VerarudOvovor::shownParts(juce::Graphics& g, int parts, const PaintValues& v) const
{
    // Two extra pixels allow for soft edges. When g draws into one of the small pictures, its clip
    // is that picture, so still parts that do not reach it drop out here.
    auto seen = [&g, this](juce::Rectangle<float> base)
    { return g.clipRegionIntersects((base * scale).getSmallestIntegerContainer().expanded(2)); };
    auto asked = [parts](int part) { return (parts & part) != 0; };
    const auto slots = heatingPaths[2].getBounds().getUnion(heatingPaths[3].getBounds());
    auto sliceBox = [&v](const juce::AffineTransform& frame, float extraLift)
    {
        const auto b = framed(sliceOutline(extraLift + v.lift), frame).getBounds();
        return b.getUnion(b.translated(9.6f, -7.7f));
    };
    ShownParts shown{};
    shown.still = asked(partStill);
    shown.glow = asked(partGlow) && seen(slots.expanded(1.0f));
    // The box takes in both slices with their shifted copies, and the slots, whose rims are drawn
    // along with the slices.
    shown.slices = shown.still && seen(sliceBox(backSliceFrame, 12.0f)
                                           .getUnion(sliceBox(frontSliceFrame, 0.0f))
                                           .getUnion(slots)
                                           .expanded(3.0f));
    if (!v.bypassed && asked(partSteam))
        for (const auto& r : steamArea(v.heat, v.extraOn))
            shown.steam = shown.steam || seen(r);
    shown.lever =
        asked(partLever) && seen(leverBar(v.leverY).getBounds().expanded(5.0f).getUnion(handleBox(v.leverY)));
    shown.flavours =
        shown.still && seen({55.0f, (float)flavourRowTop, 288.0f, (float)(flavourRowStep * 3 + 58)});
    shown.input = asked(partInput) && seen(inputKnobArea.toFloat());
    shown.output = asked(partOutput) && seen(outputKnobArea.toFloat());
    shown.power = shown.still && seen(bypassArea.toFloat().expanded(4.0f));
    shown.preset = shown.still && seen(presetNameArea.toFloat());
    shown.os = shown.still && seen(osOffArea.getUnion(os4xArea).toFloat().withBottom(106.0f));
    shown.mix = asked(partMix) && seen(mixKnobArea.toFloat());
    shown.size = shown.still && seen(sizeButtonArea.toFloat());
    shown.logo = shown.still && seen(logoArea);
    shown.panel =
        shown.still && seen(juce::Rectangle<float>(40.0f, 160.0f, 205.0f, 85.0f).transformedBy(panelFrame));
    return shown;
}

void VerarudOvovor::paintParts(juce::Graphics& g, int parts)
{
    const auto v = paintValues();
    // paintBackground measures in the view's own units, so it has to run before the base-unit
    // transform below.
    if ((parts & partBackground) != 0) paintBackground(g);
    const auto shown = shownParts(g, parts, v);

    g.addTransform(juce::AffineTransform::scale(scale, scale));

    // Glow in the slots.
    if (const auto glow = glowColourFor(v.brizz, v.bypassed, v.extraOn, animTime); shown.glow && glow != 0)
    {
        g.setColour(juce::Colour(glow));
        g.fillPath(heatingPaths[2]);
        g.fillPath(heatingPaths[3]);
    }
    // While bypassed the slices are coloured as if the heat were 0, which gives the pale tone, but
    // their lift still follows brizz.
    if (shown.slices) paintSlices(g, brizzColour(v.flavour, v.bypassed ? 0.0f : v.heat), v.lift);
    if (shown.steam) paintSteam(g, v.heat, v.extraOn);
    if (shown.lever)
    {
        paintLeverBar(g, v.leverY, lampLevel, v.bypassed);
        paintHandle(g, v.leverY);
    }
    if (shown.flavours) paintFlavourRows(g, v.flavour);
    if (shown.input) drawKnobPointer(g, inputKnobCentre, inputDisplay);
    if (shown.output) drawKnobPointer(g, outputKnobCentre, outputDisplay);

    const auto power = shown.power ? powerIcon() : juce::Path();
    if (shown.power)
    {
        g.setColour(v.bypassed ? redColour.withAlpha((juce::uint8)0x66) : redColour);
        g.strokePath(power, roundStroke(3.75f));
    }
    if (shown.preset) paintPresetName(g, presetNameProperty(processor));
    if (shown.os) paintOversampling(g, v.os);
    if (shown.mix) paintMixPointer(g, mixDisplay);
    if (shown.size) paintSizeButton(g);
    if (shown.logo) paintLogo(g);

    const auto bypassLamp = framed(ellipse(panelBypassEllipse), panelFrame);
    if (shown.panel) paintPanel(g, bypassLamp, v.bypassed, v.extraOn);
    // The veil comes last so that it dims what has been drawn before it. It goes with partStill,
    // so the lever and knob pictures, which are painted with that part included, are dimmed in the
    // same way.
    if (v.bypassed && shown.still)
        paintBypassVeil(g, shown.power ? &power : nullptr, shown.panel ? &bypassLamp : nullptr);
}

void VerarudOvovor::paint(juce::Graphics& g)
{
    // While the size changes, and on a display that scales, everything is drawn as it is; the
    // held pictures are for a settled size at one pixel per unit.
    if (sizeSettling || !backgroundImage.isValid() ||
        g.getInternalContext().getPhysicalPixelScaleFactor() != 1.0f)
    {
        paintParts(g, allParts);
        return;
    }
    refreshPaintCache();
    drawStill(g);
    // A picture with an empty box is not drawn and is skipped here. The pictures are opaque, so
    // where two boxes met, the later one would hide the earlier.
    for (auto* picture : {&cache.steam, &cache.lever, &cache.input, &cache.output, &cache.mix})
        if (picture->drawn) g.drawImageAt(picture->image, picture->box.getX(), picture->box.getY());
}

namespace
{
// A picture that can hold a box, reusing the last one's memory when it is the same size: fresh
// memory is mapped in on its first writes, which can cost more than the drawing.
void holdPicture(juce::Image& image, juce::Image::PixelFormat format, juce::Rectangle<int> box, bool clear)
{
    // Without clear, earlier or unset pixels remain, so the caller has to cover the whole picture
    // itself.
    if (!image.isValid() || image.getFormat() != format || image.getWidth() != box.getWidth() ||
        image.getHeight() != box.getHeight())
        image = juce::Image(format, juce::jmax(1, box.getWidth()), juce::jmax(1, box.getHeight()), clear,
                            juce::SoftwareImageType());
    else if (clear)
        image.clear(image.getBounds());
}

// Rows of one picture copied into another of the same format.
void copyPixels(const juce::Image& from, juce::Point<int> at, juce::Image& to)
{
    const juce::Image::BitmapData source(from, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData target(to, juce::Image::BitmapData::writeOnly);
    jassert(source.pixelFormat == target.pixelFormat);
    // The block read has the size of the target and must lie wholly inside the source.
    for (int y = 0; y < target.height; ++y)
        std::memcpy(target.getLinePointer(y), source.getPixelPointer(at.x, at.y + y),
                    (size_t)(target.width * target.pixelStride));
}
} // namespace

// The renderer draws a picture through an edge table as large as the picture, from which it cuts
// every gap of the dirty region: for the whole view's picture, most of a tick's paint. Drawn box by
// box as pictures of the box alone, each is cut only within its box; boxes that overlap copy the
// same pixels twice.
void VerarudOvovor::drawStill(juce::Graphics& g) const
{
    const auto bounds = g.getClipBounds().getIntersection(cache.still.getBounds());
    auto drawIn = [&](juce::Rectangle<int> r)
    {
        r = r.getIntersection(bounds);
        if (r.isEmpty() || !g.clipRegionIntersects(r)) return;
        // The clipped image shares the still picture's pixels, so nothing is copied to make it.
        g.drawImageAt(cache.still.getClippedImage(r), r.getX(), r.getY());
    };
    // What the last tick asked for first, then whatever else the window wants painted.
    juce::RectangleList<int> rest(bounds);
    for (const auto& r : lastTickRepaint)
    {
        drawIn(r);
        rest.subtract(r);
    }
    for (const auto& r : rest)
        drawIn(r);
}

void VerarudOvovor::refreshPaintCache()
{
    const auto state = paintedState();
    const juce::Point<int> size(getWidth(), getHeight());
    if (!cache.valid || !(cache.state == state) || cache.size != size) buildStill(state);
    const auto look = movingLook(state);
    // The glow has to be in the still picture before the steam picture is refreshed, because that
    // one copies its pixels. A rebuild clears glowApplied, so the glow is blended in again even
    // when its colour has not changed.
    if (!cache.glowApplied || look.glow != cache.glowColour) applyGlow(look.glow);
    drawMovingPicture(cache.steam, partSteam, look);
    drawMovingPicture(cache.lever, partLever, look);
    drawMovingPicture(cache.input, partInput, look);
    drawMovingPicture(cache.output, partOutput, look);
    drawMovingPicture(cache.mix, partMix, look);
}

void VerarudOvovor::buildStill(const PaintedState& state)
{
    cache.valid = true;
    cache.state = state;
    cache.size = {getWidth(), getHeight()};
    for (auto* picture : {&cache.steam, &cache.lever, &cache.input, &cache.output, &cache.mix})
    {
        // The lever and knob pictures contain still parts and the steam picture a copy of them, so
        // a new still picture makes them all out of date.
        picture->drawn = false;
        picture->box = {};
    }
    cache.steam.box = partBox(partSteam, state);
    cache.lever.box = partBox(partLever, state);
    cache.input.box = partBox(partInput, state);
    cache.output.box = partBox(partOutput, state);
    cache.mix.box = partBox(partMix, state);

    holdPicture(cache.still, juce::Image::RGB, getLocalBounds(), false);
    {
        juce::Graphics g(cache.still);
        // This also brings backgroundCache to the view's size. The glow code below needs that, as
        // it reads background pixels at the view's coordinates.
        paintParts(g, partBackground | partStill);
    }

    cache.glowPixels.clear();
    cache.glowBands.clear();
    cache.glowApplied = false;
    cache.glowBox = partBox(partGlow, state);
    const auto box = cache.glowBox;
    if (box.isEmpty()) return;

    // The glow lies over the background and under everything still: per pixel, what its outline
    // covers, the background and what lies over it. Each is drawn into a picture of the glow's
    // box alone, so none depends on the area a repaint covers.
    holdPicture(cache.coverage, juce::Image::SingleChannel, box, true);
    {
        juce::Graphics g(cache.coverage);
        // Both slots go into one path, so a pixel gets a single coverage value from 0 to 255.
        juce::Path slots = heatingPaths[2];
        slots.addPath(heatingPaths[3]);
        g.setColour(juce::Colours::white);
        g.fillPath(slots,
                   juce::AffineTransform::scale(scale).translated(-(float)box.getX(), -(float)box.getY()));
    }
    holdPicture(cache.over, juce::Image::ARGB, box, true);
    {
        juce::Graphics g(cache.over);
        // With the origin shifted, paintParts goes on drawing in view coordinates while the box's
        // corner lands on pixel (0, 0).
        g.setOrigin(-box.getPosition());
        paintParts(g, partStill);
    }

    const juce::Image::BitmapData coverage(cache.coverage, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData over(cache.over, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData background(backgroundCache, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData still(cache.still, juce::Image::BitmapData::readWrite);
    // Rows in bands, each band's columns in runs: a glow change repaints these and no more.
    constexpr int bandRows = 16, joinGap = 16;
    std::vector<juce::uint8> used((size_t)box.getWidth());
    auto closeBand = [&](int top, int rows)
    {
        for (int x = 0; x < box.getWidth();)
        {
            if (used[(size_t)x] == 0)
            {
                ++x;
                continue;
            }
            int end = x + 1, gap = 0;
            // The run goes on across unused columns until 16 in a row have passed. Used columns 0
            // and 16 form one run of 17, as 15 lie between them; columns 0 and 17 give two runs.
            for (int k = x + 1; k < box.getWidth() && gap < joinGap; ++k)
                if (used[(size_t)k] != 0)
                {
                    end = k + 1;
                    gap = 0;
                }
                else
                    ++gap;
            cache.glowBands.add({box.getX() + x, box.getY() + top, end - x, rows});
            x = end;
        }
        std::fill(used.begin(), used.end(), 0);
    };
    for (int y = 0; y < box.getHeight(); ++y)
    {
        const auto* c = coverage.getLinePointer(y);
        for (int x = 0; x < box.getWidth(); ++x)
        {
            const juce::uint8 cover = c[x * coverage.pixelStride];
            if (cover == 0) continue;
            const auto* o = reinterpret_cast<const juce::PixelARGB*>(over.getPixelPointer(x, y));
            const int sx = box.getX() + x, sy = box.getY() + y;
            auto* target = reinterpret_cast<juce::PixelRGB*>(still.getPixelPointer(sx, sy));
            // What lies over this pixel hides the glow completely, so its colour is settled here
            // and applyGlow does not visit it.
            if (o->getAlpha() == 255)
            {
                target->setARGB(255, o->getRed(), o->getGreen(), o->getBlue());
                continue;
            }
            const auto under = background.getPixelColour(sx, sy);
            // The offset counts bytes from the start of the still picture's data, so it holds
            // while that picture keeps its layout; both are renewed together in this method. The
            // colour from over is premultiplied by its alpha, as applyGlow expects.
            cache.glowPixels.push_back({(juce::uint32)(sy * still.lineStride + sx * still.pixelStride),
                                        {under.getRed(), under.getGreen(), under.getBlue()},
                                        cover,
                                        {o->getRed(), o->getGreen(), o->getBlue(), o->getAlpha()}});
            used[(size_t)x] = 1;
        }
        // A band ends after 16 rows or with the box. In a box of 40 rows, y = 39 closes a band
        // that starts at 32 and has 8 rows.
        if ((y + 1) % bandRows == 0 || y + 1 == box.getHeight())
            closeBand(y / bandRows * bandRows, y % bandRows + 1);
    }
}

// The glow's colour blended over the background by its coverage, then what lies over it on
// top; fixed arithmetic, the same for any area a repaint covers.
void VerarudOvovor::applyGlow(juce::uint32 colour)
{
    cache.glowColour = colour;
    cache.glowApplied = true;
    if (cache.glowPixels.empty()) return;
    const juce::Image::BitmapData still(cache.still, juce::Image::BitmapData::readWrite);
    const juce::uint32 alpha = colour >> 24;
    const juce::uint32 glow[3] = {(colour >> 16) & 0xff, (colour >> 8) & 0xff, colour & 0xff};
    for (const auto& p : cache.glowPixels)
    {
        // Weights are in units of 255 * 255 = 65025. With alpha 128 at full coverage w is 32640,
        // so a background of 200 under a glow of 100 gives (200 * 32385 + 100 * 32640 + 32512) /
        // 65025 = 150; the 32512 rounds to the nearest value. An alpha of 0 gives the plain
        // background back.
        const juce::uint32 w = alpha * p.coverage, keep = 65025 - w, clear = 255 - p.over[3];
        juce::uint8 out[3];
        for (int k = 0; k < 3; ++k)
        {
            const juce::uint32 under = (p.under[k] * keep + glow[k] * w + 32512) / 65025;
            // The colour on top already includes its alpha, so just what lies under it is weakened
            // by clear. jmin catches a sum that rounding lifts past 255.
            out[k] = (juce::uint8)juce::jmin(255u, p.over[k] + (under * clear + 127) / 255);
        }
        reinterpret_cast<juce::PixelRGB*>(still.data + p.offset)->setARGB(255, out[0], out[1], out[2]);
    }
}

void VerarudOvovor::drawMovingPicture(MovingPicture& picture, int part, const MovingLook& look)
{
    if (picture.box.isEmpty()) return;
    // The key takes over just the members this part is drawn from and leaves the rest at their
    // defaults. A turning knob therefore does not cause the lever or the steam to be drawn again.
    MovingLook key;
    switch (part)
    {
    case partSteam:
        key.glow = look.glow; // drawn over the still picture, glow included
        key.steamTime = look.steamTime;
        break;
    case partLever:
        key.lever = look.lever;
        break;
    case partInput:
    case partOutput:
    case partMix:
        key.pointers[(size_t)(part == partInput    ? 0
                              : part == partOutput ? 1
                                                   : 2)] = look.pointers[(size_t)(part == partInput    ? 0
                                                                                  : part == partOutput ? 1
                                                                                                       : 2)];
        break;
    default:
        break;
    }
    if (picture.drawn && picture.drawnFor == key) return;
    // No clearing is needed, because the copied still pixels or the background fill the picture
    // completely.
    holdPicture(picture.image, juce::Image::RGB, picture.box, false);
    juce::Graphics g(picture.image);
    g.setOrigin(-picture.box.getPosition());
    if (part == partSteam)
    {
        // The steam rises over the glow and slices and under nothing: the still picture holds
        // what lies beneath it.
        copyPixels(cache.still, picture.box.getPosition(), picture.image);
        paintParts(g, partSteam);
    }
    else
        paintParts(g, partBackground | partStill | part);
    picture.drawnFor = key;
    picture.drawn = true;
}
