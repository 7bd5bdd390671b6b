/*
 * Starts, stops and tears down the loopback proxy's runs through ProxyContext, and hands each
 * accepted connection to its run. start binds a non-blocking loopback listener on a port the
 * system picks, builds a Run with its token, accepted hosts, budgets and shared HTTP client,
 * stores it in the server_ slot, and only then starts its serve thread. stop asks the run to shut
 * down and moves it to ended_; reap_runs later joins those whose ended flag is set, and the
 * destructor cancels and joins them all. server_mutex_ guards server_, ended_ and playlist
 * publishing, while image_mutex_ guards the image caches, which are made once on first use.
 */
#include "media/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "media/proxy_run.h"
#include "support/descriptor_limit.h"
#include "support/expected.h"
#include "support/os_error.h"
#include "support/url.h"

namespace zephra_desktop::media {

namespace fs = std::filesystem;

// Names are trimmed of ASCII spaces first, so a padded name such as " Connection " still counts as
// framing.
bool is_framing_header(std::string_view name) {
    return support::http::is_connection_header(support::trim_ascii(name));
}

// Takes the map by value and returns the filtered copy; the caller's map is left as it was.
HeaderMap without_framing_headers(HeaderMap headers) {
    std::erase_if(headers, [](const auto& header) { return is_framing_header(header.first); });
    return headers;
}

// ---- the context ----------------------------------------------------------------------------------

ProxyContext::ProxyContext(std::shared_ptr<user_agent::PlaybackUserAgent> agent,
                           std::optional<support::AesKey> image_key)
    : agent_(std::move(agent)),
      image_key_(image_key),
      client_(std::make_shared<support::http::HttpClient>()) {}

// Runs are gathered under the lock but stopped and joined outside it, because a run's on_failure
// takes server_mutex_ and would block while its thread is being joined.
ProxyContext::~ProxyContext() {
    std::vector<std::shared_ptr<Run>> runs;
    {
        std::lock_guard lock(server_mutex_);
        if (server_)
            runs.push_back(std::exchange(server_, nullptr));
        runs.insert(runs.end(), ended_.begin(), ended_.end());
        ended_.clear();
    }
    // Every run is told to stop before any is joined, so their threads wind down together rather
    // than one after another.
    for (auto& run : runs) {
        run->cancel.request_stop();
        run->request_shutdown();
        run->cut_all();
    }
    for (auto& run : runs) {
        if (run->thread.joinable())
            run->thread.join();
        // The callback holds this context's pointer; it is dropped only after the thread that
        // could call it has ended.
        run->on_failure = nullptr;
    }
}

// A success is cached and returned by copy, sharing one memory cache; a failure is not cached, so
// the next call tries again.
std::expected<ImageCaches, std::string> ProxyContext::image_caches(const ProxyDeps& deps) {
    std::lock_guard lock(image_mutex_);
    if (image_caches_)
        return *image_caches_;
    if (!deps.facts.folders.local_root)
        return std::unexpected("failed to resolve image cache directory: no image folder");
    auto dir = deps.facts.folders.local_namespace_folder();
    if (!dir)
        return std::unexpected("failed to resolve image cache directory: " + dir.error());
    *dir /= kImageFolder;
    std::error_code error;
    // An existing directory is not an error here; only a real failure to create it is reported.
    fs::create_directories(*dir, error);
    if (error)
        return std::unexpected("failed to create image cache directory: " +
                               support::describe_os_error(error.value()));
    image_caches_ = ImageCaches{*dir, std::make_shared<ImageMemoryCache>()};
    return *image_caches_;
}

// The pointer is copied under the lock and cleared outside it, so image_mutex_ is not held during
// the clear.
void ProxyContext::clear_memory_images() {
    std::shared_ptr<ImageMemoryCache> memory;
    {
        std::lock_guard lock(image_mutex_);
        if (image_caches_)
            memory = image_caches_->memory;
    }
    if (memory)
        memory->clear();
}

// The caller holds server_mutex_. Only runs marked ended are joined, so this never waits on a
// thread that is still serving.
void ProxyContext::reap_runs() {
    std::vector<std::shared_ptr<Run>> finished;
    std::erase_if(ended_, [&](const std::shared_ptr<Run>& run) {
        if (!run->ended)
            return false;
        finished.push_back(run);
        return true;
    });
    for (auto& run : finished) {
        if (run->thread.joinable())
            run->thread.join();
    }
}

namespace {

// On the control strand: takes the next connection that waits, or waits for one. Asio accepts with
// accept(2), whose socket every child started from then on inherits (the web engine's): connections
// are taken with accept4 here, close-on-exec from their start. One already queued is taken at once,
// before the listener is waited on, as Asio's own accept does.
void take_connection(const std::shared_ptr<ProxyContext::Run>& run) {
    // A closed listener or a requested shutdown ends the accept loop, and no further wait is
    // armed.
    if (!run->acceptor.is_open() || run->shutdown.stop_requested())
        return;
    // The listener is non-blocking, so EAGAIN or EWOULDBLOCK means no connection is waiting;
    // nothing blocks on the strand.
    const int fd = ::accept4(run->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    const int failure = errno;
    if (fd < 0 && (failure == EAGAIN || failure == EWOULDBLOCK)) {
        // After readiness the accept is tried again; a wait error, such as cancellation, is passed
        // to on_accept with an empty socket.
        run->acceptor.async_wait(asio::socket_base::wait_read, [run](beast::error_code error) {
            if (error)
                run->on_accept(error, asio::ip::tcp::socket(run->io));
            else
                take_connection(run);
        });
        return;
    }
    beast::error_code error;
    // Each connection's socket gets its own strand on the run's io context.
    asio::ip::tcp::socket socket(asio::make_strand(run->io));
    // If assign fails, the socket did not take the descriptor, so it is closed here to avoid
    // leaking it.
    if (fd < 0)
        error = beast::error_code(failure, boost::system::system_category());
    else if (socket.assign(asio::ip::tcp::v4(), fd, error); error)
        ::close(fd);
    run->on_accept(error, std::move(socket));
}

}  // namespace

// Accepting always runs on the control strand, so take_connection never runs twice at once for one
// run.
void ProxyContext::Run::accept() {
    asio::post(control, [self = shared_from_this()] { take_connection(self); });
}

std::expected<ProxyStart, std::string> ProxyContext::start(const ProxyDeps& deps) {
    std::lock_guard lock(server_mutex_);
    // Ended runs are joined first, so repeated start and stop calls do not pile up finished
    // threads.
    reap_runs();
    // Calling start while a run exists is harmless: it reports that run's token, URL and port.
    if (server_)
        return ProxyStart{server_->token, server_->base_url, server_->port};

    // Not blocking: connections are taken with accept4 until none waits (ProxyContext::Run::accept).
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::unexpected("failed to start local proxy: " + support::describe_os_error(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose; getsockname below reads back the port it picked.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected("failed to start local proxy: " + support::describe_os_error(error));
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(support::describe_os_error(error));
    }
    auto run = std::make_shared<Run>();
    try {
        run->acceptor.assign(asio::ip::tcp::v4(), fd);
    } catch (const std::exception& error) {
        ::close(fd);
        return std::unexpected("failed to start local proxy: " + std::string(error.what()));
    }
    // The Host values accepted are built from this port.
    run->port = ntohs(address.sin_port);
    run->token = support::uuid_v4_hex();
    run->base_url = fmt::format("http://127.0.0.1:{}", run->port);
    run->hosts = {fmt::format("127.0.0.1:{}", run->port), fmt::format("localhost:{}", run->port)};
    // On an error the run's destructor closes the socket.
    VELUNE_ASSIGN_OR_RETURN(run->images, image_caches(deps));
    run->client = client_;
    run->agent = agent_;
    run->image_key = image_key_;
    run->files = std::make_unique<FileGate>(deps.file_access);
    run->limits = deps.limits;
    // For example, a process limit of 1024 keeps max(256, 256) = 256 for the rest of the program,
    // leaving the proxy 768 descriptors.
    if (run->limits.descriptors == 0)
        run->limits.descriptors = descriptor_share(support::descriptor_limit());
    // Room for at least one rewrite, even when limits.rewrites is 0.
    run->rewrites = std::make_unique<RewriteRoom>(std::max<std::size_t>(run->limits.rewrites, 1) *
                                                  kRewrittenPlaylistLimit);
    run->held_bytes = std::make_unique<Budget>("the bytes kept for clients", run->limits.held_bytes);
    run->descriptors =
        std::make_unique<Budget>("the descriptors of the proxy's share", run->limits.descriptors);
    run->places = std::make_unique<Budget>("the places of connections", run->limits.connections);
    // For example, 4096 connections and 768 descriptors give min(768, max(48, 16)) = 48 stranger
    // connections.
    if (run->limits.strangers == 0)
        run->limits.strangers = stranger_share(run->limits.connections, run->limits.descriptors);
    run->strangers =
        std::make_unique<Budget>("the connections of strangers (without the token)", run->limits.strangers);
    // A run that fails leaves the slot, so that the next start makes a working one.
    run->on_failure = [this](const std::shared_ptr<Run>& failed) {
        std::lock_guard slot(server_mutex_);
        // Only the run still in the slot is moved out; one that stop already moved, or a newer
        // run, is left alone.
        if (server_ == failed) {
            ended_.push_back(server_);
            server_.reset();
        }
    };
    // The slot is filled before the thread starts, so a failure reported at once finds this run in
    // server_.
    server_ = run;
    run->thread = std::thread([run] { run->serve(); });
    return ProxyStart{run->token, run->base_url, run->port};
}

void ProxyContext::stop() {
    std::lock_guard lock(server_mutex_);
    if (!server_)
        return;
    // The thread is not joined here; answers already moving may finish, and a later reap_runs
    // joins it once it has ended.
    server_->request_shutdown();
    ended_.push_back(std::exchange(server_, nullptr));
    reap_runs();
}

std::optional<ProxyStart> ProxyContext::running() const {
    std::lock_guard lock(server_mutex_);
    if (!server_)
        return std::nullopt;
    return ProxyStart{server_->token, server_->base_url, server_->port};
}

std::expected<std::string, std::string> ProxyContext::publish(PublishedPlaylist playlist) {
    std::lock_guard lock(server_mutex_);
    if (!server_)
        return std::unexpected("local proxy unavailable");
    const std::string id = support::uuid_v4_hex();
    {
        std::lock_guard map_lock(server_->playlists_mutex);
        // The oldest ids in insertion order are dropped until fewer than kPlaylistSlots remain, so
        // the map never exceeds that count.
        while (server_->playlists.size() >= kPlaylistSlots && !server_->playlist_order.empty()) {
            server_->playlists.erase(server_->playlist_order.front());
            server_->playlist_order.pop_front();
        }
        server_->playlists.emplace(id, std::make_shared<const PublishedPlaylist>(std::move(playlist)));
        server_->playlist_order.push_back(id);
    }
    // The id and the token are percent-encoded into the query, with the token as t, as the request
    // check expects.
    return fmt::format("{}/playlist?id={}&t={}", server_->base_url, support::percent_encode(id),
                       support::percent_encode(server_->token));
}

}  // namespace zephra_desktop::media
