#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Gives key-window status back to the host's main window after one of our in-view dialogs closes,
// when our view sits in a window of its own. Windows are opaque handles: NSWindow on macOS, a JUCE
// peer elsewhere.
struct KeyWindowAccess
{
    virtual ~KeyWindowAccess() = default;
    // The host application's main window, or null where it cannot be reached.
    virtual void* mainWindow() = 0;
    // The window that holds the component's native view, or null when it has none.
    virtual void* windowOf(juce::Component& component) = 0;
    virtual void makeKeyWindow(void* window) = 0;

    // macOS: the AppKit calls through the Objective-C runtime. Linux and Windows: JUCE's own
    // top-level windows of this process, which is all JUCE can reach; a foreign host's window is
    // out of reach, so nothing happens there.
    static KeyWindowAccess& system();
};

// When the component sits in a native window and the host's main window exists and is another
// window, makes that main window the key window. Returns whether it did.
bool restoreHostKeyWindow(juce::Component& component, KeyWindowAccess& access = KeyWindowAccess::system());
