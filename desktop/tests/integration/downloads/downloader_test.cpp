// The download engine over real HTTP: runs, resume, pause, stop, progress and destinations, driven
// through the calls the page makes.
#include "downloads/downloader.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "downloads/downloader_plugin.h"
#include "downloads/filesystem.h"
#include "media/proxy_account.h"
#include "network/user_agent.h"
#include "support/descriptor_census.h"
#include "support/descriptor_limit.h"
#include "support/downloads_fixture.h"
#include "support/fake_origin.h"
#include "support/http_handle_pool.h"
#include "support/http_server.h"
#include "support/plugin_call.h"

namespace zephra_desktop::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeOrigin;
using testing::file_text;
using testing::pattern;
using testing::put_file;
using Mode = FakeOrigin::RangeMode;

// A clock that moves 100 ms each time it is read: the run reads it once per chunk, so the throttle
// sees chunk k at k × 100 ms, whatever the real timing.
class SteppingClock final : public support::Clock {
  public:
    time_point now() const override {
        std::lock_guard lock(mutex_);
        ++reads_;
        auto at = now_;
        now_ += 100ms;
        return at;
    }
    bool wait_until(time_point, std::stop_token) override { return true; }
    // The time the next read gives, without moving.
    time_point peek() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    std::size_t reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

  private:
    mutable std::mutex mutex_;
    mutable time_point now_{};
    mutable std::size_t reads_ = 0;
};

class Downloads : public ::testing::Test, public testing::FoldersFixture {
  protected:
    explicit Downloads(DownloaderLimits limits = {})
        : state(std::make_unique<DownloaderState>(user_agent::new_playback_user_agent(), limits)) {}

    DownloadDeps deps() { return DownloadDeps{*run_facts, folders, events.sink()}; }

    std::expected<Json, std::string> call(std::string_view method, const Json& options) {
        return downloads::downloader_call(*state, deps(), testing::plugin_call(), method, options);
    }

    Json start(const std::string& id = "ep1", const std::string& destination = "downloads/show/1.mp4") {
        auto answer = call("download", Json{{"id", id}, {"url", origin.url()}, {"destination", destination}});
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return answer.value_or(Json());
    }

    // Waits for the run of `id` to settle and to send its last event (the run settles its record
    // first, then tells the page, so a case that clears the events before the next run would otherwise
    // find this run's event among its own); the record's state.
    std::string settle(const std::string& id = "ep1") {
        for (int i = 0; i < 2000; ++i) {
            auto task = state->task(id);
            if (task && task->state != "RUNNING") {
                if (task->state == "DONE" || task->state == "ERROR")
                    events.wait_for(std::string(task->state == "DONE" ? bridge::kDownloadCompleted.name
                                                                      : bridge::kDownloadFailed.name),
                                    id);
                return task->state;
            }
            std::this_thread::sleep_for(10ms);
        }
        return "RUNNING";
    }

    void wait_for_bytes(const std::string& id, std::uint64_t at_least) {
        for (int i = 0; i < 2000; ++i) {
            auto task = state->task(id);
            if (task && task->downloaded >= at_least)
                return;
            std::this_thread::sleep_for(2ms);
        }
        FAIL() << "no progress for " << id;
    }

    // Until the origin has the run's request.
    void wait_for_request() {
        for (int i = 0; i < 2000 && origin.journal().empty(); ++i)
            std::this_thread::sleep_for(2ms);
        ASSERT_FALSE(origin.journal().empty()) << "no request reached the origin";
    }

    fs::path target() const { return downloads() / "show" / "1.mp4"; }

    FakeOrigin origin;
    testing::EventRecorder events;
    // The calls' facts: the folders' own, on the system clock, unless a case drives a clock of its own.
    const support::ProgramFacts* run_facts = &facts;
    std::unique_ptr<DownloaderState> state;
};

