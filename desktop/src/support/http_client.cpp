#include "support/http_client.h"

#include "support/url.h"
#include "support/utf8.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace zephra_desktop::support::http {

namespace {

bool is_token_char(unsigned char c) {
    if (std::isalnum(c))
        return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
    const Request* request = nullptr;
    ResponseHandler* handler = nullptr;
    CURL* easy = nullptr;

    ResponseHead head;  // the response being received
    bool head_delivered = false;
    bool stopped = false;
    bool cancelled = false;
    bool stalled = false;

    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();

    long hops = 0;                  // redirects followed so far
    bool redirect_pending = false;  // the response being received is a redirect that will be followed
    bool too_many_redirects = false;

    // Fetch's redirect statuses; 300, 304 and 305 are answers of their own.
    bool is_redirect_to_follow() const {
        if (!request->follow_redirects)
            return false;
        switch (head.status) {
            case 301:
            case 302:
            case 303:
            case 307:
            case 308:
                return head.header("Location").has_value();
            default:
                return false;
        }
    }

    bool deliver_head() {
        head_delivered = true;
        char* url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
            head.final_url = url;
        if (head.status == 0)
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
        redirect_pending = false;
        if (!handler->on_head(head)) {
            stopped = true;
            return false;
        }
        return true;
    }

    bool on_header_line(std::string_view line) {
        if (head_delivered)
            return true;  // trailers of a chunked body
        if (line.starts_with("HTTP/")) {
            head = ResponseHead{};
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                auto code = line.substr(space + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), head.status);
            }
            return true;
        }
        if (trim(line).empty()) {
            if (head.status >= 100 && head.status < 200)
                return true;
            if (is_redirect_to_follow()) {
                if (hops >= request->max_redirects) {
                    too_many_redirects = true;
                    return false;
                }
                redirect_pending = true;  // its body is skipped; the caller sends the next request
                return true;
            }
            return deliver_head();
        }
        if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
            auto& value = head.headers.back().second;
            value += ' ';
            value += trim(line);
            return true;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return true;
        head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
        return true;
    }

    bool on_body(ByteView bytes) {
        if (!head_delivered) {
            if (redirect_pending)
                return true;  // the body of a redirect is not the response's
            if (!deliver_head())
                return false;
        }
        if (!handler->on_body(bytes)) {
            stopped = true;
            return false;
        }
        return true;
    }

    bool on_progress(curl_off_t total_moved) {
        if (request->stop.stop_requested()) {
            cancelled = true;
            return false;
        }
        auto now = std::chrono::steady_clock::now();
        if (total_moved != moved) {
            moved = total_moved;
            last_move = now;
        } else if (request->stall_timeout.count() > 0 && now - last_move >= request->stall_timeout) {
            stalled = true;
            return false;
        }
        return true;
    }
};

size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::size_t length = size * count;
    return exchange->on_header_line(std::string_view(data, length)) ? length : 0;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::size_t length = size * count;
    ByteView bytes(reinterpret_cast<const std::uint8_t*>(data), length);
    return exchange->on_body(bytes) ? length : CURL_WRITEFUNC_ERROR;
}

int progress_callback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* exchange = static_cast<Exchange*>(user);
    return exchange->on_progress(dlnow + ulnow) ? 0 : 1;
}

struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    bool append(const std::string& line) {
        auto* next = curl_slist_append(list, line.c_str());
        if (!next)
            return false;
        list = next;
        return true;
    }
};

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name))
            return true;
    return false;
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name))
            return std::string_view(value);
    return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
    auto value = header("Content-Length");
    if (!value || value->empty())
        return std::nullopt;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return length;
}

bool is_token(std::string_view text) {
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (!is_token_char(c))
            return false;
    return true;
}

