#include "../ModulePass.h"

const ModulePass tapePass{};
