/*
 * Checks raw DEFLATE compression and inflation: round trips at levels 0 through 12 and decoding a
 * hand-built stored block. It also checks that an output buffer one byte too small is told apart
 * from corrupt or truncated data through insufficient_space, and that several threads can inflate
 * at once. inflate_raw fills a caller-sized buffer and returns the byte count.
 */
#include "support/deflate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zephra_desktop::support {
namespace {

// The pattern repeats every 251 bytes and shifts every 1000, so it compresses without being
// trivial.
Bytes sample(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i % 251) ^ (i / 1000));
    return bytes;
}

TEST(Deflate, RoundTripsAtEveryLevel) {
    const Bytes input = sample(100000);
    for (int level = 0; level <= 12; ++level) {
        Bytes packed = deflate_raw(input, level);
        // The output buffer is exactly the input size, so a full inflate leaves no room to spare.
        Bytes out(input.size());
        auto n = inflate_raw(packed, out);
        ASSERT_TRUE(n.has_value()) << level << ": " << n.error().text;
        EXPECT_EQ(*n, input.size());
        EXPECT_EQ(out, input) << level;
    }
    // Empty input compresses to a stream that inflates to 0 bytes, even with room left over.
    Bytes empty_out(4);
    EXPECT_EQ(inflate_raw(deflate_raw({}), empty_out).value(), 0u);
}

TEST(Deflate, ReadsAHandWrittenStoredBlock) {
    // Final stored block of three bytes: LEN 3, NLEN ~3, "abc".
    const Bytes stream{0x01, 0x03, 0x00, 0xfc, 0xff, 'a', 'b', 'c'};
    Bytes out(10);
    auto n = inflate_raw(stream, out);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 3u);  // room to spare: the short length is reported, not an error
    EXPECT_EQ(as_text(std::span(out).first(3)), "abc");
}

TEST(Deflate, TellsTooLittleRoomApartFromBadData) {
    const Bytes input = sample(5000);
    const Bytes packed = deflate_raw(input);

    // One byte short is a space error, not a data error, and it still carries a message.
    Bytes small(input.size() - 1);
    auto full = inflate_raw(packed, small);
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().insufficient_space);
    EXPECT_FALSE(full.error().text.empty());

    Bytes out(input.size() + 1);
    const Bytes reserved_type{0x07, 0x00};  // block type 3 does not exist
    auto bad = inflate_raw(reserved_type, out);
    ASSERT_FALSE(bad.has_value());
    EXPECT_FALSE(bad.error().insufficient_space);
    EXPECT_EQ(bad.error().text, "corrupt deflate stream");

    // NLEN is 0 instead of the complement of LEN 3, so the stored block is refused.
    const Bytes stored_bad_length{0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
    EXPECT_FALSE(inflate_raw(stored_bad_length, out).has_value());

    // Half a stream ends early with room to spare, so it must not be reported as a space error.
    auto cut = inflate_raw(ByteView(packed).first(packed.size() / 2), out);
    ASSERT_FALSE(cut.has_value());
    EXPECT_FALSE(cut.error().insufficient_space);
}

TEST(Deflate, WorksFromSeveralThreads) {
    const Bytes input = sample(20000);
    const Bytes packed = deflate_raw(input, 9);
    std::vector<std::thread> threads;
    std::atomic<int> good = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                Bytes out(input.size());
                auto n = inflate_raw(packed, out);
                if (n && *n == input.size() && out == input)
                    ++good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Four threads times 20 runs gives 80 correct inflations.
    EXPECT_EQ(good, 80);
}

}  // namespace
}  // namespace zephra_desktop::support
