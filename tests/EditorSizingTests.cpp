// Sizing of the product editor: fit and default widths per display, the constrainer, the size and
// logo menus, and the per-display width memory in the settings file.

#include "../editor/EditorLayout.h"
#include "EditorTestSupport.h"

namespace BRIZZER_TEST_FILE
{
using namespace edtest;

struct DisplayCase
{
    int userW, userH;
    int fit, screenFit;
};

// (H - 40) * 4 / 3 within W - 40, down to a multiple of 4, between 720 and 2400; the default is 70 %
// of the usable height at 4:3.
const DisplayCase displayCases[] = {
    {1440, 875, 1112, 817},                             // 1440 x 900 less a menu bar
    {800, 600, 744, 720},                               // default 560 is below the minimum
    {640, 480, 720, 720},                               // too small to fit: still 720
    {2560, 1415, 1832, 1321}, {1200, 1900, 1160, 1160}, // width-bound: W - 40, already a multiple of 4
    {3840, 2160, 2400, 2016},                           // capped at 2400
};

juce::String menuText(const juce::PopupMenu& menu, int id)
{
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        if (it.getItem().itemID == id) return it.getItem().text;
    return "<none>";
}

const juce::PopupMenu::Item* menuItem(const juce::PopupMenu& menu, int id)
{
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        if (it.getItem().itemID == id) return &it.getItem();
    return nullptr;
}

struct Sizing : EditorFixture
{
};

TEST_F(Sizing, FitAndDefaultWidthsPerDisplay)
{
    for (const auto& c : displayCases)
    {
        SCOPED_TRACE(std::to_string(c.userW) + "x" + std::to_string(c.userH));
        machine.displays = {FakeMachine::display(c.userW, c.userH + 30, 0, 0, 30)};
        EXPECT_EQ(fitWidth(machine.displays[0]), c.fit);
        auto& ed = open();
        EXPECT_EQ(ed.screenFitWidth(), c.screenFit);
        // A first editor on a display opens at the default, with the limits of that display.
        EXPECT_EQ(ed.getWidth(), c.screenFit);
        EXPECT_EQ(ed.getHeight(), c.screenFit * 900 / 1200);
        auto& k = ed.getSizeConstrainer();
        EXPECT_EQ(k.getMinimumWidth(), 720);
        EXPECT_EQ(k.getMinimumHeight(), 540);
        EXPECT_EQ(k.getMaximumWidth(), c.fit);
        EXPECT_EQ(k.getMaximumHeight(), std::max(c.fit * 900 / 1200, 540));
        EXPECT_DOUBLE_EQ(k.getFixedAspectRatio(), 4.0 / 3.0);
        EXPECT_EQ(ed.getDisplayKey(), "uiW_" + juce::String(c.userW) + "x" + juce::String(c.userH + 30));
        editor.reset();
    }
}

TEST_F(Sizing, WithoutDisplaysTheFallbacksApply)
{
    EXPECT_EQ(fitWidth(std::nullopt), 2344);
    EXPECT_EQ(defaultWidth(std::nullopt), 1680);
    auto& ed = open();
    EXPECT_EQ(ed.getWidth(), 1680);
    EXPECT_EQ(ed.getDisplayKey(), "uiW_unknown");
    EXPECT_EQ(ed.getSizeConstrainer().getMaximumWidth(), 2344);
}

TEST_F(Sizing, TheDisplayUnderTheMouseOrTheNearestIsUsed)
{
    machine.displays = {FakeMachine::display(1000, 800), FakeMachine::display(1000, 600, 2000, 100)};
    // Inside the second display.
    machine.mouse = {2100.0f, 200.0f};
    EXPECT_EQ(open().getDisplayKey(), "uiW_1000x600");
    // Between both, equally far from their centres: the later one wins.
    machine.mouse = {1500.0f, 400.0f};
    EXPECT_EQ(open().getDisplayKey(), "uiW_1000x600");
    machine.mouse = {1400.0f, 400.0f};
    EXPECT_EQ(open().getDisplayKey(), "uiW_1000x800");
}

TEST_F(Sizing, SizeMenuOffersWhatFitsAndTicksTheCurrentSize)
{
    machine.displays = {FakeMachine::display(1440, 900, 0, 0, 25)};
    auto& ed = open();
    ASSERT_EQ(ed.getWidth(), 817);
    ed.showSizeMenu();
    ASSERT_EQ(machine.menusShown, 1);
    const auto& menu = *machine.menu;

    // The header is the first item, drawn by our look-and-feel at its exact size.
    juce::PopupMenu::MenuItemIterator first(menu);
    ASSERT_TRUE(first.next());
    EXPECT_NE(dynamic_cast<BrizzLnf::SectionHeader*>(first.getItem().customComponent.get()), nullptr);
    EXPECT_EQ(first.getItem().text, "Window size");

    const std::pair<int, const char*> expected[] = {{1, "Small  (60%)"},
                                                    {2, "Medium  (80%)"},
                                                    {3, "Large  (100%)  - doesn't fit this screen"},
                                                    {4, "X-Large  (125%)  - doesn't fit this screen"},
                                                    {5, "XX-Large  (150%)  - doesn't fit this screen"},
                                                    {6, "Fit this screen"}};
    for (const auto& [id, text] : expected)
    {
        SCOPED_TRACE(id);
        const auto* item = menuItem(menu, id);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text, text);
        EXPECT_EQ(item->isEnabled, id <= 2 || id == 6);
        EXPECT_EQ(item->isTicked, id == 6); // 817 is no table size and is what "Fit" gives
    }

