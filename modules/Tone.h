#pragma once

// Tone module (6). Its kernel is not built yet: the engine passes audio through it.
struct ToneState
{
};
