#include "../ModulePass.h"

const ModulePass texturePass{};
