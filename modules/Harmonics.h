#pragma once

// Harmonics module (3). Its kernel is not built yet: the engine passes audio through it.
struct HarmonicsState
{
};
