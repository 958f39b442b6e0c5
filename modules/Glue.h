#pragma once

// Glue module (8). Its kernel is not built yet: the engine passes audio through it.
struct GlueState
{
};
