/*
 * Implements the program's clocks and concurrency helpers. The system clock waits on a condition
 * variable that only its stop token wakes, while the manual clock is moved by advance and counts
 * the threads sleeping on it. ThreadPool keeps its queue, counters and stop source in a State
 * co-owned by each detached thread. A fixed pool starts its threads up front; a growing one starts
 * them in post and lets them expire when idle. Runtime pairs a fixed worker pool with a growing
 * blocking pool.
 */
#include "support/runtime.h"

#include <algorithm>
#include <system_error>

namespace zephra_desktop::support {

bool SystemClock::wait_until(time_point deadline, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // Only the stop token wakes this wait early; the predicate is re-checked on spurious wake-ups.
    never.wait_until(lock, stop, deadline, [] { return false; });
    // True when the deadline has passed, even if stop was also requested; false only when the stop
    // token ended the wait early.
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
    // Counting the sleeper and notifying lets wait_for_sleepers see it. The wait returns false
    // when stop is requested before now_ reaches the deadline.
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

// Shared by the ThreadPool object and every pool thread: threads counts live threads, idle counts
// those waiting for work, and limit caps growth.
struct ThreadPool::State {
    std::mutex mutex;
    std::condition_variable ready;  // a task arrived or the pool stops
    std::condition_variable ended;  // a thread ended
    std::deque<Job> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t limit = 1;
    std::optional<std::chrono::steady_clock::duration> idle_timeout;  // growing pools only
    bool stopping = false;
    std::stop_source stop;
};

namespace {

void pool_thread(std::shared_ptr<ThreadPool::State> state);

// Starts one more thread of the pool (counted by the caller under the lock); false when the system
// refuses.
bool start_pool_thread(const std::shared_ptr<ThreadPool::State>& state) {
    try {
        // The thread holds its own copy of the shared State, so the State outlives the ThreadPool
        // while any thread is still finishing.
        std::thread([state] { pool_thread(state); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void pool_thread(std::shared_ptr<ThreadPool::State> state) {
    auto& s = *state;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(s.mutex);
            ++s.idle;
            while (s.queue.empty() && !s.stopping) {
                if (!s.idle_timeout) {
                    s.ready.wait(lock);
                    continue;
                }
                // Only a timeout with nothing queued and no stop ends a growing pool's thread;
                // fixed pools have no timeout and wait above without limit.
                if (s.ready.wait_for(lock, *s.idle_timeout) == std::cv_status::timeout && s.queue.empty() &&
                    !s.stopping) {
                    break;
                }
            }
            --s.idle;
            // An empty queue here means an idle timeout or a stop. While stopping with jobs left,
            // threads keep running them, which is how the destructor finishes queued work.
            if (s.queue.empty()) {
                // Idle for too long, or the pool stops with nothing left to do.
                --s.threads;
                s.ended.notify_all();
                return;
            }
            job = std::move(s.queue.front());
            s.queue.pop_front();
        }
        job.run(s.stop.get_token());
    }
}

}  // namespace

ThreadPool::ThreadPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

ThreadPool::ThreadPool(std::size_t threads) : state_(std::make_shared<State>()) {
    threads = std::max<std::size_t>(threads, 1);
    state_->limit = threads;
    std::lock_guard lock(state_->mutex);
    for (std::size_t i = 0; i < threads; ++i) {
        if (start_pool_thread(state_))
            ++state_->threads;
    }
    // Starting fewer threads than asked is tolerated; only a pool with none fails.
    if (state_->threads == 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread of the pool could be started");
}

ThreadPool ThreadPool::growing(std::size_t limit, std::chrono::steady_clock::duration idle_timeout) {
    auto state = std::make_shared<State>();
    state->limit = std::max<std::size_t>(limit, 1);
    state->idle_timeout = idle_timeout;
    return ThreadPool(std::move(state));
}

ThreadPool::~ThreadPool() {
    if (!state_)
        return;
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->ready.notify_all();
    // Waits without a time limit for every thread, after the threads have run whatever is still
    // queued. A moved-from pool has no State and skips this.
    state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

bool ThreadPool::post(Job job) {
    auto& s = *state_;
    {
        std::unique_lock lock(s.mutex);
        if (!s.stopping) {
            s.queue.push_back(std::move(job));
            // Every queued task needs a thread of its own that is idle now; otherwise one more thread
            // starts, as long as the limit allows.
            if (s.queue.size() > s.idle && s.threads < s.limit && s.idle_timeout) {
                if (start_pool_thread(state_)) {
                    ++s.threads;
                } else if (s.threads == 0) {
                    // Nothing would ever take it.
                    job = std::move(s.queue.back());
                    s.queue.pop_back();
                    lock.unlock();
                    if (job.dropped)
                        job.dropped();
                    return false;
                }
            }
            s.ready.notify_one();
            return true;
        }
    }
    if (job.dropped)
        job.dropped();
    return false;
}

bool ThreadPool::shutdown(std::chrono::steady_clock::duration grace) {
    auto& s = *state_;
    std::deque<Job> unstarted;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        // Taking the queue away makes threads exit once their current job ends, instead of
        // draining it as the destructor does.
        unstarted.swap(s.queue);
    }
    s.ready.notify_all();
    s.stop.request_stop();
    for (auto& job : unstarted) {
        if (job.dropped)
            job.dropped();
    }
    unstarted.clear();
    std::unique_lock lock(s.mutex);
    // True only when every thread has ended within grace. Queued jobs were dropped above; running
    // ones only see their stop token.
    return s.ended.wait_for(lock, grace, [&] { return s.threads == 0; });
}

std::size_t ThreadPool::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t ThreadPool::idle() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

std::size_t ThreadPool::limit() const {
    return state_->limit;
}

std::stop_token ThreadPool::stop_token() const {
    return state_->stop.get_token();
}

namespace {

std::size_t default_workers() {
    // hardware_concurrency may report 0 when unknown, so at least two workers are used.
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_limit,
                 std::chrono::steady_clock::duration blocking_idle)
    : workers_(workers == 0 ? default_workers() : workers),
      blocking_(ThreadPool::growing(blocking_limit, blocking_idle)) {}

bool Runtime::shutdown(std::chrono::steady_clock::duration grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Both at once: the blocking pool's running calls start cancelling while the workers drain.
    bool blocking_done = blocking_.shutdown(std::chrono::steady_clock::duration::zero());
    // With a grace of 5 s, the blocking pool is asked to stop at once without waiting, and the
    // workers get up to 5 s. Only the time still left, clamped at zero, is then given to the
    // blocking pool, whose queue is already empty by then.
    bool workers_done = workers_.shutdown(deadline - std::chrono::steady_clock::now());
    if (!blocking_done) {
        auto left = deadline - std::chrono::steady_clock::now();
        blocking_done = blocking_.shutdown(std::max(left, std::chrono::steady_clock::duration::zero()));
    }
    return workers_done && blocking_done;
}

Timer::Timer(Clock& clock, Clock::duration delay, std::function<void()> fn) {
    auto deadline = clock.now() + delay;
    // The clock is captured by reference and must outlive the timer. Destroying the jthread
    // requests stop and joins it, so fn is skipped when that happens before the deadline.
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
    // The fast path is taken only when nobody is queued, so a newcomer cannot take the lock ahead
    // of waiters.
    if (!locked_ && queue_.empty()) {
        locked_ = true;
        return true;
    }
    Waiter self;
    auto position = queue_.insert(queue_.end(), &self);
    // self lives on this stack frame and is reached through the queue. granted is checked first,
    // so a grant that races with stop still keeps the lock.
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
    // locked_ stays true across the handoff. All waiters share one condition variable and all are
    // woken; only the granted one finds its predicate true.
    changed_.notify_all();
}

}  // namespace zephra_desktop::support
