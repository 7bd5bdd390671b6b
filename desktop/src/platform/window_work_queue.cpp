#include "platform/window_work_queue.h"

#include <deque>
#include <utility>

namespace zephra_desktop::platform {

namespace {

struct Round {
    std::vector<std::shared_ptr<Window>> windows;
    Task then;
    std::size_t left = 0;
    bool registering = false;
    bool waited = false;  // a window answered later than at once
};

void run_round(const std::shared_ptr<Round>& round);

void arrive(const std::shared_ptr<Round>& round) {
    if (--round->left != 0)
        return;
    if (round->waited) {
        run_round(round);
        return;
    }
    auto then = std::move(round->then);
    then();
}

void run_round(const std::shared_ptr<Round>& round) {
    round->left = round->windows.size() + 1;  // one more for the registration itself
    round->waited = false;
    round->registering = true;
    for (const auto& window : round->windows) {
        window->when_settled([round] {
            if (!round->registering)
                round->waited = true;
            arrive(round);
        });
    }
    round->registering = false;
    arrive(round);
}

}  // namespace

void when_all_settled(std::vector<std::shared_ptr<Window>> windows, Task then) {
    auto round = std::make_shared<Round>();
    round->windows = std::move(windows);
    round->then = std::move(then);
    run_round(round);
}

struct WindowWorkQueue::State : std::enable_shared_from_this<State> {
    Windows windows;
    std::deque<WindowSystem::WindowWork> pieces;
    bool busy = false;  // a piece runs, or the windows are settling after it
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

void WindowWorkQueue::push(WindowSystem::WindowWork work) {
    if (state_->closed)
        return;
    state_->pieces.push_back(std::move(work));
    state_->drain();
}

void WindowWorkQueue::close() {
    state_->closed = true;
    // Dropped outside the state, since dropping a piece may drop a reply that answers at once.
    auto dropped = std::move(state_->pieces);
    state_->pieces.clear();
}

}  // namespace zephra_desktop::platform
