/*
 * Runs the plugin editor's life outside painting and mouse input: construction, window sizing, the
 * animation tick, parameter writes and the two header menus. Sizes follow the display: the
 * functions at the top turn its user area into a largest and a default width, and widths chosen by
 * hand are kept in the settings file under a key made from the display's size. resized() derives
 * the scale and marks a size change as settling, which a corner drag's end or the timer finishes.
 * Each timer tick eases the shown values towards the parameters, compares the result with the
 * previous tick and repaints only what differs. Menus are answered through callbacks that may
 * arrive after the editor has gone.
 */
#include "VerarudOvovor.h"

#include "../product/BrizzerProcessor.h"
#include "BrizzerData.h"
#include "EditorLayout.h"
#include "../platform/EmbeddedView.h"

#include <cmath>

using namespace brizz;

namespace
{
// One fixed entry of the size menu. The id doubles as the row's position counted from 1, because
// handleSizeMenuResult reads sizeTable[id - 1]: id 3 gives 1200.
struct SizeRow
{
    int id;
    const char* label;
    int width;
};
const SizeRow sizeTable[] = {{1, "Small  (60%)", 720},
                             {2, "Medium  (80%)", 960},
                             {3, "Large  (100%)", 1200},
                             {4, "X-Large  (125%)", 1500},
                             {5, "XX-Large  (150%)", 1800}};
// Must stay one above the last row's id: it is also the upper bound handleSizeMenuResult accepts
// before it indexes the table.
constexpr int fitScreenId = 6;

// Multiplies before dividing, so the ratio survives integer arithmetic: 720 gives 540. Widths that
// are not a multiple of 4 lose a fraction, as 725 gives 543.
int heightFor(int width)
{
    return width * 900 / 1200;
}
} // namespace

// --- sizing rules ---------------------------------------------------------------------------

int fitWidth(const std::optional<EditorDisplay>& display)
{
    // Without a display, a user area of 2400 by 1800 is assumed, which ends in a width of 2344.
    const int w = display ? display->userArea.getWidth() : 2400;
    const int h = display ? display->userArea.getHeight() : 1800;
    // The widest 4:3 width whose height leaves 40 pixels free, the same margin the next line keeps
    // sideways. A user area of 1920 by 1080 gives 1386 here, and the side limit of 1880 does not
    // bite.
    int r = (h * 1200 - 48000) / 900;
    r = juce::jmin(r, w - 40);
    if (r < 720) return 720;
    // Rounded down to a multiple of 4 so that the 4:3 height is a whole number: 1386 becomes 1384,
    // which is 1038 high.
    return juce::jmin(r / 4 * 4, 2400);
}

// The width at which the view takes 70% of the display's height: 1080 gives 756 high and so 1008
// wide. Nothing is clamped here; screenFitWidth applies the limits.
int defaultWidth(const std::optional<EditorDisplay>& display)
{
    const double h = display ? (double)display->userArea.getHeight() : 1800.0;
    return (int)std::nearbyint(h * 0.7 * 1200.0 / 900.0);
}

// --- construction ---------------------------------------------------------------------------

EditorArtwork::EditorArtwork()
    : background(
          juce::ImageFileFormat::loadFrom(BrizzerData::brizzer_bg3_png, BrizzerData::brizzer_bg3_pngSize)),
      logo(juce::ImageFileFormat::loadFrom(BrizzerData::ox_logo_png, BrizzerData::ox_logo_pngSize))
{
}

// The framework calls this pair around a drag of the resize corner. A plain setSize does not pass
// through it, so other size changes are finished by the timer instead.
void VerarudOvovor::SizeConstrainer::resizeStart()
{
    if (onResizeStart) onResizeStart();
}

void VerarudOvovor::SizeConstrainer::resizeEnd()
{
    if (onResizeEnd) onResizeEnd();
}

