#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "media/proxy_run.h"
#include "media/proxy_waits.h"
#include "support/bounded_read.h"
#include "support/log.h"
#include "support/mime.h"
#include "support/url.h"
#include "support/utf8.h"

namespace zephra_desktop::media {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPieceSize = 64 * 1024;  // file reads; larger than 4096 for throughput

// The room a playlist text takes while it is written: from its count until it is written. `refused`
// when the connection was cut, or its client left, while the text waited for room.
class TextRoom {
  public:
    TextRoom(ProxyContext::Run& run, Connection& connection) : run_(run), connection_(connection) {}
    ~TextRoom() {
        if (taken_ > 0)
            run_.rewrites->release(taken_);
    }
    TextRoom(const TextRoom&) = delete;
    TextRoom& operator=(const TextRoom&) = delete;
    // What the rewriting asks once it has counted the text.
    AdmitText admit() {
        return [this](std::size_t bytes) {
            WatchMark watched(run_, connection_);
            if (!run_.rewrites->acquire(bytes, connection_.transfer.get_token())) {
                refused_ = true;
                return false;
            }
            taken_ = bytes;
            return true;
        };
    }
    bool refused() const { return refused_; }

  private:
    ProxyContext::Run& run_;
    Connection& connection_;
    std::size_t taken_ = 0;
    bool refused_ = false;
};

// A rewritten playlist while its client takes it: its bytes are held from the run's budget of bytes
// kept for clients until the text has left. (Its room for writing is already free by then: that room
// bounds the rewriting, not the sending.)
class RewrittenPlaylist {
  public:
    RewrittenPlaylist(Budget& budget, Connection& connection, PlaylistText text)
        : held_(budget, connection), text_(std::move(text)) {}
    bool hold() { return held_.hold(text_.size()); }
    support::ByteView bytes() const { return support::as_bytes(text_); }

  private:
    Held held_;
    PlaylistText text_;
};

// Sends a rewritten playlist, keeping it while the client takes it. When the budget of bytes kept for
// clients has no room for it, even once the holders of least progress have given way, the request is
// refused (503) and its connection closes.
void send_playlist(ProxyContext::Run& run, Connection& connection, ClientStream& out, int status,
                   const HeaderLines& headers, PlaylistText text) {
    auto playlist = std::make_shared<RewrittenPlaylist>(*run.held_bytes, connection, std::move(text));
    if (!playlist->hold()) {
        support::logger(kLogTarget)->warn("local proxy let a playlist client go: too much waits for clients");
        refuse_for_room(out);
        return;
    }
    const support::ByteView body = playlist->bytes();
    send_whole(out, status, headers, body, std::move(playlist));
}

// Answers a playlist the proxy serves itself (a local file's, a published one's), written within the
// run's room for rewriting; 413 when the rewrite would pass its limit.
template <class Rewrite>
void answer_own_playlist(ProxyContext::Run& run, Connection& connection, ClientStream& out,
                         Rewrite&& rewrite) {
    std::optional<PlaylistText> body;
    {
        TextRoom room(run, connection);
        body = rewrite(room.admit());
        if (room.refused()) {
            out.fail();
            return;
        }
    }
    if (!body) {
        text_response(out, 413, "playlist too large");
        return;
    }
    HeaderLines headers{{"Content-Type", "application/vnd.apple.mpegurl; charset=utf-8"}};
    headers.add_cors();
    send_playlist(run, connection, out, 200, headers, std::move(*body));
}

}  // namespace

