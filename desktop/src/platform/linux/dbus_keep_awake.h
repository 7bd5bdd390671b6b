#pragma once
// Keep-awake on Linux desktops: the freedesktop screen-saver inhibit (org.freedesktop.ScreenSaver
// Inhibit/UnInhibit on the session bus), which keeps the session from idling into the screen saver,
// display sleep or suspend. The inhibit is held on a connection of its own and ends with it, so a
// crashed program never leaves the machine awake.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/system.h"

struct _GDBusConnection;

namespace zephra_desktop::platform {

class DbusKeepAwake final : public KeepAwake {
  public:
    struct Options {
        std::string application = "Quillo";
        std::string reason = "Playing video";
        // The bus to use; the session bus of the environment when absent.
        std::optional<std::string> bus_address;
        std::chrono::milliseconds call_timeout{5000};
    };

    DbusKeepAwake();
    explicit DbusKeepAwake(Options options);
    // Releases an inhibit still held.
    ~DbusKeepAwake() override;
    DbusKeepAwake(const DbusKeepAwake&) = delete;
    DbusKeepAwake& operator=(const DbusKeepAwake&) = delete;

    // On: connects and inhibits (once). Off: uninhibits and closes the connection. Fails with
    // "no session bus: {}", "failed to connect to the session bus: {}", "failed to inhibit the screen
    // saver: {}" or "failed to release the screen saver inhibit: {}"; after a failed release the
    // connection is closed anyway, which ends the inhibit too.
    Result<void> set_keep_awake(bool on) override;

    bool held() const;

  private:
    void close_locked();

    Options options_;
    mutable std::mutex mutex_;
    _GDBusConnection* connection_ = nullptr;
    std::uint32_t cookie_ = 0;
};

}  // namespace zephra_desktop::platform