VerarudOvovor::VerarudOvovor(BrizzerProcessor& p, EditorEnvironment environment)
    : juce::AudioProcessorEditor(p), env(std::move(environment)), processor(p)
{
    // An environment that brings its own delay function keeps it; otherwise delayed calls are
    // owned by this editor's delays member, which makes capturing this possible.
    if (!env.callAfterDelay)
        env.callAfterDelay = [this](int ms, std::function<void()> f)
        { delays.callAfterDelay(ms, std::move(f)); };
    lnf = std::make_unique<BrizzLnf>();
    backgroundImage = artwork->background;
    for (int i = 0; i < 4; ++i)
        heatingPaths[(size_t)i] = heatingOutline(i);
    for (int i = 0; i < 4; ++i)
        steamPaths[(size_t)i] = steamWisp(i);

    setResizable(true, true);
    constrainer.setSizeLimits(720, 540, 2400, 1800);
    constrainer.setFixedAspectRatio(4.0 / 3.0);
    constrainer.onResizeStart = [this]
    {
        // Compared when the drag ends, so that a mere click on the corner stores no width.
        resizeStartWidth = getWidth();
        // The window may have moved to another display since the limits were last set.
        deriveSizeLimits();
        cornerDragging = true;
        // Mapped in now rather than in the drag's first frame.
        if (backgroundCache.isValid())
            reserveStretchPicture(constrainer.getMaximumWidth(), constrainer.getMaximumHeight());
    };
    constrainer.onResizeEnd = [this]
    {
        cornerDragging = false;
        if (sizeSettling)
        {
            // The end of the drag settles the size at once, without waiting for the timer's
            // quarter second.
            sizeSettling = false;
            repaint();
        }
        stretchPicture = {};
        if (getWidth() != resizeStartWidth) storeWidth();
    };
    setConstrainer(&constrainer);
    // Every pixel is painted: the framework need not fill underneath first.
    setOpaque(true);

    // Has to come before storedWidthForDisplay, which reads the settings without a null check.
    settings = openEditorSettings(env.settingsFile());

    // There is no window yet, so the display is picked by the mouse position. checkDisplaySize
    // corrects the choice once the editor has a peer.
    const int w = storedWidthForDisplay();
    deriveSizeLimits();
    setSize(w, heightFor(w));

    // The shown values start on their targets, so the knobs do not sweep when the editor opens.
    // The gain range of -12 to 12 maps to 0 to 1, with 0 in the middle at 0.5.
    inputDisplay = (rawValue("input") + 12.0f) / 24.0f;
    outputDisplay = (rawValue("output") + 12.0f) / 24.0f;
    mixDisplay = rawValue("mix");

    logoImage = artwork->logo;
    startTimer(33);

#if JUCE_LINUX || JUCE_BSD
    if (p.wrapperType == juce::AudioProcessor::wrapperType_LV2) keepEmbeddedViewInSync(*this);
#endif
}

VerarudOvovor::~VerarudOvovor()
{
    stopTimer();
    // A window closed mid-drag would otherwise leave the host holding the parameter's gesture.
    endOpenGesture();
    // The constrainer is a member and is destroyed before the base class, which would otherwise
    // keep a pointer to it.
    setConstrainer(nullptr);
    // The dialog draws with the look-and-feel: it goes first.
    dialog.reset();
}

// Closes the gesture that belongs to the current drag. Clearing dragKind afterwards keeps a second
// call from ending the same gesture twice.
void VerarudOvovor::endOpenGesture()
{
    const char* id = dragKind == dragLever    ? "brizz"
                     : dragKind == dragInput  ? "input"
                     : dragKind == dragOutput ? "output"
                     : dragKind == dragMix    ? "mix"
                                              : nullptr;
    if (id != nullptr)
        if (auto* p = param(id)) p->endChangeGesture();
    dragKind = dragNone;
}

void VerarudOvovor::resized()
{
    scale = (float)getWidth() / 1200.0f;
    const juce::Point<int> size(getWidth(), getHeight());
    // Without a cached background there is nothing to stretch, so the first layout does not count
    // as settling.
    if (size != paintedSize && backgroundCache.isValid())
    {
        sizeSettling = true;
        // Every further change restarts the wait, so a host resizing in many steps settles once,
        // after the last.
        sizeChangedSeconds = env.nowSeconds();
    }
    paintedSize = size;
    if (dialog != nullptr)
    {
        lnf->menuScale = BrizzLnf::clampMenuScale(scale);
        dialog->setBounds(getLocalBounds());
        // Laid out again even when its size did not change: the scale did.
        dialog->resized();
    }
}

