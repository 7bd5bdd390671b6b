// Runs the real velune-demo-service: the configuration it writes drives the program's API client to
// its app configuration, whose asset bundle downloads, verifies and stages like any pack; the page's
// report endpoint keeps what it is sent; the signals end it cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/image_payload.h"
#include "network/context.h"
#include "network/diagnostics.h"
#include "network/network.h"
#include "network/service_config.h"
#include "network/user_agent.h"
#include "packs/archive.h"
#include "packs/resource_update.h"
#include "support/fixed_folders.h"
#include "support/hex.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/plugin_call.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"

#ifndef VELUNE_DEMO_SERVICE
#error "VELUNE_DEMO_SERVICE must name the velune-demo-service binary"
#endif
#if !defined(VELUNE_DEMO_MEDIA_DIR) || !defined(VELUNE_PYTHON)
#error "VELUNE_DEMO_MEDIA_DIR and VELUNE_PYTHON must be defined"
#endif

namespace zephra_desktop {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;
namespace http = support::http;
using testing::TempDir;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the service: stdout through a pipe (for the "ready" line), stderr to a file.
class DemoService {
  public:
    // The child points stdout at the pipe's write end and stderr at a fresh owner-only file, then
    // runs the service with argv[0] set to the binary path. If the exec fails, it exits with 127,
    // which wait() then reports. If pipe() fails, pid_ and out_ stay -1, so the destructor does
    // nothing.
    DemoService(const fs::path& dir, std::vector<std::string> args) : err_path_(dir / "service.err") {
        int out[2];
        if (::pipe(out) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        // pid_ 0 means this is the child; the parent keeps the child's pid for kill and waitpid.
        pid_ = ::fork();
        if (pid_ == 0) {
            int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out[1], 1);
            ::dup2(err, 2);
            ::close(out[0]);
            std::vector<char*> argv{const_cast<char*>(VELUNE_DEMO_SERVICE)};
            for (auto& arg : args)
                argv.push_back(arg.data());
            // execv needs a null-terminated argument array. The pointers point into the by-value
            // args, which live until the exec.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent closes its copy of the write end. Otherwise reads would never see end-of-file
        // once the service exits.
        out_ = out[0];
    }
    // An early-returning ASSERT would otherwise leave the service running. SIGKILL plus waitpid
    // also reaps the child.
    ~DemoService() {
        if (pid_ > 0 && !reaped_)
            stop(SIGKILL);
        if (out_ >= 0)
            ::close(out_);
    }

    // The first line of stdout; empty when the service ends (or stays silent far too long) first.
    std::string first_line() {
        // The service ending closes the pipe, so read returns 0 and whatever was gathered so far
        // is returned. For a silent exit, that is an empty string.
        std::string line;
        char c = 0;
        while (true) {
            // Each byte waits at most 30 seconds. A timeout or poll error ends the line as it
            // stands, so a hung service fails the test instead of blocking it.
            pollfd ready{out_, POLLIN, 0};
            if (::poll(&ready, 1, 30'000) <= 0 || ::read(out_, &c, 1) != 1 || c == '\n')
                return line;
            line.push_back(c);
        }
    }
    // Everything written to stdout until it closes.
    std::string rest_of_stdout() {
        std::string text;
        char buffer[256];
        // This blocks until every writer has closed stdout, so it only returns after the service
        // has ended, as in the tests that call stop() first.
        for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    // Sends the signal and gives the exit code (128 + signal for a death by signal).
    int stop(int signal) {
        ::kill(pid_, signal);
        // Waiting right after the signal leaves no zombie and gives the exit status at once.
        return wait();
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        // A clean exit gives its own code. A death by signal is mapped to 128 plus its number, for
        // example SIGKILL (9) to 137, so a service that ignored SIGTERM would not read as 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string errors() const { return slurp(err_path_); }

  private:
    fs::path err_path_;
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};

// The failure message shows the raw text. An empty Json comes back so that the later comparisons
// fail readably instead of crashing.
json::Json parse(std::string_view text) {
    auto value = json::parse_value(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(json::Json());
}

TEST(DemoService, TheApiClientFetchesItsAppConfigurationAndStagesTheServedPack) {
    TempDir dir;
    const fs::path config_path = dir / "config" / "service-config.json";
    DemoService service(dir.path(),
                        {"--config-out", config_path.string(), "--pack-out", (dir / "pack").string()});
    // The service prints "ready" only after writing its configuration and pack, so every file
    // check below may run at once.
    ASSERT_EQ(service.first_line(), "ready") << service.errors();

    // The configuration holds the shared keys: owner-only, and each of the right shape.
    struct stat info {};
    ASSERT_EQ(::stat(config_path.c_str(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto config = network::read_service_config(config_path);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_TRUE(network::check_api_body_key(*config).has_value());
    EXPECT_TRUE(network::check_application_key(*config).has_value());
    EXPECT_TRUE(network::check_disguise_settings(*config).has_value());
    // The API client below needs exactly one entry endpoint from this file to reach the service.
    ASSERT_EQ(config->entry_endpoints.size(), 1u);

    // The program's own road: the app configuration through the API client, then the preparation.
    auto context = network::new_network_context(diagnostics::new_native_diagnostic_log(),
                                                user_agent::new_playback_user_agent(), *config);
    const auto facts = testing::test_facts(testing::data_folders(dir / "data"));
    const network::NetworkDeps app{facts};
    resource_update::ResourceUpdater updater{{testing::local_folders(dir / "local")}};
    const network::NativeNetworkPlugin api{context, app, network::asset_bundle_preparation(updater)};

    auto answer =
        api(testing::plugin_call(), "request",
            json::Json{{"action", "app_config"}, {"method", "GET"}, {"params", json::Json::object()}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    auto bundle = resource_update::extract_asset_bundle(*answer);
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    auto staged = api(testing::plugin_call(), "prepareAssetBundle", json::Json{{"assetBundle", *bundle}});
    ASSERT_TRUE(staged.has_value()) << staged.error();
    // The version comes from the service's own bundle. "staged" shows the updater accepted the
    // download after checking it against the bundle's sha256.
    EXPECT_EQ(*staged, json::Json({{"status", "staged"}, {"version", "1.0.0-demo"}}));

    // The staged pack is the start-up's pack: the web folder plus the generated report address.
    auto pack = resource_update::select_startup_pack(updater);
    ASSERT_TRUE(pack.has_value());
    const fs::path source = testing::source_dir();
    const auto* index = pack->find("index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(support::as_text(index->bytes), slurp(source / "demo" / "web" / "index.html"));
    EXPECT_TRUE(archive::pack_supports_desktop(*pack));
    const auto* generated = pack->find("demo-service.json");
    ASSERT_NE(generated, nullptr);
    // The service adds this generated file to the pack it serves. Its reportUrl must point at the
    // loopback listener's report path.
    const std::string report_url = parse(support::as_text(generated->bytes))["reportUrl"];
    EXPECT_TRUE(report_url.starts_with("http://127.0.0.1:")) << report_url;
    EXPECT_TRUE(report_url.ends_with("/demo/report")) << report_url;

    // --pack-out holds the very pack that was served.
    auto written = archive::load_pak(dir / "pack" / "resource.pak", dir / "pack" / "manifest.json");
    ASSERT_TRUE(written.has_value()) << written.error();
    // The manifest written by --pack-out and the bundle the API served share one sha256, so they
    // name the same pack bytes.
    EXPECT_EQ(parse(slurp(dir / "pack" / "manifest.json"))["sha256"], (*bundle)["sha256"]);

    EXPECT_EQ(service.stop(SIGTERM), 0) << service.errors();
    // This runs after stop(), so the pipe is closed and the read ends at end-of-file instead of
    // blocking.
    EXPECT_EQ(service.rest_of_stdout(), "") << "nothing but the ready line on stdout";
}

TEST(DemoService, ReportsArePreflightedAndKeptOneObjectPerLine) {
    TempDir dir;
    DemoService service(
        dir.path(), {"--config-out", (dir / "config.json").string(), "--pack-out", (dir / "pack").string(),
                     "--report-file", (dir / "reports.jsonl").string()});
    ASSERT_EQ(service.first_line(), "ready") << service.errors();
    auto pack = archive::load_pak(dir / "pack" / "resource.pak", dir / "pack" / "manifest.json");
    ASSERT_TRUE(pack.has_value()) << pack.error();
    // The pack on disk already holds the report address, so no API round trip is needed here.
    const std::string url = parse(support::as_text(pack->find("demo-service.json")->bytes))["reportUrl"];

    http::HttpClient client;
    struct Case {
        std::string method;
        std::string content_type;
        std::string body;
        long status;
    };
    // Only the two 204 POSTs are written to the report file. The plain-text POST proves the body
    // is parsed whatever its Content-Type, and the array is refused because only objects are kept.
    const std::vector<Case> cases = {
        {"OPTIONS", "", "", 204},
        {"POST", "text/plain", R"({ "event": "loaded", "window": "main", "n": [1, 2] })", 204},
        {"POST", "text/plain", "not json", 400},
        {"POST", "application/json", R"(["an", "array"])", 400},
        {"GET", "", "", 405},
        {"POST", "application/json", R"({"event":"launchReady","ok":true})", 204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        http::Request request;
        request.method = c.method;
        request.url = url;
        // Every case carries an Origin, and every answer, refusals included, must grant "*" in
        // Access-Control-Allow-Origin.
        request.headers = {{"Origin", "zephra://localhost"}};
        if (!c.content_type.empty())
            request.headers.emplace_back("Content-Type", c.content_type);
        // The OPTIONS and GET cases send no body.
        if (c.method == "POST")
            request.body = support::to_bytes(c.body);
        auto response = client.fetch(request, 1 << 16);
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->head.status, c.status);
        EXPECT_EQ(response->head.header("Access-Control-Allow-Origin"), "*");
    }
    // Each accepted report is on disk at once, compact, one per line, in arrival order.
    EXPECT_EQ(
        slurp(dir / "reports.jsonl"),
        "{\"event\":\"loaded\",\"n\":[1,2],\"window\":\"main\"}\n{\"event\":\"launchReady\",\"ok\":true}\n");
    // Keys are sorted and whitespace is dropped: "window" moves after "n". The file is read while
    // the service still runs, so each line is written as it arrives.
    EXPECT_EQ(service.stop(SIGINT), 0) << service.errors();
}

// The cover is wrapped with a random key and nonce, so it is checked by opening it: once with the
// fixture script's own unwrapper (Python's cryptography), once with the proxy's reader.
TEST(DemoService, ServesTheCoverWrappedAsTheServiceWrapsImages) {
    TempDir dir;
    const fs::path config_path = dir / "config.json";
    DemoService service(dir.path(),
                        {"--config-out", config_path.string(), "--pack-out", (dir / "pack").string()});
    ASSERT_EQ(service.first_line(), "ready") << service.errors();
    auto config = network::read_service_config(config_path);
    ASSERT_TRUE(config.has_value()) << config.error();
    // The outer check is the config read, the inner one whether the config holds an image key at
    // all.
    auto key = network::image_wrap_key(*config);
    ASSERT_TRUE(key.has_value() && key->has_value());
    auto pack = archive::load_pak(dir / "pack" / "resource.pak", dir / "pack" / "manifest.json");
    ASSERT_TRUE(pack.has_value()) << pack.error();
    // imageUrl sits in the same generated file as reportUrl.
    const std::string url = parse(support::as_text(pack->find("demo-service.json")->bytes))["imageUrl"];

    http::HttpClient client;
    http::Request request;
    request.url = url;
    auto response = client.fetch(request, 1 << 20);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    ASSERT_EQ(response->head.status, 200);
    const std::string wrapped(support::as_text(response->body));
    // The wrapped bytes go to disk because the Python unwrapper reads its input from a file.
    std::ofstream(dir / "cover.img", std::ios::binary) << wrapped;
    const std::string cover = slurp(fs::path(VELUNE_DEMO_MEDIA_DIR) / "cover.png");
    ASSERT_FALSE(cover.empty());

    const fs::path source = testing::source_dir();
    // The key is given as lowercase hex. Paths are single-quoted so the shell keeps them whole.
    const std::string unwrap = std::string(VELUNE_PYTHON) + " '" + source.string() +
                               "/desktop/tests/fixtures/make_vectors.py' unwrap " +
                               support::hex_lower(**key) + " '" + (dir / "cover.img").string() + "' '" +
                               (dir / "cover.png").string() + "'";
    ASSERT_EQ(std::system(unwrap.c_str()), 0) << unwrap;
    EXPECT_EQ(slurp(dir / "cover.png"), cover);

    // The declared type is image/gif, yet image/png is expected back. The result's type therefore
    // comes from the unwrapped bytes, not from the declared one.
    auto image = media::decode_image_payload("image/gif",
                                             std::make_shared<const support::Bytes>(response->body), *key);
    ASSERT_TRUE(image.has_value());
    EXPECT_TRUE(image->unwrapped);
    EXPECT_EQ(image->mime, "image/png");
    EXPECT_EQ(support::as_text(*image->bytes), cover);
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.errors();
}

TEST(DemoService, EachStartMakesFreshKeysAndEndsWithCodeZeroOnEitherSignal) {
    TempDir dir;
    std::vector<std::string> body_keys;
    // Each signal gets its own run and config file, so the second run's keys cannot be the first
    // run's file read again.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const fs::path config = dir / ("config-" + std::to_string(signal) + ".json");
        // Without --pack-out, the service still starts, writes the config and prints "ready".
        DemoService service(dir.path(), {"--config-out", config.string()});
        ASSERT_EQ(service.first_line(), "ready") << service.errors();
        auto read = network::read_service_config(config);
        ASSERT_TRUE(read.has_value()) << read.error();
        body_keys.push_back(read->api_body_key);
        EXPECT_EQ(service.stop(signal), 0) << service.errors();
    }
    // Two starts in a row must not reuse the API body key.
    EXPECT_NE(body_keys[0], body_keys[1]);
}

TEST(DemoService, RefusesAWebFolderWithoutAnIndexPage) {
    TempDir dir;
    fs::create_directories(dir / "web");
    std::ofstream(dir / "web" / "app.js") << "1;";
    DemoService service(dir.path(),
                        {"--config-out", (dir / "config.json").string(), "--web", (dir / "web").string()});
    // The service exits before "ready", so the pipe closes and first_line() returns empty.
    EXPECT_EQ(service.first_line(), "");
    EXPECT_EQ(service.wait(), 1);
    EXPECT_NE(service.errors().find("no index.html"), std::string::npos) << service.errors();
    // The check fails before the configuration is written, so a refused start leaves no config
    // behind.
    EXPECT_FALSE(fs::exists(dir / "config.json"));
}

}  // namespace
}  // namespace zephra_desktop
