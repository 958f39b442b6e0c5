#pragma once

// Finisher module (9). Its kernel is not built yet: the engine passes audio through it.
struct FinisherState
{
};