std::optional<Routed> ProxyContext::Run::route_or_answer(const http::request<http::string_body>& request,
                                                         ClientStream& out) const {
    // What is refused ends its connection: a client that sends such requests gets one answer, however
    // many it has sent.
    auto refuse = [&](int status, const HeaderLines& headers, std::string_view body) {
        out.close_after();
        send_whole(out, status, headers, body);
        return std::nullopt;
    };
    auto refuse_text = [&](int status, std::string_view message) {
        HeaderLines headers{{"Content-Type", "text/plain; charset=utf-8"}};
        headers.add_cors();
        return refuse(status, headers, message);
    };
    // One Host, and it must name the proxy: two would leave which one counts to whoever reads them.
    if (request.count(http::field::host) > 1)
        return refuse_text(400, "invalid host");
    const auto host = request.find(http::field::host);
    if (host == request.end() || !host_allowed(host->value()))
        return refuse_text(403, "invalid host");
    const std::string_view target = request.target();
    const std::size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const std::string_view query_text = mark == std::string_view::npos ? "" : target.substr(mark + 1);
    const std::optional<Route> route = path == "/proxy"      ? std::optional(Route::Proxy)
                                       : path == "/file"     ? std::optional(Route::File)
                                       : path == "/playlist" ? std::optional(Route::Playlist)
                                                             : std::nullopt;
    if (!route)
        return refuse(404, {}, "");
    if (request.method() == http::verb::options) {
        HeaderLines headers;
        headers.add_cors();
        send_whole(out, 204, headers, "");
        return std::nullopt;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        HeaderLines headers{{"Allow", "GET, HEAD, OPTIONS"}};
        headers.add_cors();
        headers.add("Content-Type", "text/plain; charset=utf-8");
        return refuse(405, headers, "method not allowed");
    }
    Query query = *route == Route::Proxy  ? read_query(query_text, {"t", "u", "h", "hls", "img", "bs"}, {"t"})
                  : *route == Route::File ? read_query(query_text, {"t", "p", "hls"}, {"t", "p"})
                                          : read_query(query_text, {"t", "id"}, {"t", "id"});
    if (*route == Route::Proxy && !query.error) {
        if (const std::string* bs = query.get("bs"); bs && !parse_i8(*bs))
            query.error = "bs: invalid number for an 8-bit integer";
    }
    // The token comes first: a wrong one is refused whatever else the query holds.
    if (const std::string* token = query.get("t"); token && !token_matches(*token))
        return refuse_text(403, "invalid token");
    if (query.error)
        return refuse(400, HeaderLines{{"Content-Type", "text/plain; charset=utf-8"}},
                      "Failed to deserialize query string: " + *query.error);
    return Routed{*route, std::move(query)};
}

std::unique_ptr<AnswerRest> ProxyContext::Run::handle(const http::request<http::string_body>& request,
                                                      const Routed& routed, ClientStream& out,
                                                      Connection& connection) {
    switch (routed.route) {
        case Route::Proxy:
            return proxy_route(request, routed.query, out, connection);
        case Route::File:
            return file_route(request, routed.query, out, connection);
        case Route::Playlist:
            playlist_route(routed.query, out, connection);
            return nullptr;
    }
    return nullptr;
}

support::http::Request ProxyContext::Run::upstream_request(const std::string& url, const HeaderMap& headers,
                                                           const Connection& connection,
                                                           bool collected) const {
    support::http::Request upstream;
    upstream.url = url;
    const bool has_agent = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return support::ascii_iequals(header.first, "user-agent");
    });
    upstream = user_agent::playback_request_with_user_agent(std::move(upstream), *agent, has_agent);
    for (const auto& [name, value] : headers)
        upstream.headers.emplace_back(name, value);
    upstream.stop = connection.transfer.get_token();
    upstream.connect_timeout = limits.upstream_connect;
    upstream.stall_timeout = limits.upstream_stall;
    if (collected)
        upstream.total_timeout = limits.collect;
    return upstream;
}

