// The product editor's animation ticks: each repaints only what moved, and what the screen then
// shows is, pixel for pixel, a whole repaint of the view.

#include "../editor/EditorLayout.h"
#include "EditorTestSupport.h"

#include <cstring>

namespace BRIZZER_TEST_FILE
{
using namespace edtest;
using namespace brizz;

juce::Image wholePicture(VerarudOvovor& editor)
{
    return editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f)
        .convertedToFormat(juce::Image::ARGB);
}

// A window's repaint: the area filled with a colour paint never uses, then painted once with the
// area as its clip.
void repaintArea(juce::Image& shown, VerarudOvovor& editor, const juce::RectangleList<int>& area)
{
    juce::Graphics g(shown);
    g.reduceClipRegion(area);
    g.fillAll(juce::Colour(0xffff00ff));
    editor.paintEntireComponent(g, true);
}

struct Difference
{
    int pixels = 0, largest = 0, beyondOne = 0;
    juce::Point<int> first{-1, -1};
};

Difference compare(const juce::Image& a, const juce::Image& b)
{
    Difference d;
    const juce::Image::BitmapData pa(a, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData pb(b, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < pa.height; ++y)
    {
        if (std::memcmp(pa.getLinePointer(y), pb.getLinePointer(y), (size_t)(pa.width * pa.pixelStride)) == 0)
            continue;
        for (int x = 0; x < pa.width; ++x)
        {
            const auto p = pa.getPixelColour(x, y), q = pb.getPixelColour(x, y);
            if (p == q) continue;
            if (d.pixels++ == 0) d.first = {x, y};
            const int step =
                std::max({std::abs(p.getRed() - q.getRed()), std::abs(p.getGreen() - q.getGreen()),
                          std::abs(p.getBlue() - q.getBlue())});
            d.largest = std::max(d.largest, step);
            d.beyondOne += step > 1 ? 1 : 0;
        }
    }
    return d;
}

double areaPixels(const juce::RectangleList<int>& area)
{
    double total = 0.0;
    for (const auto& r : area)
        total += (double)r.getWidth() * r.getHeight();
    return total;
}

struct Scene
{
    const char* name;
    float brizz;
    bool extra;
    int flavour;
};
const Scene plainScene{"plain", 0.5f, false, 0}; // glow, two wisps
const Scene extraScene{"extra", 0.95f, true, 2}; // the strongest glow, four wisps

struct SweepCase
{
    int width;
    bool hovered; // the pointer over the lever, else the untouched lever pulsing
    Scene scene;
    int ticks;
};

struct RepaintSweep : EditorFixture, ::testing::WithParamInterface<SweepCase>
{
    void setScene(const Scene& s)
    {
        set("brizz", s.brizz);
        set("extra", s.extra ? 1.0f : 0.0f);
        set("flavor", (float)s.flavour);
        processor->setStateProperty("leverTouched", "0");
    }
};

// Areas a window may be asked to show again at any time (uncovered by another window), each
// cutting through moving parts: halves of the slots, a column through the steam, the handle.
juce::RectangleList<int> exposedAreas(const VerarudOvovor& editor)
{
    const float s = editor.getScale();
    auto px = [s](float x, float y, float w, float h)
    { return juce::Rectangle<float>(x, y, w, h).operator*(s).getSmallestIntegerContainer(); };
    juce::RectangleList<int> areas;
    areas.add(px(600, 300, 210, 120));
    areas.add(px(851, 150, 7, 300));
    areas.add(px(900, 560, 70, 41));
    areas.add(px(80, 720, 33, 60));
    return areas;
}

TEST_P(RepaintSweep, EveryTickShowsTheWholeRepaint)
{
    const auto& c = GetParam();
    setScene(c.scene);
    open(c.width);
    if (c.hovered)
    {
        editor->mouseMove(at(juce::Point<float>(100, 120).transformedBy(leverFrame)));
        ASSERT_TRUE(editor->isLeverHovered());
    }
    tick(1.0 / 30.0);
    auto shown = wholePicture(*editor);
    int partialTicks = 0, quietTicks = 0;
    for (int t = 0; t < c.ticks; ++t)
    {
        if (t % 17 == 2) processor->showHit(1.0f);
        if (t == 5) set("input", 6.0f); // the pointer follows over a few ticks, then the view whole
        if (t == 9) set("mix", 0.25f);
        tick(t % 3 == 0 ? 1.0 / 60.0 : 1.0 / 30.0);
        const auto& area = editor->lastTickRepaintArea();
        const bool whole = area.containsRectangle(editor->getLocalBounds());
        if (!whole)
        {
            ++partialTicks;
            EXPECT_LT(areaPixels(area), 0.2 * editor->getWidth() * editor->getHeight()) << "tick " << t;
        }
        if (area.isEmpty()) ++quietTicks;
        repaintArea(shown, *editor, area);
        const auto exact = wholePicture(*editor);
        const auto d = compare(shown, exact);
        ASSERT_EQ(d.pixels, 0) << "tick " << t << ": first at " << d.first.x << ", " << d.first.y
                               << ", largest step " << d.largest;
        // A window uncovered now shows the same pixels, whatever area it asks for.
        if (t % 5 == 4)
        {
            auto stale = exact.createCopy();
            repaintArea(stale, *editor, exposedAreas(*editor));
            const auto e = compare(stale, exact);
            ASSERT_EQ(e.pixels, 0) << "exposed, tick " << t << ": first at " << e.first.x << ", "
                                   << e.first.y;
        }
        shown = exact;
    }
    EXPECT_GE(partialTicks, c.ticks - 4);
    EXPECT_EQ(quietTicks, 0); // the steam rises on every tick
}

std::vector<SweepCase> sweepCases(int ticks)
{
    std::vector<SweepCase> cases;
    for (int width : {720, 1200, 1492, 2344})
        for (bool hovered : {false, true})
            for (const auto& scene : {plainScene, extraScene})
                cases.push_back({width, hovered, scene, ticks});
    return cases;
}
std::string sweepName(const ::testing::TestParamInfo<SweepCase>& info)
{
    return std::to_string(info.param.width) + (info.param.hovered ? "_hovered_" : "_pulsing_") +
           info.param.scene.name;
}

// The sweep over sizes runs in the Release suite (label slow); the sanitizer run takes the short
// one below.
INSTANTIATE_TEST_SUITE_P(Sizes, RepaintSweep, ::testing::ValuesIn(sweepCases(40)), sweepName);
INSTANTIATE_TEST_SUITE_P(Short, RepaintSweep,
                         ::testing::Values(SweepCase{1200, false, plainScene, 12},
                                           SweepCase{720, true, extraScene, 12}),
                         sweepName);

struct Repaints : EditorFixture
{
};

TEST_F(Repaints, NothingIsRepaintedWhileNothingVisibleMoves)
{
    // Below the steam's threshold, the lever touched and the knobs still: no tick repaints.
    set("brizz", 0.1f);
    processor->setStateProperty("leverTouched", "1");
    open(1200);
    tick(1.0 / 30.0); // the first tick shows the whole view
    for (int t = 0; t < 20; ++t)
    {
        tick(1.0 / 30.0);
        EXPECT_TRUE(editor->lastTickRepaintArea().isEmpty()) << "tick " << t;
    }
    // A hit lights the lever: its box alone, until the lamp's colours stop changing.
    processor->showHit(1.0f);
    tick(1.0 / 30.0);
    const auto lamp = editor->lastTickRepaintArea();
    ASSERT_FALSE(lamp.isEmpty());
    EXPECT_LT(areaPixels(lamp), 0.03 * 1200 * 900);
    EXPECT_TRUE(lamp.containsPoint(juce::Point<float>(102.5f, 60.0f).transformedBy(leverFrame).roundToInt()));
    int ticks = 0;
    while (!editor->lastTickRepaintArea().isEmpty() && ticks < 200)
    {
        tick(1.0 / 30.0);
        ++ticks;
    }
    EXPECT_LT(ticks, 200);
}

TEST_F(Repaints, TheGlowIsRepaintedOnlyWhenItsColourChanges)
{
    // At brizz 0.5 the glow's 8-bit colour repeats on many ticks: those repaint the steam only.
    set("brizz", 0.5f);
    processor->setStateProperty("leverTouched", "1");
    open(1200);
    tick(1.0 / 30.0);
    {
        juce::Image scratch(juce::Image::ARGB, 1200, 900, true);
        juce::Graphics g(scratch);
        editor->paintEntireComponent(g, true); // builds the held pictures
    }
    // The slot's left end: glow, far from the steam.
    const auto slotEnd = juce::Point<float>(250.0f, 392.0f).transformedBy(heatingFrame).roundToInt();
    int withGlow = 0, withoutGlow = 0;
    for (int t = 0; t < 90; ++t)
    {
        tick(1.0 / 30.0);
        const auto& area = editor->lastTickRepaintArea();
        ASSERT_FALSE(area.isEmpty());
        (area.containsPoint(slotEnd) ? withGlow : withoutGlow)++;
        // The glow's rows, not its box: a band holds little more than the slots.
        EXPECT_LT(areaPixels(area), 0.08 * 1200 * 900) << "tick " << t;
    }
    EXPECT_GT(withGlow, 30);
    EXPECT_GT(withoutGlow, 10);
}

TEST_F(Repaints, HeldPicturesLookLikeTheViewDrawnDirectly)
{
    // The held pictures blend the glow with arithmetic of their own: the picture matches the
    // directly drawn one within a rounding step or two on the glow, and every part is there.
    struct Look
    {
        Scene scene;
        bool bypassed;
    };
    for (const auto& look : {Look{plainScene, false}, Look{extraScene, false}, Look{extraScene, true}})
        for (int width : {720, 1492})
        {
            SCOPED_TRACE(std::string(look.scene.name) + (look.bypassed ? " bypassed " : " ") +
                         std::to_string(width));
            set("brizz", look.scene.brizz);
            set("extra", look.scene.extra ? 1.0f : 0.0f);
            set("flavor", (float)look.scene.flavour);
            set("bypass", look.bypassed ? 1.0f : 0.0f);
            set("input", -5.0f);
            processor->setStateProperty("leverTouched", "0");
            open(width);
            processor->showHit(0.7f);
            tick(1.0 / 30.0);
            for (auto* child : editor->getChildren())
                child->setVisible(false); // the corner resizer: drawn over either picture
            const auto held = wholePicture(*editor);
            juce::Image direct(juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
            {
                juce::Graphics g(direct);
                editor->paintDirect(g);
            }
            const auto d = compare(held, direct);
            EXPECT_LE(d.largest, 3);
            EXPECT_LT(d.beyondOne, editor->getWidth() * editor->getHeight() / 1000);
        }
}

TEST_F(Repaints, AChangeOutsideTheAnimationRepaintsTheWholeView)
{
    open(1200);
    tick(1.0 / 30.0);
    tick(1.0 / 30.0);
    EXPECT_FALSE(editor->lastTickRepaintArea().containsRectangle(editor->getLocalBounds()));
    set("os", 2.0f);
    tick(1.0 / 30.0);
    EXPECT_TRUE(editor->lastTickRepaintArea().containsRectangle(editor->getLocalBounds()));
    tick(1.0 / 30.0);
    EXPECT_FALSE(editor->lastTickRepaintArea().containsRectangle(editor->getLocalBounds()));
    EXPECT_TRUE(editor->isOpaque());
}

} // namespace BRIZZER_TEST_FILE
