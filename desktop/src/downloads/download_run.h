#pragma once
// One run of the downloader, as the files of the downloads folder share it: what a run starts with,
// the state's internals that starting, stopping and running reach, and how a run ends.
// downloader.cpp starts and stops runs (and queues those that wait their turn), download_run.cpp is
// the run with its file sink, download_headers.cpp reads Range and headers.
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "downloads/downloader.h"
#include "support/descriptor_limit.h"
#include "support/http_client.h"

namespace zephra_desktop::downloads {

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
    std::uint64_t seen_given_back = 0;    // the account's gives back when the patience last started
    support::Clock::time_point deadline;  // on the keeper's clock
};

// The internals of the state that starting, stopping and running downloads reach.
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

struct Outcome {
    enum class Kind { Completed, Cancelled, Failed } kind = Kind::Failed;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::string error;
};

inline Outcome failed(std::string text) {
    return {Outcome::Kind::Failed, 0, 0, std::move(text)};
}

// Settles the record (when this run still owns it) and tells the web views how the run ended.
void settle_run(DownloaderState& state, const DownloadDeps& deps, const RunInputs& in,
                const Outcome& outcome);
// The run on its own thread, holding `descriptors` until the transfer and the file are done with.
void run_download(DownloaderState& state, DownloadDeps deps, RunInputs in, std::stop_token stop,
                  support::DescriptorLease descriptors);

// ASCII letters compared without their case.
bool ascii_iequals(std::string_view a, std::string_view b);
// A header value as the range check reads it: empty when it holds a byte outside tab and 0x20-0x7E.
std::string_view visible_header(const support::http::ResponseHead& head, std::string_view name);

}  // namespace zephra_desktop::downloads
