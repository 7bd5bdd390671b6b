// Web-process side of the command channel.
//
// Every frame's global object gets `__ZEPHRA_SHELL_IPC__`, whose `post` sends a command to the UI
// process together with what only this side knows for sure: whether the calling frame is the top
// frame and its document address. The page cannot supply either. `subscribe` registers the top
// frame's event dispatcher; events arrive as JSON text and are handed over as a string argument,
// never as script text.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <map>

#include "platform/gtk/ipc_protocol.h"

namespace {

namespace ipc = zephra_desktop::platform::gtk::ipc;

constexpr const char* kIpcName = "__ZEPHRA_SHELL_IPC__";

WebKitWebExtension* g_extension = nullptr;
// Page id -> the event dispatcher of its current top-level document.
std::map<std::uint64_t, JSCValue*> g_dispatchers;

struct FrameRef {
    WebKitFrame* frame;
    std::uint64_t page_id;
    // `post` only: a function of the frame's context that gives a string's length in UTF-16 units,
    // read without converting the string.
    JSCValue* length_of = nullptr;
};

void free_frame_ref(gpointer data) {
    auto* ref = static_cast<FrameRef*>(data);
    g_object_unref(ref->frame);
    if (ref->length_of != nullptr)
        g_object_unref(ref->length_of);
    delete ref;
}

// The length of a JavaScript string in UTF-16 units; its UTF-8 form has at least as many bytes.
double string_units(FrameRef* ref, JSCValue* text) {
    if (ref->length_of == nullptr || !jsc_value_is_function(ref->length_of))
        return 0;
    JSCValue* length = jsc_value_function_call(ref->length_of, JSC_TYPE_VALUE, text, G_TYPE_NONE);
    if (length == nullptr)
        return 0;
    const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    g_object_unref(length);
    return units;
}

void clear_dispatcher(std::uint64_t page_id) {
    auto it = g_dispatchers.find(page_id);
    if (it != g_dispatchers.end()) {
        g_object_unref(it->second);
        g_dispatchers.erase(it);
    }
}

void finish_call(JSCValue* done, gboolean ok, const char* json) {
    if (done != nullptr && jsc_value_is_function(done)) {
        JSCValue* result =
            jsc_value_function_call(done, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, json, G_TYPE_NONE);
        if (result != nullptr)
            g_object_unref(result);
    }
}

// Rejects the call with a JSON string.
void refuse_call(JSCValue* done, const char* text) {
    gchar* quoted = g_strescape(text, nullptr);
    gchar* json = g_strdup_printf("\"%s\"", quoted);
    finish_call(done, FALSE, json);
    g_free(json);
    g_free(quoted);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* done = static_cast<JSCValue*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (reply == nullptr) {
        // The view went away or did not answer: settle the promise with a JSON string.
        refuse_call(done, error != nullptr ? error->message : "no reply");
        if (error != nullptr)
            g_error_free(error);
    } else {
        GVariant* params = webkit_user_message_get_parameters(reply);
        gboolean ok = FALSE;
        const char* json = "null";
        if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE(ipc::kReplyType))) {
            g_variant_get(params, "(b&s)", &ok, &json);
        }
        finish_call(done, ok, json);
        g_object_unref(reply);
    }
    g_object_unref(done);
}

// Where the bytes of a typed array or ArrayBuffer lie; false for any other value.
bool page_bytes(JSCValue* value, const void** data, gsize* size) {
    if (jsc_value_is_typed_array(value)) {
        *data = jsc_value_typed_array_get_data(value, nullptr);
        *size = jsc_value_typed_array_get_size(value);
        return true;
    }
    if (jsc_value_is_array_buffer(value)) {
        *data = jsc_value_array_buffer_get_data(value, size);
        return true;
    }
    return false;
}