namespace {

class CollectHandler final : public support::http::ResponseHandler {
  public:
    CollectHandler(ProxyContext::Run& run, Connection& connection)
        : collected(run, connection, kPlaylistLimit) {}
    bool on_head(const support::http::ResponseHead& head) override {
        head_ = head;
        return collected.expect(head.content_length());
    }
    bool on_body(support::ByteView bytes) override { return collected.append(bytes); }
    support::http::ResponseHead head_;
    CollectedBody<PlaylistText> collected;
};

// The pass-through: the head goes out with the first piece of the body, then every piece as it comes.
// While the client has no room, the upstream transfer is held (its connection unread) and no thread
// waits for the client.
class Relay final : public support::http::ResponseHandler {
  public:
    Relay(ClientStream& out, std::optional<std::int8_t> bs, Connection& connection)
        : out_(out), bs_(bs), connection_(connection) {}
    bool on_head(const support::http::ResponseHead& head) override {
        connection_.note_fed();
        // The upstream's type, range and range support, in this order, each as first given; in
        // the same pass, what frames its body.
        constexpr std::array<std::string_view, 3> kPassed{"Content-Type", "Content-Range", "Accept-Ranges"};
        std::array<std::optional<std::string_view>, 3> passed;
        std::size_t lengths = 0;
        bool transfer_coded = false;
        for (const auto& [name, value] : head.headers) {
            for (std::size_t i = 0; i < kPassed.size(); ++i) {
                if (!passed[i] && support::ascii_iequals(name, kPassed[i]))
                    passed[i] = value;
            }
            lengths += support::ascii_iequals(name, "Content-Length") ? 1 : 0;
            transfer_coded = transfer_coded || support::ascii_iequals(name, "Transfer-Encoding");
        }
        HeaderLines answer;
        for (std::size_t i = 0; i < kPassed.size(); ++i) {
            if (passed[i] && is_header_value(*passed[i]))
                answer.add(kPassed[i], *passed[i]);
        }
        answer.add_cors();
        // The length follows the type when the type went out, else it leads. The upstream's
        // length is passed on only when it is the one its body is framed by: one Content-Length
        // and no Transfer-Encoding; otherwise the answer goes out chunked.
        const std::size_t length_at = passed[0] && is_header_value(*passed[0]) ? 1 : 0;
        const auto length = lengths == 1 && !transfer_coded ? head.content_length() : std::nullopt;
        if (!out_.write_head(static_cast<int>(head.status), answer, length, length_at))
            return false;
        return !out_.head_only();  // a HEAD needs nothing more of the upstream
    }
    bool on_body(support::ByteView bytes) override {
        connection_.note_fed();
        connection_.note_upstream(bytes.size());
        if (bs_ && *bs_ == -1) {
            shifted_.assign(bytes.begin(), bytes.end());
            for (auto& b : shifted_)
                b = static_cast<std::uint8_t>(b - 1);
            return out_.write_body(shifted_);
        }
        return out_.write_body(bytes);
    }
    bool holds_body() override { return out_.held(); }

  private:
    ClientStream& out_;
    std::optional<std::int8_t> bs_;
    Connection& connection_;
    support::Bytes shifted_;
};

class RelayRest final : public AnswerRest {
  public:
    RelayRest(ProxyContext::Run& run, Connection& connection, support::http::Request upstream,
              ClientStream& out, std::optional<std::int8_t> bs)
        : run_(run),
          connection_(connection),
          descriptors_(*run.descriptors, connection),
          relay_(out, bs, connection),
          transfer_(*run.client, std::move(upstream), relay_) {}

    // The descriptors of the transfer are held for as long as it lives, held answers included.
    bool hold_descriptors() { return descriptors_.hold(kTransferDescriptors); }

    bool pump(ClientStream& out) override {
        // Watched only while a thread waits on the upstream: a held transfer waits in the reactor, which
        // sees a client that leaves. The client has just taken what it was sent (or the answer begins).
        connection_.note_fed();
        WatchMark watched(run_, connection_);
        auto head = transfer_.run();
        if (!head)
            return false;  // held until the client takes what it was sent
        if (!*head) {
            if (!out.head_written()) {
                text_response(out, 502, "upstream request failed: " + head->error().message);
            } else if (!(out.head_only() && head->error().kind == support::http::HttpError::Kind::Stopped)) {
                out.fail();  // cut off: the client sees a short body
            }
            return true;
        }
        if (!out.finish())
            out.fail();
        return true;
    }

  private:
    ProxyContext::Run& run_;
    Connection& connection_;
    Held descriptors_;
    Relay relay_;
    support::http::Transfer transfer_;
};

// The rest of a file's answer, read piece by piece as the client takes it.
class FileRest final : public AnswerRest {
  public:
    FileRest(FileRest&&) = default;
    // `descriptor` holds the file's descriptor from the proxy's share for as long as the answer lives.
    FileRest(ServedFile file, std::uint64_t length, std::unique_ptr<Held> descriptor)
        : descriptor_(std::move(descriptor)),
          file_(std::move(file)),
          left_(length),
          // Not zero-filled, and no larger than the answer: a small file costs a small buffer.
          piece_size_(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPieceSize))),
          piece_(std::make_unique_for_overwrite<std::uint8_t[]>(piece_size_)) {}

    bool pump(ClientStream& out) override {
        while (left_ > 0) {
            if (out.held())
                return false;
            const ssize_t n = ::read(file_.fd(), piece_.get(),
                                     static_cast<std::size_t>(std::min<std::uint64_t>(left_, piece_size_)));
            if (n <= 0) {
                out.fail();  // short body: the connection closes
                return true;
            }
            if (!out.write_body(support::ByteView(piece_.get(), static_cast<std::size_t>(n))))
                return true;
            left_ -= static_cast<std::uint64_t>(n);
        }
        return true;
    }

  private:
    std::unique_ptr<Held> descriptor_;  // first: given back once the file has closed
    ServedFile file_;
    std::uint64_t left_;
    std::size_t piece_size_;
    std::unique_ptr<std::uint8_t[]> piece_;
};

}  // namespace

