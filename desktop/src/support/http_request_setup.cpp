/*
 * Applies a request's trust file, method, body and header lines to a pooled handle. Each function
 * compares what the request wants with the fields the handle recorded from its previous request,
 * and passes only the differences to libcurl. Those fields are updated right after each setopt, so
 * they must stay in step with the easy handle. set_header_list builds its header strings and
 * curl_slist nodes inside the handle's own buffers, so the handle keeps the list the transfer
 * reads alive until the next request.
 */
#include "support/http_request_setup.h"

#include <cstdlib>

#include "support/utf8.h"

namespace zephra_desktop::support::http {

void set_trust(PooledHandle& handle) {
    const char* named = std::getenv("SSL_CERT_FILE");
    // An empty SSL_CERT_FILE counts as unset, so the default store applies instead of an empty
    // path.
    if (named != nullptr && *named == '\0')
        named = nullptr;
    // Nothing is set when the handle already carries the wanted file. ca_file records the named
    // file, or is empty for the default.
    if (named ? handle.ca_file == named : handle.ca_file.empty())
        return;
    // With no file named, the default libcurl reported when the handle was made is set back. If it
    // reported none, null is passed.
    const char* file = named ? named : (handle.default_ca_file ? handle.default_ca_file->c_str() : nullptr);
    curl_easy_setopt(handle.easy, CURLOPT_CAINFO, file);
    handle.ca_file = named ? named : "";
}

// The method and body. libcurl's options interlock (POSTFIELDS switches to POST, NOBODY to HEAD,
// HTTPGET clears both), so going from one kind of request to another sets them in this order.
void set_method(PooledHandle& handle, BodyMode mode, const Bytes* body, const std::string* custom) {
    CURL* easy = handle.easy;
    const BodyMode before = handle.body;
    // Leaving a fields body clears the data pointer and sets the size back to -1. libcurl then
    // holds nothing that points into an earlier request's body.
    if (before == BodyMode::Fields && mode != BodyMode::Fields) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    }
    switch (mode) {
        case BodyMode::None:
            if (before != BodyMode::None)
                curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            break;
        case BodyMode::Head:
            if (before != BodyMode::Head)
                curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
            break;
        case BodyMode::Fields: {
            if (before == BodyMode::Head)
                curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
            static const char kEmpty[] = "";
            // A null or empty body still gets a valid pointer with size 0, so libcurl posts zero
            // bytes rather than measuring the string itself.
            const char* data = body && !body->empty() ? reinterpret_cast<const char*>(body->data()) : kEmpty;
            curl_off_t size = body ? static_cast<curl_off_t>(body->size()) : 0;
            // The explicit size counts every byte: a 3-byte body holding a zero byte is still sent
            // as 3 bytes.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
            break;
        }
    }
    handle.body = mode;
    const std::string_view wanted = custom ? std::string_view(*custom) : std::string_view();
    // A null `custom` compares as empty. Going from a custom method to none therefore passes null,
    // which gives back libcurl's own method for the mode.
    if (wanted != handle.custom_method) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, custom ? custom->c_str() : nullptr);
        handle.custom_method.assign(wanted);
    }
}

// "Name;" is libcurl's way of sending a header with an empty value; "Name:" keeps one of its own
// headers out.
void set_header_list(PooledHandle& handle, const Headers& headers, bool blank_content_type) {
    auto& text = handle.header_text;
    auto& starts = handle.header_starts;
    text.clear();
    starts.clear();
    for (const auto& [name, value] : headers) {
        // Offsets are recorded rather than pointers because appending may move the text. The nodes
        // are pointed into it only once it is complete.
        starts.push_back(text.size());
        text += name;
        if (value.empty()) {
            text += ';';
        } else {
            text += ": ";
            text += value;
        }
        text += '\0';
    }
    starts.push_back(text.size());
    text += "Expect:";
    text += '\0';
    if (blank_content_type) {
        // Without this libcurl would label the body as a form.
        starts.push_back(text.size());
        text += "Content-Type:";
        text += '\0';
    }
    auto& nodes = handle.header_nodes;
    // Each node's next is the following vector element and the last one's is null. Every pointer
    // is rebuilt here on each call, after the text has stopped growing.
    nodes.resize(starts.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].data = text.data() + starts[i];
        nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    curl_easy_setopt(handle.easy, CURLOPT_HTTPHEADER, nodes.data());
}

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name))
            return true;
    return false;
}

}  // namespace zephra_desktop::support::http
