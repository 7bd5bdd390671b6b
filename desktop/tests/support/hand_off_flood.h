#pragma once
// A same-user client that floods the single-instance hand-off socket: it opens connections without
// pause, sends each a partial message it never finishes, and keeps the latest 257 open.
#include <atomic>
#include <filesystem>
#include <thread>

namespace zephra_desktop::testing {

// The hand-off socket (the one "*.sock") in `dir`; empty when there is none.
std::filesystem::path hand_off_socket_in(const std::filesystem::path& dir);

class HandOffFlood {
  public:
    explicit HandOffFlood(const std::filesystem::path& socket_path);
    ~HandOffFlood() { stop(); }
    HandOffFlood(const HandOffFlood&) = delete;
    HandOffFlood& operator=(const HandOffFlood&) = delete;

    // Connections opened so far.
    int opened() const { return opened_.load(); }
    // Ends the flood and closes every connection it holds.
    void stop();

  private:
    std::atomic<bool> flooding_{true};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

}  // namespace zephra_desktop::testing