// Waits for a peer, since only then do screen bounds say which display the editor is on. The check
// is posted rather than run inside the hierarchy change, and the safe pointer covers an editor
// deleted before the message arrives.
void VerarudOvovor::parentHierarchyChanged()
{
    if (displayCheckPosted || getPeer() == nullptr) return;
    displayCheckPosted = true;
    juce::MessageManager::callAsync(
        [safe = juce::Component::SafePointer<VerarudOvovor>(this)]
        {
            if (auto* editor = safe.getComponent()) editor->checkDisplaySize();
        });
}

void VerarudOvovor::timerCallback()
{
    const double now = env.nowSeconds();
    // The first tick counts as a thirtieth of a second. Later steps are held between 0 and 0.1, so
    // a clock running backwards moves nothing and a two-second stall advances the animation by
    // only 0.1.
    const double dt =
        lastTickSeconds <= 0.0 ? 0.03333333333333333 : juce::jlimit(0.0, 0.1, now - lastTickSeconds);
    lastTickSeconds = now;
    // What the moving parts showed before this tick (for the state painted last).
    const auto previousLook = lastPaintedState ? movingLook(*lastPaintedState) : MovingLook{};
    animTime += dt;

    const float hit = processor.takeHitLevel();
    // The lamp jumps up to a stronger hit at once and fades by a factor of 0.8 per thirtieth of a
    // second. Raising it to the elapsed time keeps the fade equal at both timer rates: 0.1 seconds
    // leaves 0.8 cubed, about 0.51.
    lampLevel = juce::jmax(lampLevel * std::pow(0.8f, 30.0f * (float)dt), hit);

    // The share of the remaining distance covered in this tick, for a time constant of 18 ms:
    // about 0.60 after a sixtieth of a second and 0.84 after a thirtieth.
    const float a = 1.0f - std::exp(-(float)dt / 0.018f);
    const float targets[3] = {(rawValue("input") + 12.0f) / 24.0f, (rawValue("output") + 12.0f) / 24.0f,
                              rawValue("mix")};
    float* values[3] = {&inputDisplay, &outputDisplay, &mixDisplay};
    bool settled = true;
    for (int i = 0; i < 3; ++i)
    {
        // Easing alone only approaches the target. Snapping within 0.002 lets the value arrive, so
        // that settled can become true and the timer can slow down.
        if (std::abs(targets[i] - *values[i]) < 0.002f)
            *values[i] = targets[i];
        else
        {
            *values[i] += (targets[i] - *values[i]) * a;
            settled = false;
        }
    }
    // The timer is restarted only when the state flips: 16 ms between ticks while a value moves,
    // 33 ms once all three rest.
    if (animating != !settled)
    {
        animating = !settled;
        startTimer(settled ? 1000 / 30 : juce::jmax(1, 1000 / 60));
    }

    bool wholeView = false;
    // A held corner never settles here, however long the pointer pauses; onResizeEnd does it on
    // release.
    if (sizeSettling && !cornerDragging && now - sizeChangedSeconds >= sizeSettleSeconds)
    {
        sizeSettling = false; // the exact size is rendered now
        stretchPicture = {};
        wholeView = true;
    }
    // Only what the animation moved is repainted, unless anything else that paint reads changed
    // (a parameter set by the host, a preset, the pointer over the lever); nothing at all when
    // the moving parts look as they did.
    const auto state = paintedState();
    // The first tick has no earlier state to compare with and therefore repaints everything.
    wholeView = wholeView || !lastPaintedState.has_value() || *lastPaintedState != state;
    lastPaintedState = state;
    lastTickRepaint.clear();
    if (wholeView)
    {
        lastTickRepaint.add(getLocalBounds());
        repaint();
        return;
    }
    const auto look = movingLook(state);
    if (look.glow != previousLook.glow)
    {
        // The rows of glow pixels when the held pictures are for this state, else its box.
        if (cache.valid && cache.state == state && cache.size == juce::Point<int>(getWidth(), getHeight()))
            lastTickRepaint.add(cache.glowBands);
        else
            lastTickRepaint.add(partBox(partGlow, state));
    }
    // The area depends on the heat and not on the clock, so one repaint covers both where the
    // wisps were and where they are now.
    if (look.steamTime != previousLook.steamTime && look.steamTime >= 0.0)
        for (const auto& r : steamArea(brizzHeat(state.brizz), state.extraOn))
            lastTickRepaint.add(pixelBox(r));
    if (look.lever != previousLook.lever) lastTickRepaint.add(partBox(partLever, state));
    const int knobs[3] = {partInput, partOutput, partMix};
    for (size_t i = 0; i < 3; ++i)
        if (look.pointers[i] != previousLook.pointers[i]) lastTickRepaint.add(partBox(knobs[i], state));
    for (const auto& r : lastTickRepaint)
        repaint(r);
}

