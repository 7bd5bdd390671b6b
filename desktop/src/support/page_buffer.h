#pragma once
// A large buffer of anonymous memory, in huge pages where the kernel has them, for data filled once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>

#include "support/bytes.h"

namespace zephra_desktop::support {

// Anonymous memory for a large buffer that is filled once (a pack file, a decoded archive). The first
// touch of each fresh page costs far more than the work done on it, so the kernel is asked for huge
// pages: one fault per 2 MiB instead of one per 4 KiB. Unmapped on destruction; move-only. Throws
// std::bad_alloc when the memory cannot be had, as any allocation would.
class PageBuffer {
  public:
    PageBuffer() = default;
    explicit PageBuffer(std::size_t size);
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<std::uint8_t> span() { return {data_, size_}; }
    ByteView view() const { return {data_, size_}; }

    // Gives the whole pages outside [offset, offset + length) back to the system. The bytes inside
    // stay where they are; afterwards data() and size() are that range.
    void keep_only(std::size_t offset, std::size_t length);
    // Unmaps everything now.
    void release();

    // Faults the pages in on a thread of its own, front to back, without changing the contents, so
    // that whoever fills the buffer finds them present: fresh pages are then paid for beside that
    // work rather than inside it. Destroying the thread stops it; it must end before the buffer is
    // released or trimmed. Small buffers get no thread.
    std::jthread populate_in_background();

  private:
    std::uint8_t* mapping_ = nullptr;  // page-aligned start of what is still mapped
    std::size_t mapped_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zephra_desktop::support
