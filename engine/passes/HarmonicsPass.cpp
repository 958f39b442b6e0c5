#include "../ModulePass.h"

const ModulePass harmonicsPass{};
