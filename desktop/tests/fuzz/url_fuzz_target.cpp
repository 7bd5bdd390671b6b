// libFuzzer entry for the web address reader. Besides the sanitizers it checks what the rest of the
// program relies on, so a wrong answer is a crash too: an accepted address is plain visible ASCII,
// http or https with a host and an absolute path, and reading the answer again gives the answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "require.h"
#include "support/url.h"

using zephra_desktop::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zephra_desktop::support::url::parse_web_url;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = parse_web_url(text);
    if (!url) {
        require(!url.error().empty());
        return 0;
    }
    require(url->scheme == "http" || url->scheme == "https");
    require(!url->host.empty());
    require(!url->path.empty() && url->path.front() == '/');
    require(url->href.starts_with(url->scheme + "://"));
    for (char c : url->href) {
        require(c > 0x20 && c < 0x7F);
    }
    auto again = parse_web_url(url->href);
    require(again.has_value());
    require(again->href == url->href);
    require(again->host == url->host && again->port == url->port);
    return 0;
}
