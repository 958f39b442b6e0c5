#include "../ModulePass.h"

const ModulePass presencePass{};