// --- parameters -----------------------------------------------------------------------------

juce::RangedAudioParameter* VerarudOvovor::param(const char* id) const
{
    return processor.tree().getParameter(id);
}

// The value in the parameter's own units, not normalised; an unknown id reads as 0.
float VerarudOvovor::rawValue(const char* id) const
{
    auto* v = processor.tree().getRawParameterValue(id);
    return v != nullptr ? v->load() : 0.0f;
}

// Takes a value in the parameter's own units and converts it, as the host is told values from 0 to
// 1. The begin and end calls make the change one complete gesture for automation recording.
void VerarudOvovor::setParameterPlain(const char* id, float plain)
{
    if (auto* p = param(id))
    {
        p->beginChangeGesture();
        p->setValueNotifyingHost(p->convertTo0to1(plain));
        p->endChangeGesture();
    }
    repaint();
}

void VerarudOvovor::resetParameter(const char* id)
{
    if (auto* p = param(id))
    {
        p->beginChangeGesture();
        // The default is already normalised, so it is passed on without conversion.
        p->setValueNotifyingHost(p->getDefaultValue());
        p->endChangeGesture();
    }
    repaint();
}

void VerarudOvovor::toggleParameter(const char* id)
{
    if (auto* p = param(id))
    {
        p->beginChangeGesture();
        p->setValueNotifyingHost(rawValue(id) > 0.5f ? 0.0f : 1.0f);
        p->endChangeGesture();
    }
    repaint();
}

void VerarudOvovor::markLeverTouched()
{
    processor.setStateProperty("leverTouched", "1");
}

// --- displays and the settings file ---------------------------------------------------------

std::optional<EditorDisplay> VerarudOvovor::findEditorDisplay() const
{
    // With a window, the display it overlaps most wins. Without one, it is the display under the
    // mouse, or failing that the one whose centre is nearest. The result is empty only when the
    // environment lists no displays.
    const auto displays = env.displays();
    if (displays.empty()) return std::nullopt;

    if (getPeer() != nullptr)
    {
        const auto r = getScreenBounds();
        long best = -1;
        std::optional<EditorDisplay> chosen;
        for (const auto& d : displays)
        {
            const auto overlap = d.totalArea.getIntersection(r);
            const long area = (long)overlap.getWidth() * (long)overlap.getHeight();
            // Starting from -1 with >= means some display is chosen even when the window overlaps
            // none; on a tie the last one listed wins.
            if (area >= best)
            {
                best = area;
                chosen = d;
            }
        }
        return chosen;
    }

    const auto p = env.mousePosition().roundToInt();
    for (const auto& d : displays)
        if (d.totalArea.contains(p)) return d;

    float bestDistance = std::numeric_limits<float>::max();
    std::optional<EditorDisplay> chosen;
    for (const auto& d : displays)
    {
        const float distance = d.totalArea.toFloat().getCentre().getDistanceFrom(p.toFloat());
        if (distance <= bestDistance)
        {
            bestDistance = distance;
            chosen = d;
        }
    }
    return chosen;
}

