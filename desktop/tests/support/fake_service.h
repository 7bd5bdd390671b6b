#pragma once
// A fake of the service API for tests and the demo: several "hosts", each able to answer as an entry
// endpoint ("/v1/entry/"), as a node's health check ("/v1/healthz") and as an API node (every other
// path under "/v1/"). Each host has a loopback listener of its own, or all share one and are told
// apart by the first segment of the path (HostLayout::OnePort). It reads the client's traffic on its
// own code path: it decodes the disguised action, checks the request token against the raw query and
// body, decrypts POST bodies, and keeps a journal of every request. Answers come from a script per
// host.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/service_config.h"
#include "support/json.h"

namespace zephra_desktop::testing {

// The values the fake shares with its client.
struct FakeServiceKeys {
    std::string api_body_key;     // 16 characters
    std::string application_key;  // 18 characters
    std::string disguise_key;     // 48 characters
    std::uint64_t time_slot_ms = 30'000;
};
// Keys made for tests; no deployment uses them.
FakeServiceKeys test_service_keys();

struct FakeReply {
    enum class Fault {
        None,
        CloseWithoutAnswer,  // the connection is closed once the request has been read
        CutBody,  // the head promises the whole body, half of it is sent, then the connection closes
    };
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before the answer
    Fault fault = Fault::None;

    static FakeReply json(const support::json::Json& value, unsigned status = 200);
    static FakeReply text(std::string body, unsigned status = 200);
    static FakeReply closed();               // CloseWithoutAnswer
    static FakeReply cut(std::string body);  // CutBody with status 200
    FakeReply& with_header(std::string name, std::string value);
    FakeReply& after(std::chrono::milliseconds wait);
};

// What the fake made of one request.
struct JournalEntry {
    std::size_t host = 0;
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;                                         // raw, without "?"
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // API requests only:
    std::string disguised;                  // the last path segment
    std::optional<std::string> action;      // the decoded action name
    std::optional<std::uint16_t> slot;      // the decoded time slot
    bool token_valid = false;               // the token decrypts and its digest matches the query and body
    std::vector<std::string> token_fields;  // action, device, platform, app key, bundle, version, ts, md5
    std::optional<std::string> plain_body;  // the decrypted POST body
    std::string problem;                    // why the token or body was refused, if it was

    std::chrono::steady_clock::time_point received;
    std::chrono::steady_clock::time_point answered;  // unset until the answer starts

    std::size_t connection = 0;        // the fake's number of the connection it came on, from 1
    bool first_on_connection = false;  // it opened its connection: no answer had gone out on it
    std::uint64_t order = 0;           // its place among the journal's entries and the resets

    std::optional<std::string> header(std::string_view name) const;  // ASCII case ignored
};

// A request that the fake reset unread (FakeService::set_reset_kept_connections): what it saw of it
// without reading it.
struct ResetEntry {
    std::optional<std::size_t> host;  // unknown when the peeked request line names none
    std::string request_line;         // peeked, as far as it had arrived
    std::size_t connection = 0;
    std::uint64_t order = 0;  // its place among the journal's entries and the resets
};

enum class HostLayout {
    OwnPort,  // each host listens on a port of its own
    // One listener for all, as one server behind several node addresses: host i is
    // "http://127.0.0.1:{port}/h{i}", so a client keeps the connections of all in one pool.
    OnePort,
};

class FakeService {
  public:
    explicit FakeService(std::size_t hosts, FakeServiceKeys keys = test_service_keys(),
                         HostLayout layout = HostLayout::OwnPort);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::size_t hosts() const;
    const FakeServiceKeys& keys() const;
    // "http://127.0.0.1:{port}" of a host (with "/h{host}" in the one-port layout): its node address.
    std::string node_address(std::size_t host) const;
    // The standard Base64 of "{node_address}/v1/entry/", as the client's configuration stores it.
    std::string entry_endpoint(std::size_t host) const;

    // What a host answers as an entry endpoint. By default: code 200 and the addresses of all hosts.
    void set_entry_reply(std::size_t host, FakeReply reply);
    // The node configuration answer listing `nodes` (host numbers) with the given interval.
    FakeReply node_configuration(const std::vector<std::size_t>& nodes,
                                 std::int64_t refresh_interval = 86'400) const;
    // What a host answers to its health check. By default: 200 "ok".
    void set_health_reply(std::size_t host, FakeReply reply);
    // API answers of a host, used in order; after them the default reply.
    void script(std::size_t host, std::vector<FakeReply> replies);
    // API answers of the service as a whole, used in order by whichever host answers first; the
    // hosts' own scripts come after them.
    void script_service(std::vector<FakeReply> replies);
    // By default: {"code":200,"data":{"action":<decoded action>},"msg":"ok"}.
    void set_default_reply(std::size_t host, std::optional<FakeReply> reply);
    // The standing answer of a host to one decoded action name; the script still comes first.
    void set_action_reply(std::size_t host, std::string action, FakeReply reply);

    // An answer whose data is sealed with the body key and `associated` as associated data.
    FakeReply encoded_reply(const support::json::Json& data, std::string_view associated,
                            std::int64_t code = 200, std::string_view marker = "encoded") const;
    // The client's sealing, for checks: Base64 of nonce, ciphertext and tag.
    std::string seal(std::string_view plaintext, std::string_view associated) const;

    // Whether API answers keep their connection open (off by default; entry and health answers
    // always close theirs).
    void set_keep_alive(bool keep_alive);
    // Whether requests are journaled (on by default; benchmarks turn it off).
    void set_journaling(bool on);
    // As a server whose keep-alive timer fires just as the next request comes: while on, every answer
    // keeps its connection (entry and health answers too), and a request that arrives on a connection
    // that has carried an answer is not read; the connection is closed with it still unread, so the
    // client sees a reset. Off by default.
    void set_reset_kept_connections(bool on);
    // The requests reset so far, in order.
    std::vector<ResetEntry> resets() const;
    // Connections accepted so far, over all listeners.
    std::size_t connection_count() const;

    std::vector<JournalEntry> journal() const;
    // The API requests only (not entry or health requests).
    std::vector<JournalEntry> api_journal() const;
    // Forgets the journal and the resets.
    void clear_journal();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The client's service configuration for `service`: its keys and the given entry endpoints, or its
// first host as the one entry endpoint.
network::ServiceConfig service_config_for(const FakeService& service,
                                          std::vector<std::string> entry_endpoints);
network::ServiceConfig service_config_for(const FakeService& service);

}  // namespace zephra_desktop::testing
