/*
 * A loopback HTTP service for tests. Each listener has its own accept thread, and each accepted
 * connection gets its own thread, which reads requests with Beast, checks API requests (disguised
 * action name, sealed token, digest, required headers, sealed body), journals them and then
 * answers from scripted replies, possibly late, cut short or never. One mutex guards every piece
 * of shared state: hosts and scripts, journal, resets, switches, and the socket and thread lists.
 * The destructor must run while connections may still be blocked: it sets `stopping`, shuts
 * sockets down, wakes delays and acceptors, then joins every thread.
 */
#include "support/fake_service.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "support/base64.h"
#include "support/crypto.h"
#include "support/hex.h"
#include "support/utf8.h"

namespace zephra_desktop::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
namespace json = support::json;

namespace {

// Base32 alphabet: a character's position in it is its 5-bit value, so 32 characters carry 160
// bits.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Copies at most the key's size from `api_body_key`: a longer text is cut, a shorter one leaves
// the rest zero-filled.
support::AesKey aes_key(const FakeServiceKeys& keys) {
    support::AesKey key{};
    std::memcpy(key.data(), keys.api_body_key.data(), std::min(key.size(), keys.api_body_key.size()));
    return key;
}

// Opens Base64 of nonce, ciphertext and tag.
std::optional<std::string> open_sealed(const FakeServiceKeys& keys, std::string_view text,
                                       std::string_view associated) {
    auto bytes = support::base64_decode(text);
    // The layout is a 12-byte nonce, then ciphertext, then a 16-byte tag, so 28 bytes is the least
    // that can open (an empty ciphertext).
    if (!bytes || bytes->size() < 28) {
        return std::nullopt;
    }
    support::GcmNonce nonce{};
    support::GcmTag tag{};
    std::copy_n(bytes->begin(), 12, nonce.begin());
    std::copy_n(bytes->end() - 16, 16, tag.begin());
    support::Bytes data(bytes->begin() + 12, bytes->end() - 16);
    // Fails unless `associated` equals the associated data used when sealing, as well as the key
    // and bytes.
    if (!support::aes128_gcm_decrypt_in_place(aes_key(keys), nonce, support::as_bytes(associated), data,
                                              tag)) {
        return std::nullopt;
    }
    return std::string(support::as_text(data));
}

// Reverses by code point, not by byte. Each step walks back over continuation bytes (10xxxxxx) to
// the lead byte and appends the whole sequence, e.g. "aé" (61 C3 A9) becomes "éa" (C3 A9 61).
std::string reverse_utf8(std::string_view text) {
    std::string out;
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
            --start;
        }
        out.append(text.substr(start, end - start));
        end = start;
    }
    return out;
}

struct DecodedName {
    std::string action;
    std::uint16_t slot = 0;
};

