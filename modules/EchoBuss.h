#pragma once

// Echo buss module (10). Its kernel is not built yet: the engine passes audio through it.
struct EchoBussState
{
};
