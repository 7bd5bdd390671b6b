#pragma once
// The download engine: a registry of download records and the runs that fetch them to their files.
//
// The registry maps a download id to its record; every download and resume starts one run on a
// thread of its own. A run streams the body to the destination at explicit offsets (never appending),
// resumes from the file's length with Range (and If-Range with the validator an earlier run of the
// record received), checks the answer's Content-Range and length, checks the free space before it
// opens the file, reports progress at most every 500 ms (the first chunk at once) and ends completed,
// failed or cancelled.
//
// One writer per destination and per id: a download or resume first cancels the run of the same id
// and every run writing the same file, and waits for them to end; only then is the resume offset
// taken. A run settles a record only while the record still names it. stop cancels, waits, deletes.
//
// A run holds kDownloadDescriptors of the downloads' descriptor account from its start to its end. A
// run that finds too few free waits its turn as an entry of a queue, holding no thread: one keeper
// thread per downloader starts the entries in order as descriptors come back, drops those that were
// paused or stopped (no event), and fails those for which none came free for descriptor_patience
// (each give back starts every entry's patience again). The keeper keeps time on the clock of the
// program's facts (DownloadDeps::facts).
//
// The CapacitorDownloader plugin (downloader_plugin.h) reads the page's options and calls the
// functions below.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/events.h"
#include "downloads/directories.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/runtime.h"

namespace zephra_desktop::user_agent {
class PlaybackUserAgent;
}

