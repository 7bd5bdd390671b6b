#include "platform/window_work_queue.h"

#include <deque>
#include <utility>

namespace zephra_desktop::platform {

void when_all_settled(std::vector<std::shared_ptr<Window>> windows, Task then) {
    struct Round {
        Task then;
        std::size_t left = 0;
    };
    auto round = std::make_shared<Round>();
    round->then = std::move(then);
    round->left = windows.size() + 1;  // one more for the registration itself
    auto arrive = [round] {
        if (--round->left == 0) {
            auto last = std::move(round->then);
            last();
        }
    };
    for (const auto& window : windows)
        window->when_settled(arrive);
    arrive();
}

struct WindowWorkQueue::State : std::enable_shared_from_this<State> {
    Windows windows;
    std::deque<WindowSystem::WindowWork> pieces;
    std::size_t next = 0;  // the pieces queued Next, at the front of `pieces`
    bool busy = false;     // a piece runs, or the windows are settling after it
    bool draining = false;
    bool closed = false;

    void drain();
    void after_piece();
};

namespace {

// Finishes its piece once: when `done` is called, or when the last copy of it is dropped uncalled,
// so that a piece that loses its continuation does not hold up every later one.
class Finisher {
  public:
    explicit Finisher(std::function<void()> finish) : finish_(std::move(finish)) {}
    ~Finisher() { finish(); }
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    void finish() {
        if (auto finish = std::exchange(finish_, nullptr))
            finish();
    }

  private:
    std::function<void()> finish_;
};

}  // namespace

void WindowWorkQueue::State::drain() {
    // A piece that finishes at once comes back here through after_piece; the loop takes the next.
    if (draining)
        return;
    draining = true;
    while (!busy && !closed && !pieces.empty()) {
        auto work = std::move(pieces.front());
        pieces.pop_front();
        if (next > 0)
            --next;
        busy = true;
        std::weak_ptr<State> self = weak_from_this();
        auto finisher = std::make_shared<Finisher>([self] {
            if (auto state = self.lock())
                state->after_piece();
        });
        work([finisher] { finisher->finish(); });
    }
    draining = false;
}

void WindowWorkQueue::State::after_piece() {
    std::weak_ptr<State> self = weak_from_this();
    when_all_settled(windows ? windows() : std::vector<std::shared_ptr<Window>>{}, [self] {
        if (auto state = self.lock()) {
            state->busy = false;
            state->drain();
        }
    });
}

WindowWorkQueue::WindowWorkQueue(Windows windows) : state_(std::make_shared<State>()) {
    state_->windows = std::move(windows);
}

WindowWorkQueue::~WindowWorkQueue() {
    close();
}

void WindowWorkQueue::push(WindowSystem::WindowWork work, WindowSystem::WorkOrder order) {
    if (state_->closed)
        return;
    if (order == WindowSystem::WorkOrder::Next) {
        state_->pieces.insert(state_->pieces.begin() + static_cast<std::ptrdiff_t>(state_->next),
                              std::move(work));
        ++state_->next;
    } else {
        state_->pieces.push_back(std::move(work));
    }
    state_->drain();
}

void WindowWorkQueue::close() {
    state_->closed = true;
    // Dropped outside the state, since dropping a piece may drop a reply that answers at once.
    auto dropped = std::move(state_->pieces);
    state_->pieces.clear();
    state_->next = 0;
}

}  // namespace zephra_desktop::platform
