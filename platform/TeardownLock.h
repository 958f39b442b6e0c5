#pragma once

#include "MessageThreadHold.h"

// Holds the message thread still while an audio processor is torn down on another thread. Hosts
// may delete an instance on a thread of their own while the framework's timers of that instance
// (the parameter tree's, the engine's file poll) fire on the message thread: a callback running
// into a half-destroyed object is a crash. Declared as a processor's first member and acquired
// first thing in its destructor, it is released after every other member is gone. On the message
// thread itself, or without a message manager, it does nothing.
class TeardownLock
{
public:
    void acquire() { hold.acquire(); }

private:
    MessageThreadHold hold;
};