std::expected<void, std::string> check_header(std::string_view name, std::string_view value) {
    if (!is_token(name))
        return std::unexpected("invalid header name");
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return std::unexpected("invalid header value");
    return {};
}

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Idle easy handles. A handle keeps the transfer machinery libcurl builds on its first perform
    // (its own multi handle with a wake-up socket pair), so reusing one saves that set-up per request.
    std::mutex idle_mutex;
    std::vector<CURL*> idle;
    static constexpr std::size_t kMaxIdle = 16;

    CURL* take() {
        {
            std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }
    // Back to the pool with every option cleared, so nothing points at the finished exchange.
    void give_back(CURL* handle) {
        curl_easy_reset(handle);
        {
            std::lock_guard lock(idle_mutex);
            if (idle.size() < kMaxIdle) {
                idle.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

HttpClient::HttpClient() : shared_(std::make_unique<Shared>()) {
    global_init();
    shared_->share = curl_share_init();
    if (shared_->share) {
        curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

HttpClient::~HttpClient() {
    // The handles hold the share; they go first.
    for (CURL* handle : shared_->idle)
        curl_easy_cleanup(handle);
    if (shared_->share)
        curl_share_cleanup(shared_->share);
}

namespace {

// One request of an exchange: the first, or the next after a followed redirect.
struct Hop {
    std::string method;
    std::string url;
    const Headers* headers = nullptr;
    const Bytes* body = nullptr;  // null: no body
    bool has_body = false;
};

// What libcurl may send again on its own is only what is safe to repeat: a request that changes
// something on the server goes out on a fresh connection, because libcurl re-sends a request on a
// new connection when a reused one closes before any answer byte.
bool is_idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
           method == "PUT" || method == "DELETE";
}

bool same_origin(const url::WebUrl& a, const url::WebUrl& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Headers that describe a body which is no longer sent.
bool is_body_header(std::string_view name) {
    return ascii_iequals(name, "Content-Type") || ascii_iequals(name, "Content-Encoding") ||
           ascii_iequals(name, "Content-Language") || ascii_iequals(name, "Content-Location");
}

// Credentials do not travel to another origin.
bool is_credential_header(std::string_view name) {
    return ascii_iequals(name, "Authorization") || ascii_iequals(name, "Cookie") ||
           ascii_iequals(name, "Proxy-Authorization");
}

}  // namespace

bool is_connection_header(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "Content-Length", "Transfer-Encoding", "Host", "Connection", "Upgrade", "Expect", "TE",
        "Trailer",        "Keep-Alive"};
    for (auto known : kNames)
        if (ascii_iequals(name, known))
            return true;
    return name.size() >= 6 && ascii_iequals(name.substr(0, 6), "Proxy-");
}

std::expected<ResponseHead, HttpError> HttpClient::exchange(const Request& request,
                                                            ResponseHandler& handler) {
    auto refuse = [](std::string message) {
        return std::unexpected(HttpError{HttpError::Kind::InvalidRequest, false, std::move(message)});
    };
    if (!is_token(request.method))
        return refuse("invalid HTTP method");
    // libcurl reads the address again when it sends it; an address it cannot use fails there.
    auto target = url::parse_web_url(request.url, false);
    if (!target)
        return refuse(target.error() == "unsupported URL scheme" ? target.error()
                                                                 : "invalid URL: " + target.error());
    for (const auto& [name, value] : request.headers) {
        if (auto checked = check_header(name, value); !checked)
            return refuse(checked.error() + ": " + name);
        if (is_connection_header(name))
            return refuse("header set by the HTTP stack only: " + name);
    }

    auto give_back = [this](CURL* handle) { shared_->give_back(handle); };
    std::unique_ptr<CURL, decltype(give_back)> easy(shared_->take(), give_back);
    if (!easy)
        return std::unexpected(HttpError{HttpError::Kind::Transfer, false, "out of memory"});
    CURL* handle = easy.get();

    Exchange state;
    state.request = &request;
    state.handler = &handler;
    state.easy = handle;

    const auto started = std::chrono::steady_clock::now();
    Hop hop;
    hop.method = request.method;
    hop.url = std::move(target->href);
    hop.headers = &request.headers;
    hop.has_body = request.body.has_value() || request.method == "POST";
    hop.body = request.body ? &*request.body : nullptr;
    Headers redirected_headers;  // the caller's headers as they go on after a redirect
    url::WebUrl current = std::move(*target);

    std::array<char, CURL_ERROR_SIZE> error_text{};
    CURLcode code = CURLE_OK;
    while (true) {
        long time_left = 0;
        if (request.total_timeout.count() > 0) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            time_left = static_cast<long>((request.total_timeout - spent).count());
            if (time_left <= 0) {
                code = CURLE_OPERATION_TIMEDOUT;
                break;
            }
        }

        SList headers;
        for (const auto& [name, value] : *hop.headers) {
            // "Name;" is libcurl's way of sending a header with an empty value.
            if (!headers.append(value.empty() ? name + ";" : name + ": " + value))
                return std::unexpected(HttpError{HttpError::Kind::Transfer, false, "out of memory"});
        }
        headers.append("Expect:");

        if (state.hops > 0)
            curl_easy_reset(handle);
        error_text[0] = '\0';
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text.data());
        curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
        if (shared_->share)
            curl_easy_setopt(handle, CURLOPT_SHARE, shared_->share);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 64L);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Redirects are followed here, by the browser's rules, not by libcurl, which would send a
        // custom method again whatever the status.
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        // A proxy's answer to CONNECT is not the response.
        curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (const char* trust = std::getenv("SSL_CERT_FILE"); trust != nullptr && *trust != '\0')
            curl_easy_setopt(handle, CURLOPT_CAINFO, trust);
        if (!is_idempotent(hop.method))
            curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        if (request.connect_timeout.count() > 0)
            curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(request.connect_timeout.count()));
        if (time_left > 0)
            curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, time_left);
        if (request.accept_compressed)
            curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");

        if (hop.method == "HEAD") {
            curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        } else if (hop.has_body) {
            static const char kEmpty[] = "";
            const char* data =
                hop.body && !hop.body->empty() ? reinterpret_cast<const char*>(hop.body->data()) : kEmpty;
            curl_off_t size = hop.body ? static_cast<curl_off_t>(hop.body->size()) : 0;
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, size);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, data);
            // Without this libcurl would label the body as a form.
            if (!has_header(*hop.headers, "Content-Type"))
                headers.append("Content-Type:");
            if (hop.method != "POST")
                curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        } else if (hop.method != "GET") {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        }
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);

        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &header_callback);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_callback);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &progress_callback);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

        state.redirect_pending = false;
        code = curl_easy_perform(handle);
        if (code != CURLE_OK || !state.redirect_pending)
            break;

        // The next request of a followed redirect.
        char* location = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) {
            std::snprintf(error_text.data(), error_text.size(), "invalid redirect location");
            code = CURLE_WEIRD_SERVER_REPLY;
            break;
        }
        auto next = url::parse_web_url(location, false);
        if (!next) {
            std::snprintf(error_text.data(), error_text.size(), "redirect refused: %s", next.error().c_str());
            code = CURLE_UNSUPPORTED_PROTOCOL;
            break;
        }
        ++state.hops;
        const long status = state.head.status;
        const bool to_get = ((status == 301 || status == 302) && hop.method == "POST") ||
                            (status == 303 && hop.method != "GET" && hop.method != "HEAD");
        const bool cross_origin = !same_origin(current, *next);
        if (to_get || cross_origin) {
            Headers kept;
            for (const auto& header : *hop.headers) {
                if (to_get && is_body_header(header.first))
                    continue;
                if (cross_origin && is_credential_header(header.first))
                    continue;
                kept.push_back(header);
            }
            redirected_headers = std::move(kept);
            hop.headers = &redirected_headers;
        }
        if (to_get) {
            hop.method = "GET";
            hop.has_body = false;
            hop.body = nullptr;
        }
        hop.url = next->href;
        current = std::move(*next);
    }

    if (code == CURLE_OK && !state.head_delivered) {
        if (!state.deliver_head())
            code = CURLE_WRITE_ERROR;
    }
    if (code == CURLE_OK)
        return state.head;

    HttpError error;
    error.head_received = state.head_delivered;
    error.message = error_text[0] ? std::string(error_text.data()) : std::string(curl_easy_strerror(code));
    if (state.stopped) {
        error.kind = HttpError::Kind::Stopped;
        error.message = "stopped by the receiver";
    } else if (state.cancelled) {
        error.kind = HttpError::Kind::Cancelled;
        error.message = "cancelled";
    } else if (state.stalled) {
        error.kind = HttpError::Kind::Stalled;
        error.message = "no data received within the stall limit";
    } else if (state.too_many_redirects) {
        error.kind = HttpError::Kind::TooManyRedirects;
        error.message = fmt::format("more than {} redirects", request.max_redirects);
    } else {
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT:
                error.kind = HttpError::Kind::Timeout;
                break;
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
                error.kind = HttpError::Kind::Connect;
                break;
            default:
                error.kind = HttpError::Kind::Transfer;
                break;
        }
    }
    return std::unexpected(std::move(error));
}

std::expected<Response, HttpError> HttpClient::fetch(const Request& request, std::size_t max_body) {
    struct Collector final : ResponseHandler {
        std::size_t limit;
        Bytes body;
        bool too_large = false;
        explicit Collector(std::size_t max) : limit(max) {}
        bool on_head(const ResponseHead&) override { return true; }
        bool on_body(ByteView bytes) override {
            if (bytes.size() > limit - body.size()) {
                too_large = true;
                return false;
            }
            std::size_t used = body.size();
            body.resize(used + bytes.size());
            std::memcpy(body.data() + used, bytes.data(), bytes.size());
            return true;
        }
    } collector(max_body);
    auto head = exchange(request, collector);
    if (!head) {
        auto error = std::move(head.error());
        if (collector.too_large) {
            error.kind = HttpError::Kind::BodyTooLarge;
            error.message = "response body too large";
        }
        return std::unexpected(std::move(error));
    }
    return Response{std::move(*head), std::move(collector.body)};
}

}  // namespace zephra_desktop::support::http
