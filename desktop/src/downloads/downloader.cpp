// Starting and stopping runs: the registry of records, one writer per id and destination, the queue
// of runs that wait their turn for descriptors and its keeper, and the state's end.
#include "downloads/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "downloads/download_run.h"
#include "network/user_agent.h"
#include "support/beneath.h"
#include "support/expected.h"
#include "support/unique_fd.h"
#include "support/utf8.h"
#include "windows/preferences.h"

namespace zephra_desktop::downloads {

namespace fs = std::filesystem;

namespace {

using A = DownloaderAccess;

// ---- starting and stopping runs (under the control lock) --------------------------------------------

void reap_finished(DownloaderState& state) {
    // Only runs whose thread has set the finished flag are removed. The flag is stored after
    // run_download returns, so the join here waits at most for the thread to exit.
    auto& runs = A::runs(state);
    for (auto it = runs.begin(); it != runs.end();) {
        if (it->second.finished->load()) {
            if (it->second.thread.joinable())
                it->second.thread.join();
            it = runs.erase(it);
        } else {
            ++it;
        }
    }
}

// Either side empty never matches. A run whose destination did not resolve therefore conflicts
// only through its id.
bool same_destination(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
    return a && b && preferences::same_path(a->lexically_normal(), b->lexically_normal());
}

// Marks the record `id` paused when the run `run_id` that was taken away from it still owned it.
void mark_paused(DownloaderState& state, const std::string& id, std::uint64_t run_id) {
    std::lock_guard lock(A::tasks_mutex(state));
    auto record = A::tasks(state).find(id);
    if (record != A::tasks(state).end() && record->second.run == run_id && record->second.state == "RUNNING")
        record->second.state = "PAUSED";
}

// Cancels the runs of `id` and every run writing `destination`, waits for them, and marks records
// whose run was taken away from them as paused. Runs of them that wait their turn leave the queue.
void end_conflicting_runs(DownloaderState& state, const std::string& id,
                          const std::optional<fs::path>& destination) {
    // Queued entries are cleared first so the keeper cannot launch one of them while the running
    // ones are being ended.
    auto& queue = A::queue(state);
    for (auto it = queue.begin(); it != queue.end();) {
        const auto& in = it->in;
        const std::optional<fs::path> target =
            in.destination ? std::optional<fs::path>(in.destination->full) : std::nullopt;
        if (in.id != id && !same_destination(target, destination)) {
            ++it;
            continue;
        }
        it->stop.request_stop();
        // Entries of the same id are not marked, since the caller is about to give that record a
        // new run.
        if (in.id != id)
            mark_paused(state, in.id, in.run);
        it = queue.erase(it);
        // waiting is kept equal to the number of queue entries on every removal.
        --A::waiting(state);
    }
    auto& runs = A::runs(state);
    std::vector<std::uint64_t> ended;
    // All conflicting runs are asked to stop before any is joined, so they wind down together.
    for (auto& [run_id, run] : runs) {
        if (run.id == id || same_destination(run.destination, destination)) {
            run.stop.request_stop();
            ended.push_back(run_id);
        }
    }
    // The joins guarantee that no conflicting run still writes the file once this returns.
    for (auto run_id : ended) {
        auto it = runs.find(run_id);
        if (it->second.thread.joinable())
            it->second.thread.join();
        const std::string other = it->second.id;
        runs.erase(it);
        // A cancelled run settles nothing, so without this mark another id's record would stay
        // RUNNING. mark_paused leaves it alone if it already reached DONE or ERROR or belongs to a
        // newer run.
        if (other != id)
            mark_paused(state, other, run_id);
    }
}

// Starts the run's thread, which holds `descriptors` while it works.
std::expected<void, std::string> launch_run(DownloaderState& state, const DownloadDeps& deps, RunInputs in,
                                            std::stop_source stop, support::DescriptorLease descriptors) {
    // operator[] creates the entry that reap_finished and end_conflicting_runs later find by run
    // number.
    auto& run = A::runs(state)[in.run];
    run.stop = stop;
    run.id = in.id;
    if (in.destination)
        run.destination = in.destination->full;
    auto finished = run.finished;
    // The run number is saved before `in` is moved into the thread, so the entry can be erased if
    // the thread cannot start.
    const std::uint64_t run_id = in.run;
    try {
        // The thread holds its own copy of the finished handle and sets it only after run_download
        // has returned.
        run.thread = std::thread([&state, deps, in = std::move(in), token = stop.get_token(), finished,
                                  descriptors = std::move(descriptors)]() mutable {
            run_download(state, std::move(deps), std::move(in), token, std::move(descriptors));
            finished->store(true);
        });
    } catch (const std::system_error& e) {
        A::runs(state).erase(run_id);
        return std::unexpected(fmt::format("failed to start download: {}", e.what()));
    }
    return {};
}

// Starts the run at once when its descriptors are free and none waits before it; else queues it.
std::expected<void, std::string> start_run(DownloaderState& state, const DownloadDeps& deps, RunInputs in,
                                           std::stop_source stop) {
    // A run without a destination fails at once, and takes no descriptors for it.
    if (!in.destination)
        return launch_run(state, deps, std::move(in), std::move(stop), {});
    auto& account = descriptor_accounts(deps.folders).downloads;
    auto& queue = A::queue(state);
    // A new run does not jump ahead of runs already queued on the same account, even when
    // descriptors happen to be free.
    const bool others_wait = std::any_of(queue.begin(), queue.end(),
                                         [&](const auto& queued) { return queued.account == &account; });
    if (!others_wait) {
        if (auto descriptors = account.try_take(kDownloadDescriptors))
            return launch_run(state, deps, std::move(in), std::move(stop), std::move(*descriptors));
    }
    return A::enqueue(state, deps, std::move(in), std::move(stop), account);
}

}  // namespace

std::expected<PlacedPath, std::string> resolve_destination(const DownloadDeps& deps,
                                                           std::string_view destination) {
    // The destination text is placed against the DOCUMENTS base through place_directory_path.
    return place_directory_path(deps.folders, "DOCUMENTS", destination);
}

namespace {

// A download destination names a file: the path that names a folder itself (a download folder by
// "downloads" or "downloads/", the DOCUMENTS folder by "/") would put the file in the folder's place.
std::expected<PlacedPath, std::string> resolve_download_file(const DownloadDeps& deps,
                                                             std::string_view destination) {
    auto placed = resolve_destination(deps, destination);
    // No names means the text named the base folder itself. Other resolution errors pass through
    // unchanged.
    if (placed && placed->names.empty())
        return std::unexpected(std::string(kDestinationIsFolder));
    return placed;
}

// The record's status; `pause` cancels its run first.
std::expected<DownloadStatus, std::string> record_status(DownloaderState& state, const std::string& id,
                                                         bool pause) {
    // Pausing only asks the run to stop and relabels the record; it does not wait for the thread.
    std::lock_guard lock(A::tasks_mutex(state));
    auto it = A::tasks(state).find(id);
    if (it == A::tasks(state).end())
        return std::unexpected(std::string("download task not found"));
    auto& task = it->second;
    if (pause) {
        task.cancel_token.request_stop();
        task.state = "PAUSED";
    }
    return DownloadStatus{id, task.state, task.downloaded, task.total};
}

}  // namespace

std::expected<DownloadStatus, std::string> start_download(DownloaderState& state, const DownloadDeps& deps,
                                                          const DownloadRequest& request) {
    if (support::is_blank(request.id) || support::is_blank(request.url) ||
        support::is_blank(request.destination))
        return std::unexpected(std::string("missing required download parameters"));

    std::lock_guard control(A::control(state));
    if (A::shut_down(state))
        return std::unexpected(std::string("the downloader has shut down"));
    reap_finished(state);
    auto destination = resolve_download_file(deps, request.destination);
    // Only a folder destination refuses the start. Any other resolution error still starts a run,
    // and fetch fails at once with that error, so the record reaches ERROR with a failed event.
    if (!destination && destination.error() == kDestinationIsFolder)
        return std::unexpected(destination.error());
    std::optional<fs::path> target;
    if (destination)
        target = destination->full;
    // This runs before the record is replaced, so the old run of this id is joined first. With no
    // target, only same-id runs conflict.
    end_conflicting_runs(state, request.id, target);

    std::stop_source stop;
    // Each run gets a new number; records and run entries compare it to tell whether a run still
    // owns its record. The validators are empty, so if a file already lies there, fetch asks for
    // the rest from its length without If-Range.
    RunInputs in{A::next_run(state)++,   request.id, request.url, request.headers,
                 std::move(destination), {},         {}};
    {
        std::lock_guard lock(A::tasks_mutex(state));
        DownloadTask task;
        task.id = request.id;
        task.url = request.url;
        task.destination = request.destination;
        task.headers = request.headers;
        task.state = "RUNNING";
        task.cancel_token = stop;
        task.run = in.run;
        // This replaces any earlier record of the id, along with its counts and validators.
        A::tasks(state)[request.id] = std::move(task);
    }
    VELUNE_RETURN_IF_ERROR(start_run(state, deps, std::move(in), stop));
    return DownloadStatus{request.id, "RUNNING", 0, 0};
}

std::expected<DownloadStatus, std::string> resume_download(DownloaderState& state, const DownloadDeps& deps,
                                                           const std::string& id) {
    std::lock_guard control(A::control(state));
    if (A::shut_down(state))
        return std::unexpected(std::string("the downloader has shut down"));
    reap_finished(state);
    // The tasks lock is let go before end_conflicting_runs, because mark_paused takes it again.
    std::string destination_text;
    {
        std::lock_guard lock(A::tasks_mutex(state));
        auto it = A::tasks(state).find(id);
        if (it == A::tasks(state).end())
            return std::unexpected(std::string("download task not found"));
        destination_text = it->second.destination;
    }
    auto destination = resolve_download_file(deps, destination_text);
    std::optional<fs::path> target;
    if (destination)
        target = destination->full;
    // The resume offset is the file's length once the previous run has ended, not before.
    end_conflicting_runs(state, id, target);

    std::stop_source stop;
    RunInputs in;
    in.run = A::next_run(state)++;
    in.destination = std::move(destination);
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    {
        std::lock_guard lock(A::tasks_mutex(state));
        // The record is looked up again because the tasks lock was let go in between.
        auto it = A::tasks(state).find(id);
        if (it == A::tasks(state).end())
            return std::unexpected(std::string("download task not found"));
        auto& task = it->second;
        task.cancel_token = stop;
        task.state = "RUNNING";
        task.run = in.run;
        in.id = task.id;
        in.url = task.url;
        in.headers = task.headers;
        // These validators come from the previous run's response; fetch uses them to choose
        // If-Range.
        in.etag = task.etag;
        in.last_modified = task.last_modified;
        downloaded = task.downloaded;
        total = task.total;
    }
    VELUNE_RETURN_IF_ERROR(start_run(state, deps, std::move(in), stop));
    // The counts are the record's from before this run, not the file's current length.
    return DownloadStatus{id, "RUNNING", downloaded, total};
}

std::expected<DownloadStatus, std::string> pause_download(DownloaderState& state, const std::string& id) {
    // The record's token and the queued entry's stop_source share one stop state. The keeper
    // therefore sees the request and drops the entry on its next pass.
    auto status = record_status(state, id, true);
    // A run that waits its turn leaves the queue.
    if (status)
        A::wake_keeper(state);
    return status;
}

std::expected<DownloadStatus, std::string> download_status(DownloaderState& state, const std::string& id) {
    return record_status(state, id, false);
}

std::expected<void, std::string> stop_download(DownloaderState& state, const DownloadDeps& deps,
                                               const std::string& id) {
    // There is no shut-down check, so a record can still be removed after shutdown.
    std::lock_guard control(A::control(state));
    reap_finished(state);
    std::optional<DownloadTask> removed;
    {
        std::lock_guard lock(A::tasks_mutex(state));
        auto it = A::tasks(state).find(id);
        if (it != A::tasks(state).end()) {
            removed = std::move(it->second);
            A::tasks(state).erase(it);
        }
    }
    if (!removed)
        return {};
    // The record's token shares its stop state with the run and any queued entry of it.
    removed->cancel_token.request_stop();
    auto& queue = A::queue(state);
    if (auto queued = std::find_if(queue.begin(), queue.end(),
                                   [&](const auto& entry) { return entry.in.run == removed->run; });
        queued != queue.end()) {
        queue.erase(queued);
        --A::waiting(state);
    }
    // The file is deleted only after the run has ended, so no run creates it again afterwards.
    auto& runs = A::runs(state);
    // The record was erased first, so a run ending now finds no record and settle_run sends no
    // event.
    if (auto run = runs.find(removed->run); run != runs.end()) {
        if (run->second.thread.joinable())
            run->second.thread.join();
        runs.erase(run);
    }
    // If the path no longer resolves, the record and run are gone and the error is returned
    // without deleting anything.
    VELUNE_ASSIGN_OR_RETURN(auto placed, resolve_download_file(deps, removed->destination));
    // Another download of the same file keeps it.
    std::vector<std::string> others;
    {
        std::lock_guard lock(A::tasks_mutex(state));
        for (const auto& [other_id, task] : A::tasks(state))
            others.push_back(task.destination);
    }
    // The file is kept whenever any remaining record resolves to the same path.
    for (const auto& other : others) {
        auto other_path = resolve_download_file(deps, other);
        if (other_path && same_destination(other_path->full, placed.full))
            return {};
    }
    // Removed where the run wrote it: beneath its folder, a link in its place removed, not followed.
    const int base = ::open(placed.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        return {};
    support::UniqueFd base_fd(base);
    auto folder = support::open_beneath(base, placed.parent_relative(), O_PATH | O_DIRECTORY);
    struct stat info {};
    const std::string& name = placed.names.back();
    // Directories are left; any other entry, a link included, is unlinked, and the result is
    // ignored.
    if (folder && ::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(info.st_mode))
        ::unlinkat(folder->get(), name.c_str(), 0);
    return {};
}

DownloaderState::DownloaderState(std::shared_ptr<user_agent::PlaybackUserAgent> playback_agent,
                                 DownloaderLimits limits)
    : playback_agent_(std::move(playback_agent)), limits_(limits) {}

// shutdown may run twice: the second call finds the queue, runs and listeners empty and the keeper
// already joined.
DownloaderState::~DownloaderState() {
    shutdown();
}

void DownloaderState::shutdown() {
    {
        std::lock_guard control(control_);
        shut_down_ = true;
        // Waiting runs end their wait without an event.
        for (auto& queued : queue_)
            queued.stop.request_stop();
        queue_.clear();
        waiting_ = 0;
        for (auto& [id, run] : runs_)
            run.stop.request_stop();
        // All runs are stopped first and then joined, so no join waits on a run not yet asked to
        // stop.
        for (auto& [id, run] : runs_)
            if (run.thread.joinable())
                run.thread.join();
        runs_.clear();
    }
    // The keeper takes the control lock: it is ended outside it.
    if (keeper_.joinable()) {
        // The stop ends the keeper's idle wait on wake_changed_, and its stop callback ends a
        // timed sleep.
        keeper_.request_stop();
        keeper_.join();
    }
    // Listeners are dropped only after the keeper has ended, so no account is left listening once
    // shutdown returns.
    std::lock_guard control(control_);
    for (const auto& [account, listener] : listened_)
        account->unlisten(listener);
    listened_.clear();
}

// wake_ ends the idle wait and woken_ ends a timed sleep. Both are set under wake_mutex_ so
// keep_queue's reset cannot interleave with them.
void DownloaderState::wake_keeper() {
    {
        std::lock_guard lock(wake_mutex_);
        wake_ = true;
        woken_.request_stop();
    }
    wake_changed_.notify_all();
}

std::expected<void, std::string> DownloaderAccess::enqueue(DownloaderState& s, const DownloadDeps& deps,
                                                           RunInputs in, std::stop_source stop,
                                                           support::DescriptorAccount& account) {
    // The keeper starts with the first queued run and runs until shutdown.
    if (!s.keeper_.joinable()) {
        // One program has one clock: the first queued run's is the keeper's.
        support::Clock& clock = deps.facts.clock;
        try {
            s.keeper_ = std::jthread([&s, &clock](std::stop_token ending) { s.keep_queue(clock, ending); });
        } catch (const std::system_error& e) {
            return std::unexpected(fmt::format("failed to start download: {}", e.what()));
        }
        // clock_ only dates the deadlines of new entries; the keeper keeps the clock it was
        // started with.
        s.clock_ = &clock;
    }
    // One listener per account, however many entries wait on it.
    const bool listened = std::any_of(s.listened_.begin(), s.listened_.end(),
                                      [&](const auto& entry) { return entry.first == &account; });
    if (!listened)
        s.listened_.emplace_back(&account, account.listen([&s] { s.wake_keeper(); }));
    // seen_given_back records the account's counter now, and the deadline starts a full patience
    // from now.
    s.queue_.push_back(DownloaderState::Queued{std::move(in), deps, std::move(stop), &account,
                                               account.given_back(),
                                               s.clock_->now() + s.limits_.descriptor_patience});
    ++s.waiting_;
    // The keeper is woken so it tries the new entry at once, since descriptors may have come free
    // since start_run looked.
    s.wake_keeper();
    return {};
}

// Each pass publishes a fresh woken_ with wake_ cleared before serving. A wake arriving during
// serve_queue therefore stops that source, and the sleep after it returns at once.
void DownloaderState::keep_queue(support::Clock& clock, std::stop_token ending) {
    while (!ending.stop_requested()) {
        // A wake-up from here on, during the look or before the sleep, ends the sleep that follows.
        std::stop_source woken;
        {
            std::lock_guard lock(wake_mutex_);
            wake_ = false;
            woken_ = woken;
        }
        const auto next = serve_queue(clock);
        // No deadline means nothing waits; the keeper sleeps until wake_ is set or the keeper is
        // ending.
        if (!next) {
            std::unique_lock lock(wake_mutex_);
            wake_changed_.wait(lock, ending, [&] { return wake_; });
            continue;
        }
        // This ties the keeper's ending to the sleep, so shutdown does not wait out a deadline.
        std::stop_callback end_sleep(ending, [woken]() mutable { woken.request_stop(); });
        clock.wait_until(*next, woken.get_token());
    }
}

// Returns the earliest deadline among entries left waiting, or nothing when none wait or the state
// has shut down.
std::optional<support::Clock::time_point> DownloaderState::serve_queue(support::Clock& clock) {
    // Runs that end while waiting, with their failure.
    std::vector<std::pair<Queued, std::string>> ended;
    std::optional<support::Clock::time_point> next;
    {
        std::lock_guard control(control_);
        if (shut_down_)
            return std::nullopt;
        reap_finished(*this);
        const auto now = clock.now();
        // Served in turn: once one of an account's entries does not fit, the later ones wait too.
        std::vector<support::DescriptorAccount*> full;
        for (auto it = queue_.begin(); it != queue_.end();) {
            auto& queued = *it;
            // Paused or stopped while it waited: it ends without an event.
            if (queued.stop.stop_requested()) {
                it = queue_.erase(it);
                --waiting_;
                continue;
            }
            // Each give back starts the patience again.
            if (const auto given_back = queued.account->given_back(); given_back != queued.seen_given_back) {
                queued.seen_given_back = given_back;
                queued.deadline = now + limits_.descriptor_patience;
            }
            // Once an account fails to give descriptors, later entries of that account are not
            // tried this pass. Descriptors freed in the meantime then go to the earlier entry next
            // pass.
            if (std::find(full.begin(), full.end(), queued.account) == full.end()) {
                if (auto descriptors = queued.account->try_take(kDownloadDescriptors)) {
                    auto started =
                        launch_run(*this, queued.deps, queued.in, queued.stop, std::move(*descriptors));
                    // A launch failure is settled as a failed run, but only after the control lock
                    // is let go. The entry leaves the queue either way.
                    if (!started)
                        ended.emplace_back(std::move(queued), started.error());
                    it = queue_.erase(it);
                    --waiting_;
                    continue;
                }
                full.push_back(queued.account);
            }
            // Deadlines are checked even for entries whose account is full, which is how a wait
            // ends without descriptors.
            if (now >= queued.deadline) {
                const auto patience = std::chrono::duration<double>(limits_.descriptor_patience).count();
                std::string text =
                    fmt::format("download waiting for descriptors: none came free within {:g} s; {}",
                                patience, queued.account->shortage());
                ended.emplace_back(std::move(queued), std::move(text));
                it = queue_.erase(it);
                --waiting_;
                continue;
            }
            // next ends up as the earliest deadline among the entries still waiting.
            next = next ? std::min(*next, queued.deadline) : queued.deadline;
            ++it;
        }
        // An account none waits on any more is no longer listened to.
        std::erase_if(listened_, [&](const auto& entry) {
            const bool waited_on = std::any_of(queue_.begin(), queue_.end(), [&](const auto& queued) {
                return queued.account == entry.first;
            });
            if (!waited_on)
                entry.first->unlisten(entry.second);
            return !waited_on;
        });
    }
    // Settling takes the tasks lock and emits failed events, and is done without the control lock
    // held.
    for (auto& [queued, text] : ended)
        settle_run(*this, queued.deps, queued.in, failed(std::move(text)));
    return next;
}

// Returns a copy taken under the tasks lock, so it stays stable while runs keep updating the
// record.
std::optional<DownloadTask> DownloaderState::task(const std::string& id) const {
    std::lock_guard lock(tasks_mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end())
        return std::nullopt;
    return it->second;
}

}  // namespace zephra_desktop::downloads
