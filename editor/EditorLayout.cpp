/*
 * Builds the vector outlines of the painted device: its heated parts, the steam and the bread
 * slices. Most shapes are step lists that build() replays into a juce::Path, while the wisps are
 * drawn directly because they share a common ending. Heating outlines and wisps come back in base
 * units; slice shapes stay in local units, so the caller still has to apply a slice frame.
 */
#include "EditorLayout.h"

namespace brizz
{
namespace
{
// A path from a compact list of steps: 'M' x y, 'L' x y, 'Q' cx cy x y, 'C' c1x c1y c2x c2y x y.
struct Step
{
    char op;
    // 'M' and 'L' read two values, 'Q' four and 'C' six; those left out of a list are zero.
    float v[6];
};

// A list has to open with 'M', since JUCE would otherwise start the path at (0, 0). Steps with an
// unknown letter are skipped.
juce::Path build(std::initializer_list<Step> steps, bool close)
{
    juce::Path p;
    for (const auto& s : steps)
        switch (s.op)
        {
        case 'M':
            p.startNewSubPath(s.v[0], s.v[1]);
            break;
        case 'L':
            p.lineTo(s.v[0], s.v[1]);
            break;
        case 'Q':
            p.quadraticTo(s.v[0], s.v[1], s.v[2], s.v[3]);
            break;
        case 'C':
            p.cubicTo(s.v[0], s.v[1], s.v[2], s.v[3], s.v[4], s.v[5]);
            break;
        default:
            break;
        }
    if (close) p.closeSubPath();
    return p;
}
} // namespace

juce::Path heatingOutline(int index)
{
    juce::Path p;
    switch (index)
    {
    // The list ends at (696.8, 428.6), so closing adds the straight edge back to the first point.
    case 0:
        p = build({{'M', {168.2f, 399.4f}},
                   {'L', {168.2f, 673.4f}},
                   {'Q', {168.2f, 699.4f, 192.2f, 709.4f}},
                   {'L', {462.7f, 821.8f}},
                   {'Q', {486.7f, 831.8f, 510.0f, 820.3f}},
                   {'L', {673.5f, 740.1f}},
                   {'Q', {696.8f, 728.6f, 696.8f, 702.6f}},
                   {'L', {696.8f, 428.6f}}},
                  true);
        break;
    // The last curve already ends on the first point, which keeps all four corners rounded when
    // the path closes.
    case 1:
        p = build({{'M', {186.9f, 415.3f}},
                   {'L', {450.1f, 524.7f}},
                   {'Q', {487.0f, 540.0f, 522.9f, 522.4f}},
                   {'L', {679.1f, 445.6f}},
                   {'Q', {715.0f, 428.0f, 678.1f, 412.7f}},
                   {'L', {414.9f, 303.3f}},
                   {'Q', {378.0f, 288.0f, 342.1f, 305.6f}},
                   {'L', {185.9f, 382.4f}},
                   {'Q', {150.0f, 400.0f, 186.9f, 415.3f}}},
                  true);
        break;
    case 2:
        p = build({{'M', {243.6f, 397.5f}},
                   {'L', {484.6f, 497.7f}},
                   {'Q', {493.8f, 501.5f, 502.8f, 497.1f}},
                   {'L', {530.4f, 483.5f}},
                   {'Q', {539.4f, 479.1f, 530.2f, 475.3f}},
                   {'L', {289.2f, 375.1f}},
                   {'Q', {280.0f, 371.3f, 271.0f, 375.7f}},
                   {'L', {243.4f, 389.3f}},
                   {'Q', {234.4f, 393.7f, 243.6f, 397.5f}}},
                  true);
        break;
    // Takes index 3 and any value out of range. The shape is case 2 moved by (100.3, -49.3), the
    // same step that separates the two slice frames once divided by their 1.12 scale, so an edit
    // to one shape belongs in the other too.
    default:
        p = build({{'M', {343.9f, 348.2f}},
                   {'L', {584.9f, 448.4f}},
                   {'Q', {594.1f, 452.2f, 603.1f, 447.8f}},
                   {'L', {630.7f, 434.2f}},
                   {'Q', {639.7f, 429.8f, 630.5f, 426.0f}},
                   {'L', {389.5f, 325.8f}},
                   {'Q', {380.3f, 322.0f, 371.3f, 326.4f}},
                   {'L', {343.7f, 340.0f}},
                   {'Q', {334.7f, 344.4f, 343.9f, 348.2f}}},
                  true);
        break;
    }
    p.setUsingNonZeroWinding(true);
    // The first point of case 0, (168.2, 399.4), lands on (525.984, 374.928), which is the origin
    // of panelFrame.
    p.applyTransform(heatingFrame);
    return p;
}

juce::Path steamWisp(int index)
{
    struct Wisp
    {
        // Each wisp starts at (13, y0) and follows two curves, given as two control points and an
        // end point. The second ends at (0, 30) in every row, because the shared curl starts
        // there.
        float y0;
        float first[6], second[6];
        float size, x, y;
    };
    static const Wisp wisps[4] = {
        {83.0f, {27, 68, 1, 60, 7, 47}, {11, 39, 13, 38, 0, 30}, 1.05f, 428.0f, 262.0f},
        {116.0f, {28, 96, 0, 86, 7, 66}, {12, 50, 14, 44, 0, 30}, 0.76f, 513.0f, 296.0f},
        {146.0f, {28, 120, 0, 108, 7, 82}, {12, 58, 14, 48, 0, 30}, 0.52f, 594.0f, 340.0f},
        {89.0f, {27, 74, 1, 64, 7, 50}, {11, 40, 13, 39, 0, 30}, 0.70f, 452.0f, 160.0f},
    };
    // An index out of range is clamped, so -1 gives wisp 0, unlike heatingOutline, where it gives
    // the last shape.
    const auto& w = wisps[juce::jlimit(0, 3, index)];
    juce::Path p;
    p.startNewSubPath(13.0f, w.y0);
    p.cubicTo(w.first[0], w.first[1], w.first[2], w.first[3], w.first[4], w.first[5]);
    p.cubicTo(w.second[0], w.second[1], w.second[2], w.second[3], w.second[4], w.second[5]);
    // The shrinking curl every wisp ends in.
    p.cubicTo(-16.6f, 30.0f, -31.0f, 17.1f, -31.0f, 0.0f);
    p.cubicTo(-31.0f, -17.1f, -16.6f, -30.0f, 0.0f, -30.0f);
    p.cubicTo(16.6f, -30.0f, 28.0f, -15.5f, 28.0f, 0.0f);
    p.cubicTo(28.0f, 9.4f, 9.4f, 17.0f, 0.0f, 17.0f);
    p.cubicTo(-9.4f, 17.0f, -12.0f, 6.6f, -12.0f, 0.0f);
    p.cubicTo(-12.0f, -6.6f, -2.8f, -5.0f, 0.0f, -5.0f);
    const float s = w.size * 1.12f;
    // Equals scaling by size, moving by (x, y) and then applying heatingFrame. For wisp 0 the
    // scale is 1.176 and the local origin, inside the curl, lands on (816.96, 221.04). The numbers
    // repeat heatingFrame's, so both have to change together.
    p.applyTransform(juce::AffineTransform(s, 0.0f, w.x * 1.12f + 337.6f, 0.0f, s, w.y * 1.12f - 72.4f));
    return p;
}

juce::Path sliceOutline(float h)
{
    // The base stays at y = 6 while the top moves up by h. With h = 100 the sides reach y = -56,
    // the two crowns -100 and the dip between them -84.
    return build({{'M', {40.0f, 6.0f}},
                  {'L', {40.0f, 44.0f - h}},
                  {'Q', {40.0f, -h, 92.0f, -h}},
                  {'Q', {116.0f, -h, 140.0f, 16.0f - h}},
                  {'Q', {164.0f, -h, 188.0f, -h}},
                  {'Q', {240.0f, -h, 240.0f, 44.0f - h}},
                  {'L', {240.0f, 6.0f}}},
                 true);
}

juce::Path sliceInnerLine(float h)
{
    // Runs 10 units inside sliceOutline at the sides, crowns and dip, provided both get the same
    // h. It stays open, so no line is drawn along the base.
    return build({{'M', {50.0f, 6.0f}},
                  {'L', {50.0f, 46.0f - h}},
                  {'Q', {50.0f, 10.0f - h, 94.0f, 10.0f - h}},
                  {'Q', {118.0f, 10.0f - h, 140.0f, 26.0f - h}},
                  {'Q', {162.0f, 10.0f - h, 186.0f, 10.0f - h}},
                  {'Q', {230.0f, 10.0f - h, 230.0f, 46.0f - h}},
                  {'L', {230.0f, 6.0f}}},
                 false);
}
} // namespace brizz
