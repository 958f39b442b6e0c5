#include "../ModulePass.h"

const ModulePass boomPass{};
