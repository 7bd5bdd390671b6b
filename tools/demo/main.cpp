// velune-demo-service: a stand-in for the streaming service on loopback, so the program's whole start
// (node look-up, signed app-configuration request, pack download, first start) runs on one machine.
//
//   velune-demo-service --config-out PATH [--web DIR] [--media DIR] [--report-file PATH] [--pack-out DIR]
//                       [--kept-connections reset]
//
// It answers as entry endpoint and API nodes through the fake service of the tests, packs the web
// folder into a resource pack with fresh keys, serves that pack, and collects what the demo page
// reports. It also serves the demo media that the build made with ffmpeg (tools/demo/make-media.sh):
// the episode as HLS, the same episode as one file for the download, and an image wrapped the way the
// service wraps images; each media request it answers is logged to the report file as a "served"
// line. The service configuration it writes (fresh random keys each start) is what the program
// reads through VELUNE_SERVICE_CONFIG. Once everything listens it prints "ready"; SIGTERM or SIGINT
// end it with exit code 0. With "--kept-connections reset" the entry endpoint and the nodes share one
// address and every request that comes on a connection kept from an earlier answer is reset unread,
// as by a server whose keep-alive timer fires just then.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/image_payload.h"
#include "pak_writer.h"
#include "support/atomic_file.h"
#include "support/base64.h"
#include "support/bounded_read.h"
#include "support/crypto.h"
#include "support/fake_origin.h"
#include "support/fake_service.h"
#include "support/hex.h"
#include "support/http_server.h"
#include "support/json.h"

namespace {

namespace fs = std::filesystem;
namespace json = zephra_desktop::support::json;
namespace pak_tool = zephra_desktop::pak_tool;
namespace support = zephra_desktop::support;
using zephra_desktop::testing::FakeReply;
using zephra_desktop::testing::FakeService;
using zephra_desktop::testing::FakeServiceKeys;
using zephra_desktop::testing::HttpServer;
using zephra_desktop::testing::RecordedRequest;
using zephra_desktop::testing::Responder;

constexpr std::string_view kUsage =
    "usage: velune-demo-service --config-out PATH [--web DIR] [--media DIR] [--report-file PATH] "
    "[--pack-out DIR] [--kept-connections reset]\n";
constexpr std::string_view kServiceFile = "demo-service.json";
constexpr std::string_view kPackPath = "/demo/resource.pak";
constexpr std::string_view kReportPath = "/demo/report";
constexpr std::string_view kEpisodePath = "/demo/episode.mp4";
constexpr std::string_view kHlsFolder = "/demo/hls/";
constexpr std::string_view kImagePath = "/demo/cover.img";
// The download is paced over about this long, so its progress, pause and resume can be watched.
constexpr std::chrono::milliseconds kEpisodeDuration{3000};
constexpr std::chrono::milliseconds kEpisodeGap{50};
constexpr std::size_t kNodes = 2;

struct Options {
    fs::path config_out;
    fs::path web = VELUNE_DEMO_WEB_DIR;
    fs::path media = VELUNE_DEMO_MEDIA_DIR;
    std::optional<fs::path> report_file;
    std::optional<fs::path> pack_out;
    bool reset_kept_connections = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    bool have_config = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        fs::path value = argv[++i];
        if (arg == "--config-out") {
            options.config_out = value;
            have_config = true;
        } else if (arg == "--web") {
            options.web = value;
        } else if (arg == "--media") {
            options.media = value;
        } else if (arg == "--report-file") {
            options.report_file = value;
        } else if (arg == "--pack-out") {
            options.pack_out = value;
        } else if (arg == "--kept-connections" && value == "reset") {
            options.reset_kept_connections = true;
        } else {
            return std::nullopt;
        }
    }
    if (!have_config) {
        return std::nullopt;
    }
    return options;
}

// Printable text from the system's random generator; 64 symbols, so every byte maps without bias.
std::string random_text(std::size_t length) {
    constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    for (std::uint8_t byte : support::random_bytes(length)) {
        text.push_back(kSymbols[byte % kSymbols.size()]);
    }
    return text;
}

