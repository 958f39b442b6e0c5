#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Keeps an editor that a host embeds in a window of its own (LV2 on Linux) at its size on the host's
// side. JUCE's X11 embedding can leave the host's holder window at 1x1 when the host reads our
// window's creation while it is busy elsewhere (the event waits in Xlib's queue and nothing wakes
// the host to read it). Shortly after the editor is shown its top-level window is nudged by one
// pixel and back, which sends the host fresh events about it; later nudges, further and further
// apart, come only while the holder is still smaller than the editor (a host busy for seconds
// reads its queue late). Owns itself: it goes away with the editor, once the holder fits, or
// after the last nudge.
void keepEmbeddedViewInSync(juce::Component& editor);

// How often and when the nudges come, for tests.
constexpr int embeddedViewNudgeDelaysMs[] = {60, 400, 1000, 2000, 4000, 8000};
