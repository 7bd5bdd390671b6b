// The platform contract on the fake platform that the program's unit tests run on.
#include <chrono>
#include <functional>

#include "support/fake_platform.h"
#include "support/platform_contract.h"

namespace zephra_desktop::testing {

class FakeDriver {
  public:
    // The window manager answers on the loop's turn, as a real one answers over the display.
    FakeDriver() { fake_.window_manager_lag = true; }

    platform::Platform& platform() { return fake_; }

    bool spin_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Posted work first: what arrives meanwhile is there before the window manager answers.
            const int ran = fake_.run_posted();
            if (!fake_.answer_window_manager() && ran == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The fake's dialogs wait in its request lists until the test answers them.
    bool answer_message_ok() {
        if (fake_.messages.empty())
            return false;
        fake_.answer_message(fake_.messages.size() - 1,
                             platform::MessageAnswer{platform::MessageAnswer::Kind::Ok, ""});
        return true;
    }

    bool cancel_pick() {
        if (fake_.picks.empty())
            return false;
        fake_.answer_pick(fake_.picks.size() - 1, std::nullopt);
        return true;
    }

  private:
    FakePlatform fake_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, PlatformContract, ::testing::Types<FakeDriver>);

}  // namespace zephra_desktop::testing
