// The download engine: the registry of records, the runs that fetch them, their file sink and events.
#include "downloads/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "network/user_agent.h"
#include "support/beneath.h"
#include "support/bytes.h"
#include "support/expected.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/unique_fd.h"
#include "support/utf8.h"
#include "windows/preferences.h"

namespace zephra_desktop::downloads {

namespace fs = std::filesystem;
namespace http = support::http;

struct RunInputs;

// The internals the free functions below reach.
struct DownloaderAccess {
    static auto& tasks_mutex(DownloaderState& s) { return s.tasks_mutex_; }
    static auto& tasks(DownloaderState& s) { return s.tasks_; }
    static auto& control(DownloaderState& s) { return s.control_; }
    static auto& runs(DownloaderState& s) { return s.runs_; }
    static auto& next_run(DownloaderState& s) { return s.next_run_; }
    static bool shut_down(DownloaderState& s) { return s.shut_down_; }
    static auto& client(DownloaderState& s) { return s.client_; }
    static auto& agent(DownloaderState& s) { return *s.playback_agent_; }
    static const auto& limits(DownloaderState& s) { return s.limits_; }
    static auto& queue(DownloaderState& s) { return s.queue_; }
    static auto& waiting(DownloaderState& s) { return s.waiting_; }
    static std::expected<void, std::string> enqueue(DownloaderState& s, const DownloadDeps& deps,
                                                    RunInputs in, std::stop_source stop,
                                                    support::DescriptorAccount& account);
    static void wake_keeper(DownloaderState& s) { s.wake_keeper(); }
};

namespace {

using A = DownloaderAccess;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// A header value as the range check reads it: empty when it holds a byte outside tab and 0x20-0x7E.
std::string_view visible_header(const http::ResponseHead& head, std::string_view name) {
    auto value = head.header(name);
    if (!value)
        return {};
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return {};
    return *value;
}

}  // namespace

// ---- the run ---------------------------------------------------------------------------------------

struct RunInputs {
    std::uint64_t run = 0;
    std::string id;
    std::string url;
    HeaderMap headers;
    std::expected<PlacedPath, std::string> destination;
    std::string etag;
    std::string last_modified;
};

// A run that waits its turn for descriptors: what starts it, and how long it may still wait.
struct DownloaderState::Queued {
    RunInputs in;
    DownloadDeps deps;
    std::stop_source stop;
    support::DescriptorAccount* account = nullptr;
    std::uint64_t seen_given_back = 0;  // the account's gives back when the patience last started
    std::chrono::steady_clock::time_point deadline;
};

namespace {

struct Outcome {
    enum class Kind { Completed, Cancelled, Failed } kind = Kind::Failed;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::string error;
};

Outcome failed(std::string text) {
    return {Outcome::Kind::Failed, 0, 0, std::move(text)};
}

// Updates the record (when this run still owns it) and tells the web views.
void report_download_progress(DownloaderState& state, const DownloadDeps& deps, std::uint64_t run,
                              const std::string& id, std::uint64_t downloaded, std::uint64_t total) {
    {
        std::lock_guard lock(A::tasks_mutex(state));
        auto& tasks = A::tasks(state);
        auto it = tasks.find(id);
        if (it == tasks.end() || it->second.run != run)
            return;
        it->second.downloaded = downloaded;
        it->second.total = total;
    }
    if (deps.emit)
        deps.emit(std::string(kProgressEvent), download_progress(id, downloaded, total));
}

// True when the destination, resolved afresh beneath its base, is the regular file (`device`,
// `inode`) of `length` bytes.
bool is_destination(const PlacedPath& placed, dev_t device, ino_t inode, std::uint64_t length) {
    const int base = ::open(placed.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        return false;
    support::UniqueFd base_fd(base);
    auto file = support::open_beneath(base, placed.relative(), O_PATH | O_NOFOLLOW);
    struct stat info {};
    if (!file || ::fstat(file->get(), &info) != 0)
        return false;
    return S_ISREG(info.st_mode) && info.st_dev == device && info.st_ino == inode &&
           static_cast<std::uint64_t>(info.st_size) == length;
}

class FileSink final : public http::ResponseHandler {
  public:
    FileSink(DownloaderState& state, const DownloadDeps& deps, const RunInputs& in, const fs::path& path,
             int folder_fd, std::string name, std::uint64_t resume_offset)
        : state_(state),
          deps_(deps),
          in_(in),
          path_(path),
          folder_fd_(folder_fd),
          name_(std::move(name)),
          resume_offset_(resume_offset),
          clock_(deps.facts.clock) {}
    ~FileSink() override {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool on_head(const http::ResponseHead& head) override {
        // Pause then resume of a finished file asks for bytes past its end: a 416 whose range names
        // exactly that length means there is nothing left to fetch.
        if (head.status == 416 && resume_offset_ > 0 &&
            range_says_complete(visible_header(head, "Content-Range"), resume_offset_)) {
            already_complete_ = true;
            return false;
        }
        if (head.status < 200 || head.status > 299)
            return fail(fmt::format("download HTTP {}", head.status));
        auto declared = head.content_length();
        // A 206 holds the bytes from the offset asked for to the end: to a request without a range
        // (offset 0) only the whole file is accepted, never a part of it taken for the file.
        if (head.status == 206) {
            auto remaining = check_resume_range(visible_header(head, "Content-Range"), resume_offset_);
            if (!remaining)
                return fail(remaining.error());
            if (declared && *declared != *remaining)
                return fail(std::string(kResumeLengthMismatch));
            declared = *remaining;
            start_offset_ = resume_offset_;
        }
        declared_ = declared.has_value();
        total_ = support::saturating_add(start_offset_, declared.value_or(0));
        if (auto room = validate_download_directory(deps_.folders, path_, declared.value_or(0)); !room)
            return fail(room.error());

        // Never opened for append and never through a link: the run writes at its own offsets. Not
        // blocking, so a FIFO in the file's place fails here instead of waiting for a reader, and
        // only a regular file (which ignores O_NONBLOCK) is written.
        fd_ = ::openat(folder_fd_, name_.c_str(),
                       O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
        if (fd_ < 0)
            return fail("cannot create download destination: " + support::describe_os_error(errno));
        struct stat info {};
        if (::fstat(fd_, &info) != 0)
            return fail("cannot create download destination: " + support::describe_os_error(errno));
        if (!S_ISREG(info.st_mode))
            return fail("cannot create download destination: not a regular file");
        device_ = info.st_dev;
        inode_ = info.st_ino;
        // Cut only a file longer than where the run starts. A truncation of a file that is already
        // empty is no harmless no-op on ext4: it marks the file as replaced by truncation, and its
        // close then starts write-back of everything written since (half a second per GiB).
        if (static_cast<std::uint64_t>(info.st_size) != start_offset_ &&
            ::ftruncate(fd_, static_cast<off_t>(start_offset_)) != 0)
            return fail("cannot create download destination: " + support::describe_os_error(errno));
        remember_validators(head);
        downloaded_ = start_offset_;
        return true;
    }

    bool on_body(support::ByteView bytes) override {
        // Nothing past the declared end reaches the file: the run fails as incomplete, and the
        // resume that follows must find the file no longer than the source.
        const bool overrun = declared_ && bytes.size() > total_ - downloaded_;
        if (overrun)
            bytes = bytes.first(static_cast<std::size_t>(total_ - downloaded_));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const off_t offset = static_cast<off_t>(downloaded_ + done);
            ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail("download write failed: " + support::describe_os_error(errno));
            if (n == 0)
                return fail("download write failed: failed to write whole buffer");
            done += static_cast<std::size_t>(n);
        }
        downloaded_ = support::saturating_add(downloaded_, bytes.size());
        if (overrun)
            return fail(std::string(kIncomplete));
        const auto now = clock_.now();
        if (!last_report_ || now - *last_report_ >= A::limits(state_).report_interval) {
            last_report_ = now;
            report_download_progress(state_, deps_, in_.run, in_.id, downloaded_, total_);
        }
        return true;
    }

    // Closes the file; false with the failure recorded when the system reports a write-back error.
    bool finish() {
        if (fd_ < 0)
            return true;
        int result = ::close(fd_);
        fd_ = -1;
        if (result != 0)
            return fail("download flush failed: " + support::describe_os_error(errno));
        return true;
    }

    // The file this run wrote is still the one at the destination, whole: a file removed, moved or
    // replaced meanwhile is no finished download.
    bool still_in_place(const PlacedPath& placed) {
        if (!is_destination(placed, device_, inode_, downloaded_))
            return fail(std::string(kDestinationLost));
        return true;
    }

    const std::optional<std::string>& failure() const { return failure_; }
    bool already_complete() const { return already_complete_; }
    bool declared() const { return declared_; }
    std::uint64_t downloaded() const { return downloaded_; }
    std::uint64_t total() const { return total_; }

  private:
    bool fail(std::string text) {
        failure_ = std::move(text);
        return false;
    }

    void remember_validators(const http::ResponseHead& head) {
        std::string etag(head.header("ETag").value_or(""));
        std::string modified(head.header("Last-Modified").value_or(""));
        std::lock_guard lock(A::tasks_mutex(state_));
        auto& tasks = A::tasks(state_);
        auto it = tasks.find(in_.id);
        if (it == tasks.end() || it->second.run != in_.run)
            return;
        it->second.etag = std::move(etag);
        it->second.last_modified = std::move(modified);
    }

    DownloaderState& state_;
    const DownloadDeps& deps_;
    const RunInputs& in_;
    fs::path path_;
    int folder_fd_;
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::uint64_t resume_offset_;
    support::Clock& clock_;
    int fd_ = -1;
    std::uint64_t start_offset_ = 0;
    std::uint64_t downloaded_ = 0;
    std::uint64_t total_ = 0;
    bool declared_ = false;
    bool already_complete_ = false;
    std::optional<support::Clock::time_point> last_report_;
    std::optional<std::string> failure_;
};

// The destination's folder beneath its base, made with its missing folders.
std::expected<support::UniqueFd, std::string> destination_folder(const PlacedPath& placed) {
    auto base = open_base_folder(placed.base);
    auto folder = base ? support::make_folders_beneath(base->get(), placed.parent_relative())
                       : std::expected<support::UniqueFd, int>(std::unexpected(base.error()));
    if (!folder)
        return std::unexpected("cannot create download directory: " +
                               support::describe_beneath_error(folder.error()));
    return std::move(*folder);
}

// The length of a regular file `name` in `folder_fd` (links not followed); 0 when there is none.
std::uint64_t existing_length(int folder_fd, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

Outcome fetch(DownloaderState& state, const DownloadDeps& deps, const RunInputs& in, std::stop_token stop) {
    if (!in.destination)
        return failed(in.destination.error());
    const PlacedPath& placed = *in.destination;
    const fs::path& path = placed.full;
    auto folder = destination_folder(placed);
    if (!folder)
        return failed(folder.error());
    const std::string& name = placed.names.back();
    const std::uint64_t resume_offset = existing_length(folder->get(), name);

    auto headers = build_download_headers(in.headers);
    if (!headers)
        return failed(headers.error());
    bool has_agent = false;
    for (const auto& header : in.headers)
        has_agent = has_agent || ascii_iequals(header.first, "User-Agent");
    if (resume_offset > 0) {
        headers->emplace_back("Range", fmt::format("bytes={}-", resume_offset));
        // A strong ETag first; a weak one cannot validate a range, so Last-Modified then.
        if (!in.etag.empty() && !in.etag.starts_with("W/"))
            headers->emplace_back("If-Range", in.etag);
        else if (!in.last_modified.empty())
            headers->emplace_back("If-Range", in.last_modified);
    }

    http::Request request;
    request.url = in.url;
    request.headers = std::move(*headers);
    request.stall_timeout = A::limits(state).stall;
    // Large receives, as curl's own tool makes them: libcurl's default of 16 KiB costs a bulk
    // transfer about a third of its speed in system calls.
    request.receive_buffer = kReceiveBuffer;
    request.stop = stop;
    request = user_agent::playback_request_with_user_agent(std::move(request), A::agent(state), has_agent);

    FileSink sink(state, deps, in, path, folder->get(), name, resume_offset);
    auto result = A::client(state).exchange(request, sink);
    if (sink.already_complete()) {
        struct stat info {};
        if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !is_destination(placed, info.st_dev, info.st_ino, resume_offset))
            return failed(std::string(kDestinationLost));
        report_download_progress(state, deps, in.run, in.id, resume_offset, resume_offset);
        return {Outcome::Kind::Completed, resume_offset, resume_offset, {}};
    }
    if (sink.failure())
        return failed(*sink.failure());
    if (!result) {
        const auto& error = result.error();
        if (error.kind == http::HttpError::Kind::Cancelled)
            return {Outcome::Kind::Cancelled, 0, 0, {}};
        if (error.kind == http::HttpError::Kind::Stalled)
            return failed(std::string(kStalled));
        if (!error.head_received)
            return failed("download request failed: " + error.message);
        return failed("download stream failed: " + error.message);
    }
    if (!sink.finish())
        return failed(*sink.failure());
    if (sink.declared() && sink.downloaded() != sink.total())
        return failed(std::string(kIncomplete));
    if (!sink.still_in_place(placed))
        return failed(*sink.failure());
    const std::uint64_t final_total = std::max(sink.total(), sink.downloaded());
    report_download_progress(state, deps, in.run, in.id, sink.downloaded(), final_total);
    return {Outcome::Kind::Completed, sink.downloaded(), final_total, {}};
}

// Settles the record (when this run still owns it) and tells the web views how the run ended.
void settle_run(DownloaderState& state, const DownloadDeps& deps, const RunInputs& in,
                const Outcome& outcome) {
    {
        std::lock_guard lock(A::tasks_mutex(state));
        auto& tasks = A::tasks(state);
        auto it = tasks.find(in.id);
        // A record that a newer run took over, or that stop removed, is not this run's to settle.
        if (it == tasks.end() || it->second.run != in.run)
            return;
        if (outcome.kind == Outcome::Kind::Completed) {
            it->second.state = "DONE";
            it->second.downloaded = outcome.downloaded;
            it->second.total = outcome.total;
        } else {
            it->second.state = "ERROR";
        }
    }
    if (!deps.emit)
        return;
    if (outcome.kind == Outcome::Kind::Completed)
        deps.emit(std::string(kCompletedEvent),
                  download_progress(in.id, outcome.downloaded, outcome.total, true));
    else
        deps.emit(std::string(kFailedEvent), Json{{"id", in.id}, {"error", outcome.error}});
}

// The run on its own thread, holding `descriptors` until the transfer and the file are done with.
void run_download(DownloaderState& state, DownloadDeps deps, RunInputs in, std::stop_token stop,
                  support::DescriptorLease descriptors) {
    Outcome outcome;
    try {
        outcome = fetch(state, deps, in, stop);
    } catch (const std::exception& e) {
        outcome = failed(e.what());
    }
    descriptors = {};
    if (outcome.kind == Outcome::Kind::Cancelled)
        return;
    settle_run(state, deps, in, outcome);
}

// ---- starting and stopping runs (under the control lock) --------------------------------------------

void reap_finished(DownloaderState& state) {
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
        if (in.id != id)
            mark_paused(state, in.id, in.run);
        it = queue.erase(it);
        --A::waiting(state);
    }
    auto& runs = A::runs(state);
    std::vector<std::uint64_t> ended;
    for (auto& [run_id, run] : runs) {
        if (run.id == id || same_destination(run.destination, destination)) {
            run.stop.request_stop();
            ended.push_back(run_id);
        }
    }
    for (auto run_id : ended) {
        auto it = runs.find(run_id);
        if (it->second.thread.joinable())
            it->second.thread.join();
        const std::string other = it->second.id;
        runs.erase(it);
        if (other != id)
            mark_paused(state, other, run_id);
    }
}

// Starts the run's thread, which holds `descriptors` while it works.
std::expected<void, std::string> launch_run(DownloaderState& state, const DownloadDeps& deps, RunInputs in,
                                            std::stop_source stop, support::DescriptorLease descriptors) {
    auto& run = A::runs(state)[in.run];
    run.stop = stop;
    run.id = in.id;
    if (in.destination)
        run.destination = in.destination->full;
    auto finished = run.finished;
    const std::uint64_t run_id = in.run;
    try {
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
    return place_directory_path(deps.folders, "DOCUMENTS", destination);
}

namespace {

// A download destination names a file: the path that names a folder itself (a download folder by
// "downloads" or "downloads/", the DOCUMENTS folder by "/") would put the file in the folder's place.
std::expected<PlacedPath, std::string> resolve_download_file(const DownloadDeps& deps,
                                                             std::string_view destination) {
    auto placed = resolve_destination(deps, destination);
    if (placed && placed->names.empty())
        return std::unexpected(std::string(kDestinationIsFolder));
    return placed;
}

// The record's status; `pause` cancels its run first.
std::expected<DownloadStatus, std::string> record_status(DownloaderState& state, const std::string& id,
                                                         bool pause) {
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
    if (!destination && destination.error() == kDestinationIsFolder)
        return std::unexpected(destination.error());
    std::optional<fs::path> target;
    if (destination)
        target = destination->full;
    end_conflicting_runs(state, request.id, target);

    std::stop_source stop;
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
        in.etag = task.etag;
        in.last_modified = task.last_modified;
        downloaded = task.downloaded;
        total = task.total;
    }
    VELUNE_RETURN_IF_ERROR(start_run(state, deps, std::move(in), stop));
    return DownloadStatus{id, "RUNNING", downloaded, total};
}

std::expected<DownloadStatus, std::string> pause_download(DownloaderState& state, const std::string& id) {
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
    if (auto run = runs.find(removed->run); run != runs.end()) {
        if (run->second.thread.joinable())
            run->second.thread.join();
        runs.erase(run);
    }
    VELUNE_ASSIGN_OR_RETURN(auto placed, resolve_download_file(deps, removed->destination));
    // Another download of the same file keeps it.
    std::vector<std::string> others;
    {
        std::lock_guard lock(A::tasks_mutex(state));
        for (const auto& [other_id, task] : A::tasks(state))
            others.push_back(task.destination);
    }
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
    if (folder && ::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(info.st_mode))
        ::unlinkat(folder->get(), name.c_str(), 0);
    return {};
}

DownloaderState::DownloaderState(std::shared_ptr<user_agent::PlaybackUserAgent> playback_agent,
                                 DownloaderLimits limits)
    : playback_agent_(std::move(playback_agent)), limits_(limits) {}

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
        for (auto& [id, run] : runs_)
            if (run.thread.joinable())
                run.thread.join();
        runs_.clear();
    }
    // The keeper takes the control lock: it is ended outside it.
    if (keeper_.joinable()) {
        keeper_.request_stop();
        keeper_.join();
    }
    std::lock_guard control(control_);
    for (const auto& [account, listener] : listened_)
        account->unlisten(listener);
    listened_.clear();
}

void DownloaderState::wake_keeper() {
    {
        std::lock_guard lock(wake_mutex_);
        wake_ = true;
    }
    wake_changed_.notify_all();
}

std::expected<void, std::string> DownloaderAccess::enqueue(DownloaderState& s, const DownloadDeps& deps,
                                                           RunInputs in, std::stop_source stop,
                                                           support::DescriptorAccount& account) {
    if (!s.keeper_.joinable()) {
        try {
            s.keeper_ = std::jthread([&s](std::stop_token ending) { s.keep_queue(ending); });
        } catch (const std::system_error& e) {
            return std::unexpected(fmt::format("failed to start download: {}", e.what()));
        }
    }
    const bool listened = std::any_of(s.listened_.begin(), s.listened_.end(),
                                      [&](const auto& entry) { return entry.first == &account; });
    if (!listened)
        s.listened_.emplace_back(&account, account.listen([&s] { s.wake_keeper(); }));
    s.queue_.push_back(
        DownloaderState::Queued{std::move(in), deps, std::move(stop), &account, account.given_back(),
                                std::chrono::steady_clock::now() + s.limits_.descriptor_patience});
    ++s.waiting_;
    s.wake_keeper();
    return {};
}

void DownloaderState::keep_queue(std::stop_token stop) {
    std::unique_lock wake(wake_mutex_);
    while (!stop.stop_requested()) {
        wake_ = false;
        wake.unlock();
        const auto next = serve_queue();
        wake.lock();
        if (next)
            wake_changed_.wait_until(wake, stop, *next, [&] { return wake_; });
        else
            wake_changed_.wait(wake, stop, [&] { return wake_; });
    }
}

std::optional<std::chrono::steady_clock::time_point> DownloaderState::serve_queue() {
    // Runs that end while waiting, with their failure.
    std::vector<std::pair<Queued, std::string>> ended;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        std::lock_guard control(control_);
        if (shut_down_)
            return std::nullopt;
        reap_finished(*this);
        const auto now = std::chrono::steady_clock::now();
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
            if (std::find(full.begin(), full.end(), queued.account) == full.end()) {
                if (auto descriptors = queued.account->try_take(kDownloadDescriptors)) {
                    auto started =
                        launch_run(*this, queued.deps, queued.in, queued.stop, std::move(*descriptors));
                    if (!started)
                        ended.emplace_back(std::move(queued), started.error());
                    it = queue_.erase(it);
                    --waiting_;
                    continue;
                }
                full.push_back(queued.account);
            }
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
    for (auto& [queued, text] : ended)
        settle_run(*this, queued.deps, queued.in, failed(std::move(text)));
    return next;
}

std::optional<DownloadTask> DownloaderState::task(const std::string& id) const {
    std::lock_guard lock(tasks_mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end())
        return std::nullopt;
    return it->second;
}

double download_percent(std::uint64_t downloaded, std::uint64_t total) {
    if (total == 0)
        return 0.0;
    return static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
}

std::expected<std::uint64_t, std::string> check_resume_range(std::string_view content_range,
                                                             std::uint64_t resume_offset) {
    const auto mismatch = [] { return std::unexpected(std::string(kResumeRangeMismatch)); };
    if (!content_range.starts_with("bytes "))
        return mismatch();
    auto rest = content_range.substr(6);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return mismatch();
    auto range = rest.substr(0, slash);
    auto dash = range.find('-');
    if (dash == std::string_view::npos)
        return mismatch();
    std::uint64_t first = 0, last = 0, complete = 0;
    if (!parse_u64(range.substr(0, dash), first) || !parse_u64(range.substr(dash + 1), last) ||
        !parse_u64(rest.substr(slash + 1), complete))
        return mismatch();
    if (first != resume_offset || last < first || last == kMax || last + 1 != complete)
        return mismatch();
    return complete - resume_offset;
}

bool range_says_complete(std::string_view content_range, std::uint64_t length) {
    if (!content_range.starts_with("bytes */"))
        return false;
    std::uint64_t complete = 0;
    return parse_u64(content_range.substr(8), complete) && complete == length;
}

std::expected<http::Headers, std::string> build_download_headers(const HeaderMap& headers) {
    // Framing and connection handling are the client's; the range headers are the run's own.
    http::Headers out;
    for (const auto& [name, value] : headers) {
        if (!http::is_token(name))
            return std::unexpected(std::string("invalid header name: invalid HTTP header name"));
        for (unsigned char c : value)
            if (c != '\t' && (c < 0x20 || c == 0x7F))
                return std::unexpected(std::string("invalid header value: failed to parse header value"));
        const bool reserved = http::is_connection_header(name) || ascii_iequals(name, "Range") ||
                              ascii_iequals(name, "If-Range");
        if (reserved)
            continue;
        std::erase_if(out, [&](const auto& entry) { return ascii_iequals(entry.first, name); });
        out.emplace_back(name, value);
    }
    return out;
}

Json download_progress(const std::string& id, std::uint64_t downloaded, std::uint64_t total, bool completed) {
    return Json{{"id", id},
                {"progress", completed ? 100.0 : download_percent(downloaded, total)},
                {"bytesDownloaded", downloaded},
                {"bytesTotal", total}};
}

std::string serialize_download_progress(const std::string& id, std::uint64_t downloaded, std::uint64_t total,
                                        bool completed) {
    support::json::OrderedJson ordered;
    ordered["id"] = id;
    ordered["progress"] = completed ? 100.0 : download_percent(downloaded, total);
    ordered["bytesDownloaded"] = downloaded;
    ordered["bytesTotal"] = total;
    return ordered.dump();
}

}  // namespace zephra_desktop::downloads
