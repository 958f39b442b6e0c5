#include "../ModulePass.h"

const ModulePass colorPass{};
