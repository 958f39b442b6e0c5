/*
 * Moves key status from the window holding a component back to the process's main window.
 * restoreHostKeyWindow gets both handles from one KeyWindowAccess and acts only when they differ.
 * The implementation is picked at compile time: AppKit on macOS, JUCE peers elsewhere.
 */
#include "KeyWindow.h"

#if JUCE_MAC
#include <objc/message.h>
#include <objc/runtime.h>
#endif

namespace
{
#if JUCE_MAC
id send(id receiver, const char* selector)
{
    // objc_msgSend must be called through the method's own signature; this cast suits only
    // selectors without arguments, returning an object or nothing.
    return reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(receiver, sel_registerName(selector));
}

struct AppKitAccess : KeyWindowAccess
{
    void* mainWindow() override
    {
        id app = send((id)objc_getClass("NSApplication"), "sharedApplication");
        return app != nil ? (void*)send(app, "mainWindow") : nullptr;
    }
    void* windowOf(juce::Component& component) override
    {
        auto* peer = component.getPeer();
        // The peer's native handle is an NSView; one that is in no window yields nil.
        return peer != nullptr ? (void*)send((id)peer->getNativeHandle(), "window") : nullptr;
    }
    void makeKeyWindow(void* window) override { send((id)window, "makeKeyWindow"); }
};
using SystemAccess = AppKitAccess;
#else
// The first visible JUCE top-level window of this process counts as the main window.
struct JuceWindowAccess : KeyWindowAccess
{
    void* mainWindow() override
    {
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* w = juce::TopLevelWindow::getTopLevelWindow(i); w != nullptr && w->isShowing())
                return w->getPeer();
        return nullptr;
    }
    void* windowOf(juce::Component& component) override { return component.getPeer(); }
    void makeKeyWindow(void* window) override
    {
        // Only a peer that still exists is touched.
        auto* peer = static_cast<juce::ComponentPeer*>(window);
        if (juce::ComponentPeer::isValidPeer(peer)) peer->grabFocus();
    }
};
using SystemAccess = JuceWindowAccess;
#endif
} // namespace

KeyWindowAccess& KeyWindowAccess::system()
{
    // Built on first use and stateless, so all callers can share it.
    static SystemAccess access;
    return access;
}

bool restoreHostKeyWindow(juce::Component& component, KeyWindowAccess& access)
{
    auto* window = access.windowOf(component);
    if (window == nullptr) return false;
    auto* main = access.mainWindow();
    // Equal handles mean the component already sits in the main window, so focus stays put.
    if (main == nullptr || main == window) return false;
    access.makeKeyWindow(main);
    return true;
}
