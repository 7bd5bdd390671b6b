#include "support/http_exchange.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stop_token>
#include <utility>

#include "support/http_request_setup.h"

namespace zephra_desktop::support::http {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// How a send ended, as the retry rule and the caller's error see it.
SendFailure failure_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return SendFailure::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return SendFailure::Unreachable;
        default:
            return SendFailure::Other;
    }
}

}  // namespace

bool Exchange::deliver_head() {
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

bool Exchange::on_header_line(std::string_view line) {
    if (head_delivered)
        return true;  // trailers of a chunked body
    if (line.starts_with("HTTP/")) {
        // Cleared, not replaced: the header list keeps its room for the next response.
        head.status = 0;
        head.headers.clear();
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
        switch (redirect_decision(request->follow_redirects, request->max_redirects, hops, head.status,
                                  head.header("Location").has_value())) {
            case RedirectDecision::TooMany:
                too_many_redirects = true;
                return false;
            case RedirectDecision::Follow:
                redirect_pending = true;  // its body is skipped; the caller sends the next request
                return true;
            case RedirectDecision::Answer:
                break;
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
    head.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return true;
}

bool Exchange::on_body(ByteView bytes) {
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

bool Exchange::hold_body() {
    if (!head_delivered || redirect_pending || !handler->holds_body())
        return false;
    held = true;
    return true;
}

bool Exchange::still_moving(curl_off_t total_moved, long& wait_ms) {
    wait_ms = -1;
    if (request->stall_timeout.count() <= 0)
        return true;
    auto now = std::chrono::steady_clock::now();
    if (total_moved != moved) {
        moved = total_moved;
        last_move = now;
    }
    const auto left = request->stall_timeout - (now - last_move);
    if (left <= std::chrono::steady_clock::duration::zero()) {
        stalled = true;
        return false;
    }
    wait_ms = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    return true;
}

// One transfer of the easy handle on its own multi handle. The loop sleeps in curl_multi_poll until
// a socket or one of libcurl's timers needs it, the stall limit runs out, or the stop token wakes
// it: waiting for a slow server costs nothing, and a stop ends the transfer at once. Nothing when the
// handler held the transfer: the handle then stays on its multi handle, paused, until the next call.
std::optional<CURLcode> perform(PooledHandle& handle, Exchange& state) {
    CURLM* multi = handle.multi;
    if (!state.in_multi) {
        if (curl_multi_add_handle(multi, handle.easy) != CURLM_OK)
            return CURLE_FAILED_INIT;
        state.in_multi = true;
    }
    auto wake = [multi] { curl_multi_wakeup(multi); };
    std::stop_callback<decltype(wake)> on_stop(state.request->stop, wake);
    CURLcode code = CURLE_OK;
    while (true) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_OUT_OF_MEMORY;
            break;
        }
        int queued = 0;
        bool done = false;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                code = message->data.result;
                done = true;
            }
        }
        if (done || running == 0)
            break;
        if (state.request->stop.stop_requested()) {
            state.cancelled = true;
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (state.held)
            return std::nullopt;
        curl_off_t down = 0;
        curl_off_t up = 0;
        curl_easy_getinfo(handle.easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(handle.easy, CURLINFO_SIZE_UPLOAD_T, &up);
        long wait_ms = -1;
        if (!state.still_moving(down + up, wait_ms)) {
            code = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        // libcurl shortens the wait to its own next timer.
        const int timeout = wait_ms < 0 ? 60'000 : static_cast<int>(std::min<long>(wait_ms, 60'000));
        if (curl_multi_poll(multi, nullptr, 0, timeout, nullptr) != CURLM_OK) {
            code = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    curl_multi_remove_handle(multi, handle.easy);
    state.in_multi = false;
    return code;
}

ExchangeRun::ExchangeRun(HandlePool& shared, const Request& request, ResponseHandler& handler)
    : shared_(shared), request_(request), retry_(request.may_resend) {
    state_.request = &request;
    state_.handler = &handler;
}

ExchangeRun::~ExchangeRun() {
    // A held or unfinished transfer ends here; its connection is closed, not reused.
    if (pooled_ && state_.in_multi)
        curl_multi_remove_handle(pooled_->multi, pooled_->easy);
    if (pooled_)
        shared_.give_back(pooled_.release());
}

std::optional<ExchangeRun::Result> ExchangeRun::run() {
    if (done_)
        return Result(std::unexpected(HttpError{HttpError::Kind::Transfer, state_.head_delivered, "ended"}));
    bool resume = false;
    if (!pooled_) {
        if (auto refused = begin())
            return finish(std::move(*refused));
    } else if (state_.held) {
        // The handler has room again: libcurl hands over the piece it kept, then reads on.
        state_.held = false;
        state_.last_move = std::chrono::steady_clock::now();
        if (curl_easy_pause(pooled_->easy, CURLPAUSE_CONT) != CURLE_OK)
            return finish(conclude(CURLE_RECV_ERROR));
        resume = true;
    }
    while (true) {
        // The held request goes on where it stopped; any other is sent first.
        const auto code = resume ? perform(*pooled_, state_) : send_next();
        if (!code)
            return std::nullopt;
        resume = false;
        if (*code != CURLE_OK && goes_again(*code))
            continue;
        if (*code != CURLE_OK || !state_.redirect_pending)
            return finish(conclude(*code));
        if (auto redirect = follow_redirect(); redirect != CURLE_OK)
            return finish(conclude(redirect));
    }
}

ExchangeRun::Result ExchangeRun::finish(Result result) {
    done_ = true;
    return result;
}

// Checks the request and takes a handle; the refusal when the request cannot be sent.
std::optional<ExchangeRun::Result> ExchangeRun::begin() {
    const Request& request = request_;
    auto refuse = [](std::string message) -> Result {
        return std::unexpected(HttpError{HttpError::Kind::InvalidRequest, false, std::move(message)});
    };
    if (!is_token(request.method))
        return refuse("invalid HTTP method");
    // An address already in its normalised form goes out as it is; any other is read by the parser
    // first. libcurl reads the address again when it sends it; an address it cannot use fails there.
    if (!url::is_normalized_web_url(request.url)) {
        auto target = url::parse_web_url(request.url, false);
        if (!target)
            return refuse(target.error() == "unsupported URL scheme" ? target.error()
                                                                     : "invalid URL: " + target.error());
        current_ = std::move(*target);
    }
    for (const auto& [name, value] : request.headers) {
        if (auto checked = check_header(name, value); !checked)
            return refuse(checked.error() + ": " + name);
        if (is_connection_header(name))
            return refuse("header set by the HTTP stack only: " + name);
    }
    pooled_ = shared_.take();
    if (!pooled_)
        return Result(std::unexpected(HttpError{HttpError::Kind::Transfer, false, "out of memory"}));
    PooledHandle& handle = *pooled_;
    CURL* easy = handle.easy;
    state_.easy = easy;
    // Room for the usual head; 12 pairs stay under the 1 KiB from which glibc sweeps its fast lists.
    state_.head.headers.reserve(12);
    handle.exchange = &state_;

    if (request.total_timeout.count() > 0)
        started_ = std::chrono::steady_clock::now();
    method_ = &request.method;
    url_ = current_ ? current_->href.c_str() : request.url.c_str();
    headers_ = &request.headers;
    has_body_ = request.body.has_value() || request.method == "POST";
    body_ = request.body ? &*request.body : nullptr;

    set_trust(handle);
    set_if_changed(easy, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer), handle.buffer_size);
    set_if_changed(
        easy, CURLOPT_CONNECTTIMEOUT_MS,
        request.connect_timeout.count() > 0 ? static_cast<long>(request.connect_timeout.count()) : 0L,
        handle.connect_timeout_ms);
    if (request.accept_compressed != handle.accept_compressed) {
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, request.accept_compressed ? "" : nullptr);
        handle.accept_compressed = request.accept_compressed;
    }
    return std::nullopt;
}

// Sends the request as it now stands (the first, or the next of a followed redirect) and runs it.
std::optional<CURLcode> ExchangeRun::send_next() {
    const Request& request = request_;
    PooledHandle& handle = *pooled_;
    CURL* easy = handle.easy;
    long time_left = 0;
    if (request.total_timeout.count() > 0) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           started_);
        time_left = static_cast<long>((request.total_timeout - spent).count());
        if (time_left <= 0)
            return CURLE_OPERATION_TIMEDOUT;
    }
    set_if_changed(easy, CURLOPT_TIMEOUT_MS, time_left, handle.timeout_ms);
    set_if_changed(easy, CURLOPT_FRESH_CONNECT,
                   fresh_ || request.fresh_connection || !is_idempotent(*method_), handle.fresh_connect);
    fresh_ = false;

    const BodyMode mode = *method_ == "HEAD" ? BodyMode::Head : has_body_ ? BodyMode::Fields : BodyMode::None;
    const bool custom =
        mode == BodyMode::Fields ? *method_ != "POST" : mode == BodyMode::None && *method_ != "GET";
    set_method(handle, mode, body_, custom ? method_ : nullptr);
    set_header_list(handle, *headers_, mode == BodyMode::Fields && !has_header(*headers_, "Content-Type"));
    curl_easy_setopt(easy, CURLOPT_URL, url_);

    handle.error[0] = '\0';
    state_.redirect_pending = false;
    state_.sent = false;
    state_.sent_on_kept = false;
    return perform(handle, state_);
}

