// Counts the heap allocations of the calling thread while a counter is armed, and refuses its
// requests past a cap: operator new and, outside sanitizer builds, the C allocator and the page
// mappings are replaced for the whole test binary.
#include "../platform/Sanitizers.h"
#include "TestHelpers.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/types.h>

#if !BRIZZER_SANITIZED && defined(__GLIBC__)
#define COUNT_C_ALLOCATOR 1 // operator new reaches malloc, which counts
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#define COUNT_C_ALLOCATOR 0 // the sanitizers' heap serves every block, populated pages included
#endif

namespace
{
thread_local bool countingAllocations = false;
thread_local long allocationCount = 0;
thread_local long writeCount = 0;
[[maybe_unused]] constexpr bool newCounts = COUNT_C_ALLOCATOR == 0;
thread_local std::size_t allocationCap = SIZE_MAX;
thread_local long refusedAllocations = 0;

// Whether a request of this size goes past the calling thread's cap (and counts it when it does).
[[maybe_unused]] bool pastCap(std::size_t size)
{
    if (size <= allocationCap) return false;
    ++refusedAllocations;
    return true;
}

[[maybe_unused]] bool pastCap(std::size_t count, std::size_t size)
{
    return size != 0 && (count > SIZE_MAX / size || pastCap(count * size));
}
} // namespace

// ThreadSanitizer's runtime defines operator new itself and lets no program replace it; its
// allocator's hooks count instead (no cap there).
#if BRIZZER_THREAD_SANITIZED
extern "C" void __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                          void (*)(const volatile void*));
namespace
{
void countAllocation(const volatile void*, std::size_t)
{
    if (countingAllocations) ++allocationCount;
}
void countRelease(const volatile void* p)
{
    if (countingAllocations && p != nullptr) ++allocationCount;
}
const bool hooksInstalled = (__sanitizer_install_malloc_and_free_hooks(countAllocation, countRelease), true);
} // namespace
#else
void* operator new(std::size_t size)
{
    if (newCounts && countingAllocations) ++allocationCount;
    if (pastCap(size)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    if (newCounts && countingAllocations) ++allocationCount;
    if (pastCap(size)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// The nothrow forms (std::stable_sort's buffer, for one) must come from the same heap as the
// delete above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (newCounts && countingAllocations) ++allocationCount;
    if (pastCap(size)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (newCounts && countingAllocations) ++allocationCount;
    if (pastCap(size)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* p) noexcept
{
    if (newCounts && countingAllocations && p != nullptr) ++allocationCount;
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    if (newCounts && countingAllocations && p != nullptr) ++allocationCount;
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    operator delete[](p);
}
#endif

// The C allocator too: JUCE's HeapBlock, FFTW and aligned buffers bypass operator new. glibc's
// own entry points stay reachable under their __libc_ names. Sanitizer builds keep their own
// interceptors.
#if COUNT_C_ALLOCATOR
extern "C"
{
    void* __libc_malloc(std::size_t);
    void* __libc_calloc(std::size_t, std::size_t);
    void* __libc_realloc(void*, std::size_t);
    void* __libc_memalign(std::size_t, std::size_t);
    void __libc_free(void*);

    void* malloc(std::size_t size)
    {
        if (countingAllocations) ++allocationCount;
        if (pastCap(size)) return nullptr;
        return __libc_malloc(size);
    }

    void* calloc(std::size_t count, std::size_t size)
    {
        if (countingAllocations) ++allocationCount;
        if (pastCap(count, size)) return nullptr;
        return __libc_calloc(count, size);
    }

    void* realloc(void* p, std::size_t size)
    {
        if (countingAllocations) ++allocationCount;
        if (pastCap(size)) return nullptr;
        return __libc_realloc(p, size);
    }

    void free(void* p)
    {
        if (countingAllocations && p != nullptr) ++allocationCount;
        __libc_free(p);
    }

    void* memalign(std::size_t alignment, std::size_t size)
    {
        if (countingAllocations) ++allocationCount;
        if (pastCap(size)) return nullptr;
        return __libc_memalign(alignment, size);
    }

    void* aligned_alloc(std::size_t alignment, std::size_t size)
    {
        return memalign(alignment, size);
    }

    int posix_memalign(void** out, std::size_t alignment, std::size_t size)
    {
        void* p = memalign(alignment, size);
        if (p == nullptr) return 12; // ENOMEM
        *out = p;
        return 0;
    }

    // A message posted to the framework's message thread wakes it through a pipe.
    ssize_t __write(int, const void*, std::size_t);
    ssize_t write(int fd, const void* data, std::size_t size)
    {
        if (countingAllocations) ++writeCount;
        return __write(fd, data, size);
    }

    // Mapped memory too: large buffers come from populated pages (platform/PopulatedPages.h).
    void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset)
    {
        if (countingAllocations) ++allocationCount;
        return (void*)syscall(SYS_mmap, address, length, protection, flags, fd, offset);
    }

    int munmap(void* address, std::size_t length)
    {
        if (countingAllocations) ++allocationCount;
        return (int)syscall(SYS_munmap, address, length);
    }
}
#endif

namespace testutil
{
AllocationCounter::AllocationCounter()
{
    allocationCount = 0;
    writeCount = 0;
    countingAllocations = true;
}

AllocationCounter::~AllocationCounter()
{
    countingAllocations = false;
}

long AllocationCounter::count() const
{
    return allocationCount;
}

long AllocationCounter::writes() const
{
    return writeCount;
}

AllocationCap::AllocationCap(std::size_t maxBytes)
{
    refusedAllocations = 0;
    allocationCap = maxBytes;
}

AllocationCap::~AllocationCap()
{
    allocationCap = SIZE_MAX;
}

long AllocationCap::refused() const
{
    return refusedAllocations;
}
} // namespace testutil
