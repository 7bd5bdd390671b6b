#include "support/runtime.h"

#include <algorithm>

namespace zephra_desktop::support {

bool SystemClock::wait_until(time_point deadline, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // Only the stop token wakes this wait early; the predicate is re-checked on spurious wake-ups.
    never.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested() || std::chrono::steady_clock::now() >= deadline;
}

SystemClock& system_clock() {
    static SystemClock clock;
    return clock;
}

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualClock::wait_until(time_point deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++sleepers_;
    changed_.notify_all();
    bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    changed_.notify_all();
    return reached;
}

void ManualClock::advance(duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
}

void ManualClock::wait_for_sleepers(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleepers_ >= count; });
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

ThreadPool::ThreadPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        workers_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_)
        worker.join();
}

bool ThreadPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
}

void ThreadPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

Timer::Timer(Clock& clock, Clock::duration delay, std::function<void()> fn) {
    auto deadline = clock.now() + delay;
    thread_ = std::jthread([&clock, deadline, fn = std::move(fn)](std::stop_token stop) {
        if (clock.wait_until(deadline, stop))
            fn();
    });
}

std::optional<Permit::Guard> Permit::try_acquire() {
    std::lock_guard lock(mutex_);
    if (available_ == 0)
        return std::nullopt;
    --available_;
    return Guard(this);
}

std::size_t Permit::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

void Permit::release() {
    std::lock_guard lock(mutex_);
    ++available_;
}

bool FairMutex::lock(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!locked_ && queue_.empty()) {
        locked_ = true;
        return true;
    }
    Waiter self;
    auto position = queue_.insert(queue_.end(), &self);
    changed_.wait(lock, stop, [&] { return self.granted; });
    if (self.granted)
        return true;
    queue_.erase(position);
    return false;
}

bool FairMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_ || !queue_.empty())
        return false;
    locked_ = true;
    return true;
}

std::size_t FairMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void FairMutex::unlock() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        locked_ = false;
        return;
    }
    // Hand the lock straight to the oldest waiter, so a newcomer cannot overtake it.
    queue_.front()->granted = true;
    queue_.pop_front();
    changed_.notify_all();
}

}  // namespace zephra_desktop::support