bool ExchangeRun::goes_again(CURLcode code) {
    SendEnd end;
    end.held_back =
        std::exchange(state_.spoiled_connection, false) || std::exchange(state_.kept_refused, false);
    end.head_delivered = state_.head_delivered;
    end.ended = state_.stopped || state_.cancelled || state_.stalled || state_.too_many_redirects ||
                state_.resend_refused;
    end.failure = failure_of(code);
    end.on_kept_connection = state_.sent_on_kept;
    if (!retry_.goes_again(end, *method_))
        return false;
    fresh_ = true;
    state_.head.status = 0;
    state_.head.headers.clear();
    state_.moved = -1;
    return true;
}

// Makes the next request of a followed redirect.
CURLcode ExchangeRun::follow_redirect() {
    PooledHandle& handle = *pooled_;
    char* location = nullptr;
    if (curl_easy_getinfo(handle.easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) {
        std::snprintf(handle.error.data(), handle.error.size(), "invalid redirect location");
        return CURLE_WEIRD_SERVER_REPLY;
    }
    auto next = url::parse_web_url(location, false);
    if (!next) {
        std::snprintf(handle.error.data(), handle.error.size(), "redirect refused: %s", next.error().c_str());
        return CURLE_UNSUPPORTED_PROTOCOL;
    }
    if (!current_) {
        // The first request's address went out as it was given; its origin is read now.
        auto first = url::parse_web_url(request_.url, false);
        if (!first) {
            std::snprintf(handle.error.data(), handle.error.size(), "invalid URL: %s", first.error().c_str());
            return CURLE_URL_MALFORMAT;
        }
        current_ = std::move(*first);
    }
    ++state_.hops;
    const RedirectStep step = redirect_step(state_.head.status, *method_, *current_, *next);
    if (step.to_get || step.cross_origin) {
        redirected_headers_ = headers_after(*headers_, step);
        headers_ = &redirected_headers_;
    }
    if (step.to_get) {
        static const std::string kGet = "GET";
        method_ = &kGet;
        has_body_ = false;
        body_ = nullptr;
    }
    current_ = std::move(*next);
    url_ = current_->href.c_str();
    return CURLE_OK;
}

// The exchange's outcome once the transfer has ended with `code`.
ExchangeRun::Result ExchangeRun::conclude(CURLcode code) {
    PooledHandle& handle = *pooled_;
    if (code == CURLE_OK && !state_.head_delivered) {
        if (!state_.deliver_head())
            code = CURLE_WRITE_ERROR;
    }
    if (code == CURLE_OK)
        return std::move(state_.head);

    HttpError error;
    error.head_received = state_.head_delivered;
    // Dropped, not given up on: a time limit or a stop is no sign that the connection had gone.
    error.kept_connection = state_.sent_on_kept && !state_.head_delivered && !state_.stopped &&
                            !state_.cancelled && !state_.stalled && !state_.too_many_redirects &&
                            failure_of(code) == SendFailure::Other;
    error.message =
        handle.error[0] ? std::string(handle.error.data()) : std::string(curl_easy_strerror(code));
    if (state_.stopped) {
        error.kind = HttpError::Kind::Stopped;
        error.message = "stopped by the receiver";
    } else if (state_.cancelled) {
        error.kind = HttpError::Kind::Cancelled;
        error.message = "cancelled";
    } else if (state_.stalled) {
        error.kind = HttpError::Kind::Stalled;
        error.message = "no data received within the stall limit";
    } else if (state_.resend_refused) {
        // The kept connection died before any byte of the answer; the request may have been
        // read and acted on, and it may not go again.
        error.kind = HttpError::Kind::Transfer;
        error.message = "connection closed before the answer";
    } else if (state_.too_many_redirects) {
        error.kind = HttpError::Kind::TooManyRedirects;
        error.message = fmt::format("more than {} redirects", request_.max_redirects);
    } else {
        switch (failure_of(code)) {
            case SendFailure::Timeout:
                error.kind = HttpError::Kind::Timeout;
                break;
            case SendFailure::Unreachable:
                error.kind = HttpError::Kind::Connect;
                break;
            case SendFailure::Other:
                error.kind = HttpError::Kind::Transfer;
                break;
        }
    }
    return std::unexpected(std::move(error));
}

}  // namespace zephra_desktop::support::http
