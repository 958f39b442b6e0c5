#include "../ModulePass.h"

const ModulePass finisherPass{};
