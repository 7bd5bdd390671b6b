/*
 * Builds HttpClient and Transfer on one shared HandlePool, with each exchange carried out by an
 * ExchangeRun on that pool. exchange() calls run() until it gives a result, while a Transfer moves
 * one step per run() call. fetch() wraps exchange() with a handler that collects the body up to a
 * limit.
 */
#include "support/http_client.h"

#include <cstring>
#include <memory>
#include <utility>

#include "support/http_exchange.h"
#include "support/http_handle_pool.h"

namespace zephra_desktop::support::http {

// A Transfer's State holds a reference to this pool, so the client must outlive every Transfer
// made from it.
struct HttpClient::Shared : HandlePool {
    using HandlePool::HandlePool;
};

HttpClient::HttpClient() : HttpClient(program_descriptors().kept_by_clients) {}

HttpClient::HttpClient(DescriptorAccount& kept) : shared_(std::make_unique<Shared>(kept)) {}

HttpClient::~HttpClient() = default;

std::expected<ResponseHead, HttpError> HttpClient::exchange(const Request& request,
                                                            ResponseHandler& handler) {
    ExchangeRun run(*shared_, request, handler);
    // A handler that never holds the body gets its result from the first run.
    while (true) {
        if (auto result = run.run())
            return std::move(*result);
    }
}

struct Transfer::State {
    // Declared before `run` so that it is built first. `run` is given this copy, which lives as
    // long as the run does.
    Request request;
    ExchangeRun run;
    State(HandlePool& shared, Request given, ResponseHandler& handler)
        : request(std::move(given)), run(shared, request, handler) {}
};

Transfer::Transfer(HttpClient& client, Request request, ResponseHandler& handler)
    : state_(std::make_unique<State>(*client.shared_, std::move(request), handler)) {}

Transfer::~Transfer() = default;

std::optional<std::expected<ResponseHead, HttpError>> Transfer::run() {
    return state_->run.run();
}

std::expected<Response, HttpError> HttpClient::fetch(const Request& request, std::size_t max_body) {
    struct Collector final : ResponseHandler {
        std::size_t limit;
        Bytes body;
        bool too_large = false;
        explicit Collector(std::size_t max) : limit(max) {}
        bool on_head(const ResponseHead&) override { return true; }
        bool on_body(ByteView bytes) override {
            // This is compared against the room left rather than against the sum, so the default
            // limit of size_t(-1) cannot overflow. With a limit of 10 and 8 bytes held, a 3-byte
            // piece exceeds the 2 left.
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
        // The false that on_body returned ends the exchange as a stop, and `too_large` marks that
        // stop to be reported as BodyTooLarge.
        if (collector.too_large) {
            error.kind = HttpError::Kind::BodyTooLarge;
            error.message = "response body too large";
        }
        return std::unexpected(std::move(error));
    }
    return Response{std::move(*head), std::move(collector.body)};
}

}  // namespace zephra_desktop::support::http
