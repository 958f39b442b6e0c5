#include "WidePath.h"

#include <cstdlib>
#include <cstring>

#if BRIZZER_X86
#include <cpuid.h>
#endif

namespace widepath
{
namespace
{
bool detect()
{
#if BRIZZER_X86
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((ecx & bit_AVX) == 0 || (ecx & bit_FMA) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
    // Processors with AVX and FMA but without AVX2 exist.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 || (ebx & bit_AVX2) == 0) return false;
    // The processor may have AVX while the operating system does not save the upper halves of
    // the YMM registers on a context switch; XCR0 bits 1 and 2 say that it does.
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    return (xcr0Low & 0x6u) == 0x6u;
#else
    return false;
#endif
}

bool portableAsked()
{
    const char* value = std::getenv("BRIZZER_PORTABLE");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}
} // namespace

bool supported()
{
    static const bool wide = detect();
    return wide;
}

namespace detail
{
int decide()
{
    // The environment is read once; a later forcePortable() overrides it.
    static const int initial = supported() && !portableAsked() ? 2 : 1;
    int expected = 0;
    state.compare_exchange_strong(expected, initial, std::memory_order_relaxed);
    return state.load(std::memory_order_relaxed);
}
} // namespace detail

void forcePortable(bool portable)
{
    detail::state.store(portable || !supported() ? 1 : 2, std::memory_order_relaxed);
}
} // namespace widepath
