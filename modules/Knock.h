#pragma once

// Knock module (4). Its kernel is not built yet: the engine passes audio through it.
struct KnockState
{
};
