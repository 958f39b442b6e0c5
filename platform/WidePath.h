#pragma once

#include <atomic>

// The one place that asks which processor the code is built for. It decides between the wide
// kernels (x86 with AVX2 and FMA, compiled for them with BRIZZER_WIDE) and their portable twins.
// Every wide kernel asks `widepath::active()`; the portable twins run everywhere else, and on
// every processor when forced: by `widepath::forcePortable(true)` or by the environment variable
// BRIZZER_PORTABLE=1 (read once, at the first question), so that tests and benches can run both
// paths on one machine.
//
// It also brings in the vector operations. The four-lane baseline kernels are written in SSE2
// operations, which every x86-64 processor has; elsewhere (ARM) SIMDe provides the same operations
// with the same results on the native vector unit, so those kernels keep one source. Code for the
// wide path is guarded by BRIZZER_X86 and nothing else.

#if defined(__x86_64__) || defined(__i386__)
#define BRIZZER_X86 1
#else
#define BRIZZER_X86 0
#endif

#if BRIZZER_X86
#include <immintrin.h>
// A function compiled for the wide path; it may only run where widepath::active() said so.
#define BRIZZER_WIDE __attribute__((target("avx2,fma")))
// The same for small helpers that must inline into such functions.
#define BRIZZER_WIDE_INLINE __attribute__((always_inline, target("avx2,fma"))) inline
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/sse2.h>
#endif

namespace widepath
{
namespace detail
{
// 0 until decided, then 1 for the portable path, 2 for the wide one. Constant-initialised, so
// a question asked from another unit's static initialiser still finds it.
inline std::atomic<int> state{0};
int decide();
} // namespace detail

// True when the processor has AVX2 and FMA and the operating system saves the 256-bit registers
// on a context switch. Determined once per process.
bool supported();

// True when the wide kernels are to run: supported() and not forced portable. Cheap enough for a
// per-sample question.
inline bool active()
{
    int s = detail::state.load(std::memory_order_relaxed);
    if (s == 0) [[unlikely]]
        s = detail::decide();
    return s == 2;
}

// Forces the portable twins (true) or returns to what the processor supports (false). For tests
// and benches: switch between blocks, not while another thread processes.
void forcePortable(bool portable);

// A whole kernel compiled twice, for the baseline and for AVX2 and FMA, and the call that picks
// one: `widepath::twin<kernelBody>(arguments...)`. Each copy is flattened, so that every helper the
// body calls is inlined and compiled with that copy's instruction set; a helper left out of line
// would run the baseline's code inside the wide copy. (g++ flattens the whole call tree, clang only
// the body's own calls: there a helper needs always_inline.) Both copies do the same operations in
// the same order (the build contracts no multiply-adds), the wide one with three-operand forms and
// its rounding instructions. Where BRIZZER_X86 is 0 only the baseline copy exists.
template <auto Body> struct Twin;

template <class R, class... A, R (*Body)(A...)> struct Twin<Body>
{
    [[gnu::flatten]] static R portable(A... a) { return Body(a...); }
#if BRIZZER_X86
    [[gnu::flatten]] BRIZZER_WIDE static R wide(A... a)
    {
        return Body(a...);
    }
#endif
    R operator()(A... a) const
    {
#if BRIZZER_X86
        if (active()) return wide(a...);
#endif
        return portable(a...);
    }
};

template <auto Body> inline constexpr Twin<Body> twin{};
} // namespace widepath
