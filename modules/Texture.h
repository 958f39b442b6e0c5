#pragma once

// Texture module (13). Its kernel is not built yet: the engine passes audio through it.
struct TextureState
{
};
