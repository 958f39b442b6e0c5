#pragma once

#include "../../platform/WidePath.h"

// Restores the path the processor had when a test ends, whatever the test forced.
struct WidePathGuard
{
    const bool wasPortable = !widepath::active();
    ~WidePathGuard() { widepath::forcePortable(wasPortable); }
};
