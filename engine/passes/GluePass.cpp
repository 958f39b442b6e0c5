#include "../ModulePass.h"

const ModulePass gluePass{};
