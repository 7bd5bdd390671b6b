#pragma once
// Runtime primitives: plain threads with blocking waits, every wait cancellable by std::stop_token.
//
// - Clock / SystemClock / ManualClock: the time source of every sleep and timer. Code that waits on a
//   fixed limit takes a Clock&, so tests drive it with ManualClock::advance() instead of waiting.
// - sleep_for(clock, d, stop): true when the time passed, false when cancelled.
// - Timer: runs a callback once after a delay on its own thread; destroying or cancel()ing it before
//   then drops the callback.
// - ThreadPool: threads taking tasks in order, fixed or growing on demand; spawn() gives a Receiver of
//   the task's result. Runtime bundles the worker pool (work that never waits) and the blocking pool
//   (work that waits); shutdown() drops what has not started and cancels what runs.
// - make_oneshot<T>(): Sender/Receiver pair. A Sender dropped without a value closes the channel; the
//   receiver then reports RecvError::Closed. send() reports false when the receiver is gone.
// - Permit: a counting permit taken without waiting (try_acquire) and given back when its guard dies.
// - FairMutex: a lock handed to waiters in arrival order; lock(stop) can give up while queued.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zephra_desktop::support {

// ---- clocks ---------------------------------------------------------------------------------------

class Clock {
  public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Blocks until now() >= deadline (true) or `stop` is requested (false).
    virtual bool wait_until(time_point deadline, std::stop_token stop) = 0;
};

class SystemClock final : public Clock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(time_point deadline, std::stop_token stop) override;
};
SystemClock& system_clock();

// A clock that only moves when told to. Sleepers wake as soon as advance() passes their deadline.
class ManualClock final : public Clock {
  public:
    time_point now() const override;
    bool wait_until(time_point deadline, std::stop_token stop) override;
    void advance(duration by);
    // Blocks until at least `count` threads sleep on this clock (so a test can advance past them).
    void wait_for_sleepers(std::size_t count);
    std::size_t sleepers() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    time_point now_{};
    std::size_t sleepers_ = 0;
};

inline bool sleep_for(Clock& clock, Clock::duration duration, std::stop_token stop = {}) {
    return clock.wait_until(clock.now() + duration, std::move(stop));
}

// ---- one-shot channel -----------------------------------------------------------------------------

