#pragma once

// Color module (11). Its kernel is not built yet: the engine passes audio through it.
struct ColorState
{
};
