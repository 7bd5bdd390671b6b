#pragma once
// The program's own URI scheme: every request of a web view on it is answered by one handler.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "support/bytes.h"

namespace zephra_desktop::platform {

struct SchemeRequest {
    std::string method;  // "GET", "HEAD", ...
    std::string url;     // the whole address
    std::string path;    // after the host, without query or fragment; "/" when empty
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
    support::Bytes body;
};

// Answers exactly once; may be kept and answered later from any thread.
class SchemeResponder {
  public:
    virtual ~SchemeResponder() = default;
    virtual void respond(SchemeResponse response) = 0;
};

class SchemeRegistry {
  public:
    using SchemeHandler = std::function<void(const SchemeRequest&, std::shared_ptr<SchemeResponder>)>;
    virtual ~SchemeRegistry() = default;
    // Registered before the loop runs; the scheme is secure and CORS-enabled. The handler runs on the
    // main thread.
    virtual Result<void> register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
};

}  // namespace zephra_desktop::platform