TEST_F(Downloads, DownloadsTheWholeBodyAndReportsItDone) {
    origin.set_content(pattern(300'000));
    auto answer = start();
    EXPECT_EQ(answer, (Json{{"id", "ep1"}, {"state", "RUNNING"}, {"progress", 0.0}}));
    auto completed = events.wait_for(std::string(bridge::kDownloadCompleted.name), "ep1");
    ASSERT_TRUE(completed);
    EXPECT_EQ(
        completed->payload,
        (Json{{"id", "ep1"}, {"progress", 100.0}, {"bytesDownloaded", 300'000}, {"bytesTotal", 300'000}}));
    EXPECT_EQ(file_text(target()), origin.content());
    EXPECT_EQ(state->task("ep1")->state, "DONE");
    auto status = call("checkStatus", Json{{"id", "ep1"}});
    EXPECT_EQ(status.value(), (Json{{"id", "ep1"}, {"state", "DONE"}, {"progress", 100.0}}));
    // The first request of a fresh file asks for no range.
    EXPECT_EQ(origin.range_requests(), std::vector<std::string>{""});
    // The final progress event comes before the completed event and carries the whole length.
    auto progress = events.named(std::string(bridge::kDownloadProgress.name));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().payload["bytesDownloaded"], 300'000);
}

TEST_F(Downloads, ResumeTable) {
    const std::string content = pattern(200'000, 7);
    struct Case {
        const char* name;
        Mode mode;
        std::size_t on_disk;
        const char* state;
        const char* error;    // failed event text; empty for a completed download
        bool file_untouched;  // the bytes on disk stay as they were
    };
    const Case cases[] = {
        {"206 continues the file", Mode::Honour, 80'000, "DONE", "", false},
        {"200 restarts from the first byte", Mode::Ignore, 80'000, "DONE", "", false},
        {"206 without Content-Range", Mode::NoContentRange, 80'000, "ERROR", "下载续传范围不匹配，请重新下载",
         true},
        {"206 one byte later", Mode::Shifted, 80'000, "ERROR", "下载续传范围不匹配，请重新下载", true},
        {"206 with an unknown complete length", Mode::StarLength, 80'000, "ERROR",
         "下载续传范围不匹配，请重新下载", true},
        {"206 with the wrong length", Mode::WrongLength, 80'000, "ERROR", "下载续传长度不匹配", true},
        {"416 for a complete file", Mode::Honour, 200'000, "DONE", "", true},
    };
    origin.set_content(content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        origin.set_range_mode(c.mode);
        // The bytes on disk: the source's own for a continuation, foreign ones for a restart.
        const std::string on_disk =
            c.mode == Mode::Ignore ? pattern(c.on_disk, 99) : content.substr(0, c.on_disk);
        put_file(target(), on_disk);
        start();
        EXPECT_EQ(settle(), c.state);
        if (std::string(c.error).empty()) {
            auto completed = events.wait_for(std::string(bridge::kDownloadCompleted.name), "ep1");
            ASSERT_TRUE(completed);
            EXPECT_EQ(completed->payload["bytesTotal"], content.size());
            EXPECT_EQ(file_text(target()), content);
        } else {
            auto failed = events.wait_for(std::string(bridge::kDownloadFailed.name), "ep1");
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->payload, (Json{{"id", "ep1"}, {"error", c.error}}));
        }
        if (c.file_untouched) {
            EXPECT_EQ(file_text(target()), on_disk);
        }
        EXPECT_EQ(origin.range_requests().back(), "bytes=" + std::to_string(c.on_disk) + "-");
    }
}

TEST_F(Downloads, A416ForARangeThatIsNotTheFilesLengthFails) {
    origin.set_content(pattern(1000));
    put_file(target(), pattern(1500));  // longer than the source
    start();
    EXPECT_EQ(settle(), "ERROR");
    EXPECT_EQ(events.wait_for(std::string(bridge::kDownloadFailed.name), "ep1")->payload["error"],
              "download HTTP 416");
}

TEST_F(Downloads, AChangedSourceIsFetchedWholeInsteadOfSpliced) {
    origin.set_content(pattern(400'000, 1));
    origin.set_pacing(16 * 1024, 2ms);
    start();
    wait_for_bytes("ep1", 1);
    call("pause", Json{{"id", "ep1"}}).value();
    const std::string old_etag = origin.etag();
    origin.set_content(pattern(300'000, 2));
    origin.set_pacing(64 * 1024, 0ms);
    call("resume", Json{{"id", "ep1"}}).value();
    EXPECT_EQ(settle(), "DONE");
    EXPECT_EQ(file_text(target()), origin.content());
    auto last = origin.journal().back();
    EXPECT_EQ(last.header("If-Range").value_or(""), old_etag);
    EXPECT_TRUE(last.header("Range").has_value());
}

TEST_F(Downloads, HundredPauseResumeCyclesGiveTheSameBytes) {
    // Large enough that the cycles end long before the body does, even on a slow sanitizer build: a
    // pause of a finished download turns it "PAUSED" and its resume completes (and reports) again.
    origin.set_content(pattern(24'000'000, 5));
    origin.set_pacing(8 * 1024, 1ms);
    start();
    for (int cycle = 0; cycle < 100; ++cycle) {
        auto before = state->task("ep1")->downloaded;
        // Let some bytes land (or the run end), then pause right away.
        for (int i = 0;
             i < 200 && state->task("ep1")->downloaded == before && state->task("ep1")->state == "RUNNING";
             ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(call("pause", Json{{"id", "ep1"}}).has_value());
        ASSERT_TRUE(call("resume", Json{{"id", "ep1"}}).has_value());
    }
    origin.set_pacing(256 * 1024, 0ms);
    EXPECT_EQ(settle(), "DONE");
    EXPECT_EQ(file_text(target()), origin.content());
    EXPECT_TRUE(events.named(std::string(bridge::kDownloadFailed.name)).empty());
    EXPECT_EQ(events.named(std::string(bridge::kDownloadCompleted.name)).size(), 1u);
}

TEST_F(Downloads, StopCancelsWaitsAndLeavesNoFile) {
    origin.set_content(pattern(2'000'000));
    origin.set_pacing(8 * 1024, 2ms);
    start();
    wait_for_bytes("ep1", 1);
    EXPECT_EQ(call("stop", Json{{"id", "ep1"}}).value(), Json::object());
    EXPECT_FALSE(fs::exists(target()));
    state->shutdown();  // every run has ended: nothing can still write or tell
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_EQ(call("checkStatus", Json{{"id", "ep1"}}).error(), "download task not found");
    EXPECT_TRUE(events.named(std::string(bridge::kDownloadFailed.name)).empty());
    EXPECT_TRUE(events.named(std::string(bridge::kDownloadCompleted.name)).empty());
}

TEST_F(Downloads, StopWhileTheRequestWaitsLeavesNoFile) {
    origin.set_silent(true);
    start();
    wait_for_request();
    EXPECT_EQ(call("stop", Json{{"id", "ep1"}}).value(), Json::object());
    state->shutdown();  // every run has ended: nothing can still make the file
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Downloads, StopOfAFinishedDownloadDeletesItsFile) {
    origin.set_content(pattern(1000));
    start();
    ASSERT_EQ(settle(), "DONE");
    ASSERT_TRUE(fs::exists(target()));
    call("stop", Json{{"id", "ep1"}}).value();
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Downloads, ProgressIsReportedAtOnceThenAtMostEvery500ms) {
    SteppingClock stepping;
    // The fixture's facts on this clock, copied: building them anew would read the clock, whose reads
    // the test counts.
    const support::ProgramFacts stepped{stepping, facts.started, facts.folders, facts.identity};
    testing::EventRecorder timed([&stepping] { return stepping.peek(); });
    origin.set_content(pattern(400'000));
    origin.set_pacing(8 * 1024, 1ms);
    const DownloadDeps deps{stepped, folders, timed.sink()};
    downloads::downloader_call(
        *state, deps, testing::plugin_call(), "download",
        Json{{"id", "ep1"}, {"url", origin.url()}, {"destination", "downloads/show/1.mp4"}})
        .value();
    ASSERT_TRUE(timed.wait_for(std::string(bridge::kDownloadCompleted.name), "ep1"));
    auto progress = timed.named(std::string(bridge::kDownloadProgress.name));
    ASSERT_GE(progress.size(), 2u);
    // The last one is the unthrottled report at the end; the others follow the throttle.
    progress.pop_back();
    const std::size_t chunks = stepping.reads();
    // Chunk k is seen at k × 100 ms: reports at chunks 0, 5, 10, ...
    EXPECT_EQ(progress.size(), (chunks + 4) / 5);
    EXPECT_GT(progress.front().payload["bytesDownloaded"].get<std::uint64_t>(), 0u);
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i].at - progress[i - 1].at, 500ms);
}

TEST_F(Downloads, FreeSpaceIsCheckedBeforeTheFileIsOpened) {
    origin.set_content("x");
    fake_volume(31ull * 1024 * 1024);
    start();
    EXPECT_EQ(settle(), "ERROR");
    EXPECT_EQ(events.wait_for(std::string(bridge::kDownloadFailed.name), "ep1")->payload["error"],
              std::string(kInsufficientSpace));
    EXPECT_FALSE(fs::exists(target()));

    // Exactly the length plus 32 MiB is enough.
    events.clear();
    fake_volume(1 + kFreeSpaceReserve);
    start();
    EXPECT_EQ(settle(), "DONE");
    EXPECT_EQ(file_text(target()), "x");
}

TEST_F(Downloads, ABodyCutShortFailsAndAResumeCompletesIt) {
    origin.set_content(pattern(500'000));
    origin.set_cut_after(120'000);
    start();
    EXPECT_EQ(settle(), "ERROR");
    auto error = events.wait_for(std::string(bridge::kDownloadFailed.name), "ep1")
                     ->payload["error"]
                     .get<std::string>();
    // A connection that ends early is either the client's own stream error or the length check.
    EXPECT_TRUE(error == kIncomplete || error.starts_with("download stream failed: ")) << error;
    origin.set_cut_after(std::nullopt);
    call("resume", Json{{"id", "ep1"}}).value();
    EXPECT_EQ(settle(), "DONE");
    EXPECT_EQ(file_text(target()), origin.content());
}

TEST_F(Downloads, ABodyWithoutLengthReportsItsSizeAtTheEnd) {
    origin.set_content(pattern(70'000));
    origin.set_chunked(true);
    start();
    auto completed = events.wait_for(std::string(bridge::kDownloadCompleted.name), "ep1");
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->payload["bytesTotal"], 70'000);
    auto progress = events.named(std::string(bridge::kDownloadProgress.name));
    EXPECT_EQ(progress.front().payload["bytesTotal"], 0);
    EXPECT_EQ(progress.front().payload["progress"], 0.0);
}

TEST_F(Downloads, ErrorStatusAndUnreachableOriginFailTheRun) {
    auto answer =
        call("download",
             Json{{"id", "a"}, {"url", origin.server().url("/missing")}, {"destination", "downloads/a.mp4"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(settle("a"), "ERROR");
    EXPECT_EQ(events.wait_for(std::string(bridge::kDownloadFailed.name), "a")->payload["error"],
              "download HTTP 404");

    call("download", Json{{"id", "b"}, {"url", "not a url"}, {"destination", "downloads/b.mp4"}}).value();
    EXPECT_EQ(settle("b"), "ERROR");
    auto error =
        events.wait_for(std::string(bridge::kDownloadFailed.name), "b")->payload["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("download request failed: ")) << error;
    EXPECT_FALSE(fs::exists(downloads() / "a.mp4"));
}

TEST_F(Downloads, PageHeadersAreSentExceptFramingAndRangeHeaders) {
    origin.set_content("abc");
    call("download", Json{{"id", "h"},
                          {"url", origin.url()},
                          {"destination", "downloads/h.bin"},
                          {"headers",
                           {{"Referer", "https://example.invalid/"},
                            {"Content-Length", "99"},
                            {"Host", "elsewhere"},
                            {"Connection", "close"},
                            {"Range", "bytes=1-"}}}})
        .value();
    EXPECT_EQ(settle("h"), "DONE");
    auto request = origin.journal().back();
    EXPECT_EQ(request.header("Referer").value_or(""), "https://example.invalid/");
    EXPECT_NE(request.header("Host").value_or(""), "elsewhere");
    EXPECT_FALSE(request.header("Range").has_value());
    EXPECT_EQ(request.header("User-Agent").value_or(""), std::string(user_agent::kDefaultPlaybackUserAgent));
    EXPECT_EQ(file_text(downloads() / "h.bin"), "abc");
}

TEST_F(Downloads, TwoIdsWithOneDestinationHaveOneWriter) {
    origin.set_content(pattern(1'500'000, 3));
    origin.set_pacing(8 * 1024, 2ms);
    start("a");
    wait_for_bytes("a", 1);
    origin.set_pacing(256 * 1024, 0ms);
    start("b");
    // The earlier run was taken off the file: its record no longer runs and never settles.
    EXPECT_EQ(state->task("a")->state, "PAUSED");
    EXPECT_EQ(settle("b"), "DONE");
    EXPECT_EQ(file_text(target()), origin.content());
    EXPECT_TRUE(events.named(std::string(bridge::kDownloadFailed.name)).empty());
    // Stopping the other id keeps the file that "b" owns.
    call("stop", Json{{"id", "a"}}).value();
    EXPECT_TRUE(fs::exists(target()));
}

TEST_F(Downloads, DownloadAgainWithTheSameIdReplacesTheRunningOne) {
    origin.set_content(pattern(1'000'000, 4));
    origin.set_pacing(8 * 1024, 2ms);
    start();
    wait_for_bytes("ep1", 1);
    origin.set_pacing(256 * 1024, 0ms);
    start();
    EXPECT_EQ(settle(), "DONE");
    state->shutdown();  // the replaced run has ended too: it can no longer tell
    EXPECT_EQ(events.named(std::string(bridge::kDownloadCompleted.name)).size(), 1u);
    EXPECT_EQ(file_text(target()), origin.content());
}

// Answers the first request of the resource with `first`, every later one as a standard server does
// (206 for "bytes=N-", 416 past the end).
class ScriptedOrigin {
  public:
    ScriptedOrigin(std::string content, testing::Handler first) : content_(std::move(content)) {
        server_.route("/episode.mp4", [this, first = std::move(first)](
                                          const testing::RecordedRequest& request, testing::Responder& out) {
            if (answers_++ == 0)
                return first(request, out);
            std::uint64_t from = 0;
            if (auto range = request.header("Range"))
                from = std::stoull(std::string(range->substr(6)));
            if (from >= content_.size())
                return out.send(416, {{"Content-Range", "bytes */" + std::to_string(content_.size())}}, "");
            out.send(from ? 206 : 200,
                     {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(content_.size() - 1) + "/" +
                                            std::to_string(content_.size())}},
                     std::string_view(content_).substr(from));
        });
    }
    std::string url() const { return server_.url("/episode.mp4"); }

  private:
    std::string content_;
    std::atomic<int> answers_{0};
    testing::HttpServer server_;
};

TEST_F(Downloads, APartialAnswerToARequestForTheWholeFileIsNotTakenForTheFile) {
    // A request without Range is answered 206: only a range that is the whole file may be kept.
    const std::string content = pattern(1000, 8);
    struct Case {
        const char* name;
        std::optional<std::string> content_range;
        std::size_t first, last;  // the bytes of `content` sent
        bool done;
    };
    const Case cases[] = {
        {"a later part of the file", "bytes 100-199/1000", 100, 199, false},
        {"the first part of the file", "bytes 0-99/1000", 0, 99, false},
        {"no Content-Range at all", std::nullopt, 0, 99, false},
        {"the whole file", "bytes 0-999/1000", 0, 999, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        std::error_code ec;
        fs::remove(target(), ec);
        ScriptedOrigin source(content, [&](const testing::RecordedRequest&, testing::Responder& out) {
            testing::HeaderList headers;
            if (c.content_range)
                headers.emplace_back("Content-Range", *c.content_range);
            out.send(206, headers, std::string_view(content).substr(c.first, c.last - c.first + 1));
        });
        call("download", Json{{"id", "ep1"}, {"url", source.url()}, {"destination", "downloads/show/1.mp4"}})
            .value();
        if (c.done) {
            EXPECT_EQ(settle(), "DONE");
            EXPECT_TRUE(file_text(target()) == content) << "on disk: " << fs::file_size(target()) << " bytes";
            continue;
        }
        EXPECT_EQ(settle(), "ERROR");
        EXPECT_TRUE(events.named(std::string(bridge::kDownloadCompleted.name)).empty());
        // Whatever was kept, a resume ends with the source's bytes.
        call("resume", Json{{"id", "ep1"}}).value();
        EXPECT_EQ(settle(), "DONE");
        EXPECT_TRUE(file_text(target()) == content) << "on disk: " << fs::file_size(target()) << " bytes";
    }
}

TEST_F(Downloads, BytesPastTheDeclaredEndAreNotKeptSoTheResumeCanFinish) {
    // The answer declares its length, then sends more (a chunked body beside a Content-Length, or a
    // chunked 206 longer than its Content-Range): the run fails as incomplete and asks for a resume,
    // which must then be able to complete the file.
    const std::string content = pattern(1000, 9);
    struct Case {
        const char* name;
        std::size_t on_disk;
        int status;
        testing::HeaderList headers;
    };
    const Case cases[] = {
        {"200 chunked with a Content-Length", 0, 200, {{"Content-Length", "1000"}}},
        {"206 chunked past its range", 400, 206, {{"Content-Range", "bytes 400-999/1000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        put_file(target(), content.substr(0, c.on_disk));
        ScriptedOrigin source(content, [&](const testing::RecordedRequest&, testing::Responder& out) {
            out.send_head(c.status, c.headers, std::nullopt);
            out.write(std::string_view(content).substr(c.on_disk));
            out.write(pattern(300, 10));  // past the end
            out.finish();
        });
        call("download", Json{{"id", "ep1"}, {"url", source.url()}, {"destination", "downloads/show/1.mp4"}})
            .value();
        ASSERT_EQ(settle(), "ERROR");
        EXPECT_EQ(events.wait_for(std::string(bridge::kDownloadFailed.name), "ep1")->payload["error"],
                  std::string(kIncomplete));
        EXPECT_LE(fs::file_size(target()), content.size());
        call("resume", Json{{"id", "ep1"}}).value();
        EXPECT_EQ(settle(), "DONE");
        EXPECT_TRUE(file_text(target()) == content) << "on disk: " << fs::file_size(target()) << " bytes";
    }
}

// An answer longer than it said, whose surplus comes once the run has read the declared body: the next
// download from that origin gets its own bytes, not the surplus nor an error.
TEST_F(Downloads, AnAnswerLongerThanItSaidSpoilsNoLaterDownload) {
    testing::OverlongAnswer overlong("0123456789", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
    origin.server().route("/overlong.mp4", overlong.handler());
    origin.set_content(pattern(100'000, 11));
    call("download",
         Json{{"id", "a"}, {"url", origin.server().url("/overlong.mp4")}, {"destination", "downloads/a.mp4"}})
        .value();
    ASSERT_EQ(settle("a"), "DONE");
    EXPECT_EQ(file_text(downloads() / "a.mp4"), "0123456789");
    ASSERT_TRUE(overlong.send_surplus());
    start();
    EXPECT_EQ(settle(), "DONE")
        << (events.named(std::string(bridge::kDownloadFailed.name)).empty()
                ? std::string()
                : events.named(std::string(bridge::kDownloadFailed.name)).back().payload.dump());
    EXPECT_TRUE(file_text(target()) == origin.content())
        << "on disk: " << fs::file_size(target()) << " bytes";
}

TEST_F(Downloads, AFifoAtTheDestinationFailsTheRunInsteadOfHangingIt) {
    origin.set_content(pattern(1000));
    fs::create_directories(target().parent_path());
    ASSERT_EQ(::mkfifo(target().c_str(), 0600), 0);
    start();
    // The run must settle on its own: nothing reads the FIFO.
    std::string settled = "RUNNING";
    for (int i = 0; i < 300 && settled == "RUNNING"; ++i) {
        std::this_thread::sleep_for(10ms);
        settled = state->task("ep1")->state;
    }
    // A reader lets a run that waits in the open go on, so the fixture can end it.
    int reader = ::open(target().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(settled, "ERROR");
    auto failed = events.wait_for(std::string(bridge::kDownloadFailed.name), "ep1");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->payload["error"].get<std::string>().starts_with("cannot create download destination"))
        << failed->payload["error"];
    EXPECT_TRUE(events.named(std::string(bridge::kDownloadCompleted.name)).empty());
    EXPECT_EQ(settle(), "ERROR");
    if (reader >= 0)
        ::close(reader);
}

class StallingDownloads : public Downloads {
  protected:
    StallingDownloads() : Downloads(DownloaderLimits{300ms, 500ms}) {}
};

TEST_F(StallingDownloads, AResponseThatNeverComesTimesOut) {
    origin.set_silent(true);
    start();
    EXPECT_EQ(settle(), "ERROR");
    EXPECT_EQ(events.wait_for(std::string(bridge::kDownloadFailed.name), "ep1")->payload["error"],
              std::string(kStalled));
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(StallingDownloads, ABodyThatStopsMovingTimesOutAndKeepsItsBytes) {
    origin.set_content(pattern(100'000));
    origin.set_pacing(40'000, 5000ms);
    start();
    EXPECT_EQ(settle(), "ERROR");
    EXPECT_EQ(events.wait_for(std::string(bridge::kDownloadFailed.name), "ep1")->payload["error"],
              std::string(kStalled));
    EXPECT_EQ(file_text(target()), origin.content().substr(0, 40'000));
}

TEST_F(StallingDownloads, ASlowButSteadyBodyNeverTimesOut) {
    origin.set_content(pattern(20'000));
    origin.set_pacing(2'000, 100ms);  // a second in all, never 300 ms without a byte
    start();
    EXPECT_EQ(settle(), "DONE");
    EXPECT_EQ(file_text(target()), origin.content());
}

// A run settles as DONE only while the file it wrote is still the whole file at its destination:
// removed, its folder removed, or replaced by another file halfway, the run fails and says so.
TEST_F(Downloads, AFileThatLeftItsDestinationMeanwhileIsNoSuccess) {
    const std::string content = pattern(400'000, 9);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> meddle;
    };
    const Case cases[] = {
        {"file removed", [](const fs::path& file) { fs::remove(file); }},
        {"folder removed", [](const fs::path& file) { fs::remove_all(file.parent_path()); }},
        {"file replaced",
         [&content](const fs::path& file) {
             put_file(file.string() + ".other", content);
             fs::rename(file.string() + ".other", file);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "m" + std::to_string(++n);
        origin.set_content(content);
        origin.set_pacing(40'000, 1ms);
        // Owns what it uses: the server may call it once more after the case has ended. Half the body
        // may sit in the socket before the run has even opened its file, so the meddling waits for
        // the run's first progress (its file is open and written) as well.
        const std::string destination = "downloads/show" + std::to_string(n) + "/1.mp4";
        origin.set_after_piece([meddle = c.meddle, recorder = &events, id,
                                file = downloads() / ("show" + std::to_string(n)) / "1.mp4",
                                half = content.size() / 2,
                                done = std::make_shared<std::atomic<bool>>(false)](std::size_t written) {
            if (written >= half && !done->exchange(true)) {
                (void)recorder->wait_for(std::string(bridge::kDownloadProgress.name), id);
                meddle(file);
            }
        });
        start(id, destination);
        auto failed = events.wait_for(std::string(bridge::kDownloadFailed.name), id);
        ASSERT_TRUE(failed);
        // With its folder gone, the step that next meets the destination may report the system's
        // own text first; either way the run fails and is not done.
        const std::string error = failed->payload["error"];
        if (std::string_view(c.name) == "folder removed")
            EXPECT_TRUE(error == kDestinationLost || error == "No such file or directory (os error 2)")
                << error;
        else
            EXPECT_EQ(error, std::string(kDestinationLost));
        EXPECT_EQ(settle(id), "ERROR");
        EXPECT_FALSE(events.wait_for(std::string(bridge::kDownloadCompleted.name), id, 0ms));
        origin.set_after_piece({});
        call("stop", Json{{"id", id}}).value();
    }
}

// Downloads resolve their destination beneath its folder too: a link planted in a download folder
// that leads out is not followed, one that stays inside is.
TEST_F(Downloads, DestinationsThroughLinks) {
    origin.set_content(pattern(50'000, 5));
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    put_file(outside / "keep.mp4", "keep");
    fs::create_directories(downloads() / "real");
    fs::create_directory_symlink(outside, downloads() / "out");
    fs::create_directory_symlink("real", downloads() / "in");
    fs::create_directories(data() / "Velune/files/documents");
    fs::create_directory_symlink(outside, data() / "Velune/files/documents/docs");

    for (const char* destination : {"downloads/out/x.mp4", "downloads/out/new/x.mp4", "docs/x.mp4"}) {
        SCOPED_TRACE(destination);
        const std::string id = std::string("o") + destination;
        start(id, destination);
        auto failed = events.wait_for(std::string(bridge::kDownloadFailed.name), id);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->payload["error"],
                  "cannot create download directory: path leads outside its folder (os error 18)");
    }
    EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "keep.mp4");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(
        call("getFileInfo", Json{{"path", "downloads/out/keep.mp4"}}).error().find("path leads outside") !=
        std::string::npos);

    start("inside", "downloads/in/x.mp4");
    EXPECT_EQ(settle("inside"), "DONE");
    EXPECT_EQ(file_text(downloads() / "real/x.mp4"), origin.content());
    EXPECT_EQ(call("getFileInfo", Json{{"path", "downloads/in/x.mp4"}}).value()["size"], 50'000);
    call("stop", Json{{"id", "inside"}}).value();
    EXPECT_FALSE(fs::exists(downloads() / "real/x.mp4"));
}

TEST_F(Downloads, ShutdownEndsRunningDownloads) {
    origin.set_content(pattern(1'000'000));
    origin.set_pacing(8 * 1024, 5ms);
    start();
    wait_for_bytes("ep1", 8 * 1024);
    state->shutdown();
    EXPECT_EQ(state->task("ep1")->state, "RUNNING");  // cancelled, not settled
    EXPECT_EQ(
        call("download", Json{{"id", "x"}, {"url", origin.url()}, {"destination", "downloads/x"}}).error(),
        "the downloader has shut down");
}

// ---- descriptors ---------------------------------------------------------------------------------

// Accounts with room for one run at a time and one file call. A waiting run is patient for longer
// than any run here takes, however busy the machine.
class ShortOfDescriptors : public Downloads {
  protected:
    explicit ShortOfDescriptors(std::chrono::milliseconds patience = 30'000ms)
        : Downloads(DownloaderLimits{30'000ms, 500ms, patience}) {
        folders.descriptors = &accounts;
    }
    // The runs end before the accounts they hold descriptors of.
    ~ShortOfDescriptors() override { state->shutdown(); }

    void wait_for_waiters(std::size_t count) {
        for (int i = 0; i < 2000 && state->waiting() != count; ++i)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(state->waiting(), count);
    }

    support::ProgramDescriptors accounts{{.downloads = kDownloadDescriptors, .file_calls = 4}};
    support::DescriptorAccount& account = accounts.downloads;
};

TEST_F(ShortOfDescriptors, ARunWaitsItsTurnForDescriptorsAndThenCompletes) {
    origin.set_content(pattern(200'000));
    origin.set_pacing(20'000, 20ms);  // about 200 ms each, so the second waits that long
    start("first", "downloads/show/1.mp4");
    wait_for_bytes("first", 1);
    start("second", "downloads/show/2.mp4");
    wait_for_waiters(1);
    EXPECT_FALSE(fs::exists(downloads() / "show" / "2.mp4"));
    EXPECT_EQ(settle("first"), "DONE");
    EXPECT_EQ(settle("second"), "DONE");
    EXPECT_EQ(file_text(downloads() / "show" / "2.mp4"), origin.content());
    EXPECT_EQ(account.held(), 0u);
}

// The threads of this process.
std::size_t process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:"))
            return std::stoul(line.substr(8));
    return 0;
}

// Runs that wait their turn are entries of a queue, not threads: many of them add none but the
// queue's keeper, and pause, stop and shutdown each end a wait without an event.
TEST_F(ShortOfDescriptors, RunsThatWaitTheirTurnHoldNoThreadAndEndTheirWaitQuietly) {
    origin.set_silent(true);  // the first run holds the descriptors for as long as the case runs
    start("first", "downloads/show/first.mp4");
    wait_for_request();
    const std::size_t before = process_threads();
    constexpr int kWaiting = 60;
    for (int i = 0; i < kWaiting; ++i)
        start("w" + std::to_string(i), "downloads/show/w" + std::to_string(i) + ".mp4");
    wait_for_waiters(kWaiting);
    EXPECT_LE(process_threads(), before + 2);
    EXPECT_EQ(call("pause", Json{{"id", "w0"}}).value()["state"], "PAUSED");
    EXPECT_TRUE(call("stop", Json{{"id", "w1"}}));
    wait_for_waiters(kWaiting - 2);
    state->shutdown();
    EXPECT_EQ(state->waiting(), 0u);
    EXPECT_EQ(state->task("w0")->state, "PAUSED");
    EXPECT_FALSE(state->task("w1"));
    EXPECT_EQ(state->task("w2")->state, "RUNNING");
    EXPECT_TRUE(events.named(std::string(bridge::kDownloadFailed.name)).empty());
    EXPECT_EQ(origin.journal().size(), 1u);
    EXPECT_FALSE(fs::exists(downloads() / "show" / "w2.mp4"));
    EXPECT_EQ(account.held(), 0u);
}

// Downloads never take the file calls' part: with the downloads' descriptors all held and another
// run waiting for them, a page's write and read are answered.
TEST_F(ShortOfDescriptors, FileCallsAreAnsweredWhileDownloadsHoldTheirWholePart) {
    origin.set_silent(true);
    start("first", "downloads/show/1.mp4");
    wait_for_request();
    start("second", "downloads/show/2.mp4");
    wait_for_waiters(1);
    ASSERT_EQ(account.held(), kDownloadDescriptors);
    auto written = filesystem_call(folders, testing::plugin_call(), "writeFile",
                                   Json{{"path", "notes/a.txt"}, {"data", "saved"}, {"encoding", "utf8"}});
    ASSERT_TRUE(written) << written.error();
    auto read = filesystem_call(folders, testing::plugin_call(), "readFile",
                                Json{{"path", "notes/a.txt"}, {"encoding", "utf8"}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["data"], "saved");
    EXPECT_EQ(accounts.file_calls.held(), 0u);
}

// Runs that wait are started in the order they came as descriptors come back (one at a time here):
// their requests reach the origin in that order.
TEST_F(ShortOfDescriptors, WaitingRunsStartInTheOrderTheyCame) {
    origin.set_content(pattern(1000));
    auto held = account.try_take(kDownloadDescriptors);
    ASSERT_TRUE(held);
    const std::vector<std::string> ids{"a", "b", "c", "d"};
    for (const auto& id : ids) {
        auto queued = call("download", Json{{"id", id},
                                            {"url", origin.url() + "?" + id},
                                            {"destination", "downloads/show/" + id + ".mp4"}});
        ASSERT_TRUE(queued) << queued.error();
    }
    wait_for_waiters(ids.size());
    held.reset();
    std::vector<std::string> requested;
    for (const auto& id : ids) {
        EXPECT_EQ(settle(id), "DONE") << id;
        EXPECT_EQ(file_text(downloads() / "show" / (id + ".mp4")), origin.content()) << id;
    }
    for (const auto& request : origin.journal())
        requested.push_back(request.target.substr(request.target.find('?') + 1));
    EXPECT_EQ(requested, ids);
}

// The queue's keeper on a clock the case moves, so that a patience of 10 s takes no time. A probe
// download waits on an account of its own that nothing comes back to: it fails at its deadline
// whatever the other runs do, which tells the case that the keeper has looked at the queue then.
class QueueOnTheCasesClock : public ShortOfDescriptors {
  protected:
    QueueOnTheCasesClock() : ShortOfDescriptors(10'000ms) {
        run_facts = &clocked;
        probe_folders.descriptors = &probe_accounts;
    }
    // The keeper sleeps on `clock`, and the probe's account is listened to: both outlive the keeper.
    ~QueueOnTheCasesClock() override { state->shutdown(); }

    void start_probe() {
        auto started = downloader_call(
            *state, DownloadDeps{clocked, probe_folders, events.sink()}, testing::plugin_call(), "download",
            Json{{"id", "probe"}, {"url", origin.url()}, {"destination", "downloads/probe"}});
        ASSERT_TRUE(started) << started.error();
    }

    support::ManualClock clock;
    support::ProgramFacts clocked = testing::test_facts(facts.folders, clock);
    support::ProgramDescriptors probe_accounts{{.downloads = kDownloadDescriptors}};
    std::optional<support::DescriptorLease> probe_held =
        probe_accounts.downloads.try_take(kDownloadDescriptors);
    DirectoryDeps probe_folders = folders;
};

// Each give back starts a waiting run's patience again, even one that leaves too few for it: the run
// outlasts the deadline it was queued with and starts once all it needs has come back.
TEST_F(QueueOnTheCasesClock, AGiveBackStartsTheWaitAgain) {
    origin.set_content(pattern(1000));
    std::vector<std::optional<support::DescriptorLease>> held;
    for (std::size_t i = 0; i < kDownloadDescriptors; ++i)
        held.push_back(account.try_take(1));
    start();  // at 0 s, patient until 10 s
    start_probe();
    wait_for_waiters(2);
    clock.advance(6s);
    held.pop_back();  // one of eight back: too few, but the wait starts again, until 16 s
    clock.advance(6s);
    EXPECT_EQ(settle("probe"), "ERROR");
    ASSERT_EQ(state->task("ep1")->state, "RUNNING");
    EXPECT_EQ(state->waiting(), 1u);
    held.clear();
    EXPECT_EQ(settle(), "DONE");
    EXPECT_EQ(file_text(target()), origin.content());
}

// The wait started again ends in its turn: with nothing more given back, the run fails once the
// patience has passed since the give back was seen.
TEST_F(QueueOnTheCasesClock, TheWaitStartedAgainEndsWhenNothingMoreComesBack) {
    std::vector<std::optional<support::DescriptorLease>> held;
    for (std::size_t i = 0; i < kDownloadDescriptors; ++i)
        held.push_back(account.try_take(1));
    start();
    start_probe();
    clock.advance(6s);
    held.pop_back();
    clock.advance(6s);
    // The keeper has seen the give back at 6 s, or at the latest at 12 s: patient until 22 s at most.
    ASSERT_EQ(settle("probe"), "ERROR");
    ASSERT_EQ(state->task("ep1")->state, "RUNNING");
    clock.advance(11s);
    EXPECT_EQ(settle(), "ERROR");
    EXPECT_EQ(events.wait_for(std::string(bridge::kDownloadFailed.name), "ep1")->payload["error"],
              "download waiting for descriptors: none came free within 10 s; all 8 descriptors the program "
              "keeps for downloads are in use");
    EXPECT_TRUE(origin.journal().empty());
}

// The same account, with a waiting run that gives up soon.
class NoDescriptorsComeFree : public ShortOfDescriptors {
  protected:
    NoDescriptorsComeFree() : ShortOfDescriptors(200ms) {}
};

TEST_F(NoDescriptorsComeFree, ARunThatGetsNoDescriptorsFailsSayingWhyAndPauseEndsTheWait) {
    origin.set_content(pattern(1000));
    auto held = account.try_take(1);
    ASSERT_TRUE(held);
    start();
    EXPECT_EQ(settle(), "ERROR");
    EXPECT_EQ(events.wait_for(std::string(bridge::kDownloadFailed.name), "ep1")->payload["error"],
              "download waiting for descriptors: none came free within 0.2 s; all 8 descriptors the program "
              "keeps for downloads are in use");
    EXPECT_TRUE(origin.journal().empty());
    EXPECT_FALSE(fs::exists(target().parent_path()));

    // Every run in the queue, not only its first, fails once none came free for it.
    events.clear();
    start("ep2", "downloads/show/2.mp4");
    start("ep3", "downloads/show/3.mp4");
    EXPECT_EQ(settle("ep2"), "ERROR");
    EXPECT_EQ(settle("ep3"), "ERROR");
    EXPECT_EQ(events.wait_for(std::string(bridge::kDownloadFailed.name), "ep3")->payload["error"],
              "download waiting for descriptors: none came free within 0.2 s; all 8 descriptors the program "
              "keeps for downloads are in use");

    events.clear();
    start("paused");
    wait_for_waiters(1);
    EXPECT_EQ(call("pause", Json{{"id", "paused"}}).value()["state"], "PAUSED");
    wait_for_waiters(0);
    state->shutdown();  // the run has ended
    EXPECT_EQ(state->task("paused")->state, "PAUSED");
    EXPECT_TRUE(events.named(std::string(bridge::kDownloadFailed.name)).empty());
    EXPECT_TRUE(origin.journal().empty());
}

// Where the origin the child downloads from is, set by the parent (the child runs the case again).
constexpr const char* kOriginVariable = "VELUNE_TEST_DESCRIPTOR_ORIGIN";
constexpr int kManyDownloads = 150;

// The process at 1024 descriptors with the media proxy's share held: many downloads at once wait
// their turn instead of failing for want of descriptors, the program keeps a reserve throughout, and
// a file write meanwhile is answered. Exits 0 when all of it held.
[[noreturn]] void downloads_beside_a_full_proxy_share(const std::string& url) {
    rlimit limits{};
    ::getrlimit(RLIMIT_NOFILE, &limits);
    if (limits.rlim_max < 1024)
        std::_Exit(0);
    limits.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &limits);
    std::vector<support::UniqueFd> proxy_share;
    for (std::size_t i = 0; i < media::descriptor_share(1024); ++i)
        proxy_share.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    testing::FoldersFixture fixture;
    testing::EventRecorder events;
    DownloaderState state(user_agent::new_playback_user_agent());
    const DownloadDeps deps{fixture.facts, fixture.folders, events.sink()};
    for (int i = 0; i < kManyDownloads; ++i)
        (void)start_download(
            state, deps, DownloadRequest{std::to_string(i), url, "downloads/show/" + std::to_string(i), {}});
    // While they run: the reserve is there, and a write is answered or refused with its cause.
    std::this_thread::sleep_for(100ms);
    std::vector<support::UniqueFd> reserve;
    for (int i = 0; i < 64; ++i)
        reserve.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const bool reserve_kept =
        std::all_of(reserve.begin(), reserve.end(), [](const auto& fd) { return fd.get() >= 0; });
    reserve.clear();
    auto written = filesystem_call(fixture.folders, testing::plugin_call(), "writeFile",
                                   Json{{"path", "notes/a.txt"}, {"data", "x"}, {"encoding", "utf8"}});
    const bool write_answered = written.has_value();
    int done = 0;
    std::map<std::string, int> failures;
    for (int i = 0; i < kManyDownloads; ++i) {
        const std::string id = std::to_string(i);
        for (int wait = 0; wait < 6000 && state.task(id)->state == "RUNNING"; ++wait)
            std::this_thread::sleep_for(10ms);
        if (state.task(id)->state == "DONE")
            ++done;
    }
    for (const auto& event : events.named(std::string(bridge::kDownloadFailed.name)))
        ++failures[event.payload["error"].get<std::string>()];
    std::fprintf(stderr, "%d of %d done, reserve kept: %d, write: %s\n", done, kManyDownloads, reserve_kept,
                 written ? "written" : written.error().c_str());
    for (const auto& [text, count] : failures)
        std::fprintf(stderr, "  %d failed: %s\n", count, text.c_str());
    state.shutdown();
    std::_Exit(done == kManyDownloads && reserve_kept && write_answered ? 0 : 1);
}

TEST(DownloadsAtTheDescriptorLimit, WaitTheirTurnBesideAFullProxyShare) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The origin runs in this process, so that only the downloads spend the child's descriptors.
    std::optional<FakeOrigin> origin;
    if (!std::getenv(kOriginVariable)) {
        origin.emplace();
        origin->set_content(pattern(256 * 1024));
        origin->set_pacing(16 * 1024, 10ms);
        ::setenv(kOriginVariable, origin->url().c_str(), 1);
    }
    EXPECT_EXIT(downloads_beside_a_full_proxy_share(std::getenv(kOriginVariable)),
                ::testing::ExitedWithCode(0), "");
    ::unsetenv(kOriginVariable);
}

// ---- the parts at 1024/1024 with 16 slow downloads ---------------------------------------------------

constexpr const char* kSlowOriginVariable = "VELUNE_TEST_SLOW_ORIGIN";
constexpr const char* kGateVariable = "VELUNE_TEST_ORIGIN_GATE";
constexpr const char* kFiguresVariable = "VELUNE_TEST_DESCRIPTOR_FIGURES";
constexpr int kSlowDownloads = 16;

std::uint16_t url_port(const std::string& url) {
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoul(url.substr(colon + 1)));
}

// At 1024/1024 with the proxy's share held, 16 downloads that the origin holds after their first
// piece (until `gate` is removed): the downloads take no more than their part, file calls are
// answered, the reserve stays free, and once the downloads are done their client keeps no more than
// its part. Writes what each part holds to `figures`; exits 0 when all of it held.
[[noreturn]] void file_calls_beside_slow_downloads(const std::string& url, const fs::path& gate,
                                                   const fs::path& figures_path) {
    constexpr rlim_t kLimit = 1024;
    rlimit limits{kLimit, kLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limits) != 0)
        std::_Exit(0);  // a hard limit below 1024 cannot be raised to it
    const std::size_t at_start = testing::take_descriptor_census(std::nullopt, std::nullopt).total;
    std::vector<support::UniqueFd> proxy_share;
    for (std::size_t i = 0; i < media::descriptor_share(kLimit); ++i)
        proxy_share.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const auto parts = support::descriptor_parts(kLimit);
    auto& accounts = support::program_descriptors();
    const std::uint16_t port = url_port(url);
    testing::FoldersFixture fixture;
    testing::EventRecorder events;
    std::string figures;
    bool held = true;
    const auto check = [&](bool condition, const std::string& what) {
        if (!condition)
            figures += "FAILED: " + what + "\n";
        held = held && condition;
    };
    {
        DownloaderState state(user_agent::new_playback_user_agent());
        const DownloadDeps deps{fixture.facts, fixture.folders, events.sink()};
        const auto before = testing::take_descriptor_census(fixture.dir.path(), port);
        for (int i = 0; i < kSlowDownloads; ++i)
            (void)start_download(
                state, deps,
                DownloadRequest{std::to_string(i), url, "downloads/slow/" + std::to_string(i), {}});
        const std::size_t running = parts.downloads / kDownloadDescriptors;
        const auto streaming = [&] {
            std::size_t count = 0;
            for (int i = 0; i < kSlowDownloads; ++i)
                count += state.task(std::to_string(i))->downloaded > 0;
            return count;
        };
        for (int wait = 0; wait < 2000 && streaming() < running; ++wait)
            std::this_thread::sleep_for(5ms);
        const auto during = testing::take_descriptor_census(fixture.dir.path(), port);
        const std::size_t downloads_taken = accounts.downloads.held();
        const std::size_t file_calls_taken = accounts.file_calls.held();
        const std::size_t kept_taken = accounts.kept_by_clients.held();
        check(streaming() == running && state.waiting() == kSlowDownloads - running,
              fmt::format("{} downloads streaming and {} waiting", streaming(), state.waiting()));
        check(downloads_taken <= parts.downloads, "the downloads within their part");

        // File calls answer, one after another and as many at once as their part serves.
        int answered = 0;
        for (int i = 0; i < 10; ++i) {
            const std::string path = "notes/" + std::to_string(i) + ".txt";
            auto written = filesystem_call(fixture.folders, testing::plugin_call(), "writeFile",
                                           Json{{"path", path}, {"data", "note"}, {"encoding", "utf8"}});
            auto read = filesystem_call(fixture.folders, testing::plugin_call(), "readFile",
                                        Json{{"path", path}, {"encoding", "utf8"}});
            answered += written.has_value() && read.has_value() && (*read)["data"] == "note";
        }
        check(answered == 10, fmt::format("{} of 10 writes and reads answered", answered));
        std::atomic<int> at_once{0};
        {
            std::vector<std::jthread> calls;
            for (std::size_t i = 0; i < parts.file_calls / 4; ++i)
                calls.emplace_back([&, i] {
                    at_once += filesystem_call(fixture.folders, testing::plugin_call(), "writeFile",
                                               Json{{"path", "at-once/" + std::to_string(i)},
                                                    {"data", "x"},
                                                    {"encoding", "utf8"}})
                                   .has_value();
                });
        }
        check(static_cast<std::size_t>(at_once.load()) == parts.file_calls / 4,
              "file calls at once answered");

        // The reserve, less what the process held before anything of the program's, is free.
        const std::size_t free_at_peak = kLimit - during.total;
        check(free_at_peak + at_start >= parts.reserve, "the reserve free");

        std::filesystem::remove(gate);
        int done = 0;
        for (int i = 0; i < kSlowDownloads; ++i) {
            const std::string id = std::to_string(i);
            for (int wait = 0; wait < 6000 && state.task(id)->state == "RUNNING"; ++wait)
                std::this_thread::sleep_for(5ms);
            done += state.task(id)->state == "DONE";
        }
        check(done == kSlowDownloads, fmt::format("{} of {} downloads done", done, kSlowDownloads));
        const auto after = testing::take_descriptor_census(fixture.dir.path(), port);
        const std::size_t kept = after.connections + (after.pair_ends - before.pair_ends);
        check(kept <= support::http::kKeptDescriptors, "the downloads' client keeps within its lease");

        figures += fmt::format(
            "at {0}/{0} with {1} slow downloads started: {2} open, {3} before the program's parts\n"
            "  proxy share: {4} held\n"
            "  downloads: part {5}, taken {6} ({7} running x {8}, {9} waiting their turn); open for them: "
            "{10} "
            "(files and folders {11}, connections {12}, wake-up pair ends {13})\n"
            "  file calls: part {14}, taken {15} before the calls; {16} of 10 writes and reads answered, "
            "{17} writes at once answered\n"
            "  HTTP clients' kept: part {18}, taken {19} (the downloads' client); kept after the downloads: "
            "{20} "
            "(connections {21}, wake-up pair ends {22})\n"
            "  reserve: {23}; free at the peak {24} (+{3} held before)\n",
            kLimit, kSlowDownloads, during.total, at_start, proxy_share.size(), parts.downloads,
            downloads_taken, running, kDownloadDescriptors, kSlowDownloads - running,
            during.below + during.connections + during.pair_ends - before.below - before.pair_ends,
            during.below - before.below, during.connections, during.pair_ends - before.pair_ends,
            parts.file_calls, file_calls_taken, answered, at_once.load(), parts.kept_by_clients, kept_taken,
            kept, after.connections, after.pair_ends - before.pair_ends, parts.reserve, free_at_peak);
        state.shutdown();
    }
    std::ofstream(figures_path) << figures;
    std::_Exit(held ? 0 : 1);
}

TEST(DownloadsAtTheDescriptorLimit, FileCallsAnswerBesideSixteenSlowDownloads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::optional<FakeOrigin> origin;
    std::optional<testing::TempDir> dir;
    if (!std::getenv(kSlowOriginVariable)) {
        dir.emplace();
        const fs::path gate = dir->path() / "gate";
        put_file(gate, "");
        origin.emplace();
        origin->set_content(pattern(256 * 1024));
        origin->set_after_piece([gate](std::size_t) {
            // Held until the child has looked at what each part holds (never past the stall limit).
            for (int i = 0; i < 2000 && fs::exists(gate); ++i)
                std::this_thread::sleep_for(10ms);
        });
        ::setenv(kSlowOriginVariable, origin->url().c_str(), 1);
        ::setenv(kGateVariable, gate.c_str(), 1);
        ::setenv(kFiguresVariable, (dir->path() / "figures.txt").c_str(), 1);
    }
    EXPECT_EXIT(file_calls_beside_slow_downloads(std::getenv(kSlowOriginVariable), std::getenv(kGateVariable),
                                                 std::getenv(kFiguresVariable)),
                ::testing::ExitedWithCode(0), "");
    std::printf("%s", file_text(std::getenv(kFiguresVariable)).c_str());
    ::unsetenv(kSlowOriginVariable);
    ::unsetenv(kGateVariable);
    ::unsetenv(kFiguresVariable);
}

}  // namespace
}  // namespace zephra_desktop::downloads
