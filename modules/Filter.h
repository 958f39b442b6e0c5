#pragma once

// Filter module (20). Its kernel is not built yet: the engine passes audio through it.
struct FilterState
{
};
