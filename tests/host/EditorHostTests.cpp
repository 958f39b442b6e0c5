// Opens and closes the plug-ins' editors in JUCE's own hosts, inside a real window. Needs an X
// server with a window manager (tools/test.sh starts Xvfb and one); skipped without a display.

#include "../MessageWaits.h"
#include "HostLoading.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

namespace
{
bool haveDisplay()
{
    return std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != 0;
}

// X's view of a window: its size and its children, read on a connection of our own.
struct XWindowInfo
{
    ::Window window = 0;
    int width = 0, height = 0;
    std::vector<::Window> children;
};

class XView
{
public:
    XView() : display(XOpenDisplay(nullptr)) {}
    ~XView()
    {
        if (display != nullptr) XCloseDisplay(display);
    }
    bool ok() const { return display != nullptr; }

    XWindowInfo info(::Window w) const
    {
        XWindowInfo result;
        result.window = w;
        XWindowAttributes attr{};
        if (XGetWindowAttributes(display, w, &attr) != 0)
        {
            result.width = attr.width;
            result.height = attr.height;
        }
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, w, &root, &parent, &children, &count) != 0 && children != nullptr)
        {
            result.children.assign(children, children + count);
            XFree(children);
        }
        return result;
    }

    // The windows from w's child down to the deepest window of exactly width by height (the
    // plug-in's own view). An embedding window left at 1x1 on that path is what shows as black.
    std::vector<XWindowInfo> pathToView(::Window w, int width, int height) const
    {
        std::vector<XWindowInfo> best, current;
        search(w, width, height, current, best);
        return best;
    }

    // Colour of a pixel of a window, as X has it on screen.
    juce::Colour pixel(::Window w, int x, int y) const
    {
        XImage* image = XGetImage(display, w, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return {};
        const auto p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return juce::Colour((juce::uint8)((p >> 16) & 0xff), (juce::uint8)((p >> 8) & 0xff),
                            (juce::uint8)(p & 0xff));
    }

    void sync() const { XSync(display, False); }

    void search(::Window w, int width, int height, std::vector<XWindowInfo>& current,
                std::vector<XWindowInfo>& best) const
    {
        for (auto c : info(w).children)
        {
            current.push_back(info(c));
            if (current.back().width == width && current.back().height == height &&
                current.size() >= best.size())
                best = current;
            search(c, width, height, current, best);
            current.pop_back();
        }
    }

private:
    Display* display = nullptr;
};

// A top-level window holding a hosted editor and following its size, the way a host shows it. It is
// left unmanaged so that the window manager does not maximise it.
struct HostWindow : juce::Component, juce::ComponentListener
{
    explicit HostWindow(juce::AudioProcessorEditor* e) : editor(e)
    {
        addAndMakeVisible(editor);
        setBounds(40, 40, editor->getWidth(), editor->getHeight());
        editor->addComponentListener(this);
        addToDesktop(juce::ComponentPeer::windowIsTemporary);
        setVisible(true);
    }
    ~HostWindow() override
    {
        editor->removeComponentListener(this);
        removeChildComponent(editor);
    }
    void componentMovedOrResized(juce::Component&, bool, bool wasResized) override
    {
        if (wasResized) setSize(editor->getWidth(), editor->getHeight());
    }
    juce::AudioProcessorEditor* editor;
};

struct OpenResult
{
    int editorWidth = 0, editorHeight = 0;
    bool viewFound = false;
    juce::String path;
    int smallestWidth = 0, smallestHeight = 0;
    juce::Colour centre;
};

// What X shows of an editor in its window.
OpenResult readWindow(HostWindow& window, juce::AudioProcessorEditor& editor, const XView& x)
{
    OpenResult r;
    x.sync();
    r.editorWidth = editor.getWidth();
    r.editorHeight = editor.getHeight();
    const auto handle = (::Window)(juce::pointer_sized_uint)window.getPeer()->getNativeHandle();
    const auto path = x.pathToView(handle, r.editorWidth, r.editorHeight);
    r.viewFound = !path.empty();
    r.smallestWidth = r.smallestHeight = std::numeric_limits<int>::max();
    for (const auto& w : path)
    {
        r.path += juce::String(w.width) + "x" + juce::String(w.height) + " ";
        r.smallestWidth = std::min(r.smallestWidth, w.width);
        r.smallestHeight = std::min(r.smallestHeight, w.height);
    }
    const auto centre = editor.getLocalBounds().getCentre();
    const auto inWindow = window.getLocalPoint(&editor, centre);
    r.centre = x.pixel(handle, inWindow.x, inWindow.y);
    return r;
}

