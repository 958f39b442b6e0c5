#pragma once

#include "MessageThreadHold.h"

#include <optional>

// Holds the message thread still while an audio processor is built on another thread. The
// framework's parameter tree starts its timer before it has made its parameters and its state
// tree; a host that creates an instance on a thread of its own while the message thread runs
// would see that timer fire into the half-built tree. Called first in a processor's construction
// and released at the end of its constructor; nested constructions on one thread hold it once.
// On the message thread itself, or without a message manager, it does nothing.
namespace construction_hold
{
inline thread_local int depth = 0;
inline thread_local std::optional<MessageThreadHold> hold;

inline void begin()
{
    if (depth++ > 0) return;
    hold.emplace();
    hold->acquire();
}

inline void end()
{
    if (depth > 0 && --depth == 0) hold.reset();
}

// For a base-class initialiser: begins the hold and passes the value through.
template <typename T> T begin(T value)
{
    begin();
    return value;
}
} // namespace construction_hold
