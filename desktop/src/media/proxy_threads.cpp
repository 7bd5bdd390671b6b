#include <pthread.h>

#include "media/proxy_run.h"
#include "support/log.h"

// The run's threads: the first one, and the spare ones that grow with the requests in progress.
namespace zephra_desktop::media {

namespace {

// The proxy's threads carry its name, so that they can be told apart (in a debugger, in /proc).
void name_proxy_thread() {
    ::pthread_setname_np(::pthread_self(), "zephra-proxy");
}

}  // namespace

void ProxyContext::Run::serve() {
    name_proxy_thread();
    accept();
    run_io(true);
    std::list<Worker> all;
    {
        std::lock_guard lock(threads_mutex);
        all.swap(workers);
    }
    for (Worker& worker : all) {
        if (worker.thread.joinable())
            worker.thread.join();
    }
    ended = true;
}

// A spare thread beyond the one that waits for events ends once the pool has not needed it for the
// idle limit, however busy the reactor is meanwhile (a watcher's ticks, a stream's sends): what one
// thread can run does not keep the others.
void ProxyContext::Run::run_io(bool first) {
    auto next_look = std::chrono::steady_clock::now() + limits.spare_thread_idle;
    while (true) {
        try {
            io.run_one_for(limits.spare_thread_idle);
        } catch (const std::exception& failure) {
            support::logger(kLogTarget)->warn("local proxy connection ended: {}", failure.what());
            continue;
        }
        if (io.stopped())
            return;
        if (first)
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_look)
            continue;
        std::lock_guard lock(threads_mutex);
        if (threads - busy > 1 && now - all_needed >= limits.spare_thread_idle) {
            --threads;
            return;
        }
        next_look = std::max(now, all_needed + limits.spare_thread_idle);
    }
}

bool ProxyContext::Run::enter_request() {
    std::lock_guard lock(threads_mutex);
    ++busy;
    if (threads <= busy + 1)
        all_needed = std::chrono::steady_clock::now();
    if (threads > busy)
        return true;
    // Threads that have ended go first.
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->done) {
            it->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
    try {
        Worker& worker = workers.emplace_back();
        try {
            worker.thread = std::thread([self = shared_from_this(), &worker] {
                name_proxy_thread();
                self->run_io(false);
                worker.done = true;
            });
        } catch (...) {
            workers.pop_back();
            throw;
        }
    } catch (const std::exception& error) {
        --busy;
        support::logger(kLogTarget)->warn("local proxy refused a connection: {}", error.what());
        return false;
    }
    ++threads;
    return true;
}

void ProxyContext::Run::leave_request() {
    std::lock_guard lock(threads_mutex);
    --busy;
}

}  // namespace zephra_desktop::media
