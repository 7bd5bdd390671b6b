/*
 * Answers the page's two kinds of request to the native side: loads of registered URI schemes and
 * command calls that arrive as user messages. Each answer object keeps a retained engine object,
 * can be answered from any thread, and posts the actual WebKit call to the main thread through the
 * shared MainQueue. An atomic flag lets the first answer win, and destroying an unanswered object
 * sends a failure instead. receive_command checks the message's shape and size and parses the
 * arguments inline or on a reader thread. It then hands the call to the handler found through a
 * weak reference to CommandSink.
 */
#include "platform/gtk/replies.h"

#include <fmt/core.h>
#include <libsoup/soup.h>

#include <cstdint>
#include <string_view>

#include "platform/gtk/command_arguments.h"
#include "platform/gtk/ipc_protocol.h"
#include "support/json.h"

namespace zephra_desktop::platform::gtk {

namespace {

// Per-scheme data WebKit passes to on_scheme_request; the handler is looked up by name on each
// request, and the binding is freed by the destroy notify given at registration.
struct SchemeBinding {
    GtkPlatform::Impl* impl;
    std::string scheme;
};

class GtkSchemeResponder final : public SchemeResponder {
  public:
    GtkSchemeResponder(std::shared_ptr<MainQueue> queue, WebKitURISchemeRequest* request)
        : queue_(std::move(queue)), request_(retain(request)) {}

    // exchange returns the earlier value, so this runs only when respond never did, and a later
    // respond cannot follow it.
    ~GtkSchemeResponder() override {
        if (done_.exchange(true))
            return;
        // Dropped without an answer: fail the request instead of leaving the page waiting.
        auto finish = [request = request_.release()] {
            auto owned = adopt(request);
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "request was not answered");
            webkit_uri_scheme_request_finish_error(owned.get(), error);
            g_error_free(error);
        };
        // When the loop has ended the request is left as it is: it may only be touched on the main thread.
        if (!queue_->post(finish))
            support::logger()->warn("scheme request dropped after the event loop ended");
    }

    // The first of respond or the destructor wins; any further call does nothing.
    void respond(SchemeResponse response) override {
        if (done_.exchange(true))
            return;
        // The response is shared rather than moved into the lambda so the task stays cheap to
        // copy; g_bytes_new copies the body once on the main thread.
        auto shared = std::make_shared<SchemeResponse>(std::move(response));
        auto finish = [request = request_.release(), shared] {
            auto owned = adopt(request);
            GBytesPtr bytes(g_bytes_new(shared->body.data(), shared->body.size()));
            auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
            auto answer =
                adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(shared->body.size())));
            webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(shared->status), nullptr);
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [name, value] : shared->headers) {
                soup_message_headers_append(headers, name.c_str(), value.c_str());
                // fetch() reads the content type from the response itself, not only the header map.
                if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
                    webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
                }
            }
            webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
            webkit_uri_scheme_request_finish_with_response(owned.get(), answer.get());
        };
        if (!queue_->post(finish))
            support::logger()->warn("scheme answer dropped after the event loop ended");
    }

  private:
    std::shared_ptr<MainQueue> queue_;
    GObjectPtr<WebKitURISchemeRequest> request_;  // handed to the main thread with the answer
    std::atomic<bool> done_{false};
};

// The responder is built before the lookup so that an unknown scheme or an empty handler still
// gets an answer: a 404 with a text/plain type and an empty body.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* binding = static_cast<SchemeBinding*>(data);
    auto found = binding->impl->schemes.find(binding->scheme);
    auto responder = std::make_shared<GtkSchemeResponder>(binding->impl->queue, request);
    if (found == binding->impl->schemes.end() || !*found->second) {
        responder->respond(SchemeResponse{404, {{"content-type", "text/plain"}}, {}});
        return;
    }
    SchemeRequest call;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    call.method = method != nullptr ? method : "GET";
    call.url = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A missing or empty path becomes "/", and a missing method becomes "GET", so handlers never
    // see empty values there.
    call.path = path != nullptr && *path != '\0' ? path : "/";
    (*found->second)(call, responder);
}

// Same pattern as GtkSchemeResponder: the retained message travels to the main thread, where the
// reply is sent exactly once.
class GtkCommandReply final : public CommandReply {
  public:
    GtkCommandReply(std::shared_ptr<MainQueue> queue, WebKitUserMessage* message)
        : queue_(std::move(queue)), message_(retain(message)) {}
    ~GtkCommandReply() override {
        // A command that nobody answered must not leave the page's promise pending for ever.
        settle(false, "command was dropped without an answer");
    }
    void resolve(const nlohmann::json& value) override { settle(true, value); }
    void reject(const nlohmann::json& error) override { settle(false, error); }

  private:
    // The value is turned into text on the calling thread, so the main thread only builds and
    // sends the reply variant.
    void settle(bool ok, const nlohmann::json& value) {
        if (done_.exchange(true))
            return;
        auto send = [message = message_.release(), ok, text = dump_json(value)] {
            auto owned = adopt(message);
            webkit_user_message_send_reply(
                owned.get(),
                webkit_user_message_new(ipc::kReply, g_variant_new(ipc::kReplyType, ok, text.c_str())));
        };
        if (!queue_->post(send))
            support::logger()->warn("command answer dropped after the event loop ended");
    }

    std::shared_ptr<MainQueue> queue_;
    GObjectPtr<WebKitUserMessage> message_;  // handed to the main thread with the answer
    std::atomic<bool> done_{false};
};

struct GVariantShare {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};

