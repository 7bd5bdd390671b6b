#pragma once
// An allocator whose large blocks are mappings of their own, unmapped the moment they are freed: a
// burst of large texts gives its memory back to the system at once, and the process's allocator never
// sees those blocks (so they move none of its thresholds and sit in none of its arenas).
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace zephra_desktop::support {

// Buffers about to be overwritten are not zero-filled first, as with Bytes.
template <class T>
struct MappedAllocator : DefaultInitConstruct {
    using value_type = T;
    // Smaller blocks come from the ordinary allocator: a mapping costs a system call and a page.
    static constexpr std::size_t kMappedFrom = 128 * 1024;

    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMappedFrom)
            return static_cast<T*>(::operator new(bytes));
        void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMappedFrom)
            ::operator delete(block);
        else
            ::munmap(block, bytes);
    }
    friend bool operator==(const MappedAllocator&, const MappedAllocator&) noexcept { return true; }
};

using MappedText = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;
using MappedBytes = std::vector<std::uint8_t, MappedAllocator<std::uint8_t>>;

}  // namespace zephra_desktop::support
