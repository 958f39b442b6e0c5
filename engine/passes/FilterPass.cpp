#include "../ModulePass.h"

const ModulePass filterPass{};
