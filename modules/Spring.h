#pragma once

// Spring module (16). Its kernel is not built yet: the engine passes audio through it.
struct SpringState
{
};