FakeServiceKeys fresh_keys() {
    return {random_text(16), random_text(18), random_text(48), 30'000};
}

// Where the page finds what the demo service offers.
struct DemoUrls {
    std::string report;
    std::string episode;
    std::string hls;
    std::string image;
};

// The web folder plus the generated file that tells the page where to report and what to play.
std::expected<pak_tool::BuiltPack, std::string> build_demo_pack(const fs::path& web, const DemoUrls& urls) {
    auto files = pak_tool::collect_folder(web);
    if (!files) {
        return std::unexpected(files.error());
    }
    std::erase_if(*files, [](const pak_tool::PackFile& file) { return file.path == kServiceFile; });
    bool has_index = false;
    for (const auto& file : *files) {
        has_index = has_index || file.path == "index.html";
    }
    if (!has_index) {
        return std::unexpected("no index.html in " + web.string());
    }
    files->push_back({std::string(kServiceFile), "application/json",
                      support::to_bytes(json::dump(json::Json{{"reportUrl", urls.report},
                                                              {"episodeUrl", urls.episode},
                                                              {"hlsUrl", urls.hls},
                                                              {"imageUrl", urls.image}}))});
    pak_tool::BuildOptions build;
    build.version = "1.0.0-demo";
    return pak_tool::build_pack(*files, build);
}

json::Json app_configuration(const pak_tool::BuiltPack& pack, const std::string& pack_url) {
    json::Json bundle = {{"version", pack.version},
                         {"sha256", pack.sha256},
                         {"key", support::base64_encode(pack.key)},
                         {"urls", json::Json::array({pack_url})}};
    return {
        {"code", 200},
        {"msg", "ok"},
        {"data",
         {{"asset_bundle", bundle}, {"launch_screen", {{"copyright_text", "Velune 演示服务 · 仅本机"}}}}}};
}

// The configuration the program reads: owner-only, since it holds the shared keys.
std::expected<void, std::string> write_service_config(const fs::path& path, const FakeService& fake,
                                                      const support::AesKey& image_key) {
    json::OrderedJson config = {
        {"entryEndpoints", json::OrderedJson::array({fake.entry_endpoint(0)})},
        {"apiBodyKey", fake.keys().api_body_key},
        {"applicationKey", fake.keys().application_key},
        {"disguiseKey", fake.keys().disguise_key},
        {"timeSlotMs", fake.keys().time_slot_ms},
        {"imageWrapKey", support::hex_lower(image_key)},
    };
    std::error_code error;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), error);
    }
    const std::string text = config.dump(2) + "\n";
    return support::write_file_atomically(path, path.filename().string() + ".pending",
                                          support::as_bytes(text),
                                          fs::perms::owner_read | fs::perms::owner_write);
}

// Every report the page posts, kept as one compact JSON object per line.
class ReportLog {
  public:
    explicit ReportLog(const std::optional<fs::path>& path) {
        if (path) {
            if (path->has_parent_path()) {
                std::error_code ignored;
                fs::create_directories(path->parent_path(), ignored);
            }
            file_.open(*path, std::ios::app | std::ios::binary);
        }
    }
    bool usable(const std::optional<fs::path>& path) const { return !path || file_.is_open(); }

    void append(const json::Json& report) {
        const std::string line = json::dump(report);
        std::lock_guard lock(mutex_);
        std::cerr << "velune-demo-service: report " << line << std::endl;
        if (file_.is_open()) {
            file_ << line << '\n';
            file_.flush();
        }
    }

  private:
    std::mutex mutex_;
    std::ofstream file_;
};

// Pages on the program's own scheme post across origins: every answer allows any origin.
const zephra_desktop::testing::HeaderList kCors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type"},
    {"Access-Control-Max-Age", "600"},
};

void answer_report(ReportLog& log, const RecordedRequest& request, Responder& out) {
    if (request.method == "OPTIONS") {
        out.send(204, kCors, "");
        return;
    }
    if (request.method != "POST") {
        auto headers = kCors;
        headers.emplace_back("Allow", "POST, OPTIONS");
        out.send(405, headers, "");
        return;
    }
    auto report = json::parse_value(request.body);
    if (!report || !report->is_object()) {
        auto headers = kCors;
        headers.emplace_back("Content-Type", "text/plain");
        out.send(400, headers, "a report is one JSON object");
        return;
    }
    log.append(*report);
    out.send(204, kCors, "");
}

// The files the build made with ffmpeg, read once at start.
struct DemoMedia {
    std::string episode;
    std::vector<std::pair<std::string, std::string>> hls;  // file name, bytes
    std::string wrapped_image;
};

std::expected<std::string, std::string> read_media_file(const fs::path& path) {
    auto bytes = support::read_file(path);
    if (!bytes)
        return std::unexpected("cannot read demo media " + path.string() + ": " + bytes.error());
    return std::string(support::as_text(*bytes));
}

// The cover wrapped as the service wraps images: the GIF, then the PNG under AES-128-GCM with the
// configuration's image key, then the trailer.
std::expected<DemoMedia, std::string> load_media(const fs::path& folder, const support::AesKey& image_key) {
    DemoMedia media;
    auto episode = read_media_file(folder / "episode.mp4");
    if (!episode)
        return std::unexpected(episode.error());
    media.episode = std::move(*episode);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder / "hls", error)) {
        auto bytes = read_media_file(entry.path());
        if (!bytes)
            return std::unexpected(bytes.error());
        media.hls.emplace_back(entry.path().filename().string(), std::move(*bytes));
    }
    if (error || media.hls.empty())
        return std::unexpected("no HLS files in " + (folder / "hls").string());
    auto gif = read_media_file(folder / "wrapper.gif");
    auto png = read_media_file(folder / "cover.png");
    if (!gif || !png)
        return std::unexpected(!gif ? gif.error() : png.error());
    support::GcmNonce nonce{};
    const auto random = support::random_bytes(nonce.size());
    std::copy(random.begin(), random.end(), nonce.begin());
    media.wrapped_image = std::string(support::as_text(zephra_desktop::media::wrap_image_payload(
        support::as_bytes(*gif), support::as_bytes(*png), image_key, nonce)));
    return media;
}

