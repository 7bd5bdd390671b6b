#pragma once
// What the descriptors of this process are, by kind, read from /proc: for tests that count what a
// part of the program holds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace zephra_desktop::testing {

struct DescriptorCensus {
    std::size_t total = 0;
    std::size_t null_device = 0;  // "/dev/null"
    std::size_t below = 0;        // files and folders below the folder asked about
    std::size_t connections = 0;  // TCP sockets whose peer is the port asked about (this side's ends)
    std::size_t pair_ends = 0;    // unix sockets (the ends of socket pairs: libcurl's wake-up pairs)
    std::size_t other = 0;
};

// The descriptors open now. `folder`: what counts as below; `port`: the peer whose connections count.
DescriptorCensus take_descriptor_census(const std::optional<std::filesystem::path>& folder,
                                        std::optional<std::uint16_t> port);

}  // namespace zephra_desktop::testing