// Built from the full area, as in uiW_1920x1080, so each display size remembers its own width and
// two displays of equal size share one.
juce::String VerarudOvovor::displaySizeKey() const
{
    const auto d = findEditorDisplay();
    if (d && d->totalArea.getWidth() > 0 && d->totalArea.getHeight() > 0)
        return "uiW_" + juce::String(d->totalArea.getWidth()) + "x" + juce::String(d->totalArea.getHeight());
    return "uiW_unknown";
}

int VerarudOvovor::screenFitWidth() const
{
    const auto d = findEditorDisplay();
    const int v = defaultWidth(d);
    // The fit matters on narrow displays: a user area of 1080 by 1920 has a default of 1792 but
    // fits only 1040. At 1920 by 1080 the default of 1008 stands.
    return v < 720 ? 720 : juce::jmin(fitWidth(d), v);
}

// Also records the key it used in displayKey, which checkDisplaySize later compares to notice a
// display of another size. A stored number outside the limits is clamped when read and left as it
// is in the file.
int VerarudOvovor::storedWidthForDisplay()
{
    displayKey = displaySizeKey();
    const int fallback = screenFitWidth();
    const int w = settings->containsKey(displayKey) ? settings->getIntValue(displayKey) : fallback;
    return w < 720 ? 720 : juce::jmin(w, fitWidth(findEditorDisplay()));
}

void VerarudOvovor::storeWidth()
{
    // The key is worked out afresh, so the width is filed under the display the window is on now,
    // even if displayKey still names an earlier one.
    if (settings != nullptr) settings->setValue(displaySizeKey(), getWidth());
}

void VerarudOvovor::deriveSizeLimits()
{
    const int fit = fitWidth(findEditorDisplay());
    constrainer.setSizeLimits(720, 540, fit, juce::jmax(heightFor(fit), 540));
}

void VerarudOvovor::setEditorWidth(int w)
{
    setSize(w, heightFor(w));
}

// On a display of another size the editor takes the width remembered for that size. The limits are
// then renewed and a window still too wide is shrunk; none of this is stored, as the user did not
// choose it.
void VerarudOvovor::checkDisplaySize()
{
    if (displaySizeKey() != displayKey)
    {
        const int w = storedWidthForDisplay();
        if (w != getWidth()) setEditorWidth(w);
    }
    deriveSizeLimits();
    const int fit = fitWidth(findEditorDisplay());
    if (getWidth() > fit) setEditorWidth(fit);
}

// --- header menus ---------------------------------------------------------------------------

juce::PopupMenu VerarudOvovor::buildSizeMenu() const
{
    const int fit = fitWidth(findEditorDisplay());
    const int fitPick = screenFitWidth();
    const int cw = getWidth();

    juce::PopupMenu menu;
    lnf->addSectionHeader(menu, sizeMenuHeader);
    bool anyCurrent = false;
    for (const auto& row : sizeTable)
    {
        // A tolerance of under 8 pixels, so a width dragged close to a row still ticks it.
        const bool current = std::abs(cw - row.width) < 8;
        // The current size stays selectable even where it exceeds the fit.
        const bool enabled = fit >= row.width || current;
        anyCurrent = anyCurrent || current;
        menu.addItem(row.id, juce::String(row.label) + (enabled ? "" : tooLargeSuffix), enabled, current);
    }
    menu.addSeparator();
    // Ticked only when no fixed row is, so the menu shows at most one current size.
    menu.addItem(fitScreenId, fitScreenLabel, true, !anyCurrent && std::abs(cw - fitPick) < 8);
    return menu;
}

juce::PopupMenu VerarudOvovor::buildLogoMenu() const
{
    juce::PopupMenu menu;
    // Disabled, as it only informs. The first character of the version text is dropped.
    menu.addItem(2, "Version " + juce::String(versionText).substring(1), false, false);
    menu.addItem(3, "Getting started", true, false);
    menu.addItem(4, makerAddressLabel, true, false);
    return menu;
}

