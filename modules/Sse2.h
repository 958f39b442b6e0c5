#pragma once

#include "WidePath.h"

// The four-lane baseline kernels are written in SSE2 operations, which every x86-64 processor
// has. Elsewhere (ARM) SIMDe provides the same operations with the same results on the native
// vector unit, so those kernels keep one source.
#if BRIZZER_X86
#include <emmintrin.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/sse2.h>
#endif
