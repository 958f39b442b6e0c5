// The X11 headers come with the framework's own declarations of its window system, which give
// the display the framework's windows live on.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "EmbeddedView.h"

namespace
{
#if JUCE_LINUX || JUCE_BSD
// Whether the window our top-level window sits in is smaller than ours: the host's holder window
// has not taken our size (yet). Unknown counts as smaller, so the nudges go on as they always did.
bool holderSmallerThan(juce::ComponentPeer& peer)
{
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* x = juce::X11Symbols::getInstance();
    if (system == nullptr || system->getDisplay() == nullptr || x == nullptr) return true;
    auto* display = system->getDisplay();
    const auto window = (::Window)(juce::pointer_sized_uint)peer.getNativeHandle();

    juce::XWindowSystemUtilities::ScopedXLock lock;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (x->xQueryTree(display, window, &root, &parent, &children, &count) == 0) return true;
    if (children != nullptr) x->xFree(children);
    if (parent == 0 || parent == root) return false; // not embedded after all

    XWindowAttributes ours{}, holder{};
    if (x->xGetWindowAttributes(display, window, &ours) == 0 ||
        x->xGetWindowAttributes(display, parent, &holder) == 0)
        return true;
    return holder.width < ours.width || holder.height < ours.height;
}
#else
bool holderSmallerThan(juce::ComponentPeer&)
{
    return true;
}
#endif

class EmbeddedViewSync : private juce::ComponentListener, private juce::Timer
{
public:
    explicit EmbeddedViewSync(juce::Component& c) : editor(c)
    {
        editor.addComponentListener(this);
        startTimer(embeddedViewNudgeDelaysMs[0]);
    }

private:
    ~EmbeddedViewSync() override
    {
        stopTimer();
        editor.removeComponentListener(this);
    }

    void componentBeingDeleted(juce::Component&) override { delete this; }

    void timerCallback() override
    {
        auto* top = editor.getTopLevelComponent();
        auto* peer = top != nullptr ? top->getPeer() : nullptr;
        if (top != nullptr && top != &editor && top->isOnDesktop() && peer != nullptr)
        {
            if (nudges > 0 && !holderSmallerThan(*peer))
            {
                delete this;
                return;
            }
            const auto bounds = top->getBounds();
            top->setBounds(bounds.withHeight(bounds.getHeight() + 1));
            top->setBounds(bounds);
        }
        if (++nudges >= (int)std::size(embeddedViewNudgeDelaysMs))
        {
            delete this;
            return;
        }
        startTimer(embeddedViewNudgeDelaysMs[nudges] - embeddedViewNudgeDelaysMs[nudges - 1]);
    }

    juce::Component& editor;
    int nudges = 0;
};
} // namespace

void keepEmbeddedViewInSync(juce::Component& editor)
{
    new EmbeddedViewSync(editor);
}
