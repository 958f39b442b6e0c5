#pragma once

#include "Sanitizers.h"

#include <cstddef>
#include <new>

// Under AddressSanitizer or ThreadSanitizer every block comes from the ordinary heap, where the
// sanitizer sees overruns and races; so does every block on systems without the call below.
#if defined(__linux__) && !BRIZZER_SANITIZED
#define BRIZZER_POPULATED_PAGES 1
#include <sys/mman.h>
#else
#define BRIZZER_POPULATED_PAGES 0
#endif

// Large per-instance buffers that a prepare writes in full (the convolution rings) would each take
// a page fault per 4 kB page on first touch: 5-30 us a page on a virtual machine, most of a second
// instance's prepare. Mapping them with their pages populated in one call costs a fraction of
// that. Smaller blocks come from the ordinary heap. The tests' allocation counter counts the
// mappings as it counts the heap's blocks.
namespace populated_pages
{
constexpr std::size_t threshold = 64 * 1024;

inline void* allocate(std::size_t bytes)
{
#if BRIZZER_POPULATED_PAGES
    if (bytes >= threshold)
    {
        void* p =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return p;
    }
#endif
    return ::operator new(bytes);
}

inline void release(void* p, std::size_t bytes) noexcept
{
    if (p == nullptr) return;
#if BRIZZER_POPULATED_PAGES
    if (bytes >= threshold)
    {
        munmap(p, bytes);
        return;
    }
#endif
    ::operator delete(p);
}
} // namespace populated_pages

template <typename T> struct PopulatedAllocator
{
    using value_type = T;

    PopulatedAllocator() noexcept = default;
    template <typename U> PopulatedAllocator(const PopulatedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > (std::size_t)-1 / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(populated_pages::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { populated_pages::release(p, n * sizeof(T)); }

    template <typename U> bool operator==(const PopulatedAllocator<U>&) const noexcept { return true; }
};
