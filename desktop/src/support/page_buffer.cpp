/*
 * Backs PageBuffer with anonymous mmap memory, aligning buffers of 2 MiB or more to a huge-page
 * boundary and hinting the kernel to use huge pages. mapping_ and mapped_ track the page-aligned
 * region still mapped, while data_ and size_ track the usable bytes inside it. keep_only shrinks
 * the mapping around a subrange, and release unmaps it all; the destructor and move assignment
 * both go through release.
 */
#include "support/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

namespace zephra_desktop::support {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t page_size() {
    // Queried once and cached for the life of the process.
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t round_up(std::size_t value, std::size_t step) {
    // Rounds up to a multiple of step: round_up(5000, 4096) gives 8192.
    return (value + step - 1) / step * step;
}

}  // namespace

PageBuffer::PageBuffer(std::size_t size) {
    if (size == 0)
        return;
    std::size_t length = round_up(size, page_size());
    const bool huge = length >= kHugePage;
    if (huge) {
        // A partly used last 2 MiB is faulted in 4 KiB pages. Taking it whole costs memory, so only
        // when that is small beside the buffer.
        const std::size_t whole = round_up(length, kHugePage);
        // A length of 63 MiB rounds to 64 MiB, since the extra 1 MiB is within 63/32, about 1.97
        // MiB. A length of 3 MiB stays as it is, since the extra 1 MiB exceeds 96 KiB.
        if (whole - length <= length / 32)
            length = whole;
    }
    // Mapped with room to spare, so that the start can sit on a huge-page boundary.
    const std::size_t spare = huge ? kHugePage : 0;
    void* raw = ::mmap(nullptr, length + spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    auto* base = static_cast<std::uint8_t*>(raw);
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    // head is the distance to the next 2 MiB boundary, always less than the spare. The unaligned
    // prefix and the rest of the spare past the end are unmapped, leaving exactly `length` bytes
    // starting on the boundary. When the mapping already lands aligned, head is 0 and the whole
    // spare is dropped from the tail.
    const std::size_t head = huge ? round_up(address, kHugePage) - address : 0;
    if (head > 0)
        ::munmap(base, head);
    if (spare - head > 0)
        ::munmap(base + head + length, spare - head);
    mapping_ = base + head;
    mapped_ = length;
    data_ = mapping_;
    size_ = size;
    // Only a hint: without huge pages the buffer works the same, more slowly.
    if (huge)
        ::madvise(mapping_, mapped_, MADV_HUGEPAGE);
}

PageBuffer::~PageBuffer() {
    release();
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        release();
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void PageBuffer::keep_only(std::size_t offset, std::size_t length) {
    offset = std::min(offset, size_);
    length = std::min(length, size_ - offset);
    if (length == 0) {
        release();
        return;
    }
    std::uint8_t* keep_begin = data_ + offset;
    const auto page = page_size();
    const auto begin_address = reinterpret_cast<std::uintptr_t>(keep_begin);
    // Widens the kept range to whole pages. With data_ at a page start, offset 5000 and length 100
    // on 4 KiB pages keep the page from 4096 to 8192 and unmap everything before and after it.
    auto* first_page = reinterpret_cast<std::uint8_t*>(begin_address / page * page);
    auto* end_page = reinterpret_cast<std::uint8_t*>(round_up(begin_address + length, page));
    if (first_page > mapping_)
        ::munmap(mapping_, static_cast<std::size_t>(first_page - mapping_));
    std::uint8_t* mapping_end = mapping_ + mapped_;
    if (end_page < mapping_end)
        ::munmap(end_page, static_cast<std::size_t>(mapping_end - end_page));
    mapping_ = first_page;
    mapped_ = static_cast<std::size_t>(end_page - first_page);
    data_ = keep_begin;
    size_ = length;
}

void PageBuffer::release() {
    if (mapping_ != nullptr)
        ::munmap(mapping_, mapped_);
    mapping_ = nullptr;
    mapped_ = 0;
    data_ = nullptr;
    size_ = 0;
}

std::jthread PageBuffer::populate_in_background() {
#ifdef MADV_POPULATE_WRITE
    // Below 4 MiB no thread starts and an empty jthread is returned, as happens when
    // MADV_POPULATE_WRITE is not defined.
    if (mapped_ < 2 * kHugePage)
        return {};
    // The start and length are copied at this call, and stop is checked between 2 MiB steps.
    return std::jthread([start = mapping_, length = mapped_](std::stop_token stop) {
        for (std::size_t at = 0; at < length && !stop.stop_requested(); at += kHugePage) {
            // Fails on kernels without it (EINVAL); the pages are then faulted by whoever writes them.
            if (::madvise(start + at, std::min(kHugePage, length - at), MADV_POPULATE_WRITE) != 0)
                return;
        }
    });
#else
    return {};
#endif
}

}  // namespace zephra_desktop::support
