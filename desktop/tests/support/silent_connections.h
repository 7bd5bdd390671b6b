#pragma once
// Loopback clients that connect and then go quiet, the way a hostile local process ties a server up.
#include <cstdint>
#include <string_view>
#include <vector>

namespace zephra_desktop::testing {

// A descriptor connected to 127.0.0.1:`port` (close-on-exec), or -1.
int connect_loopback(std::uint16_t port);

// `count` connections to 127.0.0.1:`port` that each send `text` (half a request head, say) and then
// nothing more; all are closed with it.
class SilentConnections {
  public:
    SilentConnections(std::uint16_t port, int count, std::string_view text);
    ~SilentConnections();
    SilentConnections(const SilentConnections&) = delete;
    SilentConnections& operator=(const SilentConnections&) = delete;

    // How many connected.
    std::size_t connected() const;

  private:
    std::vector<int> fds_;
};

}  // namespace zephra_desktop::testing
