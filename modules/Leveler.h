#pragma once

// Leveler module (1). Its kernel is not built yet: the engine passes audio through it.
struct LevelerState
{
};
