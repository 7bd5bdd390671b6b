#include "support/page_buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>

namespace zephra_desktop::support {
namespace {

TEST(PageBuffer, KeepsWhatIsWrittenWhilePagesArePopulated) {
    PageBuffer buffer((12u << 20) + 5);
    ASSERT_EQ(buffer.size(), (12u << 20) + 5);
    {
        // The population runs beside the writes and must never overwrite them.
        std::jthread populate = buffer.populate_in_background();
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer.data()[i] = static_cast<std::uint8_t>(i % 251);
    }
    for (std::size_t i = 0; i < buffer.size(); i += 997)
        ASSERT_EQ(buffer.data()[i], static_cast<std::uint8_t>(i % 251)) << i;

    // Trimmed to a range that starts and ends inside pages: the range stays, the rest goes.
    const std::size_t offset = (3u << 20) + 77;
    const std::size_t length = (4u << 20) + 1000;
    buffer.keep_only(offset, length);
    ASSERT_EQ(buffer.size(), length);
    for (std::size_t i = 0; i < length; ++i)
        ASSERT_EQ(buffer.data()[i], static_cast<std::uint8_t>((offset + i) % 251)) << i;

    PageBuffer moved = std::move(buffer);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(moved.size(), length);
    moved.keep_only(0, 0);
    EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace zephra_desktop::support
