#pragma once

// Boom module (2). Its kernel is not built yet: the engine passes audio through it.
struct BoomState
{
};
