#include "../ModulePass.h"

const ModulePass knockPass{};
