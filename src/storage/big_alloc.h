// An allocator for the large arrays of the hash tables that hold a whole
// network (users by nick, addresses): blocks of 4 MiB and more come from
// their own mapping, aligned to 2 MiB and marked for transparent huge pages
// where the system allows it (the whole 2 MiB pages they fill; the rest
// stays in small pages), so lookups that land anywhere in a table of
// tens of megabytes miss the TLB far less often. Smaller blocks come from
// the ordinary heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include <sys/mman.h>

// Set in a build with AddressSanitizer (g++ or clang), which brings the
// leak checker along; the record pools poison their free blocks then.
#if defined(__SANITIZE_ADDRESS__)
#define VORN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ADDRESS_SANITIZER 1
#endif
#endif

// The leak checker scans the heap, stacks and globals, not mappings of our
// own: records in these blocks hold the only pointers to some heap blocks
// (a user's channel list, long texts), so each block is made a root region
// of the scan, or those heap blocks would be reported as leaked.
#ifdef VORN_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace big_alloc_detail {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t BIG_BLOCK = std::size_t{4} << 20;

inline std::size_t mapped_size(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }

inline void* map_big(std::size_t bytes, bool huge_pages = true)
{
    std::size_t size = mapped_size(bytes);
    // Mapped with room to trim the start and end to 2 MiB boundaries.
    void* raw = ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    auto start = reinterpret_cast<std::uintptr_t>(raw);
    std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (aligned > start)
        ::munmap(raw, aligned - start);
    std::size_t tail = start + size + HUGE_PAGE - (aligned + size);
    if (tail)
        ::munmap(reinterpret_cast<void*>(aligned + size), tail);
#ifdef MADV_HUGEPAGE
    // Only the whole huge pages the block fills: a table's arrays end a
    // few bytes past a 2 MiB boundary, and a huge page there would make
    // 2 MiB resident for them.
    if (huge_pages && bytes >= HUGE_PAGE)
        ::madvise(reinterpret_cast<void*>(aligned), bytes & ~(HUGE_PAGE - 1), MADV_HUGEPAGE);
#endif
#ifdef VORN_ADDRESS_SANITIZER
    __lsan_register_root_region(reinterpret_cast<void*>(aligned), size);
#endif
    return reinterpret_cast<void*>(aligned);
}

inline void unmap_big(void* p, std::size_t bytes)
{
#ifdef VORN_ADDRESS_SANITIZER
    __lsan_unregister_root_region(p, mapped_size(bytes));
#endif
    ::munmap(p, mapped_size(bytes));
}

} // namespace big_alloc_detail

template <class T>
struct big_allocator {
    using value_type = T;

    big_allocator() = default;
    template <class U>
    big_allocator(const big_allocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        std::size_t bytes = n * sizeof(T);
        if (bytes < big_alloc_detail::BIG_BLOCK)
            return std::allocator<T>().allocate(n);
        return static_cast<T*>(big_alloc_detail::map_big(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        std::size_t bytes = n * sizeof(T);
        if (bytes < big_alloc_detail::BIG_BLOCK)
            std::allocator<T>().deallocate(p, n);
        else
            big_alloc_detail::unmap_big(p, bytes);
    }

    template <class U>
    bool operator==(const big_allocator<U>&) const noexcept
    {
        return true;
    }
};
