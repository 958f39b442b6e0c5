#include "../ModulePass.h"

const ModulePass springPass{};
