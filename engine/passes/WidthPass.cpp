#include "../ModulePass.h"

const ModulePass widthPass{};