std::unique_ptr<AnswerRest> ProxyContext::Run::proxy_route(const http::request<http::string_body>& request,
                                                           const Query& query, ClientStream& out,
                                                           Connection& connection) {
    const std::string* u = query.get("u");
    std::optional<std::string> url = u ? decode_base64url_param(*u) : std::nullopt;
    if (!url) {
        text_response(out, 400, "missing upstream URL");
        return nullptr;
    }
    const HeaderMap headers = headers_from_h(query.get("h"));
    const std::string* hls_value = query.get("hls");
    const bool hls = (hls_value && *hls_value == "1") || is_hls_url(*url);
    const auto range = request.find(http::field::range);
    const bool has_range = range != request.end();
    const std::string* img = query.get("img");
    const bool image = img && *img == "1" && !hls && !has_range;
    std::optional<std::int8_t> bs;
    if (const std::string* text = query.get("bs"))
        bs = parse_i8(*text);

    if (image) {
        image_path(*url, headers, out, connection);
        return nullptr;
    }
    support::http::Request upstream = upstream_request(*url, headers, connection, hls);
    if (hls) {
        UpstreamWait wait(*this, connection);
        if (!wait.held()) {
            let_go(out);
            return nullptr;
        }
        // No Range upstream: the answer is a rewritten text of another length.
        CollectHandler collect(*this, connection);
        auto head = client->exchange(upstream, collect);
        if (collect.collected.let_go) {
            let_go(out);
            return nullptr;
        }
        if (!head) {
            if (collect.collected.too_large) {
                text_response(out, 502,
                              fmt::format("upstream read failed: playlist exceeds {} bytes", kPlaylistLimit));
            } else if (!head.error().head_received) {
                text_response(out, 502, "upstream request failed: " + head.error().message);
            } else {
                text_response(out, 502, "upstream read failed: " + head.error().message);
            }
            return nullptr;
        }
        const std::size_t at = collect.collected.body.find("#EXTM3U");
        if (at == PlaylistText::npos) {
            text_response(out, 502, "upstream is not an HLS playlist");
            return nullptr;
        }
        PlaylistText text = std::move(collect.collected.body);
        text.erase(0, at);
        if (!support::is_utf8(text))
            text = lossy_utf8(text);
        std::optional<PlaylistText> body;
        {
            TextRoom room(*this, connection);
            body = rewrite_remote_playlist(text, head->final_url, headers, bs, base_url, token, room.admit());
            if (room.refused()) {
                out.fail();
                return nullptr;
            }
        }
        if (!body) {
            text_response(out, 502,
                          fmt::format("rewritten playlist exceeds {} bytes", kRewrittenPlaylistLimit));
            return nullptr;
        }
        text = PlaylistText();  // not kept while the client takes the answer
        collect.collected.release();
        auto type = head->header("Content-Type");
        HeaderLines answer{
            {"Content-Type", type && is_header_value(*type) ? *type : "application/vnd.apple.mpegurl"}};
        answer.add_cors();
        send_playlist(*this, connection, out, static_cast<int>(head->status), answer, std::move(*body));
        return nullptr;
    }

    if (has_range)
        upstream.headers.emplace_back("Range", std::string(range->value()));
    auto rest = std::make_unique<RelayRest>(*this, connection, std::move(upstream), out, bs);
    if (!rest->hold_descriptors()) {
        let_go(out);
        return nullptr;
    }
    if (rest->pump(out))
        return nullptr;
    return rest;
}