    // Right-aligned to the size button, at least as wide as the widest text.
    const float s = ed.getScale();
    const auto area = machine.menuOptions.getTargetScreenArea();
    EXPECT_EQ(area.getRight(), juce::roundToInt(1079 * s) + juce::roundToInt(87 * s));
    EXPECT_EQ(area.getY(), juce::roundToInt(45 * s));
    EXPECT_EQ(area.getHeight(), juce::roundToInt(33 * s));
    EXPECT_EQ(area.getWidth(), machine.menuOptions.getMinimumWidth());
    EXPECT_GT(machine.menuOptions.getMinimumWidth(), 200);
    EXPECT_FLOAT_EQ(ed.getLnf().menuScale, 0.8f); // 817 / 1200 clamped
}

TEST_F(Sizing, ANearTableSizeStaysTickedAndEnabledWhereItDoesNotFit)
{
    machine.displays = {FakeMachine::display(800, 600)};
    auto& ed = open();
    ed.setSize(963, 722);
    const auto menu = ed.buildSizeMenu();
    EXPECT_TRUE(menuItem(menu, 2)->isTicked);
    EXPECT_TRUE(menuItem(menu, 2)->isEnabled);
    EXPECT_EQ(menuText(menu, 2), "Medium  (80%)");
    EXPECT_FALSE(menuItem(menu, 6)->isTicked);
    EXPECT_FALSE(menuItem(menu, 3)->isEnabled);
}

TEST_F(Sizing, ChosenWidthIsRememberedPerDisplay)
{
    const auto small = FakeMachine::display(1440, 900, 0, 0, 25);
    const auto large = FakeMachine::display(1920, 1200, 1440, 0);
    machine.displays = {small, large};

    open().showSizeMenu();
    machine.menuDone(2);
    EXPECT_EQ(editor->getWidth(), 960);
    EXPECT_EQ(editor->getHeight(), 720);
    machine.forgetMenu();
    editor.reset(); // writes the pending change

    ASSERT_TRUE(machine.settingsFile.existsAsFile());
    EXPECT_EQ(open().getWidth(), 960);

    // Another display size keeps its own default.
    machine.mouse = {1500.0f, 10.0f};
    EXPECT_EQ(open().getWidth(), 1120);
    editor->showSizeMenu();
    machine.menuDone(6); // fit this screen
    EXPECT_EQ(editor->getWidth(), 1120);
    machine.forgetMenu();
    editor.reset();

    juce::PropertiesFile stored(machine.settingsFile, editorSettingsOptions());
    EXPECT_EQ(stored.getIntValue("uiW_1440x900"), 960);
    EXPECT_EQ(stored.getIntValue("uiW_1920x1200"), 1120);
}

TEST_F(Sizing, StoredWidthsOutsideTheLimitsAreClampedWhenRead)
{
    machine.displays = {FakeMachine::display(1440, 900, 0, 0, 25)};
    for (const auto& [stored, expected] :
         {std::pair{"2000", 1112}, std::pair{"500", 720}, std::pair{"abc", 720}, std::pair{"1000", 1000}})
    {
        {
            juce::PropertiesFile file(machine.settingsFile, editorSettingsOptions());
            file.setValue("uiW_1440x900", stored);
        }
        EXPECT_EQ(open().getWidth(), expected) << stored;
        editor.reset();
        // Reading never corrects what is stored.
        juce::PropertiesFile file(machine.settingsFile, editorSettingsOptions());
        EXPECT_EQ(file.getValue("uiW_1440x900"), stored);
    }
}