std::string media_type(std::string_view name) {
    if (name.ends_with(".m3u8"))
        return "application/vnd.apple.mpegurl";
    if (name.ends_with(".mp4") || name.ends_with(".m4s"))
        return "video/mp4";
    return "application/octet-stream";
}

// Answers one media file and logs it with the client's User-Agent and Origin, so a run shows who
// fetched what (the media proxy sends no Origin; a page's own cross-origin request always does).
void serve_media(HttpServer& server, ReportLog& log, std::string path, std::string body, std::string type) {
    server.route(path, [&log, path, body = std::move(body), type = std::move(type)](
                           const RecordedRequest& request, Responder& out) {
        log.append(json::Json{{"event", "served"},
                              {"path", path},
                              {"method", request.method},
                              {"bytes", body.size()},
                              {"userAgent", request.header("User-Agent").value_or("")},
                              {"origin", request.header("Origin") ? json::Json(*request.header("Origin"))
                                                                  : json::Json(nullptr)}});
        out.send(200, {{"Content-Type", type}}, request.method == "HEAD" ? std::string_view() : body);
    });
}

int fail(std::string_view problem) {
    std::cerr << "velune-demo-service: " << problem << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << kUsage;
        return 2;
    }

    // The signals that end the service are taken by sigwait below; every thread started from here on
    // inherits the blocked mask, so none of them is interrupted by them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    ReportLog reports(options->report_file);
    if (!reports.usable(options->report_file)) {
        return fail("cannot open " + options->report_file->string());
    }

    support::AesKey image_key{};
    {
        const auto random = support::random_bytes(image_key.size());
        std::copy(random.begin(), random.end(), image_key.begin());
    }
    auto media = load_media(options->media, image_key);
    if (!media) {
        return fail(media.error());
    }

    HttpServer files;
    // The episode comes from an origin of its own that honours ranges, as a video host does.
    zephra_desktop::testing::FakeOrigin episode{std::string(kEpisodePath)};
    {
        const std::size_t pieces = static_cast<std::size_t>(kEpisodeDuration / kEpisodeGap);
        episode.set_pacing(std::max<std::size_t>(4096, media->episode.size() / pieces), kEpisodeGap);
        episode.set_content(media->episode);
    }
    for (auto& [name, bytes] : media->hls) {
        const std::string type = media_type(name);
        serve_media(files, reports, std::string(kHlsFolder) + name, std::move(bytes), type);
    }
    serve_media(files, reports, std::string(kImagePath), std::move(media->wrapped_image), "image/gif");

    const DemoUrls urls{files.url(kReportPath), episode.url(),
                        files.url(std::string(kHlsFolder) + "master.m3u8"), files.url(kImagePath)};
    auto pack = build_demo_pack(options->web, urls);
    if (!pack) {
        return fail(pack.error());
    }
    const std::string pack_bytes(support::as_text(pack->pak));
    files.serve(std::string(kPackPath), 200, pack_bytes, {{"Content-Type", "application/octet-stream"}});
    files.route(std::string(kReportPath), [&reports](const RecordedRequest& request, Responder& out) {
        answer_report(reports, request, out);
    });
    if (options->pack_out) {
        if (auto written = pak_tool::write_pack(*pack, *options->pack_out); !written) {
            return fail(written.error());
        }
    }

    // Each host answers as entry endpoint (listing all hosts as nodes), health check and API node.
    FakeService service(kNodes, fresh_keys(),
                        options->reset_kept_connections ? zephra_desktop::testing::HostLayout::OnePort
                                                        : zephra_desktop::testing::HostLayout::OwnPort);
    service.set_reset_kept_connections(options->reset_kept_connections);
    const auto app_config = FakeReply::json(app_configuration(*pack, files.url(kPackPath)));
    service.set_journaling(false);  // it runs for as long as the user likes: keep no journal
    for (std::size_t host = 0; host < kNodes; ++host) {
        service.set_action_reply(host, "app_config", app_config);
    }
    if (auto written = write_service_config(options->config_out, service, image_key); !written) {
        return fail("cannot write " + options->config_out.string() + ": " + written.error());
    }

    std::cerr << "velune-demo-service: entry " << service.node_address(0) << "/v1/entry/, pack "
              << files.url(kPackPath) << " (" << pack->entry_count << " files, sha256 " << pack->sha256
              << "), reports " << files.url(kReportPath) << ", episode " << urls.hls << ", configuration "
              << options->config_out.string() << std::endl;
    std::cout << "ready" << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
