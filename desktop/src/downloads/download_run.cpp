// One run: the destination's folder, the request with its Range and validators, the file sink that
// writes the answer at its offsets, and the settling of the record with the run's event.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "downloads/download_run.h"
#include "network/user_agent.h"
#include "support/beneath.h"
#include "support/bytes.h"
#include "support/os_error.h"
#include "support/unique_fd.h"

namespace zephra_desktop::downloads {

namespace fs = std::filesystem;
namespace http = support::http;

namespace {

using A = DownloaderAccess;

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
        deps.emit(bridge::kDownloadProgress, download_progress(id, downloaded, total));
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

}  // namespace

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
        deps.emit(bridge::kDownloadCompleted,
                  download_progress(in.id, outcome.downloaded, outcome.total, true));
    else
        deps.emit(bridge::kDownloadFailed, Json{{"id", in.id}, {"error", outcome.error}});
}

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

}  // namespace zephra_desktop::downloads
