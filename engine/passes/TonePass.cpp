#include "../ModulePass.h"

const ModulePass tonePass{};