juce::Rectangle<int> VerarudOvovor::menuTarget(juce::Rectangle<float> area, int mw) const
{
    // Lines up the menu's right edge with that of the area: at scale 0.8, an area at 1000 that is
    // 100 wide and a menu 200 wide give 680, so the menu ends at 880.
    const int x = juce::roundToInt(area.getX() * scale) + juce::roundToInt(area.getWidth() * scale) - mw;
    const juce::Rectangle<int> local{x, juce::roundToInt(area.getY() * scale), juce::jmax(mw, 0),
                                     juce::roundToInt(area.getHeight() * scale)};
    return localAreaToGlobal(local);
}

juce::PopupMenu::Options VerarudOvovor::menuOptions(juce::Rectangle<int> target, int minimumWidth) const
{
    // The cast is needed because the options take a non-const component, while this method changes
    // nothing in the editor.
    return juce::PopupMenu::Options()
        .withTargetComponent(const_cast<VerarudOvovor*>(this))
        .withTargetScreenArea(target)
        .withMinimumWidth(minimumWidth);
}

namespace
{
// The widest of the given item texts, the header (if any) and the border on both sides.
int minimumMenuWidth(BrizzLnf& lnf, const juce::String& header, const juce::StringArray& items)
{
    int widest = 0, w = 0, h = 0;
    if (header.isNotEmpty())
    {
        lnf.getIdealPopupMenuSectionHeaderSize(header, w, h);
        widest = w;
    }
    for (const auto& text : items)
    {
        // The -1 asks for the standard item height; only the width is used.
        lnf.getIdealPopupMenuItemSizeWithOptions(text, false, -1, w, h, {});
        widest = juce::jmax(widest, w);
    }
    return widest + 2 * lnf.getPopupMenuBorderSizeWithOptions({}) + 4;
}
} // namespace

void VerarudOvovor::showSizeMenu()
{
    auto menu = buildSizeMenu();
    // Set before the texts are measured, since the same look-and-feel both measures and draws the
    // menu.
    lnf->menuScale = BrizzLnf::clampMenuScale(scale);
    menu.setLookAndFeel(lnf.get());

    juce::StringArray texts;
    // Separators and the section header carry no positive id; the header's width is measured
    // separately.
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        if (it.getItem().itemID > 0) texts.add(it.getItem().text);
    const int mw = minimumMenuWidth(*lnf, sizeMenuHeader, texts);

    env.showMenu(menu, menuOptions(menuTarget(sizeButtonArea.toFloat(), mw), mw),
                 [safe = juce::Component::SafePointer<VerarudOvovor>(this)](int id)
                 {
                     if (auto* editor = safe.getComponent()) editor->handleSizeMenuResult(id);
                 });
}

void VerarudOvovor::handleSizeMenuResult(int id)
{
    // A menu dismissed without a choice answers 0 and must neither resize nor index the table.
    if (id < 1 || id > fitScreenId) return;
    const int w = id == fitScreenId ? screenFitWidth() : sizeTable[id - 1].width;
    setEditorWidth(w);
    // A size picked here is a deliberate choice, so it is remembered for this display size.
    storeWidth();
}

void VerarudOvovor::showLogoMenu()
{
    auto menu = buildLogoMenu();
    lnf->menuScale = BrizzLnf::clampMenuScale(scale);
    menu.setLookAndFeel(lnf.get());
    // A sample version text, so the width does not follow the version.
    const int mw = minimumMenuWidth(*lnf, {}, {"Version 0.0.00", "Getting started", makerAddressLabel});

    env.showMenu(menu, menuOptions(menuTarget(logoArea, mw), mw),
                 [safe = juce::Component::SafePointer<VerarudOvovor>(this)](int id)
                 {
                     if (auto* editor = safe.getComponent()) editor->handleLogoMenuResult(id);
                 });
}

// The ids match those given in buildLogoMenu; a dismissed menu's 0 falls through and does nothing.
void VerarudOvovor::handleLogoMenuResult(int id)
{
    if (id == 4)
        env.openUrl(juce::URL(makerHomePage));
    else if (id == 3)
        env.openUrl(juce::URL(gettingStartedPage));
}
