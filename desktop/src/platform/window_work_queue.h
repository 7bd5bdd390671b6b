#pragma once
// The ordering rule of window work that every backend keeps (WindowSystem::queue_window_work): one
// piece at a time, in arrival order, the next only once the windows have settled after the last.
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
    void push(WindowSystem::WindowWork work);
    // Drops the pieces that have not started, and every later one.
    void close();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs `then` once every one of `windows` has settled: a round of when_settled on each, repeated
// until a round finds nothing waiting, since a continuation that ran meanwhile may have asked for more.
void when_all_settled(std::vector<std::shared_ptr<Window>> windows, Task then);

}  // namespace zephra_desktop::platform
