#pragma once

// Presence module (5). Its kernel is not built yet: the engine passes audio through it.
struct PresenceState
{
};
