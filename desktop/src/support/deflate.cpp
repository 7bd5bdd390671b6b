/*
 * Wraps libdeflate for raw DEFLATE: inflate_raw reuses one decompressor per thread and turns its
 * result code into a byte count or an InflateError, while deflate_raw allocates a compressor for
 * each call at a clamped level. A failed allocation of either stops the process.
 */
#include "support/deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zephra_desktop::support {

namespace {

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

[[noreturn]] void out_of_memory(const char* what) {
    std::fprintf(stderr, "fatal: %s failed\n", what);
    std::abort();
}

// A decompressor holds no state between calls, so each thread keeps one.
libdeflate_decompressor* thread_decompressor() {
    // Made on a thread's first call and freed when the thread ends; a failed allocation leaves it
    // null, and the check below aborts.
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor)
        out_of_memory("libdeflate_alloc_decompressor");
    return decompressor.get();
}

}  // namespace

std::expected<std::size_t, InflateError> inflate_raw(ByteView input, std::span<std::uint8_t> output) {
    std::size_t written = 0;
    // With a count pointer passed, a stream that ends before the output is full still succeeds,
    // and written is then smaller than output.size().
    libdeflate_result result = libdeflate_deflate_decompress(
        thread_decompressor(), input.data(), input.size(), output.data(), output.size(), &written);
    switch (result) {
        case LIBDEFLATE_SUCCESS:
            return written;
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return std::unexpected(InflateError{true, "insufficient output space"});
        default:
            // Also a stream cut short: its missing end-of-block code makes it invalid.
            return std::unexpected(InflateError{false, "corrupt deflate stream"});
    }
}

Bytes deflate_raw(ByteView input, int level) {
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(std::clamp(level, 0, 12)));
    if (!compressor)
        out_of_memory("libdeflate_alloc_compressor");
    // Sized for the worst case first, then shrunk to what the compressor wrote.
    Bytes out(libdeflate_deflate_compress_bound(compressor.get(), input.size()));
    std::size_t size =
        libdeflate_deflate_compress(compressor.get(), input.data(), input.size(), out.data(), out.size());
    // The bound always suffices, so a zero size cannot happen.
    out.resize(size);
    return out;
}

}  // namespace zephra_desktop::support
