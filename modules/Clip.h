#pragma once

// Clip module (19). Its kernel is not built yet: the engine passes audio through it.
struct ClipState
{
};
