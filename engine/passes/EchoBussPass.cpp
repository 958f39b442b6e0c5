#include "../ModulePass.h"

const ModulePass echoBussPass{};
