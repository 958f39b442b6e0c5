#pragma once

// Dust module (17). Its kernel is not built yet: the engine passes audio through it.
struct DustState
{
};