std::unique_ptr<AnswerRest> ProxyContext::Run::file_route(const http::request<http::string_body>& request,
                                                          const Query& query, ClientStream& out,
                                                          Connection& connection) {
    auto text = decode_base64url_param(*query.get("p"));
    if (!text) {
        text_response(out, 400, "invalid file path");
        return nullptr;
    }
    const std::string path = resolve_file_param(*text, kNativePathStyle, [](const std::string& candidate) {
        std::error_code error;
        return fs::exists(fs::path(candidate), error);
    });
    const std::string* hls_value = query.get("hls");
    const auto extension = path_extension(path);
    const bool playlist = (hls_value && *hls_value == "1") || (extension && support::is_utf8(*extension) &&
                                                               support::ascii_iequals(*extension, "m3u8"));
    // The open file is one more descriptor of the connection's.
    auto descriptor = std::make_unique<Held>(*descriptors, connection);
    if (!descriptor->hold(1)) {
        let_go(out);
        return nullptr;
    }
    auto file = files->open(path);
    if (!file) {
        text_response(out, 404, "file not found");
        return nullptr;
    }
    if (playlist) {
        // The bytes read are kept for the client until its text is written, as a collected body is.
        Held read(*held_bytes, connection);
        if (!read.hold(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), kPlaylistLimit)))) {
            let_go(out);
            return nullptr;
        }
        auto bytes = support::read_to_end<support::MappedBytes>(file->fd(), file->size(), kPlaylistLimit);
        if (!bytes && bytes.error().kind == support::ReadFailure::Kind::TooLarge) {
            text_response(out, 413, "playlist too large");
            return nullptr;
        }
        const std::string_view content = bytes ? support::as_text(*bytes) : std::string_view();
        if (!bytes || !support::is_utf8(content)) {
            text_response(out, 404, "file not found");
            return nullptr;
        }
        answer_own_playlist(*this, connection, out, [&](const AdmitText& admit) {
            return rewrite_local_playlist(content, parent_path(path, kNativePathStyle), base_url, token,
                                          kNativePathStyle, admit);
        });
        return nullptr;
    }
    std::optional<std::string_view> range_value;
    if (auto range = request.find(http::field::range);
        range != request.end() && is_header_value(range->value()))
        range_value = range->value();
    const std::uint64_t size = file->size();
    // An empty file has no byte to name: it is answered whole (200, no Content-Range).
    const auto range = size == 0 ? std::nullopt : parse_range_header(range_value, size);
    const std::uint64_t start = range ? range->first : 0;
    const std::uint64_t length = size == 0 ? 0 : (range ? range->second : size - 1) - start + 1;
    if (start > 0 && ::lseek(file->fd(), static_cast<off_t>(start), SEEK_SET) < 0) {
        text_response(out, 416, "invalid range");
        return nullptr;
    }
    const std::string type = file_content_type(path);
    HeaderLines headers{{"Content-Type", type}, {"Accept-Ranges", "bytes"}};
    std::string content_range;
    if (range) {
        content_range = fmt::format("bytes {}-{}/{}", range->first, range->second, size);
        headers.add("Content-Range", content_range);
    }
    headers.add_cors();
    if (!out.write_head(range ? 206 : 200, headers, length, 1) || out.head_only())
        return nullptr;
    // Made on the heap only when the client has no room for all of it, as few do.
    FileRest rest(std::move(*file), length, std::move(descriptor));
    if (rest.pump(out))
        return nullptr;
    return std::make_unique<FileRest>(std::move(rest));
}

void ProxyContext::Run::playlist_route(const Query& query, ClientStream& out, Connection& connection) {
    std::shared_ptr<const PublishedPlaylist> playlist;
    {
        std::lock_guard lock(playlists_mutex);
        auto found = playlists.find(*query.get("id"));
        if (found == playlists.end()) {
            text_response(out, 404, "playlist not found");
            return;
        }
        playlist = found->second;
    }
    const std::optional<std::int8_t> bs =
        playlist->byte_shift ? std::optional<std::int8_t>(-1) : std::nullopt;
    answer_own_playlist(*this, connection, out, [&](const AdmitText& admit) {
        return rewrite_remote_playlist(playlist->content, playlist->base_url, playlist->headers, bs, base_url,
                                       token, admit);
    });
}

}  // namespace zephra_desktop::media