namespace zephra_desktop::downloads {

inline constexpr std::string_view kResumeRangeMismatch = "下载续传范围不匹配，请重新下载";
inline constexpr std::string_view kResumeLengthMismatch = "下载续传长度不匹配";
inline constexpr std::string_view kStalled = "下载连接超时，请重试";
inline constexpr std::string_view kIncomplete = "下载未完成，请继续下载";
// The file the run wrote is no longer at the destination (removed, moved or replaced meanwhile).
inline constexpr std::string_view kDestinationLost = "下载文件已被删除或移动，请重新下载";
// A destination that names a folder (a download folder itself) instead of a file in it.
inline constexpr std::string_view kDestinationIsFolder =
    "invalid download destination: it names a folder, not a file";

// Sends an event to the pages its row names; failures are the sender's to ignore.
using EventSink = std::function<void(const bridge::EventRow& event, const Json& payload)>;

// libcurl's receive buffer for a download.
inline constexpr std::size_t kReceiveBuffer = 512 * 1024;

struct DownloaderLimits {
    // No byte for this long ends a run, while it waits for the response head as while it streams.
    std::chrono::milliseconds stall{30'000};
    std::chrono::milliseconds report_interval{500};
    // A run that finds no descriptors free waits its turn for them; it fails once none has come free
    // for this long.
    std::chrono::milliseconds descriptor_patience{60'000};
};

// What a run holds of the descriptor account from its start to its end: the destination's folder
// (and those it opens to make it), the file, the transfer's socket and wake-up pair, a name lookup's
// pair, and the check of the finished file.
inline constexpr std::size_t kDownloadDescriptors = 8;

using HeaderMap = std::vector<std::pair<std::string, std::string>>;

struct DownloadTask {
    std::string id;
    std::string url;
    std::string destination;
    HeaderMap headers;
    std::string state;  // "RUNNING", "PAUSED", "DONE", "ERROR"
    std::stop_source cancel_token;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    // The source's validators as a run of this record received them; sent as If-Range on a resume,
    // so a source that changed meanwhile is fetched whole instead of spliced.
    std::string etag;
    std::string last_modified;
    std::uint64_t run = 0;  // the run that owns the record
};

// What a call and its runs need of the application.
struct DownloadDeps {
    const support::ProgramFacts& facts;  // the clock
    DirectoryDeps folders;
    EventSink emit;
};

class DownloaderState {
  public:
    explicit DownloaderState(std::shared_ptr<user_agent::PlaybackUserAgent> playback_agent,
                             DownloaderLimits limits = {});
    ~DownloaderState();
    DownloaderState(const DownloaderState&) = delete;
    DownloaderState& operator=(const DownloaderState&) = delete;

    // Cancels every run and waits for them; later starts are refused. The program calls it before
    // the folders and the event sink the runs use go away.
    void shutdown();

    // A copy of the record, for tests and status answers.
    std::optional<DownloadTask> task(const std::string& id) const;
    // How many runs wait their turn for descriptors.
    std::size_t waiting() const { return waiting_.load(); }

  private:
    friend struct DownloaderAccess;
    struct Queued;  // a run that waits its turn: its inputs, as data
    void wake_keeper();
    // The keeper's loop, and one look at the queue: starts what fits, drops what was paused or
    // stopped, fails what ran out of patience; gives the next end of a patience.
    void keep_queue(support::Clock& clock, std::stop_token ending);
    std::optional<support::Clock::time_point> serve_queue(support::Clock& clock);
    struct Run {
        std::thread thread;
        std::stop_source stop;
        std::string id;
        std::optional<std::filesystem::path> destination;
        std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    };

    mutable std::mutex tasks_mutex_;  // the registry; never held across file or network work
    std::map<std::string, DownloadTask> tasks_;
    std::mutex control_;  // serialises starts and stops, and guards runs_
    std::map<std::uint64_t, Run> runs_;
    std::list<Queued> queue_;  // guarded by control_, in the order the runs came
    std::atomic<std::size_t> waiting_ = 0;
    std::uint64_t next_run_ = 1;
    bool shut_down_ = false;
    support::http::HttpClient client_;
    std::shared_ptr<user_agent::PlaybackUserAgent> playback_agent_;
    DownloaderLimits limits_;

    // The keeper of the queue: woken by a change of the queue or by descriptors given back, or when a
    // patience ends. While it sleeps until the next end of a patience, a wake-up requests `woken_`.
    std::mutex wake_mutex_;
    std::condition_variable_any wake_changed_;
    bool wake_ = false;
    std::stop_source woken_;
    support::Clock* clock_ = nullptr;  // the keeper's, from its start on (guarded by control_)
    // The accounts the queue's entries wait on, each with the listener that wakes the keeper (guarded
    // by control_).
    std::vector<std::pair<support::DescriptorAccount*, std::uint64_t>> listened_;
    std::jthread keeper_;
};

// What a download is started with: its id, its source, the page's headers and its destination
// (a path beneath a download folder or the DOCUMENTS folder).
struct DownloadRequest {
    std::string id;
    std::string url;
    std::string destination;
    HeaderMap headers;
};

// A record as the calls report it.
struct DownloadStatus {
    std::string id;
    std::string state;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
};

// Starts a run of a new record for `request`, in place of the record of the same id.
std::expected<DownloadStatus, std::string> start_download(DownloaderState& state, const DownloadDeps& deps,
                                                          const DownloadRequest& request);
// Starts a new run of the record `id`, from the length of its file.
std::expected<DownloadStatus, std::string> resume_download(DownloaderState& state, const DownloadDeps& deps,
                                                           const std::string& id);
// Cancels the record's run (without waiting for it) and marks the record paused.
std::expected<DownloadStatus, std::string> pause_download(DownloaderState& state, const std::string& id);
std::expected<DownloadStatus, std::string> download_status(DownloaderState& state, const std::string& id);
// Removes the record, waits for its run and deletes its file unless another record writes it; an
// unknown id is no error.
std::expected<void, std::string> stop_download(DownloaderState& state, const DownloadDeps& deps,
                                               const std::string& id);

// `destination` placed beneath the DOCUMENTS folder or the download folder it names.
std::expected<PlacedPath, std::string> resolve_destination(const DownloadDeps& deps,
                                                           std::string_view destination);

// The share of `total` done, in percent; 0 while the total is unknown.
double download_percent(std::uint64_t downloaded, std::uint64_t total);

// The bytes that remain after `resume_offset` by a 206 answer's Content-Range, or the mismatch text.
std::expected<std::uint64_t, std::string> check_resume_range(std::string_view content_range,
                                                             std::uint64_t resume_offset);
// A 416 answer whose Content-Range ("bytes */N") says the file of `length` bytes is complete.
bool range_says_complete(std::string_view content_range, std::uint64_t length);
// The caller's headers checked for sending; framing and connection headers are the client's own
// and are left out, as is a caller's Range or If-Range (the run sets those).
std::expected<support::http::Headers, std::string> build_download_headers(const HeaderMap& headers);
// {"id", "progress", "bytesDownloaded", "bytesTotal"} in that order.
std::string serialize_download_progress(const std::string& id, std::uint64_t downloaded, std::uint64_t total,
                                        bool completed = false);
Json download_progress(const std::string& id, std::uint64_t downloaded, std::uint64_t total,
                       bool completed = false);

}  // namespace zephra_desktop::downloads
