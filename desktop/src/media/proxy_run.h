#pragma once
// One run of the proxy's server, shared by its connection loop and its routes.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <stop_token>
#include <thread>

#include "media/proxy.h"
#include "media/proxy_account.h"
#include "media/proxy_answer.h"
#include "media/proxy_query.h"

namespace zephra_desktop::media {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The routes of the proxy.
enum class Route { Proxy, File, Playlist };

// A request that passed the checks every route makes (host, path, method, query, token).
struct Routed {
    Route route;
    Query query;
};

// Room for the playlist texts being written at once, in bytes: a text waits until it fits next to the
// others (a small one passes while a large one waits); the waiting ends early when `stop` is requested.
class RewriteRoom {
  public:
    explicit RewriteRoom(std::size_t bytes) : free_(bytes) {}
    bool acquire(std::size_t bytes, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!freed_.wait(lock, stop, [&] { return free_ >= bytes; }))
            return false;
        free_ -= bytes;
        return true;
    }
    void release(std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            free_ += bytes;
        }
        freed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any freed_;
    std::size_t free_;
};

class Session;

struct ProxyContext::Run : std::enable_shared_from_this<ProxyContext::Run> {
    std::string token;
    std::uint16_t port = 0;
    std::string base_url;
    std::array<std::string, 2> hosts;  // the Host values accepted: "127.0.0.1:{port}", "localhost:{port}"
    std::shared_ptr<support::http::HttpClient> client;
    std::shared_ptr<user_agent::PlaybackUserAgent> agent;
    std::optional<support::AesKey> image_key;
    ImageCaches images;
    std::unique_ptr<FileGate> files;
    ProxyLimits limits;
    std::unique_ptr<RewriteRoom> rewrites;
    // What the connections hold, each under its budget (proxy_account.h).
    std::unique_ptr<Budget> held_bytes;
    std::unique_ptr<Budget> descriptors;
    std::unique_ptr<Budget> places;     // a place per open connection
    std::unique_ptr<Budget> strangers;  // the strangers' own share of places and descriptors

    std::mutex playlists_mutex;
    // Shared with the requests that answer them, so that a request copies none of its text.
    std::map<std::string, std::shared_ptr<const PublishedPlaylist>> playlists;
    std::deque<std::string> playlist_order;  // oldest first

    std::stop_source shutdown;  // no new connections; idle ones close
    std::stop_source cancel;    // transfers in progress end too
    std::atomic<bool> ended{false};
    std::function<void(const std::shared_ptr<Run>&)> on_failure;

    asio::io_context io;
    // The listener, its pause after running out of descriptors, the shutdown and the watcher of
    // streaming clients all run on this strand.
    asio::strand<asio::io_context::executor_type> control{asio::make_strand(io)};
    asio::ip::tcp::acceptor acceptor{control};
    asio::steady_timer accept_pause{control};
    asio::steady_timer watcher{control};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread;  // the first thread of the pool; it joins the others at the end

    std::mutex mutex;
    std::list<Session*> sessions;  // every open connection
    bool stopping = false;         // shutdown has begun (mutex)
    bool watching = false;         // the watcher is armed (mutex)

    // Threads that run `io`: `busy` of them are answering a request. One more than that always waits
    // for the next event, so that an answer never holds up the other connections.
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::mutex threads_mutex;
    std::list<Worker> workers;
    std::size_t threads = 1;  // the first thread included
    std::size_t busy = 0;
    // When the pool last had no thread beyond the one that waits for events: from then on, spare
    // threads have had nothing of their own to do.
    std::chrono::steady_clock::time_point all_needed = std::chrono::steady_clock::now();

    void serve();
    void run_io(bool first);
    bool enter_request();
    void leave_request();
    void accept();
    void on_accept(const beast::error_code& error, asio::ip::tcp::socket socket);
    void request_shutdown();
    void begin_shutdown();
    void finish_if_done();
    void watch();
    void start_watching(Connection& connection);
    void stop_watching(Connection& connection);
    void cut_all();

    // Checks a request as every route does; answers it at once (a refusal, a preflight, an unknown
    // path) and gives nothing when no route has to run. A refused request's connection closes after
    // the answer. Costs no waiting: it is answered wherever the request was read, on the reactor too.
    std::optional<Routed> route_or_answer(const http::request<http::string_body>& request,
                                          ClientStream& out) const;
    // Answers a checked request; what a streamed answer still owes when its client had no room for it.
    std::unique_ptr<AnswerRest> handle(const http::request<http::string_body>& request, const Routed& routed,
                                       ClientStream& out, Connection& connection);
    std::unique_ptr<AnswerRest> proxy_route(const http::request<http::string_body>& request,
                                            const Query& query, ClientStream& out, Connection& connection);
    std::unique_ptr<AnswerRest> file_route(const http::request<http::string_body>& request,
                                           const Query& query, ClientStream& out, Connection& connection);
    void playlist_route(const Query& query, ClientStream& out, Connection& connection);
    void image_path(const std::string& url, const HeaderMap& headers, ClientStream& out,
                    Connection& connection);
    // An upstream request for the connection; `collected` when its body is collected before the
    // answer, which must then come whole within ProxyLimits::collect.
    support::http::Request upstream_request(const std::string& url, const HeaderMap& headers,
                                            const Connection& connection, bool collected) const;

    bool host_allowed(std::string_view host) const {
        return support::ascii_iequals(host, hosts[0]) || support::ascii_iequals(host, hosts[1]);
    }
    bool token_matches(std::string_view given) const {
        return support::constant_time_equal(support::as_bytes(given), support::as_bytes(token));
    }
};

}  // namespace zephra_desktop::media