// post(command, raw, data, done): with `raw`, `data` is a typed array or ArrayBuffer whose bytes are
// sent as they are; otherwise `data` is the JSON text of the arguments.
void ipc_post(const char* command, gboolean raw, JSCValue* data, JSCValue* done, gpointer user_data) {
    auto* ref = static_cast<FrameRef*>(user_data);
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension, ref->page_id);
    if (page == nullptr || command == nullptr)
        return;
    GBytes* bytes = nullptr;
    if (raw) {
        const void* start = nullptr;
        gsize size = 0;
        if (data == nullptr || !page_bytes(data, &start, &size)) {
            refuse_call(done, "raw command arguments must be a typed array or an ArrayBuffer");
            return;
        }
        if (size > ipc::kMaxPayloadBytes) {
            refuse_call(done, ipc::kPayloadTooLarge);
            return;
        }
        // A copy: the page may change its buffer once the call has returned.
        bytes = g_bytes_new(size > 0 ? start : nullptr, size);
    } else if (data != nullptr && jsc_value_is_string(data)) {
        // The size is checked before the text is converted: an over-long one is refused at once.
        if (string_units(ref, data) > static_cast<double>(ipc::kMaxPayloadBytes)) {
            refuse_call(done, ipc::kPayloadTooLarge);
            return;
        }
        bytes = jsc_value_to_string_as_bytes(data);
    } else {
        bytes = g_bytes_new_static("null", 4);
    }
    if (g_bytes_get_size(bytes) > ipc::kMaxPayloadBytes) {
        g_bytes_unref(bytes);
        refuse_call(done, ipc::kPayloadTooLarge);
        return;
    }
    const char* uri = webkit_frame_get_uri(ref->frame);
    GVariant* payload = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
    g_bytes_unref(bytes);
    GVariant* params = g_variant_new("(sb@aybs)", command, raw, payload,
                                     webkit_frame_is_main_frame(ref->frame), uri != nullptr ? uri : "");
    WebKitUserMessage* message = webkit_user_message_new(ipc::kInvoke, params);
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply,
                                         done != nullptr ? g_object_ref(done) : nullptr);
}

void ipc_subscribe(JSCValue* dispatcher, gpointer user_data) {
    auto* ref = static_cast<FrameRef*>(user_data);
    // Only the top frame's first subscriber (the bridge object, which runs before the page) counts.
    if (!webkit_frame_is_main_frame(ref->frame) || g_dispatchers.contains(ref->page_id))
        return;
    if (dispatcher == nullptr || !jsc_value_is_function(dispatcher))
        return;
    g_dispatchers[ref->page_id] = JSC_VALUE(g_object_ref(dispatcher));
}

void define_hidden(JSCValue* object, const char* name, JSCValue* value) {
    jsc_value_object_define_property_data(object, name, static_cast<JSCValuePropertyFlags>(0), value);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    std::uint64_t page_id = webkit_web_page_get_id(page);
    if (webkit_frame_is_main_frame(frame))
        clear_dispatcher(page_id);

    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* ipc = jsc_value_new_object(context, nullptr, nullptr);
    auto* post_ref = new FrameRef{WEBKIT_FRAME(g_object_ref(frame)), page_id,
                                  jsc_context_evaluate(context, "(function (s) { return s.length; })", -1)};
    JSCValue* post =
        jsc_value_new_function(context, "post", G_CALLBACK(ipc_post), post_ref, free_frame_ref, G_TYPE_NONE,
                               4, G_TYPE_STRING, G_TYPE_BOOLEAN, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    auto* subscribe_ref = new FrameRef{WEBKIT_FRAME(g_object_ref(frame)), page_id};
    JSCValue* subscribe =
        jsc_value_new_function(context, "subscribe", G_CALLBACK(ipc_subscribe), subscribe_ref, free_frame_ref,
                               G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    define_hidden(ipc, "post", post);
    define_hidden(ipc, "subscribe", subscribe);
    JSCValue* global = jsc_context_get_global_object(context);
    define_hidden(global, kIpcName, ipc);
    g_object_unref(global);
    g_object_unref(subscribe);
    g_object_unref(post);
    g_object_unref(ipc);
    g_object_unref(context);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), ipc::kEvent) != 0)
        return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(ipc::kEventType)))
        return TRUE;
    auto it = g_dispatchers.find(webkit_web_page_get_id(page));
    if (it == g_dispatchers.end())
        return TRUE;
    const char* event = nullptr;
    const char* payload = nullptr;
    g_variant_get(params, "(&s&s)", &event, &payload);
    JSCValue* dispatcher = JSC_VALUE(g_object_ref(it->second));
    JSCValue* result =
        jsc_value_function_call(dispatcher, G_TYPE_STRING, event, G_TYPE_STRING, payload, G_TYPE_NONE);
    if (result != nullptr)
        g_object_unref(result);
    g_object_unref(dispatcher);
    return TRUE;
}

void on_page_destroyed(gpointer data, GObject*) {
    clear_dispatcher(GPOINTER_TO_SIZE(data));
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
    g_object_weak_ref(G_OBJECT(page), on_page_destroyed, GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_extension = extension;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