TEST_F(Sizing, CorruptOrUnreadableSettingsFallBackAndAreRewrittenWhole)
{
    machine.displays = {FakeMachine::display(1440, 900, 0, 0, 25)};
    ASSERT_TRUE(machine.settingsFile.replaceWithText("not a settings file \x01\x02 <<<"));
    EXPECT_EQ(open().getWidth(), 817);
    editor->showSizeMenu();
    machine.menuDone(1);
    machine.forgetMenu();
    editor.reset();

    auto xml = juce::XmlDocument::parse(machine.settingsFile);
    ASSERT_NE(xml, nullptr);
    EXPECT_TRUE(xml->hasTagName("PROPERTIES"));
    juce::PropertiesFile reread(machine.settingsFile, editorSettingsOptions());
    EXPECT_EQ(reread.getIntValue("uiW_1440x900"), 720);
    // No temporary file is left next to it.
    EXPECT_EQ(machine.settingsFile.getParentDirectory().getNumberOfChildFiles(juce::File::findFiles), 1);

    // A folder where the file should be: defaults, and a failed write is not an error.
    machine.settingsFile.deleteFile();
    ASSERT_TRUE(machine.settingsFile.createDirectory());
    EXPECT_EQ(open().getWidth(), 817);
    editor->showSizeMenu();
    machine.menuDone(2);
    EXPECT_EQ(editor->getWidth(), 960);
    machine.forgetMenu();
    editor.reset();
    EXPECT_TRUE(machine.settingsFile.isDirectory());
}

TEST_F(Sizing, CornerDragStoresOnlyAChangedWidth)
{
    machine.displays = {FakeMachine::display(1920, 1200)};
    auto& ed = open();
    auto& k = ed.getSizeConstrainer();

    k.resizeStart();
    ed.setSize(ed.getWidth(), ed.getHeight()); // a drag that ends where it began
    k.resizeEnd();
    EXPECT_FALSE(ed.getSettings()->containsKey("uiW_1920x1200"));

    k.resizeStart();
    ed.setSize(1000, 750);
    k.resizeEnd();
    EXPECT_EQ(ed.getSettings()->getIntValue("uiW_1920x1200"), 1000);

    // A size set by the host stores nothing.
    ed.setSize(1200, 900);
    EXPECT_EQ(ed.getSettings()->getIntValue("uiW_1920x1200"), 1000);
}

TEST_F(Sizing, DisplayCheckTakesTheNewDisplaysWidthAndShrinksToFit)
{
    machine.displays = {FakeMachine::display(1920, 1200), FakeMachine::display(800, 600, 1920, 0)};
    {
        juce::PropertiesFile file(machine.settingsFile, editorSettingsOptions());
        file.setValue("uiW_800x600", 740);
    }
    auto& ed = open();
    EXPECT_EQ(ed.getWidth(), 1120);

    // The editor turns out to sit on the small display.
    machine.mouse = {2000.0f, 100.0f};
    ed.checkDisplaySize();
    EXPECT_EQ(ed.getWidth(), 740);
    EXPECT_EQ(ed.getDisplayKey(), "uiW_800x600");
    EXPECT_EQ(ed.getSizeConstrainer().getMaximumWidth(), 744);

    // Too large for its display: shrinks to fit, and nothing is written.
    ed.setSize(1200, 900);
    ed.checkDisplaySize();
    EXPECT_EQ(ed.getWidth(), 744);
    EXPECT_EQ(ed.getHeight(), 558);
    EXPECT_EQ(ed.getSettings()->getIntValue("uiW_800x600"), 740);
}

TEST_F(Sizing, MenuAnswersAfterTheEditorIsGoneDoNothing)
{
    open().showSizeMenu();
    auto sizeDone = machine.menuDone;
    editor->showLogoMenu();
    auto logoDone = machine.menuDone;
    machine.forgetMenu();
    editor.reset();
    sizeDone(3);
    logoDone(4);
    EXPECT_TRUE(machine.urls.empty());
}

TEST_F(Sizing, LogoMenuShowsTheVersionAndOpensTheMakersPages)
{
    auto& ed = open(1200);
    ed.showLogoMenu();
    const auto& menu = *machine.menu;
    EXPECT_EQ(menuText(menu, 2), "Version 1.0.1");
    EXPECT_FALSE(menuItem(menu, 2)->isEnabled);
    EXPECT_TRUE(menuItem(menu, 3)->isEnabled);
    EXPECT_TRUE(menuItem(menu, 4)->isEnabled);
    const auto area = machine.menuOptions.getTargetScreenArea();
    EXPECT_EQ(area.getRight(), juce::roundToInt(1012.9303f) + juce::roundToInt(49.569706f));

    machine.menuDone(4);
    machine.menuDone(3);
    machine.menuDone(2);
    machine.menuDone(0);
    ASSERT_EQ(machine.urls.size(), 2u);
    EXPECT_EQ(machine.urls[0], VerarudOvovor::makerHomePage);
    EXPECT_EQ(machine.urls[1], VerarudOvovor::gettingStartedPage);
}

