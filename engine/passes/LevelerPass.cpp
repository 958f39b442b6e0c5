#include "../ModulePass.h"

const ModulePass levelerPass{};
