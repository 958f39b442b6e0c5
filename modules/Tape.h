#pragma once

// Tape module (7). Its kernel is not built yet: the engine passes audio through it.
struct TapeState
{
};
