#pragma once
// A dbus-daemon of the test's own on a socket in a temporary folder, so that a test never touches
// the machine's session bus; ended with the object.
#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

namespace zephra_desktop::testing {

class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

  private:
    TempDir dir_{"velune-bus"};
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace zephra_desktop::testing
