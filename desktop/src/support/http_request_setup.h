#pragma once
// The set-up of a request on a pooled handle: each option is set only when it differs from what the
// handle carries from its previous request, and everything the request does not use is set back.
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "support/bytes.h"
#include "support/http_client.h"
#include "support/http_handle_pool.h"

namespace zephra_desktop::support::http {

// A number or switch option, set only when it differs from what the handle carries.
template <typename T>
void set_if_changed(CURL* easy, CURLoption option, T value, T& applied) {
    if (value != applied) {
        curl_easy_setopt(easy, option, static_cast<long>(value));
        applied = value;
    }
}

// The trust store: the file SSL_CERT_FILE names when set, libcurl's own otherwise. Read per request,
// as OpenSSL reads it.
void set_trust(PooledHandle& handle);

// The method and body; `custom`: the method's name when libcurl's own for `mode` is not it.
void set_method(PooledHandle& handle, BodyMode mode, const Bytes* body, const std::string* custom);

// The caller's header lines, with libcurl's "Expect" left out and, with `blank_content_type`, its
// form Content-Type too.
void set_header_list(PooledHandle& handle, const Headers& headers, bool blank_content_type);

// Whether `headers` has one named `name` (ASCII case ignored).
bool has_header(const Headers& headers, std::string_view name);

}  // namespace zephra_desktop::support::http