// The reverse of the client's disguise: base32, keystream from the salt, slot, length and letters.
std::optional<DecodedName> decode_disguised(const FakeServiceKeys& keys, std::string_view name) {
    // 32 characters × 5 bits = 160 bits, exactly 20 bytes, so no bits are left over.
    if (name.size() != 32) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 20> bytes{};
    std::uint64_t buffer = 0;
    int bits = 0;
    std::size_t out = 0;
    for (char c : name) {
        auto at = kCrockford.find(c);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        buffer = (buffer << 5) | at;
        bits += 5;
        if (bits >= 8) {
            // Emits a byte as soon as 8 bits are buffered. The higher bits that pile up in
            // `buffer` are masked away, so its growth does no harm.
            bytes[out++] = static_cast<std::uint8_t>((buffer >> (bits - 8)) & 0xff);
            bits -= 8;
        }
    }
    // The first 4 bytes are the salt. HMAC-SHA256 of the salt under the disguise key gives the
    // keystream, whose first 16 bytes are XORed with bytes 4 to 19.
    auto keystream = support::hmac_sha256(support::as_bytes(keys.disguise_key), std::span(bytes.data(), 4));
    std::array<std::uint8_t, 16> plain{};
    for (std::size_t i = 0; i < 16; ++i) {
        plain[i] = bytes[4 + i] ^ keystream[i];
    }
    DecodedName decoded;
    // Slot is big-endian in the first two plain bytes; the 5-bit fields start at bit 16.
    decoded.slot = static_cast<std::uint16_t>(plain[0] << 8 | plain[1]);
    std::size_t bit = 16;
    // Reads the next 5 bits most-significant first. 16 + 5 + 21×5 = 126 bits at most, so reads
    // stay inside the 16 plain bytes.
    auto take = [&] {
        unsigned value = 0;
        for (int i = 0; i < 5; ++i, ++bit) {
            value = value << 1 | ((plain[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        return value;
    };
    unsigned length = take();
    if (length == 0 || length > 21) {
        return std::nullopt;
    }
    for (unsigned i = 0; i < length; ++i) {
        unsigned code = take();
        // Codes 0 to 25 are 'a' to 'z', 26 is '_', and 27 to 31 make the name invalid.
        if (code > 26) {
            return std::nullopt;
        }
        decoded.action.push_back(code == 26 ? '_' : static_cast<char>('a' + code));
    }
    return decoded;
}

// Keeps empty parts: "a||b" gives {"a", "", "b"}, and an empty text gives {""}. When `at` is npos,
// substr clamps to the end.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto at = text.find(separator, start);
        parts.emplace_back(text.substr(start, at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Waits for the next request on a connection that has carried an answer, without reading it: true
// with its first bytes as far as they have come, false once the peer or the fake ended the connection.
bool peek_next_request(tcp::socket& socket, std::string& peeked) {
    // Blocks without a timeout until data or a hang-up arrives. The destructor's shutdown wakes
    // it. Interrupted polls are retried.
    pollfd waiting{socket.native_handle(), POLLIN, 0};
    while (::poll(&waiting, 1, -1) < 0 && errno == EINTR) {
    }
    std::array<char, 512> bytes{};
    // MSG_PEEK leaves the bytes in the socket for Beast's later read. Zero means the peer closed;
    // a negative value is an error, including no data after a hang-up.
    const ssize_t got = ::recv(socket.native_handle(), bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) {
        return false;
    }
    peeked.assign(bytes.data(), static_cast<std::size_t>(got));
    return true;
}

// One host's replies: `entry` and `health` answer their fixed paths; `script`, `by_action` and
// `fallback` answer API requests.
struct Host {
    FakeReply entry;
    FakeReply health = FakeReply::text("ok");
    std::deque<FakeReply> script;
    std::map<std::string, FakeReply, std::less<>> by_action;
    std::optional<FakeReply> fallback;
};

}  // namespace

// The body key has 16 characters, which fills the AES-128 key exactly; time slots are 30000 ms.
FakeServiceKeys test_service_keys() {
    return {"fake-body-key-16", "fake-app-key-18chr", "fake-disguise-key-of-forty-eight-characters-long",
            30'000};
}

FakeReply FakeReply::json(const json::Json& value, unsigned code) {
    FakeReply reply;
    reply.status = code;
    reply.body = json::dump(value);
    reply.headers.emplace_back("Content-Type", "application/json");
    return reply;
}

FakeReply FakeReply::text(std::string body, unsigned code) {
    FakeReply reply;
    reply.status = code;
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Type", "text/plain");
    return reply;
}

// Carries no status or body: `serve` closes the connection without writing anything.
FakeReply FakeReply::closed() {
    FakeReply reply;
    reply.fault = Fault::CloseWithoutAnswer;
    return reply;
}

// `serve` sends the head with the full Content-Length but only half the body, then closes.
FakeReply FakeReply::cut(std::string body) {
    FakeReply reply = text(std::move(body));
    reply.fault = Fault::CutBody;
    return reply;
}

// Returns itself so calls chain, e.g. `FakeReply::text("x").with_header(...).after(...)`.
FakeReply& FakeReply::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

FakeReply& FakeReply::after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

// Compares names case-insensitively; among repeated headers the first match wins.
std::optional<std::string> JournalEntry::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (support::ascii_iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

struct FakeService::Impl {
    FakeServiceKeys keys;
    HostLayout layout = HostLayout::OwnPort;
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::uint16_t> ports;
    std::vector<std::thread> accept_threads;

    mutable std::mutex mutex;
    std::condition_variable stopped_changed;
    bool stopping = false;
    std::vector<Host> hosts;
    std::deque<FakeReply> service_script;
    std::vector<JournalEntry> journal;
    // Bumped by clear_journal so that a connection thread never stamps `answered` on an entry that
    // took its slot index after a clear.
    std::uint64_t journal_generation = 0;
    bool keep_alive_api = false;
    bool journaling = true;
    bool reset_kept = false;
    std::vector<ResetEntry> resets;
    // One counter orders journal entries and resets together, so a test can interleave the two.
    std::uint64_t next_order = 0;
    std::size_t connections = 0;
    std::list<std::shared_ptr<tcp::socket>> sockets;
    std::list<std::thread> connection_threads;

    std::string address(std::size_t host) const {
        if (layout == HostLayout::OnePort) {
            return "http://127.0.0.1:" + std::to_string(ports.front()) + "/h" + std::to_string(host);
        }
        return "http://127.0.0.1:" + std::to_string(ports.at(host));
    }

    // The host a target names in the one-port layout, and the target without its "/h{host}".
    std::optional<std::pair<std::size_t, std::string_view>> split_host(std::string_view target) const {
        if (!target.starts_with("/h")) {
            return std::nullopt;
        }
        std::size_t host = 0;
        const char* digits = target.data() + 2;
        auto [end, problem] = std::from_chars(digits, target.data() + target.size(), host);
        if (problem != std::errc() || end == digits || host >= hosts.size()) {
            return std::nullopt;
        }
        return std::pair(host, target.substr(static_cast<std::size_t>(end - target.data())));
    }

    // Locks only after `accept` returns, so the destructor can take the mutex while this thread
    // blocks. After stopping, the destructor's own wake-up connection is dropped here unserved.
    // Connections are numbered from 1.
    void accept_loop(std::size_t listener) {
        while (true) {
            auto socket = std::make_shared<tcp::socket>(io);
            beast::error_code error;
            acceptors[listener]->accept(*socket, error);
            std::lock_guard lock(mutex);
            if (stopping) {
                return;
            }
            // A failed accept is skipped and the loop accepts again.
            if (error) {
                continue;
            }
            sockets.push_back(socket);
            const std::size_t number = ++connections;
            connection_threads.emplace_back(
                [this, listener, socket, number] { serve(listener, socket, number); });
        }
    }

    // Records a request reset unread on connection `number` of `listener`.
    void record_reset(std::string_view peeked, std::size_t listener, std::size_t number) {
        // Works on peeked bytes only, so the request line may be partial if the rest has not
        // arrived. In the one-port layout the host comes from the target; one that names no host
        // leaves `reset.host` untouched.
        ResetEntry reset;
        if (layout == HostLayout::OwnPort) {
            reset.host = listener;
        }
        reset.request_line = std::string(peeked.substr(0, peeked.find("\r\n")));
        reset.connection = number;
        const auto space = reset.request_line.find(' ');
        if (space != std::string::npos) {
            std::string_view target = std::string_view(reset.request_line).substr(space + 1);
            if (layout == HostLayout::OnePort) {
                if (auto split = split_host(target)) {
                    reset.host = split->first;
                }
            }
        }
        std::lock_guard lock(mutex);
        reset.order = next_order++;
        resets.push_back(std::move(reset));
    }

    // Waits for `delay`, or less when the fake is stopping; false then.
    bool wait(std::chrono::milliseconds delay) {
        // True when the full delay passed; false as soon as `stopping` is set, which the
        // destructor signals.
        std::unique_lock lock(mutex);
        return !stopped_changed.wait_for(lock, delay, [&] { return stopping; });
    }

    // Checks run in order, and the first failure sets `problem` and returns, leaving `token_valid`
    // false. The action is the last path segment. A name that does not decode but has more than 21
    // characters is taken as a plain action.
    void inspect_api_request(JournalEntry& entry) {
        entry.disguised = entry.path.substr(entry.path.rfind('/') + 1);
        auto decoded = decode_disguised(keys, entry.disguised);
        std::string action = entry.disguised;  // names longer than 21 characters travel as they are
        if (decoded) {
            entry.action = decoded->action;
            entry.slot = decoded->slot;
            action = decoded->action;
        } else if (entry.disguised.size() > 21) {
            entry.action = entry.disguised;
        } else {
            entry.problem = "action name is not disguised";
            return;
        }
        auto token = entry.header("X-Csrf-Token");
        if (!token) {
            entry.problem = "no request token";
            return;
        }
        auto opened = open_sealed(keys, *token, action);
        if (!opened) {
            entry.problem = "request token does not open";
            return;
        }
        // The token's plaintext is reversed by code point and split on '|'. It needs 8 fields:
        // field 0 the action, field 2 "android", field 3 the application key, and field 7 the
        // lowercase hex MD5 of query + "\n" + body (e.g. "a=1\n" for query "a=1" and no body).
        entry.token_fields = split(reverse_utf8(*opened), '|');
        std::string digest_text = entry.query + "\n" + entry.body;
        std::string digest = support::hex_lower(support::md5(support::as_bytes(digest_text)));
        if (entry.token_fields.size() != 8 || entry.token_fields[0] != action ||
            entry.token_fields[2] != "android" || entry.token_fields[3] != keys.application_key ||
            entry.token_fields[7] != digest) {
            entry.problem = "request token does not match the request";
            return;
        }
        for (const char* required : {"User-Agent", "X-Device-Model", "X-OS-Version"}) {
            if (!entry.header(required)) {
                entry.problem = std::string("missing header ") + required;
                return;
            }
        }
        // A body must come with a Content-Type, and no body with none.
        if (entry.body.empty() != !entry.header("Content-Type").has_value()) {
            entry.problem = "Content-Type does not match the body";
            return;
        }
        if (!entry.body.empty()) {
            // The body is opened with the action as associated data; `body` keeps the sealed text.
            entry.plain_body = open_sealed(keys, entry.body, action);
            if (!entry.plain_body) {
                entry.problem = "request body does not open";
                return;
            }
        }
        entry.token_valid = true;
    }

    // Precedence: the entry path, health, the service-wide script, this host's script, the
    // per-action reply, the fallback, then a default JSON echoing the action. Each script reply is
    // used once; entry and health requests never consume script replies.
    FakeReply reply_for(std::size_t host, const JournalEntry& entry) {
        std::lock_guard lock(mutex);
        Host& h = hosts[host];
        if (entry.path == "/v1/entry/" || entry.path == "/v1/entry") {
            return h.entry;
        }
        if (entry.path == "/v1/healthz") {
            return h.health;
        }
        if (!service_script.empty()) {
            FakeReply next = std::move(service_script.front());
            service_script.pop_front();
            return next;
        }
        if (!h.script.empty()) {
            FakeReply next = std::move(h.script.front());
            h.script.pop_front();
            return next;
        }
        if (entry.action) {
            if (auto found = h.by_action.find(*entry.action); found != h.by_action.end()) {
                return found->second;
            }
        }
        if (h.fallback) {
            return *h.fallback;
        }
        return FakeReply::json(
            {{"code", 200}, {"data", {{"action", entry.action.value_or("")}}}, {"msg", "ok"}});
    }

    void serve(std::size_t listener, std::shared_ptr<tcp::socket> socket, std::size_t number) {
        beast::flat_buffer buffer;
        bool reset = false;
        // `served` counts requests already taken on this connection; 0 marks the first.
        for (std::size_t served = 0;; ++served) {
            // On a kept connection the next request is looked at before it is read: the mode counts
            // when it comes. (One that pipelining put in the buffer has been read already.)
            if (served > 0 && buffer.size() == 0) {
                std::string peeked;
                if (!peek_next_request(*socket, peeked)) {
                    break;
                }
                bool reset_now = false;
                {
                    std::lock_guard lock(mutex);
                    reset_now = reset_kept;
                }
                if (reset_now) {
                    record_reset(peeked, listener, number);
                    reset = true;
                    break;
                }
            }
            bhttp::request<bhttp::string_body> request;
            beast::error_code error;
            // `buffer` lives across iterations, so bytes of a pipelined next request read here are
            // kept for the next round.
            bhttp::read(*socket, buffer, request, error);
            if (error) {
                break;
            }
            JournalEntry entry;
            entry.host = listener;
            entry.connection = number;
            entry.first_on_connection = served == 0;
            entry.received = std::chrono::steady_clock::now();
            entry.method = std::string(request.method_string());
            entry.target = std::string(request.target());
            std::string_view routed = entry.target;
            if (layout == HostLayout::OnePort) {
                auto split = split_host(entry.target);
                // A target that names no host is answered by none.
                entry.host = split ? split->first : hosts.size();
                routed = split ? split->second : std::string_view();
            }
            auto question = routed.find('?');
            entry.path = std::string(routed.substr(0, question));
            entry.query = question == std::string_view::npos ? "" : std::string(routed.substr(question + 1));
            for (const auto& field : request) {
                entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            entry.body = request.body();
            // API means under "/v1/" except health and entry; only these get the token checks.
            bool api = entry.path.starts_with("/v1/") && entry.path != "/v1/healthz" &&
                       !entry.path.starts_with("/v1/entry");
            if (api) {
                inspect_api_request(entry);
            }
            // Journal at once, so that a request whose answer is late or never comes is seen too.
            std::size_t index = 0;
            std::uint64_t generation = 0;
            {
                std::lock_guard lock(mutex);
                index = journal.size();
                generation = journal_generation;
                entry.order = next_order++;
                if (journaling) {
                    // With journaling off, the request still takes an order number but is not
                    // kept.
                    journal.push_back(entry);
                }
            }
            // A request naming no host gets a 404 and no scripted reply is used.
            FakeReply reply = entry.host < hosts.size() ? reply_for(entry.host, entry)
                                                        : FakeReply::text("no such host", 404);
            // A delayed reply that the fake's shutdown interrupts is never sent.
            bool alive = reply.delay.count() == 0 || wait(reply.delay);
            // API connections stay open only when asked for: a fault that closes a pooled connection
            // makes libcurl send the request again on a fresh one, which would blur the script.
            bool keep_alive = false;
            {
                std::lock_guard lock(mutex);
                // `reset_kept` keeps connections open so that their next request can be reset. In
                // every case the client must also have asked for keep-alive.
                keep_alive = ((api && keep_alive_api) || reset_kept) && request.keep_alive();
                // The generation and index check stops a cleared or shorter journal from being
                // stamped.
                if (generation == journal_generation && index < journal.size()) {
                    journal[index].answered = std::chrono::steady_clock::now();
                }
            }
            if (alive && reply.fault == FakeReply::Fault::None) {
                // 11 is HTTP/1.1; prepare_payload sets Content-Length from the body.
                bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status), 11};
                for (const auto& [name, value] : reply.headers) {
                    response.insert(name, value);
                }
                response.body() = reply.body;
                response.keep_alive(keep_alive);
                response.prepare_payload();
                bhttp::write(*socket, response, error);
            } else if (alive && reply.fault == FakeReply::Fault::CutBody) {
                // The reason phrase is always "OK". For an 11-byte body, Content-Length says 11
                // but only 5 bytes follow, after which the connection closes.
                std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                                   " OK\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
                head += reply.body.substr(0, reply.body.size() / 2);
                asio::write(*socket, asio::buffer(head), error);
                alive = false;
            } else {
                // Close without an answer, or a delay cut short by stopping: nothing is written.
                alive = false;
            }
            if (!alive || error || !keep_alive) {
                break;
            }
        }
        // Under the lock with which the destructor shuts every socket down: a socket closed here while
        // the destructor shuts it down would race on its state (and could hit a reused descriptor).
        std::lock_guard lock(mutex);
        beast::error_code ignored;
        if (reset) {
            // Closed at once with the request unread: the peer gets a reset, not an end.
            socket->set_option(asio::socket_base::linger(true, 0), ignored);
        } else {
            socket->shutdown(tcp::socket::shutdown_both, ignored);
        }
        socket->close(ignored);
    }
};

// The one-port layout has a single listener; otherwise each host has its own. Port 0 lets the
// system pick a free port. Ports are known before the entry replies are built, since those
// addresses use them, and accept threads start last.
FakeService::FakeService(std::size_t hosts, FakeServiceKeys keys, HostLayout layout)
    : impl_(std::make_unique<Impl>()) {
    impl_->keys = std::move(keys);
    impl_->layout = layout;
    impl_->hosts.resize(hosts);
    const std::size_t listeners = layout == HostLayout::OnePort ? 1 : hosts;
    for (std::size_t i = 0; i < listeners; ++i) {
        auto acceptor =
            std::make_unique<tcp::acceptor>(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        impl_->ports.push_back(acceptor->local_endpoint().port());
        impl_->acceptors.push_back(std::move(acceptor));
    }
    std::vector<std::size_t> all(hosts);
    for (std::size_t i = 0; i < hosts; ++i) {
        all[i] = i;
    }
    for (std::size_t i = 0; i < hosts; ++i) {
        // Every host's entry reply lists all hosts, in index order.
        impl_->hosts[i].entry = node_configuration(all);
    }
    for (std::size_t i = 0; i < listeners; ++i) {
        impl_->accept_threads.emplace_back([this, i] { impl_->accept_loop(i); });
    }
}

// Shutting sockets down under the lock wakes connection threads blocked in poll or read.
// notify_all ends pending reply delays.
FakeService::~FakeService() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        for (auto& socket : impl_->sockets) {
            beast::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
        }
    }
    impl_->stopped_changed.notify_all();
    // Wake each acceptor with a connection of our own.
    for (std::uint16_t port : impl_->ports) {
        tcp::socket poke(impl_->io);
        beast::error_code ignored;
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ignored);
    }
    // Accept threads are joined first, since they add to `connection_threads`; after that the list
    // no longer grows.
    for (auto& thread : impl_->accept_threads) {
        thread.join();
    }
    for (auto& thread : impl_->connection_threads) {
        thread.join();
    }
}

std::size_t FakeService::hosts() const {
    return impl_->hosts.size();
}
const FakeServiceKeys& FakeService::keys() const {
    return impl_->keys;
}
std::string FakeService::node_address(std::size_t host) const {
    return impl_->address(host);
}

std::string FakeService::entry_endpoint(std::size_t host) const {
    return support::base64_encode(support::as_bytes(impl_->address(host) + "/v1/entry/"));
}

void FakeService::set_entry_reply(std::size_t host, FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->hosts.at(host).entry = std::move(reply);
}

// Answers {"code":200,"data":{"endpoints":[addresses of `nodes`],"refreshInterval":...}}.
FakeReply FakeService::node_configuration(const std::vector<std::size_t>& nodes,
                                          std::int64_t refresh_interval) const {
    json::Json endpoints = json::Json::array();
    for (std::size_t node : nodes) {
        endpoints.push_back(impl_->address(node));
    }
    return FakeReply::json(
        {{"code", 200}, {"data", {{"endpoints", endpoints}, {"refreshInterval", refresh_interval}}}});
}

void FakeService::set_health_reply(std::size_t host, FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->hosts.at(host).health = std::move(reply);
}

// Replaces the host's queue; replies not yet used are discarded.
void FakeService::script(std::size_t host, std::vector<FakeReply> replies) {
    std::lock_guard lock(impl_->mutex);
    auto& queue = impl_->hosts.at(host).script;
    queue.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

// The service-wide queue is consumed before any host's own script, whichever host is asked.
void FakeService::script_service(std::vector<FakeReply> replies) {
    std::lock_guard lock(impl_->mutex);
    impl_->service_script.assign(std::make_move_iterator(replies.begin()),
                                 std::make_move_iterator(replies.end()));
}

void FakeService::set_action_reply(std::size_t host, std::string action, FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->hosts.at(host).by_action.insert_or_assign(std::move(action), std::move(reply));
}

void FakeService::set_default_reply(std::size_t host, std::optional<FakeReply> reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->hosts.at(host).fallback = std::move(reply);
}

// A fresh random nonce each time. The output layout (nonce, ciphertext, tag, in Base64) is what
// open_sealed reads.
std::string FakeService::seal(std::string_view plaintext, std::string_view associated) const {
    support::GcmNonce nonce{};
    support::system_random().fill(nonce);
    support::Bytes data(plaintext.begin(), plaintext.end());
    auto tag = support::aes128_gcm_encrypt_in_place(aes_key(impl_->keys), nonce,
                                                    support::as_bytes(associated), data);
    support::Bytes sealed(nonce.begin(), nonce.end());
    sealed.insert(sealed.end(), data.begin(), data.end());
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    return support::base64_encode(sealed);
}

// The JSON `data` is sealed with `associated` (an action name for API replies) and sent as Base64
// text beside the `encoding` marker.
FakeReply FakeService::encoded_reply(const json::Json& data, std::string_view associated, std::int64_t code,
                                     std::string_view marker) const {
    return FakeReply::json(
        {{"code", code}, {"encoding", marker}, {"data", seal(json::dump(data), associated)}, {"msg", "ok"}});
}

void FakeService::set_journaling(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->journaling = on;
}

void FakeService::set_keep_alive(bool keep_alive) {
    std::lock_guard lock(impl_->mutex);
    impl_->keep_alive_api = keep_alive;
}

std::vector<JournalEntry> FakeService::journal() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->journal;
}

// Keeps only requests that went through the API checks and whose last path segment is not empty.
std::vector<JournalEntry> FakeService::api_journal() const {
    std::vector<JournalEntry> out;
    for (auto& entry : journal()) {
        if (!entry.disguised.empty()) {
            out.push_back(std::move(entry));
        }
    }
    return out;
}

void FakeService::set_reset_kept_connections(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->reset_kept = on;
}

std::vector<ResetEntry> FakeService::resets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->resets;
}

std::size_t FakeService::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

// Resets go too. The generation bump keeps in-flight requests from stamping the new entries.
void FakeService::clear_journal() {
    std::lock_guard lock(impl_->mutex);
    impl_->journal.clear();
    impl_->resets.clear();
    ++impl_->journal_generation;
}

// Copies every key and the slot length from the fake, so the client disguises and seals the way
// the fake expects.
network::ServiceConfig service_config_for(const FakeService& service,
                                          std::vector<std::string> entry_endpoints) {
    network::ServiceConfig config;
    config.entry_endpoints = std::move(entry_endpoints);
    config.api_body_key = service.keys().api_body_key;
    config.application_key = service.keys().application_key;
    config.disguise_key = service.keys().disguise_key;
    config.time_slot_ms = service.keys().time_slot_ms;
    return config;
}

// Points the client at host 0's entry endpoint only.
network::ServiceConfig service_config_for(const FakeService& service) {
    return service_config_for(service, {service.entry_endpoint(0)});
}

}  // namespace zephra_desktop::testing