// The arguments as the command sees them: the page's bytes as a binary value, or the parsed JSON.
Result<nlohmann::json> read_arguments(bool raw, GVariant* data) {
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &size, 1));
    if (raw)
        return nlohmann::json::binary(nlohmann::json::binary_t::container_type(bytes, bytes + size));
    auto parsed = parse_command_arguments(std::string_view(reinterpret_cast<const char*>(bytes), size),
                                          ipc::kMaxArgumentDepth);
    if (!parsed) {
        // Only TooDeep keeps its own message; every other parse failure is reported as invalid
        // JSON.
        return std::unexpected(parsed.error() == ArgumentsError::TooDeep
                                   ? ipc::kArgumentsTooDeep
                                   : "command arguments are not valid JSON");
    }
    return std::move(*parsed);
}

// A sink already destroyed or without a handler rejects the call, which settles the page's promise
// instead of leaving it pending.
void hand_over(const std::weak_ptr<CommandSink>& sink, CommandCall call) {
    auto commands = sink.lock();
    if (!commands || !commands->handler) {
        call.reply->reject("no command handler");
        return;
    }
    commands->handler->handle(std::move(call));
}

// Returns false rather than throwing when no thread can be started, so the caller can fall back to
// reading on its own thread.
bool start_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error& error) {
        support::logger()->warn("cannot start a thread for command arguments: {}", error.what());
        return false;
    }
}

}  // namespace

void receive_command(GtkPlatform::Impl& impl, const std::string& window_label, WebKitUserMessage* message) {
    auto reply = std::make_shared<GtkCommandReply>(impl.queue, message);
    GVariant* params = webkit_user_message_get_parameters(message);
    // The type is checked first because g_variant_get with a format that does not match the value
    // is an error, not a failed result.
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(ipc::kInvokeType))) {
        reply->reject("malformed command message");
        return;
    }
    const char* command = nullptr;
    gboolean raw = FALSE;
    GVariant* data_value = nullptr;
    gboolean top_frame = FALSE;
    const char* uri = nullptr;
    // The "&s" strings are borrowed from params, which lives as long as the retained message;
    // "@ay" returns a new reference that data releases through GVariantShare.
    g_variant_get(params, "(&sb@ayb&s)", &command, &raw, &data_value, &top_frame, &uri);
    std::shared_ptr<GVariant> data(data_value, GVariantShare{});

    // Who called comes from the engine: the view's window, and the frame the extension stamped.
    auto call = std::make_shared<CommandCall>();
    call->command = command;
    call->window_label = window_label;
    call->page_url = uri;
    call->top_frame = top_frame != FALSE;
    call->raw_payload = raw != FALSE;
    call->reply = reply;

    // Checked before any parsing or copying; a size of exactly kMaxPayloadBytes is still accepted.
    if (g_variant_get_size(data.get()) > ipc::kMaxPayloadBytes) {
        reply->reject(ipc::kPayloadTooLarge);
        return;
    }
    std::weak_ptr<CommandSink> sink = impl.commands;
    // Returns false after rejecting, so callers only hand over calls whose payload was read;
    // exceptions are caught here because the body may run on a detached thread.
    auto read = [call, data] {
        Result<nlohmann::json> arguments;
        try {
            arguments = read_arguments(call->raw_payload, data.get());
        } catch (const std::exception& error) {  // out of memory, on a thread that must not end by it
            arguments = std::unexpected(fmt::format("cannot read the command arguments: {}", error.what()));
        }
        if (!arguments) {
            call->reply->reject(arguments.error());
            return false;
        }
        call->payload = std::move(*arguments);
        return true;
    };
    // Arguments of at most kInlineArgumentBytes are read and handed over at once, without another
    // thread.
    if (g_variant_get_size(data.get()) <= kInlineArgumentBytes) {
        if (read())
            hand_over(sink, std::move(*call));
        return;
    }
    // Captures call and data by shared_ptr, so both outlive receive_command while the reader runs;
    // the handover is posted back to the main queue.
    auto read_elsewhere = [queue = impl.queue, sink, call, read] {
        if (!read())
            return;
        // When the loop has ended the call is dropped, and its reply says so.
        (void)queue->post([sink, call] { hand_over(sink, std::move(*call)); });
    };
    const auto& start = impl.options.start_argument_reader;
    // Uses the configured starter when one is set, else a detached thread; if neither can start,
    // the arguments are read here instead.
    if (!(start ? start(read_elsewhere) : start_thread(read_elsewhere))) {
        if (read())
            hand_over(sink, std::move(*call));
    }
}

// Must run on the main thread; a duplicate name is refused before WebKit is touched, and each
// scheme is registered as secure and CORS-enabled.
Result<void> GtkPlatform::register_scheme(const std::string& scheme, SchemeHandler handler) {
    if (!is_main_thread())
        return std::unexpected(kNotOnMain);
    if (impl_->schemes.contains(scheme)) {
        return std::unexpected(fmt::format("the URI scheme `{}` is already registered", scheme));
    }
    impl_->schemes[scheme] = std::make_unique<SchemeHandler>(std::move(handler));
    webkit_web_context_register_uri_scheme(impl_->context.get(), scheme.c_str(), on_scheme_request,
                                           new SchemeBinding{impl_.get(), scheme},
                                           [](gpointer data) { delete static_cast<SchemeBinding*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return {};
}

void GtkPlatform::set_command_handler(CommandHandler& handler) {
    // Only the address is stored, so the handler must stay alive for as long as commands may
    // arrive.
    impl_->commands->handler = &handler;
}

}  // namespace zephra_desktop::platform::gtk
