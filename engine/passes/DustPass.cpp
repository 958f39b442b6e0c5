#include "../ModulePass.h"

const ModulePass dustPass{};