TEST_F(Sizing, MenuItemsAndBorderScaleWithTheEditor)
{
    BrizzLnf lnf;
    int w = 0, h = 0;
    for (const auto& [ms, item, border, separator] :
         {std::tuple{1.5f, 51, 12, 20}, std::tuple{0.8f, 27, 6, 10}, std::tuple{1.0f, 34, 8, 13}})
    {
        lnf.menuScale = ms;
        lnf.getIdealPopupMenuItemSizeWithOptions("Small", false, 20, w, h, {});
        EXPECT_EQ(h, item) << ms;
        EXPECT_EQ(lnf.getPopupMenuBorderSizeWithOptions({}), border) << ms;
        lnf.getIdealPopupMenuItemSizeWithOptions({}, true, 20, w, h, {});
        EXPECT_EQ(h, separator) << ms;
        EXPECT_EQ(w, 50);
        lnf.getIdealPopupMenuSectionHeaderSize("Window size", w, h);
        EXPECT_EQ(h, juce::roundToInt(30.0f * ms));
    }
    // Measured in upper case, as drawn.
    lnf.menuScale = 1.0f;
    int lower = 0, upper = 0;
    lnf.getIdealPopupMenuItemSizeWithOptions("small", false, 20, lower, h, {});
    lnf.getIdealPopupMenuItemSizeWithOptions("SMALL", false, 20, upper, h, {});
    EXPECT_EQ(lower, upper);
    EXPECT_FLOAT_EQ(BrizzLnf::clampMenuScale(0.6f), 0.8f);
    EXPECT_FLOAT_EQ(BrizzLnf::clampMenuScale(1.95f), 1.5f);
}

juce::Image snapshot(VerarudOvovor& editor)
{
    return editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f);
}

// Mean difference of the three channels over a grid of points, 0 to 255.
double meanDifference(const juce::Image& a, const juce::Image& b)
{
    double sum = 0.0;
    int n = 0;
    for (int y = 5; y < a.getHeight() - 5; y += 17)
        for (int x = 5; x < a.getWidth() - 5; x += 17, ++n)
        {
            const auto p = a.getPixelAt(x, y), q = b.getPixelAt(x, y);
            sum += (std::abs(p.getRed() - q.getRed()) + std::abs(p.getGreen() - q.getGreen()) +
                    std::abs(p.getBlue() - q.getBlue())) /
                   3.0;
        }
    return sum / n;
}

TEST_F(Sizing, ResizeFramesStretchTheCachedBackgroundUntilTheSizeSettles)
{
    open(1200);
    snapshot(*editor);
    ASSERT_EQ(editor->backgroundCacheSize(), juce::Point<int>(1200, 900));

    // A corner drag: every frame reuses the picture; the release renders the exact size.
    editor->getSizeConstrainer().resizeStart();
    for (int w : {1240, 1296, 1312})
    {
        editor->setSize(w, w * 900 / 1200);
        EXPECT_TRUE(editor->isSizeSettling());
        tick(1.0); // a pause within the drag is no release
        const auto frame = snapshot(*editor);
        EXPECT_EQ(editor->backgroundCacheSize(), juce::Point<int>(1200, 900));
        // The stand-in covers the whole view and shows the same picture.
        EXPECT_EQ(frame.getPixelAt(w - 3, w * 900 / 1200 - 3).getAlpha(), 255);
        if (w == 1312)
        {
            editor->getSizeConstrainer().resizeEnd();
            EXPECT_FALSE(editor->isSizeSettling());
            const auto exact = snapshot(*editor);
            EXPECT_EQ(editor->backgroundCacheSize(), juce::Point<int>(1312, 984));
            EXPECT_LT(meanDifference(frame, exact), 6.0);
        }
    }

    // A host resizing the window: exact once no size change came for a while.
    editor->setSize(1000, 750);
    snapshot(*editor);
    EXPECT_EQ(editor->backgroundCacheSize(), juce::Point<int>(1312, 984));
    tick(VerarudOvovor::sizeSettleSeconds * 0.5);
    EXPECT_TRUE(editor->isSizeSettling());
    tick(VerarudOvovor::sizeSettleSeconds);
    EXPECT_FALSE(editor->isSizeSettling());
    snapshot(*editor);
    EXPECT_EQ(editor->backgroundCacheSize(), juce::Point<int>(1000, 750));
}

} // namespace BRIZZER_TEST_FILE