// Creates the editor, shows it at once (no pause in between) and reads what X shows until it
// shows what `arrived` waits for (the embedding may take its time on a loaded machine), or the
// ceiling passed.
OpenResult openOnce(juce::AudioPluginInstance& plugin, const XView& x,
                    const std::function<bool(const OpenResult&)>& arrived)
{
    OpenResult r;
    std::unique_ptr<juce::AudioProcessorEditor> editor(plugin.createEditor());
    if (editor == nullptr) return r;
    {
        HostWindow window(editor.get());
        testutil::serveUntil(
            [&]
            {
                r = readWindow(window, *editor, x);
                return arrived(r);
            });
    }
    editor.reset();
    testutil::deliverPosted();
    return r;
}

// The product's default width on the primary display: 70 % of the usable height at 4:3, within
// what fits.
int expectedBrizzerWidth()
{
    const auto* d = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    if (d == nullptr) return 0;
    const int h = d->userArea.getHeight(), w = d->userArea.getWidth();
    const int fit =
        std::min(std::max(720, std::min(std::min((h * 1200 - 48000) / 900, w - 40) / 4 * 4, 2400)), 2400);
    const int preferred = (int)std::nearbyint(h * 0.7 * 1200.0 / 900.0);
    return preferred < 720 ? 720 : std::min(fit, preferred);
}

struct EditorCase
{
    const char* name;
    const char* format;
    int opens;
    // Whether every window between the host's and the plug-in's view is checked too.
    bool checkEmbedding;
};

class HostedEditors : public ::testing::TestWithParam<EditorCase>
{
protected:
    void SetUp() override
    {
        if (!haveDisplay()) GTEST_SKIP() << "no X display";
    }
};
} // namespace

TEST_P(HostedEditors, ComesUpAtItsSizeEveryTime)
{
    const auto& c = GetParam();
    const bool product = juce::String(c.name) == "ViduBrizzer";
    const auto& target = product ? hosttest::brizzer : hosttest::tessarin;
    auto plugin = juce::String(c.format) == "LV2" ? hosttest::loadLv2(target) : hosttest::loadVst3(target);
    ASSERT_NE(plugin, nullptr);
    XView x;
    ASSERT_TRUE(x.ok());

    const int expectedWidth = product ? expectedBrizzerWidth() : 1300;
    const int expectedHeight = product ? expectedWidth * 900 / 1200 : 840;
    auto arrived = [&](const OpenResult& r)
    {
        if (r.editorWidth != expectedWidth || r.editorHeight != expectedHeight) return false;
        return !c.checkEmbedding || (r.viewFound && r.smallestWidth >= r.editorWidth &&
                                     r.smallestHeight >= r.editorHeight && r.centre != juce::Colours::black);
    };
    for (int i = 0; i < c.opens; ++i)
    {
        const auto r = openOnce(*plugin, x, arrived);
        SCOPED_TRACE("open " + std::to_string(i) + ", windows " + r.path.toStdString());
        ASSERT_EQ(r.editorWidth, expectedWidth);
        ASSERT_EQ(r.editorHeight, expectedHeight);
        if (!c.checkEmbedding) continue;
        // Every window between the host's and the plug-in's view holds the whole view.
        ASSERT_TRUE(r.viewFound);
        EXPECT_GE(r.smallestWidth, r.editorWidth);
        EXPECT_GE(r.smallestHeight, r.editorHeight);
        EXPECT_NE(r.centre, juce::Colours::black);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosted, HostedEditors,
    ::testing::Values(EditorCase{"ViduBrizzer", "LV2", 24, true}, EditorCase{"ViduBrizzer", "VST3", 4, true},
                      EditorCase{"Tessarin", "LV2", 8, true}, EditorCase{"Tessarin", "VST3", 4, true}),
    [](const auto& info) { return std::string(info.param.name) + "_" + info.param.format; });