enum class RecvError { Closed, Cancelled };

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { close(); }

    // Delivers the value; false when the receiver is gone or a value was sent already.
    bool send(T value) {
        if (!state_)
            return false;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_gone = true;
        if (state->receiver_gone)
            return false;
        state->value.emplace(std::move(value));
        state->ready.notify_all();
        return true;
    }
    bool receiver_gone() const {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

  private:
    void close() {
        if (!state_)
            return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_gone = true;
        state->ready.notify_all();
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Waits for the value; Closed when the sender went away without one, Cancelled on `stop`.
    std::expected<T, RecvError> recv(std::stop_token stop = {}) {
        if (!state_)
            return std::unexpected(RecvError::Closed);
        std::unique_lock lock(state_->mutex);
        bool settled =
            state_->ready.wait(lock, stop, [&] { return state_->value.has_value() || state_->sender_gone; });
        if (!settled)
            return std::unexpected(RecvError::Cancelled);
        return take(lock);
    }
    // Waits until `deadline` on `clock` at most; Cancelled when the time runs out first.
    std::expected<T, RecvError> recv_until(Clock& clock, Clock::time_point deadline,
                                           std::stop_token stop = {}) {
        std::stop_source timeout;
        std::stop_callback forward(stop, [&] { timeout.request_stop(); });
        std::jthread timer([&](std::stop_token own) {
            std::stop_source either;
            std::stop_callback a(own, [&] { either.request_stop(); });
            if (clock.wait_until(deadline, either.get_token()))
                timeout.request_stop();
        });
        auto result = recv(timeout.get_token());
        timer.request_stop();
        return result;
    }
    // The value if it is there now; Closed when it never will be, Cancelled when not yet.
    std::expected<T, RecvError> try_recv() {
        if (!state_)
            return std::unexpected(RecvError::Closed);
        std::unique_lock lock(state_->mutex);
        if (!state_->value && !state_->sender_gone)
            return std::unexpected(RecvError::Cancelled);
        return take(lock);
    }

  private:
    std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
        if (!state_->value)
            return std::unexpected(RecvError::Closed);
        T value = std::move(*state_->value);
        state_->value.reset();
        state_->sender_gone = true;
        return value;
    }
    void close() {
        if (!state_)
            return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->receiver_gone = true;
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---- thread pools ---------------------------------------------------------------------------------

template <class R>
using TaskResult = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// One piece of work for a pool. `run` gets the pool's stop token, which is requested when the pool
// shuts down; `dropped` (may be empty) runs instead of `run` when the task never starts: refused by a
// pool that is shutting down, or still queued when it shuts down.
struct Job {
    std::function<void(std::stop_token)> run;
    std::function<void()> dropped;
};

// Threads taking tasks in arrival order. Two shapes:
// - fixed: `threads` workers for the life of the pool (work that never waits);
// - growing: no thread at first, a new one whenever a task arrives and no idle thread is left to take
//   it, up to `limit` (tasks beyond it queue), and a thread idle for `idle_timeout` ends (work that
//   waits on the network, a dialog, a lock or a file).
// Threads share the pool's state, so none outlives what it touches.
class ThreadPool {
  public:
    explicit ThreadPool(std::size_t threads);
    static ThreadPool growing(std::size_t limit, std::chrono::steady_clock::duration idle_timeout);
    // Without a shutdown first: finishes the queued tasks, then waits for every thread.
    ~ThreadPool();
    ThreadPool(ThreadPool&&) noexcept = default;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task; false once the pool is shutting down (the job's `dropped` has then run).
    bool post(Job job);
    bool post(std::function<void()> task) {
        return post(Job{[task = std::move(task)](std::stop_token) { task(); }, {}});
    }

    // Runs `fn` on a thread of the pool; the receiver gets its result (std::monostate for a void
    // task), or reports Closed when the task was dropped.
    template <class F>
    auto spawn(F fn) -> Receiver<TaskResult<std::invoke_result_t<F&>>> {
        using R = std::invoke_result_t<F&>;
        auto [sender, receiver] = make_oneshot<TaskResult<R>>();
        post([fn = std::move(fn),
              sender = std::make_shared<Sender<TaskResult<R>>>(std::move(sender))]() mutable {
            if constexpr (std::is_void_v<R>) {
                fn();
                sender->send(std::monostate{});
            } else {
                sender->send(fn());
            }
        });
        return std::move(receiver);
    }

    // Refuses new tasks, drops the queued ones (each job's `dropped` runs), requests the stop token of
    // the running ones and waits up to `grace` for them to end. True when every thread has ended.
    bool shutdown(std::chrono::steady_clock::duration grace);

    std::size_t size() const;  // threads now
    std::size_t idle() const;  // threads waiting for a task
    std::size_t limit() const;
    std::stop_token stop_token() const;

    struct State;  // shared with the pool's threads

  private:
    explicit ThreadPool(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Which pool a piece of work belongs on.
enum class Pool { Worker, Blocking };

inline constexpr std::size_t kBlockingLimit = 256;
inline constexpr std::chrono::seconds kBlockingIdle{10};

// The process's pools: a fixed worker pool sized to the cores for work that never waits, and a
// growing blocking pool for work that waits, so that no waiting call holds a thread another needs.
class Runtime {
  public:
    // `workers` 0: one per core (at least two).
    explicit Runtime(std::size_t workers = 0, std::size_t blocking_limit = kBlockingLimit,
                     std::chrono::steady_clock::duration blocking_idle = kBlockingIdle);
    ThreadPool& workers() { return workers_; }
    ThreadPool& blocking() { return blocking_; }
    ThreadPool& pool(Pool which) { return which == Pool::Worker ? workers_ : blocking_; }
    // Shuts both pools down (queued tasks dropped, running ones asked to stop) and waits up to `grace`
    // in all; true when no thread of either is left.
    bool shutdown(std::chrono::steady_clock::duration grace);

  private:
    ThreadPool workers_;
    ThreadPool blocking_;
};

// ---- timers ---------------------------------------------------------------------------------------

class Timer {
  public:
    Timer() = default;
    // Runs `fn` on the timer's own thread once `delay` has passed on `clock`.
    Timer(Clock& clock, Clock::duration delay, std::function<void()> fn);
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&&) noexcept = default;
    // Cancels a timer that has not fired and waits for a running callback to return.
    ~Timer() = default;
    void cancel() { thread_.request_stop(); }

  private:
    std::jthread thread_;
};

// ---- permits and locks ----------------------------------------------------------------------------

class Permit {
  public:
    explicit Permit(std::size_t count = 1) : available_(count) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

    class Guard {
      public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_)
                owner_->release();
        }

      private:
        friend class Permit;
        explicit Guard(Permit* owner) : owner_(owner) {}
        Permit* owner_;
    };

    // Takes a permit without waiting; nothing when none is free.
    std::optional<Guard> try_acquire();
    std::size_t available() const;

  private:
    void release();
    mutable std::mutex mutex_;
    std::size_t available_;
};

// A mutex granted in the order the waiters arrived (a waiter that gives up leaves the queue).
class FairMutex {
  public:
    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock() { (void)lock(std::stop_token{}); }
    // False when `stop` was requested before the lock was granted.
    bool lock(std::stop_token stop);
    bool try_lock();
    void unlock();
    std::size_t waiting() const;  // threads queued for the lock

  private:
    struct Waiter {
        bool granted = false;
    };
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool locked_ = false;
    std::list<Waiter*> queue_;
};

}  // namespace zephra_desktop::support
