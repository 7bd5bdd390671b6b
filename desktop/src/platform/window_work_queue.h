#pragma once
// The ordering rule of window work that every backend keeps (WindowSystem::queue_window_work): one
// piece at a time, in arrival order apart from the pieces queued Next, the next only once the windows
// have settled after the last.
#include <functional>
#include <memory>
#include <vector>

#include "platform/window.h"

namespace zephra_desktop::platform {

class WindowWorkQueue {
  public:
    using Windows = std::function<std::vector<std::shared_ptr<Window>>()>;
    // `windows` gives every window at the moment a piece has finished.
    explicit WindowWorkQueue(Windows windows);
    ~WindowWorkQueue();
    WindowWorkQueue(const WindowWorkQueue&) = delete;
    WindowWorkQueue& operator=(const WindowWorkQueue&) = delete;

    // Main thread.
    void push(WindowSystem::WindowWork work, WindowSystem::WorkOrder order);
    // Drops the pieces that have not started, and every later one.
    void close();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs `then` once every one of `windows` has settled (when_settled on each). One round: each window
// bounds its own wait, so a stream of later requests cannot hold `then` back.
void when_all_settled(std::vector<std::shared_ptr<Window>> windows, Task then);

}  // namespace zephra_desktop::platform
