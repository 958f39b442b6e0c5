#pragma once

// Width module (15). Its kernel is not built yet: the engine passes audio through it.
struct WidthState
{
};
