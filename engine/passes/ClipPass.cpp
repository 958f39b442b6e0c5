#include "../ModulePass.h"

const ModulePass clipPass{};
