// velune-demo-service: a stand-in for the streaming service on loopback, so the program's whole start
// (node look-up, signed app-configuration request, pack download, first start) runs on one machine.
//
//   velune-demo-service --config-out PATH [--web DIR] [--report-file PATH] [--pack-out DIR]
//
// It answers as entry endpoint and API nodes through the fake service of the tests, packs the web
// folder into a resource pack with fresh keys, serves that pack, and collects what the demo page
// reports. The service configuration it writes (fresh random keys each start) is what the program
// reads through VELUNE_SERVICE_CONFIG. Once everything listens it prints "ready"; SIGTERM or SIGINT
// end it with exit code 0.
#include <pthread.h>
#include <signal.h>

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

#include "pak_writer.h"
#include "support/base64.h"
#include "support/crypto.h"
#include "support/fake_origin.h"
#include "support/fake_service.h"
#include "support/files.h"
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
    "usage: velune-demo-service --config-out PATH [--web DIR] [--report-file PATH] [--pack-out DIR]\n";
constexpr std::string_view kServiceFile = "demo-service.json";
constexpr std::string_view kPackPath = "/demo/resource.pak";
constexpr std::string_view kReportPath = "/demo/report";
constexpr std::string_view kEpisodePath = "/demo/episode.mp4";
// The demo episode: 8 MiB paced to about 4 s, so its progress, pause and resume can be watched.
constexpr std::size_t kEpisodeSize = 8u << 20;
constexpr std::size_t kNodes = 2;

struct Options {
    fs::path config_out;
    fs::path web = VELUNE_DEMO_WEB_DIR;
    std::optional<fs::path> report_file;
    std::optional<fs::path> pack_out;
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
        } else if (arg == "--report-file") {
            options.report_file = value;
        } else if (arg == "--pack-out") {
            options.pack_out = value;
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

// The web folder plus the generated file that tells the page where to report.
std::expected<pak_tool::BuiltPack, std::string> build_demo_pack(const fs::path& web,
                                                                const std::string& report_url,
                                                                const std::string& episode_url) {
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
    files->push_back(
        {std::string(kServiceFile), "application/json",
         support::to_bytes(json::dump(json::Json{{"reportUrl", report_url}, {"episodeUrl", episode_url}}))});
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
std::expected<void, std::string> write_service_config(const fs::path& path, const FakeService& fake) {
    json::OrderedJson config = {
        {"entryEndpoints", json::OrderedJson::array({fake.entry_endpoint(0)})},
        {"apiBodyKey", fake.keys().api_body_key},
        {"applicationKey", fake.keys().application_key},
        {"disguiseKey", fake.keys().disguise_key},
        {"timeSlotMs", fake.keys().time_slot_ms},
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

    HttpServer files;
    // The episode comes from an origin of its own that honours ranges, as a video host does.
    zephra_desktop::testing::FakeOrigin episode{std::string(kEpisodePath)};
    {
        std::string bytes(kEpisodeSize, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        episode.set_content(std::move(bytes));
        episode.set_pacing(64 * 1024, std::chrono::milliseconds(30));
    }
    auto pack = build_demo_pack(options->web, files.url(kReportPath), episode.url());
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
    FakeService service(kNodes, fresh_keys());
    const auto app_config = FakeReply::json(app_configuration(*pack, files.url(kPackPath)));
    service.set_journaling(false);  // it runs for as long as the user likes: keep no journal
    for (std::size_t host = 0; host < kNodes; ++host) {
        service.set_action_reply(host, "app_config", app_config);
    }
    if (auto written = write_service_config(options->config_out, service); !written) {
        return fail("cannot write " + options->config_out.string() + ": " + written.error());
    }

    std::cerr << "velune-demo-service: entry " << service.node_address(0) << "/v1/entry/, pack "
              << files.url(kPackPath) << " (" << pack->entry_count << " files, sha256 " << pack->sha256
              << "), reports " << files.url(kReportPath) << ", configuration " << options->config_out.string()
              << std::endl;
    std::cout << "ready" << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
